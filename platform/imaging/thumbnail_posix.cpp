// Reduced decoding through the codec libraries.
#include <algorithm>

#include "platform/imaging/thumbnail.h"

namespace Vimg {

namespace {

uint64_t ceilShift(uint64_t value, uint32_t shift) { return (value + (uint64_t(1) << shift) - 1) >> shift; }

// At the most resolution levels left out that keep both sides at least the
// target's, then the area filter: at most about four times the target's
// pixels are decoded.
// A file the strict reduced decoding refuses (data cut or damaged) is left
// to the caller's whole decoding, which takes what it can.
std::optional<std::unique_ptr<Bitmap>> decodeJpeg2000Thumbnail(const ByteSource& input, Extent target) {
  HeaderInfo info;
  if (!readJpeg2000Info(input, info)) return nullptr;
  uint32_t factor = 0;
  while (factor < 32 && ceilShift(info.width, factor + 1) >= target.width &&
         ceilShift(info.height, factor + 1) >= target.height)
    ++factor;
  const uint64_t side = std::max(ceilShift(info.width, factor), ceilShift(info.height, factor));
  // The decoder places the reduced grid from the image's offset, which can
  // make a side one pixel longer than the header's size gives.
  std::unique_ptr<Bitmap> reduced = decodeJpeg2000Reduced(input, uint32_t(std::min<uint64_t>(side + 1, UINT32_MAX)));
  if (!reduced) return std::nullopt;
  return reduceBitmap(*reduced, target);
}

}  // namespace

std::optional<std::unique_ptr<Bitmap>> decodeCodecReduced(const ByteSource& input, Format format, Extent target) {
  switch (format) {
    case Format::kJpeg: return decodeJpegThumbnail(input, target);
    case Format::kPng: return decodePngThumbnail(input, target);
    case Format::kTiff: return decodeTiffThumbnail(input, target);
    case Format::kGif: return decodeGifThumbnail(input, target);
    case Format::kJp2:
    case Format::kJ2k: return decodeJpeg2000Thumbnail(input, target);
    default: return std::nullopt;
  }
}

}  // namespace Vimg
