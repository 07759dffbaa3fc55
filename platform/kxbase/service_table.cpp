/*
 * Keeps up to 64 service pointers in atomic slots, so threads can swap and read them without a
 * lock; it counts no references.
 */
#include "host/service_table.h"

#include <array>
#include <atomic>

namespace {

constexpr int kServiceSlots = 64;
std::array<std::atomic<KxRxObject*>, kServiceSlots> g_services{};

}  // namespace

KxRxObject* kxrxSetService(int slot, KxRxObject* service) {
  if (slot < 0 || slot >= kServiceSlots) return nullptr;
  return g_services[size_t(slot)].exchange(service);
}

KxRxObject* kxrxGetService(int slot) {
  if (slot < 0 || slot >= kServiceSlots) return nullptr;
  return g_services[size_t(slot)].load();
}
