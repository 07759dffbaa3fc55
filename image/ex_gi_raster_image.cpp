/*
 * Keeps a BMP-layout image in memory and answers size, palette and row queries from its pixel and
 * palette arrays. The size fields and the arrays are filled separately, so the reads that copy
 * rows or pick out single values measure against the actual array length. Single-value reads throw
 * when bytes are absent, while row copies fill the gap with zeros. A colour lookup goes from pixel
 * to palette index to palette entry, unless the pixel holds its own colour bytes.
 */
#include "image/ex_gi_raster_image.h"

#include <algorithm>
#include <cstring>

#include "host/kx_object_impl.h"
#include "host/kxerror.h"

KxExGiRasterImage::KxExGiRasterImage() = default;

// Pixels and palette stay empty here, so until they are filled scanLines gives zeros and
// pixelColor throws.
KxExGiRasterImage::KxExGiRasterImage(unsigned width, unsigned height, uint8_t bitsPerPixel)
    : m_width(width), m_height(height), m_bitsPerPixel(bitsPerPixel) {}

KxExGiRasterImage::~KxExGiRasterImage() = default;

// Leaves the pixel array as it is; the caller has to size it to match.
int KxExGiRasterImage::setSizeAndDepth(unsigned width, unsigned height, unsigned bitsPerPixel) {
  m_width = width;
  m_height = height;
  m_bitsPerPixel = uint16_t(bitsPerPixel);
  const int imageParamB = bitsPerPixel < 32 ? -1 : 2;
  setImageParamB(imageParamB);
  return imageParamB;
}

void KxExGiRasterImage::setResolution(double x, double y) {
  m_resolutionX = x;
  m_resolutionY = y;
  m_units = 3;
}

void KxExGiRasterImage::paletteEntryBytes(unsigned index, uint8_t& first, uint8_t& second,
                                          uint8_t& third, uint8_t* fourth) const {
  const uint64_t start = uint64_t(index) * 4;
  const uint64_t needed = fourth ? 4 : 3;
  const uint64_t length = uint64_t(m_palette.length());
  // Testing start first keeps the unsigned subtraction from wrapping. With a 7-byte palette, entry
  // 1 starts at 4 and has 3 bytes left: enough for three colours, but it throws when the fourth is
  // wanted.
  if (start > length || length - start < needed) throw KxError(Kxcore::eInvalidIndex);
  const uint8_t* entry = m_palette.getPtr() + start;
  first = entry[0];
  second = entry[1];
  third = entry[2];
  if (fourth) *fourth = entry[3];
}

void KxExGiRasterImage::pixelColor(unsigned x, unsigned y, uint8_t& first, uint8_t& second,
                                   uint8_t& third) const {
  if (x >= m_width || y >= m_height) throw KxError(Kxcore::eInvalidIndex);
  const unsigned depth = m_bitsPerPixel;
  const bool indexed = depth == 1 || depth == 2 || depth == 4 || depth == 8;
  if (!indexed && depth != 24 && depth != 32) throw KxError(Kxcore::ePixelFormatNotConvertible);

  const uint64_t bitPosition = uint64_t(x) * depth;
  // Widened to 64 bits before multiplying, so a large image cannot wrap the offset back into
  // range.
  const uint64_t offset = uint64_t(y) * scanLineSize() + bitPosition / 8;
  const uint64_t needed = indexed ? 1 : 3;
  const uint64_t length = uint64_t(m_pixels.length());
  if (offset > length || length - offset < needed) throw KxError(Kxcore::eInvalidIndex);
  const uint8_t* pixel = m_pixels.getPtr() + offset;

  if (!indexed) {
    first = pixel[0];
    second = pixel[1];
    third = pixel[2];
    return;
  }
  // The leftmost pixel of a byte sits in its most significant bits.
  const unsigned shift = 8 - depth - unsigned(bitPosition % 8);
  // At depth 4, x = 3 gives bit position 12: byte 1, shift 8 - 4 - 4 = 0, so the index is the low
  // four bits.
  const unsigned index = (pixel[0] >> shift) & ((1u << depth) - 1);
  paletteEntryBytes(index, first, second, third);
}

// Assigning the arrays only shares their buffers; a later write through either image's array makes
// a private copy first. Copying an image onto itself is harmless.
void KxExGiRasterImage::copyContent(const KxExGiRasterImage& source) {
  m_pixels = source.m_pixels;
  m_palette = source.m_palette;
  m_width = source.m_width;
  m_height = source.m_height;
  m_bitsPerPixel = source.m_bitsPerPixel;
  m_resolutionX = source.m_resolutionX;
  m_resolutionY = source.m_resolutionY;
  m_units = source.m_units;
  setParams(source.params());
  m_transparentColor = source.m_transparentColor;
}

// The caller owns the returned reference. A KxError becomes a null result, other exceptions pass
// on, and the half-made copy is released either way.
KxRxObject* KxExGiRasterImage::clone() const {
  KxExGiRasterImage* copy = KxRxObjectImpl<KxExGiRasterImage>::createObject();
  try {
    copy->copyContent(*this);
  } catch (const KxError&) {
    kxrxRelease(copy);
    return nullptr;
  } catch (...) {
    kxrxRelease(copy);
    throw;
  }
  return copy;
}

Kxcore::ErrorStatus KxExGiRasterImage::copyFrom(const KxRxObject* source) {
  const auto* image = dynamic_cast<const KxExGiRasterImage*>(source);
  if (!image) return Kxcore::eNotThatKindOfClass;
  copyContent(*image);
  return Kxcore::eOk;
}

unsigned KxExGiRasterImage::pixelWidth() const { return m_width; }

unsigned KxExGiRasterImage::pixelHeight() const { return m_height; }

unsigned char KxExGiRasterImage::defaultResolution(double& x, double& y) const {
  x = m_resolutionX;
  y = m_resolutionY;
  return m_units;
}

unsigned KxExGiRasterImage::colorDepth() const { return m_bitsPerPixel; }

// A trailing partial entry counts as one.
unsigned KxExGiRasterImage::numColors() const { return (unsigned(m_palette.length()) + 3) / 4; }

int KxExGiRasterImage::transparentColor() const { return m_transparentColor; }

// Red lands in the low byte.
unsigned KxExGiRasterImage::color(unsigned index) const {
  uint8_t blue, green, red, reserved;
  // Passing the fourth byte makes all four required. Bytes 1, 2, 3, 0 give 0x00010203.
  paletteEntryBytes(index, blue, green, red, &reserved);
  return unsigned(reserved) << 24 | unsigned(blue) << 16 | unsigned(green) << 8 | red;
}

unsigned KxExGiRasterImage::paletteDataSize() const { return unsigned(m_palette.length()); }

void KxExGiRasterImage::paletteData(unsigned char* dst) const {
  // getPtr is null for an empty palette, and memcpy must not be given null. dst needs room for
  // paletteDataSize() bytes.
  if (!m_palette.isEmpty()) std::memcpy(dst, m_palette.getPtr(), size_t(m_palette.length()));
}

// Rows beyond the height are not written; the part of a row the pixel array
// does not hold reads as zeros.
void KxExGiRasterImage::scanLines(unsigned char* dst, unsigned firstLine, unsigned numLines) const {
  if (firstLine >= m_height) return;
  const uint64_t rowSize = scanLineSize();
  const uint64_t lines = std::min<uint64_t>(numLines, m_height - firstLine);
  const uint64_t start = uint64_t(firstLine) * rowSize;
  const uint64_t wanted = lines * rowSize;
  const uint64_t length = uint64_t(m_pixels.length());
  const uint64_t available = start < length ? std::min(wanted, length - start) : 0;
  if (available > 0) std::memcpy(dst, m_pixels.getPtr() + start, size_t(available));
  if (wanted > available) std::memset(dst + available, 0, size_t(wanted - available));
}

// Never null: an empty pixel array answers its (empty) buffer's elements.
const unsigned char* KxExGiRasterImage::scanLinesAddr() const {
  // The elements directly follow the buffer header, so one header past its start is the first
  // pixel byte.
  return reinterpret_cast<const unsigned char*>(m_pixels.buffer() + 1);
}

PixelFormatInfo bmpPixelFormat(unsigned numColors, unsigned colorDepth) {
  PixelFormatInfo format;
  // Tested before depth, so a palette decides the format even for a 24-bit image.
  if (numColors != 0) {
    format.setBGRA();
    return format;
  }
  switch (colorDepth) {
    case 16: format.set555(); break;
    case 24: format.setBGR(); break;
    case 32: format.setBGRA(); break;
    default: break;
  }
  return format;
}

PixelFormatInfo KxExGiRasterImage::pixelFormat() const { return bmpPixelFormat(numColors(), m_bitsPerPixel); }

unsigned KxExGiRasterImage::scanLineAlignment() const { return 4; }
