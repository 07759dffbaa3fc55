#pragma once
// What the loaded image behind a file-backed view (its internalData) says of
// how it was loaded. An image without one was read whole by the module's own
// BMP reader.
#include <chrono>
#include <functional>
#include <optional>
#include <string>

class KxGiRasterImage;

namespace kxhost {

struct LoadState {
  // The format the image was decoded from, as the module's raster service
  // names it; none when it names none. "BMP" for the BMP reader's images.
  std::optional<std::string> formatName;
  // False once the background load of a large file's full image failed.
  bool loadOk = true;
};

LoadState loadStateOf(const KxGiRasterImage& image);

// Asks usingOriRaster until the image holds its full pixels, pause apart: a
// view that shows a preview of a large file takes the full image over once
// the loader process has decoded it. Calls waiting once before the first
// pause. False when the loaded image says its load failed.
bool awaitFullImage(const KxGiRasterImage& image, const std::function<void()>& waiting,
                    std::chrono::milliseconds pause);

}  // namespace kxhost
