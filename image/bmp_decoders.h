#pragma once
#include <cstdint>

// Size arithmetic for BMP data: everything in 64 bits, checked.
namespace BmpSize {

// a * b, false when the product does not fit 64 bits.
inline bool multiply(uint64_t a, uint64_t b, uint64_t& product) {
  if (a != 0 && b > UINT64_MAX / a) return false;
  product = a * b;
  return true;
}

}  // namespace BmpSize

// Rows of decoded pixels in one buffer: height rows of rowSize bytes, stored
// bottom row first (as BMP data and the module's images keep them) or top row
// first.
struct BmpRows {
  uint8_t* bytes;
  uint32_t rowSize;
  uint32_t height;
  bool topRowFirst = false;

  // Row y counted from the picture's bottom.
  uint8_t* row(uint32_t y) const {
    return bytes + uint64_t(topRowFirst ? height - 1 - y : y) * rowSize;
  }
};

// Run-length BMP data (compression 1: 8-bit indices, 2: 4-bit indices) of
// width pixels a row decoded into rows (run-length data is always stored
// bottom row first). Every byte of rows the data does not set is 0. Decoding
// ends at the end-of-bitmap code, at the first run beyond the last row, or
// where the size bytes of data end; no token is read unless all its bytes are
// there. Returns the number of bytes used: the data after them is not part
// of the image.
uint64_t decodeBmpRunLength(const uint8_t* data, uint64_t size, unsigned compression, uint32_t width,
                            const BmpRows& rows);

// Channel masks of bit-field data. alpha 0: the pixels have no alpha channel
// and decode as opaque.
struct BmpChannelMasks {
  uint32_t red = 0;
  uint32_t green = 0;
  uint32_t blue = 0;
  uint32_t alpha = 0;
};

// Number of zero bits below the lowest set bit; 0 for mask 0.
unsigned bmpMaskShift(uint32_t mask);

// Whether bit-field pixels of bitsPerPixel bits (16 or 32) can be decoded with
// these masks: each colour mask is one non-empty run of bits inside the pixel,
// the alpha mask is 0 or such a run, and no two masks share a bit.
bool bmpMasksUsable(const BmpChannelMasks& masks, unsigned bitsPerPixel);

// One channel of a pixel value scaled to 0..255: round(v * 255 / max), where v
// is the channel's value and max its full scale, exact for every mask width.
// A mask of 0 reads as 0.
class BmpChannelScale {
 public:
  explicit BmpChannelScale(uint32_t mask);

  uint8_t operator()(uint32_t pixel) const {
    // v * multiplier needs up to 73 bits for 32-bit channels, so it is formed
    // from the two 16-bit halves of v; both partial products fit 58 bits.
    const uint64_t v = (pixel & m_mask) >> m_shift;
    const uint64_t high = (v >> 16) * m_multiplier;
    const uint64_t low = ((v & 0xFFFF) * m_multiplier) >> 16;
    return uint8_t((high + low + m_half) >> m_resultShift);
  }

 private:
  uint32_t m_mask;
  unsigned m_shift;
  uint64_t m_multiplier = 0;
  uint64_t m_half = 0;
  unsigned m_resultShift = 0;
};

// Bit-field pixels of bitsPerPixel bits (16 or 32) decoded into rows of 32-bit
// blue, green, red, alpha pixels; rows.rowSize must be at least 4 * width.
// source holds rows.height BMP rows of width pixels, each padded to 4 bytes,
// stored top row first when sourceTopRowFirst. 32-bit pixels may be decoded
// in place: source may be rows.bytes when both keep the same row order and
// rows.rowSize is the source's row size. Masks that fail bmpMasksUsable or
// another depth throw KxError(ePixelFormatNotConvertible), a source shorter
// than its rows KxError(eInvalidImageData).
void decodeBmpBitFields(const uint8_t* source, uint64_t size, unsigned bitsPerPixel, uint32_t width,
                        bool sourceTopRowFirst, const BmpChannelMasks& masks, const BmpRows& rows);
