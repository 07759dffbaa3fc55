#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#endif

#include "host/kxarray_buffer.h"
#include "host/kxmemory.h"
#include "image/kx_array.h"

namespace {

void fill(void* block, size_t bytes, unsigned seed) {
  auto* p = static_cast<uint8_t*>(block);
  for (size_t i = 0; i < bytes; i += 4093) p[i] = uint8_t(i / 4093 + seed);
  p[bytes - 1] = uint8_t(seed ^ 0x5A);
}

bool holds(const void* block, size_t bytes, unsigned seed) {
  const auto* p = static_cast<const uint8_t*>(block);
  for (size_t i = 0; i + 1 < bytes; i += 4093)
    if (p[i] != uint8_t(i / 4093 + seed)) return false;
  return true;
}

TEST(HostMemory, ReallocKeepsContentAcrossSizeClasses) {
  // Small, then several MiB, then larger, then small again.
  const size_t sizes[] = {100, size_t(6) << 20, size_t(20) << 20, size_t(3) << 20, 64};
  size_t size = 40;
  void* block = kxrxAlloc(size);
  ASSERT_NE(block, nullptr);
  fill(block, size, 1);
  for (size_t next : sizes) {
    SCOPED_TRACE(next);
    void* grown = kxrxRealloc(block, next, size);
    ASSERT_NE(grown, nullptr);
    const size_t kept = std::min(size, next);
    EXPECT_TRUE(holds(grown, kept, 1));
    block = grown;
    size = next;
    fill(block, size, 1);
  }
  kxrxFree(block);
  kxrxFree(nullptr);
}

TEST(HostMemory, LargeBlocksAreWholeAndAligned) {
  const size_t bytes = (size_t(64) << 20) + 5;
  void* block = kxrxAlloc(bytes);
  ASSERT_NE(block, nullptr);
#if defined(__linux__)
  EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % (size_t(2) << 20), 0u);
#endif
  std::memset(block, 0xA5, bytes);
  EXPECT_EQ(static_cast<uint8_t*>(block)[bytes - 1], 0xA5);
  kxrxFree(block);
  void* empty = kxrxAlloc(0);
  EXPECT_NE(empty, nullptr);
  kxrxFree(empty);
}

#if defined(__linux__)
// A freed large block is handed out again for a request it fits, already
// faulted in, and whole; a much smaller request does not take it.
TEST(HostMemory, FreedLargeBlocksAreReusedWhenTheyFit) {
  const size_t bytes = size_t(40) << 20;
  void* first = kxrxAlloc(bytes);
  ASSERT_NE(first, nullptr);
  fill(first, bytes, 7);
  kxrxFree(first);
  void* small = kxrxAlloc(size_t(8) << 20);
  EXPECT_NE(small, first);
  void* again = kxrxAlloc(bytes - 100);
  EXPECT_EQ(again, first);
  std::memset(again, 0x3C, bytes - 100);
  kxrxFree(again);
  kxrxFree(small);
}

// How many of the block's pages are in memory; -1 when the range is not
// mapped at all.
long residentPages(const void* block, size_t bytes) {
  const size_t page = size_t(sysconf(_SC_PAGESIZE));
  std::vector<unsigned char> pages((bytes + page - 1) / page);
  if (mincore(const_cast<void*>(block), bytes, pages.data()) != 0) return -1;
  long resident = 0;
  for (unsigned char p : pages) resident += p & 1;
  return resident;
}

// A large block faults in without its caller touching it (its caller may
// fill it meanwhile); once freed and given back, the kept block is no longer
// mapped.
TEST(HostMemory, LargeBlocksFaultInByThemselvesAndKeptOnesCanBeGivenBack) {
  if (std::thread::hardware_concurrency() < 2) GTEST_SKIP() << "one core: blocks fault in on first use";
  const size_t bytes = size_t(128) << 20;
  const long pages = long(bytes / size_t(sysconf(_SC_PAGESIZE)));
  void* block = kxrxAlloc(bytes);
  ASSERT_NE(block, nullptr);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (residentPages(block, bytes) < pages && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(residentPages(block, bytes), pages);
  kxrxFree(block);
#if !defined(__SANITIZE_ADDRESS__)  // the sanitizer keeps freed memory mapped in quarantine
  EXPECT_GT(residentPages(block, bytes), 0);  // kept for reuse
  kxrxReleaseKeptBlocks();
  EXPECT_EQ(residentPages(block, bytes), -1);
#endif
}
#endif

// The shared empty buffer's step: first allocations are exact, later growth
// doubles the length.
TEST(HostMemory, ArraysGrowExactlyFirstThenByDoubling) {
  KxArray<uint8_t> bytes;
  EXPECT_EQ(bytes.buffer(), &KxArrayBuffer::g_empty_array_buffer);
  EXPECT_EQ(bytes.growLength(), -100);
  bytes.resize(10);
  EXPECT_EQ(bytes.capacity(), 10);
  bytes.resize(11);
  EXPECT_EQ(bytes.capacity(), 20);
  bytes.resize(50);
  EXPECT_EQ(bytes.capacity(), 50);
}

}  // namespace
