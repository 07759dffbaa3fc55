#include "platform/imaging/png_writer.h"

#include <algorithm>
#include <cstring>

#include "host/kxerror.h"

namespace Vimg {

bool writeBitmapPng(const Bitmap& bitmap, const std::u16string& path) {
  const DibRecord& record = *bitmap.record();
  RgbQuad palette[256] = {};
  PngRows rows{bitmap.width(), bitmap.height(), PngRows::Layout::kBgr, 8, nullptr,
               record.bits + (bitmap.height() - 1) * record.stride, -ptrdiff_t(record.stride)};
  switch (bitmap.bitCount()) {
    case 24: break;
    case 32: rows.layout = PngRows::Layout::kBgra; break;
    default: {
      // Entries the bitmap lacks stay black, so that every index has a colour.
      const uint32_t entries = std::min<uint32_t>(record.bitmapInfo->bmiHeader.biClrUsed, 1u << bitmap.bitCount());
      std::memcpy(palette, record.bitmapInfo->bmiColors, entries * sizeof(RgbQuad));
      rows.layout = PngRows::Layout::kIndexed;
      rows.bitDepth = bitmap.bitCount();
      rows.palette = palette;
    }
  }
  return writePng(rows, path);
}

bool ImageUtils::writeRgbaPng(const char16_t* path, uint32_t width, uint32_t height, const uint8_t* rows,
                              size_t stride) {
  if (!path || !*path) {
    kxrxSetLastFailure(Kxcore::eCantOpenFile, u"the file name is empty");
    return false;
  }
  // A PNG file holds at most 2^31 - 1 pixels a side.
  if (!rows || width == 0 || height == 0 || width > 0x7FFFFFFFu || height > 0x7FFFFFFFu ||
      stride < uint64_t(width) * 4 || stride > size_t(PTRDIFF_MAX) / height) {
    kxrxSetLastFailure(Kxcore::eInvalidImageData, u"the rows do not describe an image");
    return false;
  }
  return writePng(PngRows{width, height, PngRows::Layout::kRgba, 8, nullptr, rows, ptrdiff_t(stride)},
                  std::u16string(path));
}

}  // namespace Vimg
