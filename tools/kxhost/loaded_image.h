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

// How a wait for the full image ended.
enum class WaitOutcome { fullImage, loadFailed, timeUp };

// Asks usingOriRaster until the image holds its full pixels, the loaded
// image says its load failed, or timeLimit has passed, pause apart: a view
// that shows a preview of a large file takes the full image over once the
// loader process has decoded it. Around each pause it calls pausing, with
// the time waited so far, and resuming: each ask may write the module's
// trace. A time limit of 0 asks once.
struct WaitObserver {
  std::function<void(std::chrono::milliseconds waited)> pausing;
  std::function<void()> resuming;
};
WaitOutcome awaitFullImage(const KxGiRasterImage& image, std::chrono::milliseconds timeLimit,
                           std::chrono::milliseconds pause, const WaitObserver& observer);

}  // namespace kxhost
