#pragma once
#include <cstdint>

class KxRxStream;
class KxExGiRasterImage;

// Size arithmetic for BMP data: everything in 64 bits, checked, and narrowed
// once to the 32-bit lengths of the module's arrays.
namespace BmpSize {

// a * b, false when the product does not fit 64 bits.
inline bool multiply(uint64_t a, uint64_t b, uint64_t& product) {
  if (a != 0 && b > UINT64_MAX / a) return false;
  product = a * b;
  return true;
}

// Whether n bytes fit the signed 32-bit length of an array.
inline bool fitsArray(uint64_t n) { return n <= uint64_t(INT32_MAX); }

}  // namespace BmpSize

// Run-length BMP data (compression 1: 8-bit indices, 2: 4-bit indices) decoded
// into rows of rowSize bytes, row 0 first (the picture's bottom row; run-length
// data is always stored bottom-up). pixels must hold rowSize * height bytes;
// every byte the data does not set is 0. Decoding ends at the end-of-bitmap
// code, at the first run beyond the last row, or when the data runs out; no
// token is read unless all its bytes are there, so short data throws nothing.
// The stream is left just after the last byte used.
void decodeBmpRunLength(KxRxStream& stream, uint8_t* pixels, unsigned compression, uint32_t rowSize,
                        uint32_t width, uint32_t height);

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

// Rewrites image into 32-bit blue, green, red, alpha pixels decoded from
// bit-field data on the stream. image holds the width, the height and the
// source depth (16 or 32), and nothing of the pixels yet; the source rows are
// BMP rows of that depth, stored top row first when topDown (they end up
// bottom row first, as every image keeps them). The palette is emptied.
// Short data throws the stream's error; masks that fail bmpMasksUsable or
// another depth throw KxError(ePixelFormatNotConvertible), sizes that do not
// fit an array KxError(eOutOfMemory).
void decodeBmpBitFields(KxRxStream& stream, KxExGiRasterImage& image, const BmpChannelMasks& masks,
                        bool topDown);
