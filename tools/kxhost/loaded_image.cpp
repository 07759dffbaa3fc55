/*
 * Reads the load result and format name of the image behind a view, and polls a view until its
 * full pixels are in place, its load has failed or the time is up.
 */
#include "tools/kxhost/loaded_image.h"

#include <algorithm>
#include <thread>

#include "host/ex_gi_image.h"
#include "host/raster_convert.h"
#include "host/raster_image.h"
#include "host/service_table.h"

namespace kxhost {

namespace {

// The raster service the module installs while it is initialised.
constexpr int kRasterServiceSlot = 7;

KxExGiImage* loadedImageOf(const KxGiRasterImage& image) {
  return static_cast<KxExGiImage*>(image.internalData());
}

}  // namespace

LoadState loadStateOf(const KxGiRasterImage& image) {
  KxExGiImage* loaded = loadedImageOf(image);
  if (!loaded) return {"BMP", true};
  LoadState state;
  state.loadOk = loaded->isLoadOk();
  // The cast gives null for an empty slot or a service of another type; formatName then stays
  // unset, as it does for a null or empty name.
  const auto* service = dynamic_cast<const KxRxRasterSvr*>(kxrxGetService(kRasterServiceSlot));
  const char16_t* name = service ? service->imageFormatName(loaded) : nullptr;
  if (name && *name) state.formatName = KxString(name).toUtf8();
  return state;
}

WaitOutcome awaitFullImage(const KxGiRasterImage& image, std::chrono::milliseconds timeLimit,
                           std::chrono::milliseconds pause, const WaitObserver& observer) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  for (;;) {
    if (image.usingOriRaster()) return WaitOutcome::fullImage;
    const KxExGiImage* loaded = loadedImageOf(image);
    if (loaded && !loaded->isLoadOk()) return WaitOutcome::loadFailed;
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    if (waited >= timeLimit) return WaitOutcome::timeUp;
    observer.pausing(waited);
    // The last pause is cut to the time left, and the loop then asks once more: a limit of 1000 ms
    // with pauses of 300 sleeps about 300, 300, 300 and 100.
    std::this_thread::sleep_for(std::min(pause, timeLimit - waited));
    observer.resuming();
  }
}

}  // namespace kxhost
