#include "tools/kxhost/loaded_image.h"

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
  const auto* service = dynamic_cast<const KxRxRasterSvr*>(kxrxGetService(kRasterServiceSlot));
  const char16_t* name = service ? service->imageFormatName(loaded) : nullptr;
  if (name && *name) state.formatName = KxString(name).toUtf8();
  return state;
}

bool awaitFullImage(const KxGiRasterImage& image, const std::function<void()>& waiting,
                    std::chrono::milliseconds pause) {
  for (bool announced = false; !image.usingOriRaster();) {
    const KxExGiImage* loaded = loadedImageOf(image);
    if (loaded && !loaded->isLoadOk()) return false;
    if (!announced) waiting();
    announced = true;
    std::this_thread::sleep_for(pause);
  }
  return true;
}

}  // namespace kxhost
