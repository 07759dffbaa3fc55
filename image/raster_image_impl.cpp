#include "image/raster_image_impl.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <utility>

#include "host/kx_object_impl.h"
#include "host/kxerror.h"
#include "image/ex_gi_raster_image_main.h"

namespace {

// Byte count for a PlainArray, whose length is a signed 32-bit int.
int plainArrayLength(uint64_t bytes) {
  if (bytes > uint64_t(std::numeric_limits<int>::max())) throw std::bad_alloc();
  return int(bytes);
}

}  // namespace

KxRasterImageImpl::KxRasterImageImpl() = default;

KxRasterImageImpl::~KxRasterImageImpl() = default;

void KxRasterImageImpl::copyContent(const KxRasterImageImpl& source) {
  m_width = source.m_width;
  m_height = source.m_height;
  m_palette = source.m_palette;
  m_colorCount = source.m_colorCount;
  m_bitsPerPixel = source.m_bitsPerPixel;
  m_alignment = source.m_alignment;
  m_pixels = source.m_pixels;
  m_pixelFormat = source.m_pixelFormat;
  setParams(source.params());
}

KxRxObject* KxRasterImageImpl::clone() const {
  KxRasterImageImpl* copy = KxRxObjectImpl<KxRasterImageImpl>::createObject();
  try {
    copy->copyContent(*this);
  } catch (...) {
    kxrxRelease(copy);
    throw;
  }
  return copy;
}

// Everything is read into locals first, so a failing source or allocation
// leaves this snapshot as it was.
Kxcore::ErrorStatus KxRasterImageImpl::copyFrom(const KxRxObject* source) {
  const KxGiRasterImage* image = KxGiRasterImage::cast(source);
  if (!image) return Kxcore::eNotThatKindOfClass;
  // A view that shows a preview would give the preview's rows.
  if (!waitForFullImage(*image)) return kxrxLastFailure().status;

  const unsigned width = image->pixelWidth();
  const unsigned height = image->pixelHeight();

  PlainArray<uint8_t> palette;
  palette.resize(plainArrayLength(image->paletteDataSize()));
  if (!palette.isEmpty()) image->paletteData(palette.data());

  const unsigned colorCount = image->numColors();
  const unsigned bitsPerPixel = image->colorDepth();
  const unsigned alignment = image->scanLineAlignment();

  // The rows are fetched with the same height that sized them.
  PlainArray<uint8_t> pixels;
  pixels.resize(plainArrayLength(uint64_t(image->scanLineSize()) * height));
  if (!pixels.isEmpty()) image->scanLines(pixels.data(), 0, height);

  const PixelFormatInfo pixelFormat = image->pixelFormat();
  Params params{image->imageParamA(), image->sourceFileName(), image->imageParamB()};

  m_width = width;
  m_height = height;
  m_palette = std::move(palette);
  m_colorCount = colorCount;
  m_bitsPerPixel = bitsPerPixel;
  m_alignment = alignment;
  m_pixels = std::move(pixels);
  m_pixelFormat = pixelFormat;
  setParams(std::move(params));
  return Kxcore::eOk;
}

unsigned KxRasterImageImpl::pixelWidth() const { return m_width; }

unsigned KxRasterImageImpl::pixelHeight() const { return m_height; }

unsigned KxRasterImageImpl::colorDepth() const { return m_bitsPerPixel; }

unsigned KxRasterImageImpl::numColors() const { return m_colorCount; }

// The entry's bytes as one little-endian word: blue lands in the low byte.
unsigned KxRasterImageImpl::color(unsigned index) const {
  const uint64_t start = uint64_t(index) * 4;
  const uint64_t length = uint64_t(m_palette.length());
  if (start > length || length - start < 4) throw KxError(Kxcore::ePaletteIndexOutOfRange);
  const uint8_t* entry = m_palette.data() + start;
  return unsigned(entry[0]) | unsigned(entry[1]) << 8 | unsigned(entry[2]) << 16 |
         unsigned(entry[3]) << 24;
}

unsigned KxRasterImageImpl::paletteDataSize() const { return unsigned(m_palette.length()); }

void KxRasterImageImpl::paletteData(unsigned char* dst) const {
  if (!m_palette.isEmpty()) std::memcpy(dst, m_palette.data(), size_t(m_palette.length()));
}

// Width times depth in bits, rounded up to whole bytes and then to the
// alignment. An unfilled snapshot (alignment 0) is byte aligned.
uint64_t KxRasterImageImpl::rowBytes(unsigned width, unsigned bitsPerPixel, unsigned alignment) {
  const uint64_t bits = uint64_t(bitsPerPixel) * width;
  uint64_t bytes = bits / 8 + (bits % 8 != 0 ? 1 : 0);
  const uint64_t unit = std::max(alignment, 1u);
  if (bytes % unit != 0) bytes += unit - bytes % unit;
  return bytes;
}

// A row too long for the result saturates, so that no caller sizes a buffer
// too small.
unsigned KxRasterImageImpl::scanLineSize() const {
  return unsigned(std::min<uint64_t>(rowBytes(m_width, m_bitsPerPixel, m_alignment),
                                     std::numeric_limits<unsigned>::max()));
}

// Rows beyond the height are not written; the part of a row the pixel array
// does not hold reads as zeros.
void KxRasterImageImpl::scanLines(unsigned char* dst, unsigned firstLine, unsigned numLines) const {
  if (firstLine >= m_height) return;
  const uint64_t rowSize = scanLineSize();
  const uint64_t lines = std::min<uint64_t>(numLines, m_height - firstLine);
  const uint64_t start = uint64_t(firstLine) * rowSize;
  const uint64_t wanted = lines * rowSize;
  const uint64_t length = uint64_t(m_pixels.length());
  const uint64_t available = start < length ? std::min(wanted, length - start) : 0;
  if (available > 0) std::memcpy(dst, m_pixels.data() + start, size_t(available));
  if (wanted > available) std::memset(dst + available, 0, size_t(wanted - available));
}

const unsigned char* KxRasterImageImpl::scanLinesAddr() const { return m_pixels.data(); }

PixelFormatInfo KxRasterImageImpl::pixelFormat() const { return m_pixelFormat; }

unsigned KxRasterImageImpl::scanLineAlignment() const { return m_alignment; }
