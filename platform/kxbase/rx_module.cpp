/*
 * Gives modules their default do-nothing hooks and a load counter, and builds blank raster images
 * on request. The counter is a plain int reached through std::atomic_ref in each of its three
 * methods, so concurrent loads and releases don't lose a step.
 */
#include "host/rx_module.h"

#include <algorithm>
#include <atomic>
#include <iterator>
#include <utility>

#include "host/plain_array.h"
#include "platform/kxbase/host_raster_image.h"

void KxRxModule::initModule() {}
void KxRxModule::uninitModule() {}
void KxRxModule::addRxClass(KxRxClass*) {}
void KxRxModule::delRxClass(KxRxClass*) {}
bool KxRxModule::isKrxExtend() const { return false; }

void KxRxModule::addLoadReference() { std::atomic_ref<int>(m_loadReferences).fetch_add(1); }

// An unbalanced release leaves the count at zero rather than negative.
void KxRxModule::releaseLoadReference() {
  std::atomic_ref<int> count(m_loadReferences);
  int current = count.load();
  // On failure compare_exchange_weak stores the value it found in current, so the zero test is
  // made again before the next try.
  while (current > 0 && !count.compare_exchange_weak(current, current - 1)) {
  }
}

int KxRxModule::loadReference() const {
  return std::atomic_ref<int>(const_cast<int&>(m_loadReferences)).load();
}

bool KxRxModule::isApplicationLocked() const { return m_applicationLocked; }
void KxRxModule::setApplicationLock(bool locked) { m_applicationLocked = locked; }
int KxRxModule::status() const { return 0; }

KxRxRasterServices::KxRxRasterServices() = default;
KxRxRasterServices::~KxRxRasterServices() = default;

KxSmartPtr<KxGiRasterImage> KxRxRasterServices::createRasterImage(unsigned width, unsigned height,
                                                                  unsigned bitsPerPixel) {
  // Depths outside this list, or a zero side, give an empty pointer before memory is taken.
  static constexpr unsigned kDepths[] = {1, 4, 8, 16, 24, 32};
  if (width == 0 || height == 0 || std::find(std::begin(kDepths), std::end(kDepths), bitsPerPixel) == std::end(kDepths))
    return {};
  KxHostRasterImage::Layout layout;
  layout.width = width;
  layout.height = height;
  layout.depth = bitsPerPixel;
  layout.format = KxHostRasterImage::formatForDepth(bitsPerPixel);
  return KxHostRasterImage::create(std::move(layout));
}

bool KxRxRasterServices::isRasterImageTypeSupported(uint32_t type) const {
  // Asks for the list on each call, so the answer follows whatever supportedImageTypes returns at
  // that moment.
  const PlainArray<uint32_t> types = supportedImageTypes();
  return std::find(types.data(), types.data() + types.length(), type) != types.data() + types.length();
}
