#include "image/swapped_rb_image.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>

#include "image/plain_array.h"

unsigned KxGiSwappedRBImage::pixelWidth() const { return m_wrapped->pixelWidth(); }

unsigned KxGiSwappedRBImage::pixelHeight() const { return m_wrapped->pixelHeight(); }

unsigned char KxGiSwappedRBImage::defaultResolution(double& x, double& y) const {
  return m_wrapped->defaultResolution(x, y);
}

unsigned KxGiSwappedRBImage::colorDepth() const { return m_wrapped->colorDepth(); }

unsigned KxGiSwappedRBImage::numColors() const { return m_wrapped->numColors(); }

int KxGiSwappedRBImage::transparentColor() const { return m_wrapped->transparentColor(); }

unsigned KxGiSwappedRBImage::color(unsigned index) const { return m_wrapped->color(index); }

unsigned KxGiSwappedRBImage::paletteEntries() const {
  return std::min(numColors(), std::numeric_limits<unsigned>::max() / 4);
}

unsigned KxGiSwappedRBImage::paletteDataSize() const { return 4 * paletteEntries(); }

// Bits 16-23 of color() first, then 8-15, then 0-7: for the images that pack
// red in the low byte, this puts red first.
void KxGiSwappedRBImage::paletteData(unsigned char* dst) const {
  const unsigned entries = paletteEntries();
  for (unsigned i = 0; i < entries; ++i) {
    const unsigned c = m_wrapped->color(i);
    unsigned char* entry = dst + size_t(i) * 4;
    entry[0] = uint8_t(c >> 16);
    entry[1] = uint8_t(c >> 8);
    entry[2] = uint8_t(c);
    entry[3] = 0;
  }
}

unsigned KxGiSwappedRBImage::scanLineSize() const { return m_wrapped->scanLineSize(); }

// Each row is fetched into a buffer of one wrapped row and copied whole,
// padding included; then the red and blue bytes of each pixel are exchanged.
// Only pixels that lie wholly inside the row are touched, and only when both
// byte positions lie inside the pixel, whatever depth and record the wrapped
// image reports.
void KxGiSwappedRBImage::scanLines(unsigned char* dst, unsigned firstLine, unsigned numLines) const {
  const unsigned depth = m_wrapped->colorDepth();
  if (depth <= 8) {
    m_wrapped->scanLines(dst, firstLine, numLines);
    return;
  }
  const unsigned rowSize = m_wrapped->scanLineSize();
  const unsigned width = m_wrapped->pixelWidth();
  const PixelFormatInfo format = m_wrapped->pixelFormat();
  if (rowSize == 0 || numLines == 0) return;
  if (rowSize > unsigned(std::numeric_limits<int>::max())) throw std::bad_alloc();

  const unsigned pixelBytes = depth / 8;
  const unsigned red = format.redOffset / 8u;
  const unsigned blue = format.blueOffset / 8u;
  const bool exchange = red != blue && red < pixelBytes && blue < pixelBytes;
  const uint64_t pixels = std::min<uint64_t>(width, rowSize / pixelBytes);

  PlainArray<uint8_t> row{int(rowSize)};
  const uint8_t* src = row.data();
  for (unsigned i = 0; i < numLines; ++i) {
    m_wrapped->scanLines(row.data(), firstLine + i, 1);
    unsigned char* out = dst + uint64_t(i) * rowSize;
    std::memcpy(out, src, rowSize);
    if (!exchange) continue;
    for (uint64_t p = 0; p < pixels; ++p) {
      const size_t at = size_t(p * pixelBytes);
      out[at + red] = src[at + blue];
      out[at + blue] = src[at + red];
    }
  }
}

const unsigned char* KxGiSwappedRBImage::scanLinesAddr() const {
  return m_wrapped->colorDepth() <= 8 ? m_wrapped->scanLinesAddr() : nullptr;
}

PixelFormatInfo KxGiSwappedRBImage::pixelFormat() const {
  const PixelFormatInfo wrapped = m_wrapped->pixelFormat();
  PixelFormatInfo format;
  if (wrapped.isRGB()) {
    format.setBGR();
  } else if (wrapped.isRGBA()) {
    format.setBGRA();
  } else if (wrapped.isBGRA()) {
    format.setRGBA();
  } else if (wrapped.isBGR()) {
    format.setRGB();
  }
  return format;
}

unsigned KxGiSwappedRBImage::scanLineAlignment() const { return m_wrapped->scanLineAlignment(); }

int KxGiSwappedRBImage::imageParamA() const { return m_wrapped->imageParamA(); }

const KxString& KxGiSwappedRBImage::sourceFileName() const { return m_wrapped->sourceFileName(); }

int KxGiSwappedRBImage::imageParamB() const { return m_wrapped->imageParamB(); }
