/*
 * Numbers the calls of the armed kinds through shared atomics and picks out the one whose number
 * matches the target.
 */
#include "platform/kxbase/fault_injection.h"

std::atomic<unsigned> kxrxTestCountedKinds{0};

namespace {

std::atomic<uint64_t> g_failAt{0};
std::atomic<uint64_t> g_counted{0};
std::atomic<bool> g_injected{false};

}  // namespace

void kxrxTestFailNthCall(uint64_t n, unsigned kinds) {
  // The mask is cleared before the reset and set last, since a nonzero mask turns counting on.
  kxrxTestCountedKinds.store(0, std::memory_order_relaxed);
  g_counted.store(0, std::memory_order_relaxed);
  g_injected.store(false, std::memory_order_relaxed);
  g_failAt.store(n, std::memory_order_relaxed);
  kxrxTestCountedKinds.store(n ? kinds : 0, std::memory_order_release);
}

uint64_t kxrxTestCountedCalls() { return g_counted.load(std::memory_order_relaxed); }

bool kxrxTestFailureInjected() { return g_injected.load(std::memory_order_relaxed); }

bool kxrxTestCountCall() {
  // fetch_add gives the old count: with n 3, the third call gets 2.
  if (g_counted.fetch_add(1, std::memory_order_relaxed) + 1 != g_failAt.load(std::memory_order_relaxed))
    return false;
  g_injected.store(true, std::memory_order_relaxed);
  return true;
}
