#pragma once
#include <cstddef>

#include "host/kxbase_api.h"

// The host allocator. Each returns null when memory cannot be had; callers
// decide what that means. Large blocks are backed by memory that faults in
// cheaply (huge pages where the system offers them); a few helper threads
// fault them in from the moment they are handed out, ahead of the caller.
KXBASE_API void* kxrxAlloc(size_t bytes);
// Resizes a block from kxrxAlloc/kxrxRealloc, keeping min(old, new) bytes.
// On failure the old block is untouched and null is returned.
KXBASE_API void* kxrxRealloc(void* block, size_t newBytes, size_t oldBytes);
KXBASE_API void kxrxFree(void* block);
// A few freed large blocks are kept, already faulted in, for the next large
// request; this gives them back to the system (a host short of memory, or one
// that wants its next image in memory as fresh as a new process has).
KXBASE_API void kxrxReleaseKeptBlocks();

// The most bytes one decoded image may take (pixels and palette), whatever its
// file claims: a decoder that would need more gives an empty result with
// eOverDecodedBytesLimit. Process-wide; the host sets it to suit its machine.
// Default kDefaultDecodedBytesLimit, enough for a 32-bit 30000 x 30000 scan.
inline constexpr unsigned long long kDefaultDecodedBytesLimit = 4ull << 30;
KXBASE_API unsigned long long kxrxDecodedBytesLimit();
KXBASE_API void kxrxSetDecodedBytesLimit(unsigned long long bytes);
