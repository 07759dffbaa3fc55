// The countdown that fails the n-th counted call.
#include <gtest/gtest.h>

#include "host/kxmemory.h"
#include "platform/kxbase/fault_injection.h"

namespace {

class Faults : public ::testing::Test {
 protected:
  void TearDown() override { kxrxTestFailNthCall(0, 0); }
};

TEST_F(Faults, OnlyTheNthCallOfTheArmedKindsFails) {
  kxrxTestFailNthCall(3, KxFaults::kMemory | KxFaults::kRead);
  void* blocks[4] = {};
  for (void*& block : blocks) block = kxrxAlloc(16);
  EXPECT_NE(blocks[0], nullptr);
  EXPECT_NE(blocks[1], nullptr);
  EXPECT_EQ(blocks[2], nullptr);
  EXPECT_NE(blocks[3], nullptr);
  EXPECT_TRUE(kxrxTestFailureInjected());
  EXPECT_EQ(kxrxTestCountedCalls(), 4u);
  // Writes are not armed: not counted.
  EXPECT_FALSE(kxrxTestFaultHere(KxFaults::kWrite));
  EXPECT_EQ(kxrxTestCountedCalls(), 4u);
  for (void* block : blocks) kxrxFree(block);

  // Reallocation counts as well; a failed one keeps the block.
  kxrxTestFailNthCall(1, KxFaults::kMemory);
  void* block = kxrxAlloc(8);
  EXPECT_EQ(block, nullptr);
  block = kxrxAlloc(8);
  ASSERT_NE(block, nullptr);
  kxrxTestFailNthCall(1, KxFaults::kMemory);
  EXPECT_EQ(kxrxRealloc(block, 64, 8), nullptr);
  kxrxTestFailNthCall(0, 0);
  EXPECT_FALSE(kxrxTestFailureInjected());
  void* grown = kxrxRealloc(block, 64, 8);
  EXPECT_NE(grown, nullptr);
  kxrxFree(grown);
}

}  // namespace
