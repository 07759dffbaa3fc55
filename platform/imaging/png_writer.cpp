/*
 * Brings the different bitmap forms to one description, PngRows, and hands it to writePng. Bitmaps
 * and DIBs go through writeDibRows, which picks the layout by depth and completes the palette;
 * RGBA rows are described directly. The description only points at the caller's pixels, which must
 * stay alive until the call returns. A row order from the bottom up is expressed by a negative
 * step, so no rows are copied here.
 */
#include "platform/imaging/png_writer.h"

#include <algorithm>
#include <cstring>

#include "host/kxerror.h"
#include "platform/imaging/dib.h"

namespace Vimg {

namespace {

// Rows of 1, 4 or 8 bits with their colour table (entries past `entries`
// black, so that every index has a colour), 24-bit BGR or 32-bit BGRA.
bool writeDibRows(uint32_t width, uint32_t height, uint32_t bitCount, const RgbQuad* colours, uint32_t entries,
                  const uint8_t* top, ptrdiff_t step, const std::u16string& path, PngPacking packing) {
  RgbQuad palette[256] = {};
  PngRows rows{width, height, PngRows::Layout::kBgr, 8, nullptr, top, step};
  switch (bitCount) {
    case 24: break;
    case 32: rows.layout = PngRows::Layout::kBgra; break;
    default:
      // Bounded by what the depth can index, whatever the header claims: at 8 bits 300 entries are
      // cut to 256, at 1 bit 16 are cut to 2.
      std::memcpy(palette, colours, std::min<uint32_t>(entries, 1u << bitCount) * sizeof(RgbQuad));
      rows.layout = PngRows::Layout::kIndexed;
      rows.bitDepth = bitCount;
      rows.palette = palette;
  }
  return writePng(rows, path, packing);
}

}  // namespace

bool writePreviewPng(const Bitmap& bitmap, const std::u16string& path) {
  const DibRecord& record = *bitmap.record();
  // The bitmap's rows lie bottom row first, so the top row is the last in memory and the step goes
  // backwards: 3 rows of 8 bytes start at byte 16 with a step of -8.
  return writeDibRows(bitmap.width(), bitmap.height(), bitmap.bitCount(), record.bitmapInfo->bmiColors,
                      record.bitmapInfo->bmiHeader.biClrUsed, record.bits + (bitmap.height() - 1) * record.stride,
                      -ptrdiff_t(record.stride), path, PngPacking::kStored);
}

bool ImageUtils::writeDibPng(const char16_t* path, const BitmapInfo* info, const void* bits) {
  if (!path || !*path) {
    kxrxSetLastFailure(Kxcore::eCantOpenFile, u"the file name is empty");
    return false;
  }
  DibShape shape;
  if (!bits) {
    kxrxSetLastFailure(Kxcore::eInvalidImageData, u"the bitmap has no pixels");
    return false;
  }
  if (!dibShapeOf(info, shape)) return false;
  const auto* first = static_cast<const uint8_t*>(bits);
  const ptrdiff_t stride = ptrdiff_t(shape.stride);
  // An info of top-down rows starts at the first byte and steps forward; otherwise the last row in
  // memory is the top one.
  return writeDibRows(shape.width, shape.height, shape.bitCount, info->bmiColors, shape.colors,
                      shape.topDown ? first : first + (shape.height - 1) * shape.stride,
                      shape.topDown ? stride : -stride, std::u16string(path), PngPacking::kLight);
}

// The stride may be larger than four bytes a pixel, for padded rows, but not smaller. Dividing
// PTRDIFF_MAX by the height checks that all rows together fit a ptrdiff_t without a product that
// could overflow.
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
                  std::u16string(path), PngPacking::kLight);
}

}  // namespace Vimg
