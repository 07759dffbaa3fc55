#include "image/bmp_decoders.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <initializer_list>

#include "host/kxerror.h"
#include "host/raster_image.h"
#include "host/stream.h"
#include "image/ex_gi_raster_image.h"
#include "image/kx_array.h"

namespace {

// ------------------------------------------------------------ run-length data

// The stream's bytes, read ahead in blocks and counted against what the
// stream holds, so that every token is checked for length before it is read.
class StreamBytes {
 public:
  explicit StreamBytes(KxRxStream& stream) : m_stream(stream) {
    const uint64_t position = stream.position();
    const uint64_t length = stream.dataLength();
    m_unread = position < length ? length - position : 0;
  }

  uint64_t left() const { return m_unread + (m_end - m_next); }

  // Needs left() >= 1.
  uint8_t next() {
    if (m_next == m_end) refill();
    return m_buffer[m_next++];
  }

  // Copies the next n bytes (n <= left()) to dst, or drops them when dst is null.
  void take(uint8_t* dst, uint64_t n) {
    while (n > 0) {
      if (m_next == m_end) refill();
      const size_t part = size_t(std::min<uint64_t>(n, m_end - m_next));
      if (dst) {
        std::memcpy(dst, m_buffer.data() + m_next, part);
        dst += part;
      }
      m_next += part;
      n -= part;
    }
  }

  // Gives the bytes read ahead but not used back to the stream.
  void finish() {
    if (m_next != m_end) m_stream.seekTo(-int64_t(m_end - m_next), KxRxStream::kSeekFromCurrent);
    m_next = m_end;
  }

 private:
  void refill() {
    const size_t n = size_t(std::min<uint64_t>(m_unread, m_buffer.size()));
    m_stream.readBytes(m_buffer.data(), n);
    m_unread -= n;
    m_next = 0;
    m_end = n;
  }

  KxRxStream& m_stream;
  uint64_t m_unread;
  size_t m_next = 0;
  size_t m_end = 0;
  std::array<uint8_t, 16384> m_buffer;
};

// The pen of a run-length image: where the next pixel goes, and how pixels of
// Bits (8 or 4) bits are stored. Every write is clipped to the row's width, so
// a run that passes the end of its row never spills into the next one; the
// pen itself stays within width columns and height + 1 rows.
template <unsigned Bits>
class RunLengthPen {
 public:
  RunLengthPen(uint8_t* pixels, uint32_t rowSize, uint32_t width, uint32_t height)
      : m_pixels(pixels), m_rowSize(rowSize), m_width(width), m_height(height) {}

  bool pastLastRow() const { return m_y >= m_height; }

  void endOfLine() {
    m_x = 0;
    m_y = std::min(m_y + 1, m_height);
  }

  void move(uint8_t dx, uint8_t dy) {
    m_x = std::min(m_x + dx, m_width);
    m_y = std::min(m_y + dy, m_height);
  }

  // count pixels of one value; at 4 bits they alternate between its high and
  // its low nibble, starting with the high one wherever the run starts.
  void fill(unsigned count, uint8_t value) {
    const uint32_t n = visible(count);
    uint8_t* row = rowStart();
    if constexpr (Bits == 8) {
      std::memset(row + m_x, value, n);
    } else {
      for (uint32_t i = 0; i < n; ++i) setNibble(row, m_x + i, i % 2 ? value & 0x0F : value >> 4);
    }
    m_x = std::min(m_x + count, m_width);
  }

  // count pixels packed in the given bytes, leftmost first.
  void copy(const uint8_t* packed, unsigned count) {
    const uint32_t n = visible(count);
    uint8_t* row = rowStart();
    if constexpr (Bits == 8) {
      std::memcpy(row + m_x, packed, n);
    } else {
      for (uint32_t i = 0; i < n; ++i) {
        const uint8_t byte = packed[i / 2];
        setNibble(row, m_x + i, i % 2 ? byte & 0x0F : byte >> 4);
      }
    }
    m_x = std::min(m_x + count, m_width);
  }

 private:
  uint32_t visible(unsigned count) const { return std::min<uint32_t>(count, m_width - m_x); }
  uint8_t* rowStart() const { return m_pixels + uint64_t(m_y) * m_rowSize; }

  // The leftmost pixel of a byte is its high nibble.
  static void setNibble(uint8_t* row, uint32_t x, unsigned value) {
    uint8_t& byte = row[x / 2];
    byte = x % 2 ? uint8_t((byte & 0xF0) | value) : uint8_t((byte & 0x0F) | value << 4);
  }

  uint8_t* m_pixels;
  uint32_t m_rowSize;
  uint32_t m_width;
  uint32_t m_height;
  uint32_t m_x = 0;
  uint32_t m_y = 0;
};

// The run-length token machine. Each token is two bytes (count, value or
// code), plus the bytes a delta or an absolute run carries.
template <unsigned Bits>
void decodeRuns(StreamBytes& in, RunLengthPen<Bits>& pen) {
  std::array<uint8_t, 255> run;  // one absolute run: at most 255 pixels
  while (in.left() >= 2) {
    const uint8_t count = in.next();
    const uint8_t code = in.next();
    if (count != 0) {
      // Encoded run: count pixels of one value. A run beyond the last row
      // ends the image.
      if (pen.pastLastRow()) return;
      pen.fill(count, code);
      continue;
    }
    switch (code) {
      case 0:  // end of line
        pen.endOfLine();
        break;
      case 1:  // end of bitmap: the pixels not reached stay 0
        return;
      case 2:  // delta: the pixels skipped stay 0
        if (in.left() < 2) return;
        {
          const uint8_t dx = in.next();
          const uint8_t dy = in.next();
          pen.move(dx, dy);
        }
        break;
      default: {
        // Absolute run of code pixels, its bytes padded to an even count.
        if (pen.pastLastRow()) return;
        const unsigned bytes = Bits == 8 ? code : (code + 1u) / 2;
        const unsigned got = unsigned(std::min<uint64_t>(bytes, in.left()));
        in.take(run.data(), got);
        // Data that ends inside the run keeps the pixels that came.
        pen.copy(run.data(), Bits == 8 ? got : std::min(unsigned(code), 2 * got));
        if (got < bytes) return;
        if (bytes % 2 != 0 && in.left() > 0) in.take(nullptr, 1);
        break;
      }
    }
  }
}

// ------------------------------------------------------------ bit-field data

// Conversions of one source pixel value to the 32-bit value whose bytes,
// lowest first, are blue, green, red, alpha. One is chosen per image.

// Any mask width.
struct ExactChannels {
  explicit ExactChannels(const BmpChannelMasks& masks)
      : blue(masks.blue), green(masks.green), red(masks.red), alpha(masks.alpha),
        alphaFill(masks.alpha == 0 ? 0xFFu : 0u) {}

  uint32_t operator()(uint32_t pixel) const {
    return uint32_t(blue(pixel)) | uint32_t(green(pixel)) << 8 | uint32_t(red(pixel)) << 16 |
           (uint32_t(alpha(pixel)) | alphaFill) << 24;
  }

  BmpChannelScale blue, green, red, alpha;
  uint32_t alphaFill;
};

// Channels of at most 8 bits: a table of every channel value per channel.
class ChannelTables {
 public:
  explicit ChannelTables(const BmpChannelMasks& masks)
      : m_blue(masks.blue, 0), m_green(masks.green, 0), m_red(masks.red, 0),
        m_alpha(masks.alpha, masks.alpha == 0 ? 0xFF : 0) {}

  static bool fits(const BmpChannelMasks& masks) {
    return narrow(masks.blue) && narrow(masks.green) && narrow(masks.red) && narrow(masks.alpha);
  }

  uint32_t operator()(uint32_t pixel) const {
    return uint32_t(m_blue(pixel)) | uint32_t(m_green(pixel)) << 8 | uint32_t(m_red(pixel)) << 16 |
           uint32_t(m_alpha(pixel)) << 24;
  }

 private:
  static bool narrow(uint32_t mask) { return (mask >> bmpMaskShift(mask)) <= 0xFF; }

  class Table {
   public:
    // fill: the value of an absent channel (mask 0).
    Table(uint32_t mask, uint8_t fill) : m_mask(mask), m_shift(bmpMaskShift(mask)) {
      const BmpChannelScale scale(mask);
      const uint32_t max = mask >> m_shift;
      m_value.fill(0);
      m_value[0] = fill;
      for (uint32_t v = 1; v <= max; ++v) m_value[v] = scale(v << m_shift);
    }
    uint8_t operator()(uint32_t pixel) const { return m_value[(pixel & m_mask) >> m_shift]; }

   private:
    uint32_t m_mask;
    unsigned m_shift;
    std::array<uint8_t, 256> m_value;
  };

  Table m_blue, m_green, m_red, m_alpha;
};

// 16-bit pixels of a large image: one table entry per pixel value.
class PixelTable {
 public:
  static constexpr uint32_t kEntries = 65536;

  explicit PixelTable(const BmpChannelMasks& masks) {
    m_bytes.resize(int(kEntries * 4));
    uint8_t* out = m_bytes.asArrayPtr();
    const ExactChannels exact(masks);
    for (uint32_t pixel = 0; pixel < kEntries; ++pixel) {
      const uint32_t value = exact(pixel);
      std::memcpy(out + 4 * pixel, &value, 4);
    }
    m_entries = m_bytes.getPtr();
  }

  uint32_t operator()(uint32_t pixel) const {
    uint32_t value;
    std::memcpy(&value, m_entries + 4 * pixel, 4);
    return value;
  }

 private:
  KxArray<uint8_t> m_bytes;
  const uint8_t* m_entries = nullptr;
};

template <unsigned PixelBytes>
uint32_t loadPixel(const uint8_t* p) {
  if constexpr (PixelBytes == 2) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8;
  } else {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
  }
}

inline void storeBgra(uint8_t* p, uint32_t value) {
  p[0] = uint8_t(value);
  p[1] = uint8_t(value >> 8);
  p[2] = uint8_t(value >> 16);
  p[3] = uint8_t(value >> 24);
}

struct RowGeometry {
  uint32_t width;
  uint32_t height;
  uint64_t srcRowSize;
  uint64_t dstRowSize;
  bool flip;  // source row y goes to destination row height - 1 - y
};

// Source and destination may be the same rows (32-bit data converted in
// place): each pixel is read before its four bytes are written.
template <unsigned PixelBytes, class Convert>
void convertRows(const uint8_t* src, uint8_t* dst, const RowGeometry& rows, const Convert& convert) {
  for (uint32_t y = 0; y < rows.height; ++y) {
    const uint8_t* s = src + y * rows.srcRowSize;
    uint8_t* d = dst + (rows.flip ? rows.height - 1 - y : y) * rows.dstRowSize;
    for (uint32_t x = 0; x < rows.width; ++x, s += PixelBytes, d += 4) storeBgra(d, convert(loadPixel<PixelBytes>(s)));
  }
}

template <unsigned PixelBytes>
void convertBitFields(const uint8_t* src, uint8_t* dst, const RowGeometry& rows,
                      const BmpChannelMasks& masks) {
  if constexpr (PixelBytes == 2) {
    // Building the table costs as much as converting this many pixels.
    if (uint64_t(rows.width) * rows.height >= PixelTable::kEntries) {
      convertRows<2>(src, dst, rows, PixelTable(masks));
      return;
    }
  }
  if (ChannelTables::fits(masks)) {
    convertRows<PixelBytes>(src, dst, rows, ChannelTables(masks));
  } else {
    convertRows<PixelBytes>(src, dst, rows, ExactChannels(masks));
  }
}

bool isRunOfBits(uint32_t mask) {
  if (mask == 0) return false;
  const uint32_t value = mask >> bmpMaskShift(mask);
  return (value & (value + 1)) == 0;  // wraps to 0 for all 32 bits set
}

int arrayLength(uint64_t n) {
  if (!BmpSize::fitsArray(n)) throw KxError(Kxcore::eOutOfMemory);
  return int(n);
}

}  // namespace

void decodeBmpRunLength(KxRxStream& stream, uint8_t* pixels, unsigned compression, uint32_t rowSize,
                        uint32_t width, uint32_t height) {
  const uint64_t total = uint64_t(rowSize) * height;
  if (total == 0) return;
  std::memset(pixels, 0, size_t(total));
  StreamBytes in(stream);
  // A row holds no more pixels than its bytes can, whatever the width says.
  if (compression == 1) {
    RunLengthPen<8> pen(pixels, rowSize, std::min(width, rowSize), height);
    decodeRuns(in, pen);
  } else if (compression == 2) {
    RunLengthPen<4> pen(pixels, rowSize, uint32_t(std::min<uint64_t>(width, uint64_t(rowSize) * 2)), height);
    decodeRuns(in, pen);
  }
  in.finish();
}

unsigned bmpMaskShift(uint32_t mask) { return mask == 0 ? 0 : unsigned(std::countr_zero(mask)); }

bool bmpMasksUsable(const BmpChannelMasks& masks, unsigned bitsPerPixel) {
  if (bitsPerPixel != 16 && bitsPerPixel != 32) return false;
  const uint32_t outside = bitsPerPixel == 16 ? 0xFFFF0000u : 0u;
  for (uint32_t mask : {masks.red, masks.green, masks.blue})
    if (!isRunOfBits(mask) || (mask & outside) != 0) return false;
  if (masks.alpha != 0 && (!isRunOfBits(masks.alpha) || (masks.alpha & outside) != 0)) return false;
  const uint32_t colours = masks.red | masks.green | masks.blue;
  return (masks.red & masks.green) == 0 && (masks.red & masks.blue) == 0 &&
         (masks.green & masks.blue) == 0 && (masks.alpha & colours) == 0;
}

BmpChannelScale::BmpChannelScale(uint32_t mask) : m_mask(mask), m_shift(bmpMaskShift(mask)) {
  const uint32_t max = mask >> m_shift;
  if (max == 0) return;
  // round(v * 255 / max) = floor(v * m / 2^S + 1/2) with m = ceil(255 * 2^S / max):
  // m overshoots by less than 2^-S per unit of v, and with 2^S > 2 * max^2 that
  // stays below the distance 1 / (2 * max) between any v * 255 / max and the
  // nearest half (max is odd, so no value lies on a half).
  const unsigned bits = unsigned(std::bit_width(max));
  const unsigned s = std::max(2 * bits + 1, 17u);
  // Long division of 255 * 2^s by max, one bit at a time: the remainder stays
  // below 2^33 and the quotient below 2^42.
  uint64_t quotient = 0;
  uint64_t remainder = 0;
  for (int bit = 7 + int(s); bit >= 0; --bit) {
    const uint64_t dividendBit = bit >= int(s) ? (255u >> (bit - int(s))) & 1u : 0u;
    remainder = remainder << 1 | dividendBit;
    quotient <<= 1;
    if (remainder >= max) {
      remainder -= max;
      quotient |= 1;
    }
  }
  m_multiplier = quotient + (remainder != 0 ? 1 : 0);
  m_half = uint64_t(1) << (s - 17);
  m_resultShift = s - 16;
}

void decodeBmpBitFields(KxRxStream& stream, KxExGiRasterImage& image, const BmpChannelMasks& masks,
                        bool topDown) {
  const unsigned depth = image.colorDepth();
  if (!bmpMasksUsable(masks, depth)) throw KxError(Kxcore::ePixelFormatNotConvertible);
  const uint32_t width = image.pixelWidth();
  const uint32_t height = image.pixelHeight();
  const uint64_t srcRowSize = kxrxBmpRowBytes(width, depth);
  const uint64_t dstRowSize = kxrxBmpRowBytes(width, 32);
  const int srcTotal = arrayLength(srcRowSize * height);
  const int dstTotal = arrayLength(dstRowSize * height);

  image.setSizeAndDepth(width, height, 32);
  image.palette() = KxArray<uint8_t>();
  if (dstTotal == 0) {
    image.pixels().resize(0);
    return;
  }
  if (depth == 32) {
    // Converted in place: the rows are read straight into the pixel array,
    // top-down rows one at a time into their bottom-up places.
    image.pixels().resize(dstTotal);
    uint8_t* pixels = image.pixels().asArrayPtr();
    if (!topDown) {
      stream.readBytes(pixels, uint64_t(dstTotal));
    } else {
      for (uint32_t y = 0; y < height; ++y) stream.readBytes(pixels + (height - 1 - y) * dstRowSize, dstRowSize);
    }
    convertBitFields<4>(pixels, pixels, {width, height, srcRowSize, dstRowSize, false}, masks);
  } else {
    KxArray<uint8_t> source;
    source.resize(srcTotal);
    stream.readBytes(source.asArrayPtr(), uint64_t(srcTotal));
    image.pixels().resize(dstTotal);
    convertBitFields<2>(source.getPtr(), image.pixels().asArrayPtr(),
                        {width, height, srcRowSize, dstRowSize, topDown}, masks);
  }
}
