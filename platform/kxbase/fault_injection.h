#pragma once
// Test machinery, off unless a test arms it: a countdown that makes the n-th
// counted call fail as the system would fail it, so that a test can walk an
// operation through every failure it may meet, one at a time. The counted
// calls are those of the host allocator (kxrxAlloc, kxrxRealloc), of the host
// file streams, and the file calls of the OS layer and of the imaging
// library (reading files, writing PNG files). Allocations that bypass the
// host allocator (operator new, the codec libraries' own malloc) are not
// counted. While it is off, a counted call costs one relaxed atomic load.
// It lives here rather than under host/ so that the module cannot reach it.
#include <atomic>
#include <cstdint>

#include "host/kxbase_api.h"

namespace KxFaults {

// What a counted call is; a failed one fails as the system's would.
enum Kind : unsigned {
  kMemory = 1u << 0,  // the allocation gives null
  kOpen = 1u << 1,    // the file does not open or cannot be made
  kRead = 1u << 2,    // the read fails (an I/O error)
  kWrite = 1u << 3,   // the write fails (a full disk), or setting the file's permissions is refused
  kSync = 1u << 4,    // the written bytes cannot be made durable (an I/O error)
  kClose = 1u << 5,   // closing a written file reports an error; the file is closed all the same
  kRename = 1u << 6,  // renaming a file into place fails (an I/O error)
  kFiles = kOpen | kRead | kWrite | kSync | kClose | kRename,
  kAll = kMemory | kFiles,
};

}  // namespace KxFaults

// Counts the calls of the given kinds from now on and fails the n-th of them
// (n from 1), that one only; n 0 or kinds 0 stops counting.
KXBASE_API void kxrxTestFailNthCall(uint64_t n, unsigned kinds);
// The calls counted since the last kxrxTestFailNthCall.
KXBASE_API uint64_t kxrxTestCountedCalls();
// Whether the call to fail has come since the last kxrxTestFailNthCall.
KXBASE_API bool kxrxTestFailureInjected();

// The kinds being counted; 0 while off.
extern KXBASE_API std::atomic<unsigned> kxrxTestCountedKinds;
// Counts a call of a kind being counted: true when it is the one to fail.
KXBASE_API bool kxrxTestCountCall();

// Asked by each counted call, with its kind: true when this call is to fail.
inline bool kxrxTestFaultHere(KxFaults::Kind kind) {
  return (kxrxTestCountedKinds.load(std::memory_order_relaxed) & kind) != 0 && kxrxTestCountCall();
}
