#pragma once
// Renders a raster image, read through the raster image interface alone,
// into 8-bit red, green, blue, alpha, top row first: what an image file
// writer takes.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>

class KxGiRasterImage;

namespace kxhost {

struct RgbaImage {
  unsigned width = 0;
  unsigned height = 0;
  std::unique_ptr<uint8_t[]> pixels;  // height rows of stride() bytes, top row first
  // The image showed a reduced preview of a larger file: these are the
  // preview's pixels, not pixelWidth x pixelHeight.
  bool preview = false;

  size_t stride() const { return size_t(width) * 4; }
};

// Why an image cannot be rendered, in words ("its 16-bit pixels have no
// known layout").
class RenderFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The pixels the image holds: pixelWidth x pixelHeight, or, where it shows a
// preview (usingOriRaster, asked once, says no), the preview's
// realPixelWidth x realPixelHeight, read as rows of that width however long
// scanLineSize says a row is. Indexed pixels (1, 2, 4 or 8
// bits with a palette) take the palette entry's red, green and blue, the
// entry laid out as pixelFormat says (blue, green, red, reserved when it says
// nothing), and alpha 255; an index past the palette is opaque black. Other
// pixels are colorDepth bits (8 to 32) whose channels pixelFormat places,
// each scaled to 8 bits with rounding (a 5-bit v becomes v * 255 / 31); alpha
// is as stored, 255 when the layout has none. Throws RenderFailure for a
// layout it cannot read, rows shorter than their pixels, or more bytes of
// RGBA than one decoded image may take (kxrxDecodedBytesLimit).
RgbaImage renderRgba(const KxGiRasterImage& image);

}  // namespace kxhost
