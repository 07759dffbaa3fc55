#pragma once
// The BMP stream fuzz body: a plain function, so that the fuzz target, its
// replay mode and the unit tests run the very same checks.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "host/kxerror.h"
#include "host/stream.h"
#include "image/ex_gi_raster_image.h"
#include "image/ex_gi_raster_image_main.h"
#include "services/bmp_reader.h"

namespace BmpStreamFuzz {

// The harness caps what one input may allocate, well below the arrays' limit.
constexpr uint64_t kMaxPixelBytes = uint64_t(4) << 20;
constexpr uint64_t kSmallPixelBytes = uint64_t(256) << 10;

inline uint32_t le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Every row and the palette of an image copied out, so that a size it
// misstates shows up as an out-of-bounds read under AddressSanitizer.
inline void copyEverything(const KxGiRasterImage& image) {
  std::vector<uint8_t> row(image.pixelHeight() != 0 ? image.scanLineSize() : 0);
  for (unsigned y = 0; y < image.pixelHeight() && !row.empty(); ++y) image.scanLines(row.data(), y, 1);
  std::vector<uint8_t> palette(image.paletteDataSize());
  if (!palette.empty()) image.paletteData(palette.data());
}

// Data that is not BMP is the imaging library's: a view over its bitmap.
inline std::string checkView(const KxExGiRasterImageMain& view, bool bmpData) {
  if (bmpData) return "BMP data became a file view";
  const unsigned depth = view.colorDepth();
  if (depth != 1 && depth != 4 && depth != 8 && depth != 24 && depth != 32) return "view depth " + std::to_string(depth);
  if (!view.scanLinesAddr()) return "a view of a whole image has no rows in place";
  copyEverything(view);
  return {};
}

// Reads the input as a host stream through the BMP reader and checks what
// comes out. Options come from the input's last byte (which stays part of the
// data): bit 0 asks for type BMP in the flags, bit 1 lowers the allocation
// cap, bit 2 puts three bytes before the data and starts reading after them.
// Host errors are a valid outcome. Returns "" when every invariant holds,
// else the one that broke.
inline std::string checkInput(const uint8_t* data, size_t size) {
  const uint8_t options = size > 0 ? data[size - 1] : 0;
  const uint32_t askBmp[] = {0x20544D46u, 0x20504D42u, 0, 0};
  const KxRxFlagsChain flags = options & 1 ? askBmp : nullptr;
  const BmpReadLimits limits{options & 2 ? kSmallPixelBytes : kMaxPixelBytes};
  const size_t prefix = options & 4 ? 3 : 0;

  std::vector<uint8_t> bytes(prefix + size, 0xA5);
  if (size != 0) std::memcpy(bytes.data() + prefix, data, size);
  KxSmartPtr<KxRxStream> stream = kxrxCreateMemoryStream(bytes.data(), bytes.size());
  stream->seekTo(int64_t(prefix), KxRxStream::kSeekFromStart);
  KxSmartPtr<KxGiRasterImage> result;
  try {
    result = readBmpImage(*stream, flags, limits);
  } catch (const KxError&) {
    return {};
  }
  if (!result) return {};

  const bool bmpData = size >= 2 && data[0] == 'B' && data[1] == 'M';
  if (const auto* view = dynamic_cast<const KxExGiRasterImageMain*>(result.get())) return checkView(*view, bmpData);
  const auto* image = dynamic_cast<const KxExGiRasterImage*>(result.get());
  if (!image) return "the result is neither an in-memory image nor a file view";
  const unsigned width = image->pixelWidth();
  const unsigned height = image->pixelHeight();
  const unsigned depth = image->colorDepth();
  if (depth != 1 && depth != 2 && depth != 4 && depth != 8 && depth != 16 && depth != 24 && depth != 32)
    return "depth " + std::to_string(depth);
  if (image->scanLineSize() != KxGiRasterImage::calcBMPScanLineSize(width, depth))
    return "scanLineSize is not the BMP row size";
  if (uint64_t(image->scanLineSize()) * height != uint64_t(image->pixels().length()))
    return "rows x scanLineSize is not the pixel array's length";
  if (uint64_t(image->pixels().length()) > limits.maxPixelBytes) return "pixel array above the cap";
  if (image->imageParamB() != (depth >= 32 ? 2 : -1)) return "imageParamB does not follow the depth";
  // Palette bytes come from the input, 3-byte entries widened to 4 bytes.
  if (uint64_t(image->palette().length()) * 3 > uint64_t(size) * 4) return "palette longer than the input";

  // What the input's own header says the image must look like.
  if (size >= 34 && bmpData) {
    const uint32_t headerSize = le32(data + 14);
    if (headerSize == 12 && image->palette().length() % 4 != 0)
      return "core-header palette not in 4-byte entries";
    const bool information = headerSize == 40 || headerSize == 52 || headerSize == 56 ||
                             headerSize == 108 || headerSize == 124;
    if (information && le32(data + 30) == 3 && (depth != 32 || !image->palette().isEmpty()))
      return "bit-field image not 32-bit without palette";
  }

  copyEverything(*image);
  return {};
}

}  // namespace BmpStreamFuzz
