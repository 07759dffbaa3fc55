#include "host/kxmemory.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "host/kxarray_buffer.h"

#if defined(__linux__)
#include <sys/mman.h>
#endif

// Empty arrays start with exact-size allocations and then double.
KxArrayBuffer KxArrayBuffer::g_empty_array_buffer = {0, -100, 0, 0};

#if defined(__linux__)

namespace {

// Blocks from this size on are 2 MiB aligned and marked for transparent huge
// pages: faulting in a fresh large buffer page by page costs several times
// more than filling it.
constexpr size_t kHugePage = size_t(2) << 20;
constexpr size_t kHugeThreshold = size_t(4) << 20;

void* allocateHuge(size_t bytes) {
  if (bytes > SIZE_MAX - (kHugePage - 1)) return nullptr;
  const size_t rounded = (bytes + kHugePage - 1) & ~(kHugePage - 1);
  void* block = std::aligned_alloc(kHugePage, rounded);
  // Advice only: a kernel without huge pages still gives a working block.
  if (block) madvise(block, rounded, MADV_HUGEPAGE);
  return block;
}

}  // namespace

void* kxrxAlloc(size_t bytes) {
  if (bytes >= kHugeThreshold) return allocateHuge(bytes);
  return std::malloc(bytes ? bytes : 1);
}

// realloc would move a large block to memory that is neither aligned nor
// advised, so large blocks are reallocated by allocate, copy, free.
void* kxrxRealloc(void* block, size_t newBytes, size_t oldBytes) {
  if (!block) return kxrxAlloc(newBytes);
  if (newBytes < kHugeThreshold) return std::realloc(block, newBytes ? newBytes : 1);
  void* grown = allocateHuge(newBytes);
  if (!grown) return nullptr;
  std::memcpy(grown, block, oldBytes < newBytes ? oldBytes : newBytes);
  std::free(block);
  return grown;
}

#else

void* kxrxAlloc(size_t bytes) { return std::malloc(bytes ? bytes : 1); }

void* kxrxRealloc(void* block, size_t newBytes, size_t) {
  return std::realloc(block, newBytes ? newBytes : 1);
}

#endif

void kxrxFree(void* block) { std::free(block); }
