#include "host/kxmemory.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "host/kxarray_buffer.h"
#include "platform/kxbase/fault_injection.h"

#if defined(__linux__)
#include <malloc.h>
#include <sys/mman.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>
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

  void releaseAll() {
    Block released[kCachedBlocks];
    size_t releasedCount = 0;
    {
      std::lock_guard lock(m_mutex);
      while (m_count > 0) {
        released[releasedCount++] = m_blocks[0];
        remove(0);
      }
    }
    for (size_t i = 0; i < releasedCount; ++i) std::free(released[i].block);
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

// Fresh memory costs more than the kernel's zeroing where the system runs
// in a virtual machine that takes back what the guest frees (free page
// reporting hands back every free 2 MiB block a few seconds after it is
// freed): each page of a new block is then faulted in twice, by the guest
// and by the hypervisor. Faults on separate threads proceed in parallel, so
// a few helper threads fault a large block in, front to back, while its
// caller starts filling it; a block is freed only once its helpers are done.
constexpr size_t kPrefaultPerHelper = size_t(32) << 20;
constexpr unsigned kPrefaultHelpers = 4;

class Prefaults {
 public:
  void start(void* block, size_t bytes) {
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    const size_t helpers = std::min<size_t>({bytes / kPrefaultPerHelper, kPrefaultHelpers, cores});
    if (helpers < 2) return;
    auto job = std::make_shared<Job>(block, bytes);
    {
      std::lock_guard lock(m_mutex);
      m_jobs.push_back(job);
    }
    for (size_t i = 0; i < helpers; ++i) {
      {
        std::lock_guard lock(job->mutex);
        ++job->running;
      }
      try {
        std::thread([job] { job->run(); }).detach();
      } catch (const std::system_error&) {
        job->done();  // no thread to be had: the pages fault in on first use
        break;
      }
    }
    // Faulting in holds the address space for reading, which would hold up
    // the mapping of the next helper's stack: the helpers start together.
    {
      std::lock_guard lock(job->mutex);
      job->started = true;
    }
    job->start.notify_all();
  }

  // Waits for the helpers of block, if it has any.
  void finish(void* block) {
    std::shared_ptr<Job> job;
    {
      std::lock_guard lock(m_mutex);
      for (auto it = m_jobs.begin(); it != m_jobs.end(); ++it)
        if ((*it)->block == block) {
          job = std::move(*it);
          m_jobs.erase(it);
          break;
        }
    }
    if (!job) return;
    std::unique_lock lock(job->mutex);
    job->finished.wait(lock, [&] { return job->running == 0; });
  }

 private:
  struct Job {
    Job(void* b, size_t n) : block(b), bytes(n) {}

    // Claims one huge page after the other, so that no page is faulted
    // twice and the front of the block, which its caller fills first, comes
    // first.
    void run() {
      {
        std::unique_lock lock(mutex);
        start.wait(lock, [this] { return started; });
      }
      for (size_t begin = next.fetch_add(kHugePage); begin < bytes; begin = next.fetch_add(kHugePage)) {
        // Advice only: a kernel without MADV_POPULATE_WRITE faults on first use.
        madvise(static_cast<char*>(block) + begin, std::min(kHugePage, bytes - begin), MADV_POPULATE_WRITE);
      }
      done();
    }

    void done() {
      std::lock_guard lock(mutex);
      if (--running == 0) finished.notify_all();
    }

    void* const block;
    const size_t bytes;
    std::atomic<size_t> next{0};
    std::mutex mutex;
    std::condition_variable start;
    std::condition_variable finished;
    bool started = false;
    unsigned running = 0;
  };

  std::mutex m_mutex;
  std::vector<std::shared_ptr<Job>> m_jobs;
};

// Never destroyed: blocks may be freed while the process exits.
Prefaults& prefaults() {
  static Prefaults* jobs = new Prefaults;
  return *jobs;
}

void* allocateHuge(size_t bytes) {
  if (bytes > SIZE_MAX - (kHugePage - 1)) return nullptr;
  const size_t rounded = (bytes + kHugePage - 1) & ~(kHugePage - 1);
  if (void* cached = largeBlockCache().take(rounded)) return cached;
  void* block = std::aligned_alloc(kHugePage, rounded);
  if (!block) return nullptr;
  // Advice only: a kernel without huge pages still gives a working block.
  madvise(block, rounded, MADV_HUGEPAGE);
  prefaults().start(block, bytes);
  return block;
}

void* allocate(size_t bytes) {
  if (bytes >= kHugeThreshold) return allocateHuge(bytes);
  return std::malloc(bytes ? bytes : 1);
}

}  // namespace

void* kxrxAlloc(size_t bytes) {
  if (kxrxTestFaultHere(KxFaults::kMemory)) return nullptr;
  return allocate(bytes);
}

// realloc would move a large block to memory that is neither aligned nor
// advised, so large blocks are reallocated by allocate, copy, free.
void* kxrxRealloc(void* block, size_t newBytes, size_t oldBytes) {
  if (kxrxTestFaultHere(KxFaults::kMemory)) return nullptr;
  if (!block) return allocate(newBytes);
  if (newBytes < kHugeThreshold && oldBytes < kHugeThreshold)
    return std::realloc(block, newBytes ? newBytes : 1);
  void* grown = allocate(newBytes);
  if (!grown) return nullptr;
  std::memcpy(grown, block, oldBytes < newBytes ? oldBytes : newBytes);
  kxrxFree(block);
  return grown;
}

void kxrxFree(void* block) {
  if (!block) return;
  // Only the large blocks are 2 MiB aligned with room for kHugeThreshold.
  const size_t usable = malloc_usable_size(block);
  const bool large = usable >= kHugeThreshold && reinterpret_cast<uintptr_t>(block) % kHugePage == 0;
  if (large) prefaults().finish(block);
  if (large && largeBlockCache().keep(block, usable & ~(kHugePage - 1))) return;
  std::free(block);
}

void kxrxReleaseKeptBlocks() { largeBlockCache().releaseAll(); }

#else

void* kxrxAlloc(size_t bytes) {
  if (kxrxTestFaultHere(KxFaults::kMemory)) return nullptr;
  return std::malloc(bytes ? bytes : 1);
}

void* kxrxRealloc(void* block, size_t newBytes, size_t) {
  if (kxrxTestFaultHere(KxFaults::kMemory)) return nullptr;
  return std::realloc(block, newBytes ? newBytes : 1);
}

void kxrxFree(void* block) { std::free(block); }

void kxrxReleaseKeptBlocks() {}

#endif

namespace {
std::atomic<unsigned long long> g_decodedBytesLimit{kDefaultDecodedBytesLimit};
}  // namespace

unsigned long long kxrxDecodedBytesLimit() { return g_decodedBytesLimit.load(std::memory_order_relaxed); }
void kxrxSetDecodedBytesLimit(unsigned long long bytes) {
  g_decodedBytesLimit.store(bytes, std::memory_order_relaxed);
}
