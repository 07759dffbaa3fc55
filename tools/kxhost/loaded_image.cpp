#include "tools/kxhost/loaded_image.h"

#include "host/ex_gi_image.h"
#include "host/raster_convert.h"
#include "host/raster_image.h"
#include "host/service_table.h"

namespace kxhost {

namespace {

// The raster service the module installs while it is initialised.
constexpr int kRasterServiceSlot = 7;

}  // namespace

LoadState loadStateOf(const KxGiRasterImage& image) {
  auto* loaded = static_cast<KxExGiImage*>(image.internalData());
  if (!loaded) return {"BMP", true};
  LoadState state;
  state.loadOk = loaded->isLoadOk();
  const auto* service = dynamic_cast<const KxRxRasterSvr*>(kxrxGetService(kRasterServiceSlot));
  const char16_t* name = service ? service->imageFormatName(loaded) : nullptr;
  if (name && *name) state.formatName = KxString(name).toUtf8();
  return state;
}

}  // namespace kxhost
