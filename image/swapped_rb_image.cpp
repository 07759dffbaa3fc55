#include "image/swapped_rb_image.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>

#include "host/plain_array.h"

unsigned KxGiSwappedRBImage::pixelWidth() const { return m_wrapped->pixelWidth(); }

unsigned KxGiSwappedRBImage::pixelHeight() const { return m_wrapped->pixelHeight(); }

unsigned char KxGiSwappedRBImage::defaultResolution(double& x, double& y) const {
  return m_wrapped->defaultResolution(x, y);
}

unsigned KxGiSwappedRBImage::colorDepth() const { return m_wrapped->colorDepth(); }

unsigned KxGiSwappedRBImage::numColors() const { return m_wrapped->numColors(); }

int KxGiSwappedRBImage::transparentColor() const { return m_wrapped->transparentColor(); }

unsigned KxGiSwappedRBImage::color(unsigned index) const { return m_wrapped->color(index); }

// An image's pixel format describes its palette entries: a 24-bit record
// means entries of 3 bytes.
unsigned KxGiSwappedRBImage::paletteEntryBytes() const {
  if (m_wrapped->numColors() == 0) return 4;
  const PixelFormatInfo format = m_wrapped->pixelFormat();
  return format.isRGB() || format.isBGR() ? 3 : 4;
}

unsigned KxGiSwappedRBImage::paletteEntries(unsigned entryBytes) const {
  return std::min(numColors(), std::numeric_limits<unsigned>::max() / entryBytes);
}

unsigned KxGiSwappedRBImage::paletteDataSize() const {
  const unsigned entryBytes = paletteEntryBytes();
  return entryBytes * paletteEntries(entryBytes);
}

// Only entries that the wrapped palette holds are read; the others are
// zeros. 4-byte entries are rebuilt from color(), bits 16-23 first, then
// 8-15, then 0-7: for the images that pack red in the low byte, this puts
// red first. 3-byte entries have their first and third bytes exchanged.
void KxGiSwappedRBImage::paletteData(unsigned char* dst) const {
  const unsigned entryBytes = paletteEntryBytes();
  const unsigned entries = paletteEntries(entryBytes);
  const unsigned wrappedSize = m_wrapped->paletteDataSize();
  const unsigned held = std::min(entries, wrappedSize / entryBytes);
  std::memset(dst, 0, size_t(entries) * entryBytes);
  if (held == 0) return;
  if (entryBytes == 4) {
    for (unsigned i = 0; i < held; ++i) {
      const unsigned c = m_wrapped->color(i);
      unsigned char* entry = dst + size_t(i) * 4;
      entry[0] = uint8_t(c >> 16);
      entry[1] = uint8_t(c >> 8);
      entry[2] = uint8_t(c);
    }
    return;
  }
  if (wrappedSize > unsigned(std::numeric_limits<int>::max())) throw std::bad_alloc();
  PlainArray<uint8_t> wrapped{int(wrappedSize)};
  std::memset(wrapped.data(), 0, wrappedSize);
  m_wrapped->paletteData(wrapped.data());
  for (unsigned i = 0; i < held; ++i) {
    const uint8_t* from = wrapped.data() + size_t(i) * 3;
    unsigned char* entry = dst + size_t(i) * 3;
    entry[0] = from[2];
    entry[1] = from[1];
    entry[2] = from[0];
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
