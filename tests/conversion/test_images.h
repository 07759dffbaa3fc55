#pragma once
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "host/kx_object_impl.h"
#include "host/kx_smart_ptr.h"
#include "host/raster_image.h"
#include "image/ex_gi_raster_image.h"
#include "image/raster_image_impl.h"

// Small images for conversion tests, filled field by field.
namespace test_images {

using Bytes = std::vector<uint8_t>;

inline PixelFormatInfo formatOf(void (PixelFormatInfo::*set)()) {
  PixelFormatInfo format;
  (format.*set)();
  return format;
}
inline PixelFormatInfo bgr() { return formatOf(&PixelFormatInfo::setBGR); }
inline PixelFormatInfo rgb() { return formatOf(&PixelFormatInfo::setRGB); }
inline PixelFormatInfo bgra() { return formatOf(&PixelFormatInfo::setBGRA); }
inline PixelFormatInfo rgba() { return formatOf(&PixelFormatInfo::setRGBA); }

// A snapshot (or an image of a class derived from it) that only describes a
// size and layout (alignment 4), without pixel storage.
template <class Image = KxRasterImageImpl>
KxRxObjectImpl<Image>* describedSnapshot(unsigned width, unsigned height, unsigned depth,
                                         const PixelFormatInfo& format) {
  auto* image = KxRxObjectImpl<Image>::createObject();
  image->setWidth(width);
  image->setHeight(height);
  image->setBitsPerPixel(depth);
  image->setPixelFormat(format);
  image->setAlignment(4);
  return image;
}

// A snapshot image; rows (row 0 first) are padded with zeros to the row size,
// the palette is kept exactly as given.
inline KxSmartPtr<KxGiRasterImage> snapshot(unsigned width, unsigned height, unsigned depth,
                                            const PixelFormatInfo& format, const std::vector<Bytes>& rows = {},
                                            const Bytes& palette = {}, unsigned colors = 0) {
  auto* image = describedSnapshot(width, height, depth, format);
  image->setColorCount(colors);
  image->palette().resize(int(palette.size()));
  if (!palette.empty()) std::memcpy(image->palette().data(), palette.data(), palette.size());
  const size_t rowSize = image->scanLineSize();
  image->pixels().resize(int(rowSize * height));
  if (rowSize * height > 0) std::memset(image->pixels().data(), 0, rowSize * height);
  for (size_t i = 0; i < rows.size() && i < height; ++i)
    std::memcpy(image->pixels().data() + i * rowSize, rows[i].data(), std::min(rowSize, rows[i].size()));
  KxSmartPtr<KxGiRasterImage> result;
  result.attach(image);
  return result;
}

// A template, whose pixels are never read.
inline KxSmartPtr<KxGiRasterImage> description(unsigned width, unsigned height, unsigned depth,
                                               const PixelFormatInfo& format) {
  KxSmartPtr<KxGiRasterImage> result;
  result.attach(describedSnapshot(width, height, depth, format));
  return result;
}

// An in-memory image (BMP layout, 4-byte alignment; color() puts red low).
inline KxSmartPtr<KxGiRasterImage> inMemory(unsigned width, unsigned height, unsigned depth,
                                            const std::vector<Bytes>& rows, const Bytes& palette = {}) {
  auto* image = KxRxObjectImpl<KxExGiRasterImage>::createObject();
  image->setSizeAndDepth(width, height, depth);
  image->palette().resize(int(palette.size()));
  if (!palette.empty()) std::memcpy(image->palette().asArrayPtr(), palette.data(), palette.size());
  const size_t rowSize = image->scanLineSize();
  image->pixels().resize(int(rowSize * height));
  if (rowSize * height > 0) std::memset(image->pixels().asArrayPtr(), 0, rowSize * height);
  for (size_t i = 0; i < rows.size() && i < height; ++i)
    std::memcpy(image->pixels().asArrayPtr() + i * rowSize, rows[i].data(), std::min(rowSize, rows[i].size()));
  KxSmartPtr<KxGiRasterImage> result;
  result.attach(image);
  return result;
}

inline Bytes row(const KxGiRasterImage& image, unsigned i) {
  Bytes bytes(image.scanLineSize());
  image.scanLines(bytes.data(), i, 1);
  return bytes;
}

// The first count bytes of row i.
inline Bytes pixelBytes(const KxGiRasterImage& image, unsigned i, size_t count) {
  Bytes bytes = row(image, i);
  bytes.resize(count);
  return bytes;
}

inline Bytes paletteOf(const KxGiRasterImage& image) {
  Bytes bytes(image.paletteDataSize());
  if (!bytes.empty()) image.paletteData(bytes.data());
  return bytes;
}

}  // namespace test_images
