/*
 * Supplies the default behaviour of raster images and an in-memory image that owns its pixels.
 * Creating one sizes a zeroed row buffer from width, height and depth; crop then reads the source
 * image line by line through its virtual methods and writes the selected part into such a buffer,
 * so it works with sources whose storage it knows nothing about. Running out of memory is turned
 * into an empty or null result in create, crop and clone.
 */
#include "host/raster_image.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>
#include <utility>

#include "host/kx_object_impl.h"
#include "platform/kxbase/host_raster_image.h"

namespace {

// More entries than any palette a raster image can index.
constexpr unsigned kMaxPaletteEntries = 1u << 16;

// Copies bitCount bits starting at bit firstBit of src (most significant bit
// first, as rows below 8 bits per pixel are stored) to the start of dst; the
// unused low bits of the last byte become 0.
void copyBits(uint8_t* dst, const uint8_t* src, size_t srcBytes, uint64_t firstBit, uint64_t bitCount) {
  // With 4 bits per pixel, taking three pixels from the second one on gives firstBit 4 and
  // bitCount 12: source bytes AB CD become BC D0. With a shift, each output byte joins the low
  // bits of one source byte with the high bits of the next.
  const size_t dstBytes = size_t((bitCount + 7) / 8);
  const size_t first = size_t(firstBit / 8);
  const unsigned shift = unsigned(firstBit % 8);
  for (size_t k = 0; k < dstBytes; ++k) {
    const size_t at = first + k;
    unsigned value = unsigned(src[at]) << shift;
    // The last byte of the row has no successor to borrow from; its missing low bits stay 0.
    if (shift && at + 1 < srcBytes) value |= src[at + 1] >> (8 - shift);
    dst[k] = uint8_t(value);
  }
  // A tail of 4 shifts 0xFF00 to 0x0FF0, whose low byte F0 keeps the upper four bits.
  if (const unsigned tail = unsigned(bitCount % 8)) dst[dstBytes - 1] &= uint8_t(0xFF00u >> tail);
}

}  // namespace

// ---------------------------------------------------------------- KxGiRasterImage defaults

unsigned KxGiRasterImage::realPixelWidth() const { return pixelWidth(); }
unsigned KxGiRasterImage::realPixelHeight() const { return pixelHeight(); }
bool KxGiRasterImage::usingOriRaster() const { return true; }

unsigned char KxGiRasterImage::defaultResolution(double& x, double& y) const {
  x = 0.0;
  y = 0.0;
  return 0;
}

int KxGiRasterImage::transparentColor() const { return -1; }
unsigned KxGiRasterImage::scanLineSize() const { return calcBMPScanLineSize(pixelWidth(), colorDepth()); }

const KxString& KxGiRasterImage::sourceFileName() const {
  static const KxString empty;
  return empty;
}

void* KxGiRasterImage::imp() const { return nullptr; }
void* KxGiRasterImage::internalData() const { return nullptr; }

unsigned KxGiRasterImage::calcBMPScanLineSize(unsigned width, unsigned bitsPerPixel) {
  // Clamped so that a row too large for unsigned reads as UINT_MAX instead of wrapping to a small
  // size.
  return unsigned(std::min<uint64_t>(kxrxBmpRowBytes(width, bitsPerPixel), UINT_MAX));
}

// Returns a new image of the part that overlaps this one: a rectangle that reaches past the edge
// is cut, and one that starts outside or is empty gives an empty pointer.
KxSmartPtr<KxGiRasterImage> KxGiRasterImage::crop(unsigned x, unsigned y, unsigned width,
                                                  unsigned height) const {
  const unsigned depth = colorDepth();
  // The row size also bounds the columns: 4 bytes at depth 8 hold 4 pixels even if pixelWidth says
  // 10.
  const unsigned srcLineSize = scanLineSize();
  if (depth == 0) return {};
  // Columns a source row actually holds, whatever the width claims.
  const uint64_t columns = std::min<uint64_t>(pixelWidth(), uint64_t(srcLineSize) * 8 / depth);
  const unsigned rowsHeld = pixelHeight();
  if (x >= columns || y >= rowsHeld) return {};
  // x is below columns here, so the subtraction can't wrap.
  const unsigned w = unsigned(std::min<uint64_t>(width, columns - x));
  const unsigned h = std::min(height, rowsHeld - y);
  if (w == 0 || h == 0) return {};

  const unsigned entries = numColors();
  if (entries > kMaxPaletteEntries) return {};
  KxHostRasterImage::Layout layout;
  layout.width = w;
  layout.height = h;
  layout.depth = depth;
  layout.format = pixelFormat();
  try {
    // The source writes its palette in its own size; afterwards it is cut, or padded with zeros,
    // to four bytes per entry, so 16 entries give 64 bytes and numColors and paletteDataSize agree
    // in the copy.
    layout.palette.resize(paletteDataSize());
    if (!layout.palette.empty()) paletteData(layout.palette.data());
    layout.palette.resize(size_t(entries) * 4);
    layout.colors.resize(entries);
    for (unsigned i = 0; i < entries; ++i) layout.colors[i] = color(i);
  } catch (const std::bad_alloc&) {
    return {};
  }

  KxSmartPtr<KxGiRasterImage> result = KxHostRasterImage::create(std::move(layout));
  if (!result) return {};
  auto* copy = static_cast<KxHostRasterImage*>(result.get());
  const size_t dstLineSize = copy->scanLineSize();
  std::vector<uint8_t> row;
  try {
    row.resize(srcLineSize);
  } catch (const std::bad_alloc&) {
    return {};
  }
  uint8_t* dst = copy->rows();
  // One line at a time, so the extra memory is a single source row. Each destination row starts
  // dstLineSize after the last, and the bytes beyond the copied pixels keep the zeros they were
  // created with.
  for (unsigned r = 0; r < h; ++r, dst += dstLineSize) {
    scanLines(row.data(), y + r, 1);
    if (depth % 8 == 0) {
      std::memcpy(dst, row.data() + size_t(x) * (depth / 8), size_t(w) * (depth / 8));
    } else {
      copyBits(dst, row.data(), row.size(), uint64_t(x) * depth, uint64_t(w) * depth);
    }
  }
  // The palette kept its order and the pixels their values, so the transparent colour carries over
  // unchanged.
  copy->setTransparentColor(transparentColor());
  double resolutionX = 0.0, resolutionY = 0.0;
  const unsigned char units = defaultResolution(resolutionX, resolutionY);
  copy->setResolution(resolutionX, resolutionY, units);
  copy->setImageParamA(imageParamA());
  copy->setImageParamB(imageParamB());
  return result;
}

KxSmartPtr<KxGiRasterImage> KxGiRasterImage::changeImageSource(int, const char16_t* path) {
  KxGiRasterImageParam* param = KxGiRasterImageParam::cast(this);
  if (param && (param->supportedParams() & KxGiRasterImageParam::kSourceFileName))
    param->setSourceFileName(KxString(path));
  return KxSmartPtr<KxGiRasterImage>(this);
}

void KxGiRasterImageParam::setSourceFileName(const KxString&) {}

// ---------------------------------------------------------------- KxHostRasterImage

KxHostRasterImage::KxHostRasterImage(Layout layout) : m_layout(std::move(layout)) {
  // lineSize is checked first: with both factors below 2^32, the product in the second test can't
  // overflow 64 bits. create turns the exception into an empty pointer.
  const uint64_t lineSize = kxrxBmpRowBytes(m_layout.width, m_layout.depth);
  if (lineSize > UINT_MAX || lineSize * m_layout.height > m_rows.max_size()) throw std::bad_alloc();
  m_scanLineSize = unsigned(lineSize);
  m_rows.resize(size_t(lineSize * m_layout.height));
}

KxSmartPtr<KxGiRasterImage> KxHostRasterImage::create(Layout layout) {
  try {
    return kxrxCreateCounted<KxGiRasterImage, KxHostRasterImage>(std::move(layout));
  } catch (const std::bad_alloc&) {
    return {};
  }
}

// Depths of 8 and less leave the default-constructed format in place, as does a depth not listed.
PixelFormatInfo KxHostRasterImage::formatForDepth(unsigned depth) {
  PixelFormatInfo format;
  switch (depth) {
    case 16: format.set555(); break;
    case 24: format.setBGR(); break;
    case 32: format.setBGRA(); break;
    default: break;
  }
  return format;
}

void KxHostRasterImage::setResolution(double x, double y, unsigned char units) {
  m_resolutionX = x;
  m_resolutionY = y;
  m_units = units;
}

KxRxObject* KxHostRasterImage::clone() const {
  try {
    return KxRxObjectImpl<KxHostRasterImage>::createObject(*this);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

unsigned KxHostRasterImage::pixelWidth() const { return m_layout.width; }
unsigned KxHostRasterImage::pixelHeight() const { return m_layout.height; }

unsigned char KxHostRasterImage::defaultResolution(double& x, double& y) const {
  x = m_resolutionX;
  y = m_resolutionY;
  return m_units;
}

unsigned KxHostRasterImage::colorDepth() const { return m_layout.depth; }
unsigned KxHostRasterImage::numColors() const { return unsigned(m_layout.colors.size()); }
int KxHostRasterImage::transparentColor() const { return m_transparentColor; }

unsigned KxHostRasterImage::color(unsigned index) const {
  if (index >= m_layout.colors.size()) throw KxError(Kxcore::eInvalidIndex);
  return m_layout.colors[index];
}

unsigned KxHostRasterImage::paletteDataSize() const { return unsigned(m_layout.palette.size()); }

void KxHostRasterImage::paletteData(unsigned char* dst) const {
  if (dst && !m_layout.palette.empty()) std::memcpy(dst, m_layout.palette.data(), m_layout.palette.size());
}

unsigned KxHostRasterImage::scanLineSize() const { return m_scanLineSize; }

// Lines past the end are left out, so the rest of dst stays untouched; dst needs scanLineSize()
// bytes for each line copied.
void KxHostRasterImage::scanLines(unsigned char* dst, unsigned firstLine, unsigned numLines) const {
  if (!dst || firstLine >= m_layout.height) return;
  const unsigned lines = std::min(numLines, m_layout.height - firstLine);
  if (lines == 0) return;
  std::memcpy(dst, m_rows.data() + size_t(firstLine) * m_scanLineSize, size_t(lines) * m_scanLineSize);
}

const unsigned char* KxHostRasterImage::scanLinesAddr() const { return m_rows.empty() ? nullptr : m_rows.data(); }
PixelFormatInfo KxHostRasterImage::pixelFormat() const { return m_layout.format; }
unsigned KxHostRasterImage::scanLineAlignment() const { return 4; }
