#include "host/kxmemory.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "host/kxarray_buffer.h"

#if defined(__linux__)
#include <malloc.h>
#include <sys/mman.h>

#include <mutex>
#include <utility>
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

// A few freed large blocks are kept for the next large request: their pages
// are already faulted in, so a host that opens one large image after another
// fills each at copy speed. Bounded, so little memory stays held.
constexpr size_t kCachedBlocks = 2;
constexpr size_t kCachedBytes = size_t(512) << 20;

class LargeBlockCache {
 public:
  // A kept block of at least bytes and at most twice that, or null.
  void* take(size_t bytes) {
    std::lock_guard lock(m_mutex);
    size_t best = m_count;
    for (size_t i = 0; i < m_count; ++i)
      if (m_blocks[i].bytes >= bytes && m_blocks[i].bytes / 2 <= bytes &&
          (best == m_count || m_blocks[i].bytes < m_blocks[best].bytes))
        best = i;
    if (best == m_count) return nullptr;
    void* block = m_blocks[best].block;
    remove(best);
    return block;
  }

  // Keeps the block, letting the oldest ones go when room is needed; false
  // when the block is too large to keep.
  bool keep(void* block, size_t bytes) {
    if (bytes > kCachedBytes) return false;
    Block released[kCachedBlocks];
    size_t releasedCount = 0;
    {
      std::lock_guard lock(m_mutex);
      while (m_count == kCachedBlocks || m_total + bytes > kCachedBytes) {
        released[releasedCount++] = m_blocks[0];
        remove(0);
      }
      m_blocks[m_count++] = {block, bytes};
      m_total += bytes;
    }
    for (size_t i = 0; i < releasedCount; ++i) std::free(released[i].block);
    return true;
  }

 private:
  struct Block {
    void* block = nullptr;
    size_t bytes = 0;
  };

  void remove(size_t i) {
    m_total -= m_blocks[i].bytes;
    for (; i + 1 < m_count; ++i) m_blocks[i] = m_blocks[i + 1];
    --m_count;
  }

  std::mutex m_mutex;
  Block m_blocks[kCachedBlocks];  // oldest first
  size_t m_count = 0;
  size_t m_total = 0;
};

// Never destroyed: blocks may be freed while the process exits.
LargeBlockCache& largeBlockCache() {
  static LargeBlockCache* cache = new LargeBlockCache;
  return *cache;
}

void* allocateHuge(size_t bytes) {
  if (bytes > SIZE_MAX - (kHugePage - 1)) return nullptr;
  const size_t rounded = (bytes + kHugePage - 1) & ~(kHugePage - 1);
  if (void* cached = largeBlockCache().take(rounded)) return cached;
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
  if (newBytes < kHugeThreshold && oldBytes < kHugeThreshold)
    return std::realloc(block, newBytes ? newBytes : 1);
  void* grown = kxrxAlloc(newBytes);
  if (!grown) return nullptr;
  std::memcpy(grown, block, oldBytes < newBytes ? oldBytes : newBytes);
  kxrxFree(block);
  return grown;
}

void kxrxFree(void* block) {
  if (!block) return;
  // Only the large blocks are 2 MiB aligned with room for kHugeThreshold.
  const size_t usable = malloc_usable_size(block);
  if (usable >= kHugeThreshold && reinterpret_cast<uintptr_t>(block) % kHugePage == 0 &&
      largeBlockCache().keep(block, usable & ~(kHugePage - 1)))
    return;
  std::free(block);
}

#else

void* kxrxAlloc(size_t bytes) { return std::malloc(bytes ? bytes : 1); }

void* kxrxRealloc(void* block, size_t newBytes, size_t) {
  return std::realloc(block, newBytes ? newBytes : 1);
}

void kxrxFree(void* block) { std::free(block); }

#endif

namespace {
std::atomic<unsigned long long> g_decodedBytesLimit{kDefaultDecodedBytesLimit};
}  // namespace

unsigned long long kxrxDecodedBytesLimit() { return g_decodedBytesLimit.load(std::memory_order_relaxed); }
void kxrxSetDecodedBytesLimit(unsigned long long bytes) {
  g_decodedBytesLimit.store(bytes, std::memory_order_relaxed);
}
