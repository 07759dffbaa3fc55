/*
 * Checks that a service slot returns the pointer last set, that setting hands back the previous
 * one, and that slots outside 0 to 63 store nothing.
 */
#include <gtest/gtest.h>

#include "host/rxobject.h"
#include "host/service_table.h"

namespace {

TEST(ServiceTable, SlotsHoldWhatWasSet) {
  KxRxObject first, second;
  EXPECT_EQ(kxrxSetService(7, &first), nullptr);
  EXPECT_EQ(kxrxGetService(7), &first);
  EXPECT_EQ(kxrxSetService(7, &second), &first);
  EXPECT_EQ(kxrxSetService(7, nullptr), &second);
  EXPECT_EQ(kxrxGetService(7), nullptr);
  for (int slot : {-1, 64, 1000}) {
    EXPECT_EQ(kxrxSetService(slot, &first), nullptr);
    EXPECT_EQ(kxrxGetService(slot), nullptr);
  }
  EXPECT_EQ(kxrxSetService(63, &first), nullptr);
  // Empties the slot again, because first lives on this test's stack.
  EXPECT_EQ(kxrxSetService(63, nullptr), &first);
}

}  // namespace
