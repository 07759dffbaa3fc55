#pragma once
// The device-independent bitmap as BMP files and icons hold it, and the small
// pieces our container decoders (BMP, ICO, TGA) share.
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "platform/imaging/bitmap.h"
#include "platform/imaging/byte_source.h"
#include "platform/imaging/thumbnail.h"

namespace Vimg {

// ------------------------------------------------------------ shared pieces

inline uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
inline uint32_t le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// One colour channel of a packed pixel, scaled to 8 bits with rounding
// (v * 255 / max, to nearest), as the reference renderings of 5- and 6-bit
// channels have it. A channel without bits reads `absent`.
class MaskChannel {
 public:
  explicit MaskChannel(uint32_t mask, uint8_t absent = 0);
  uint8_t operator()(uint32_t pixel) const {
    const uint32_t v = (pixel & mask_) >> shift_;
    return max_ <= 0xFF ? table_[v] : uint8_t((uint64_t(v) * 255 + max_ / 2) / max_);
  }

 private:
  uint32_t mask_;
  unsigned shift_ = 0;
  uint32_t max_ = 0;
  uint8_t table_[256] = {};
};

// Up to count bytes of the input from offset on: straight from memory when
// the input is there, else read into buffer.
struct Fetched {
  const uint8_t* bytes;
  size_t count;
};
Fetched fetch(const ByteSource& input, uint64_t offset, size_t count, std::vector<uint8_t>& buffer);

// Whether the input holds any byte from offset on, where an image's pixel
// data starts; false, with the reason in the thread's failure record, when
// it ends before: an image none of whose pixels are there is no image, not a
// black one.
bool pixelDataPresent(const ByteSource& input, uint64_t offset);

// The plausible decoded bytes (Bitmap::create) of an image whose rows take
// rowBytes each in its input and outStride each decoded, of which `present`
// bytes are there. Uncompressed data may be cut short by at most as many
// rows as it holds, or by rows that decode to at most 16 MiB, whichever is
// more: the missing rows come out zero, while a few bytes claiming gigabytes
// give no image, even where each stored byte decodes to many (1-bit pixels
// into 32-bit ones). A shape without bytes (width 0) is never more than its
// input: UINT64_MAX, as for every image the input holds whole.
uint64_t plausibleUncompressed(uint64_t present, uint64_t rowBytes, uint32_t height, uint64_t outStride);
// The same for compressed data that can stand for at most `pixels` pixels
// (UINT64_MAX for width 0).
uint64_t plausibleForPixels(uint64_t pixels, uint32_t width, uint32_t height, uint64_t outStride);

// Reads an input front to back in chunks, for run-length data.
class SequentialReader {
 public:
  SequentialReader(const ByteSource& input, uint64_t offset);
  // The next byte; false at the end of the input.
  bool next(uint8_t& byte) {
    if (at_ == end_ && !refill()) return false;
    byte = *at_++;
    return true;
  }
  // Up to count bytes; fewer at the end of the input.
  size_t read(uint8_t* dst, size_t count);
  // Skips up to count bytes.
  void skip(size_t count);

 private:
  bool refill();

  const ByteSource& input_;
  uint64_t offset_;  // of the byte after the buffered ones
  const uint8_t* at_ = nullptr;
  const uint8_t* end_ = nullptr;
  std::vector<uint8_t> buffer_;
};

// ------------------------------------------------------------ DIB

// What the decoder makes: the DIB's own depth (BMP: a palette stays a
// palette, 2-bit becomes 4-bit, 16-bit 24 or 32) or 32-bit BGRA for every
// depth (icons, whose mask becomes the alpha).
enum class DibTarget { kNatural, kBgra };

struct DibHeader {
  enum class Coding { kRgb, kRle8, kRle4, kBitFields };
  uint32_t width = 0;
  uint32_t height = 0;  // of the picture
  bool topDown = false;
  uint32_t bitCount = 0;
  Coding coding = Coding::kRgb;
  uint32_t masks[4] = {};  // red, green, blue, alpha (bit-field and 16-bit pixels)
  int32_t pixelsPerMetreX = 0;
  int32_t pixelsPerMetreY = 0;
  std::vector<RgbQuad> palette;  // at most 2^bitCount entries, reserved bytes 0
  uint64_t pixelOffset = 0;      // where the pixels start in the input

  // Bytes of one stored row.
  uint64_t storedRowBytes() const;
  uint32_t outputBitCount(DibTarget target) const;
};

// Reads the information header at headerOffset, its masks and colour table.
// pixelOffset: where the file header puts the pixels (nullopt, or an offset
// that cannot be right: right after the colour table). icon: the header's
// height counts the image and its mask. False, with the reason in the
// thread's failure record, for a header this decoder does not read.
bool readDibHeader(const ByteSource& input, uint64_t headerOffset, std::optional<uint64_t> pixelOffset,
                   bool icon, DibHeader& header);

std::unique_ptr<Bitmap> decodeDib(const ByteSource& input, const DibHeader& header, DibTarget target);
// The image decodeDib(kNatural) gives, reduced to target as its rows come.
std::unique_ptr<Bitmap> decodeDibThumbnail(const ByteSource& input, const DibHeader& header, Extent target);

}  // namespace Vimg
