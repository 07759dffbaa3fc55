#include "image/bmp_decoders.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <initializer_list>

#include "host/kxerror.h"
#include "host/raster_image.h"
#include "image/kx_array.h"

namespace {

// ------------------------------------------------------------ run-length data

// Run-length data in memory, taken token by token; callers check left()
// before each take.
class EncodedBytes {
 public:
  EncodedBytes(const uint8_t* data, uint64_t size) : m_start(data), m_next(data), m_left(size) {}

  uint64_t left() const { return m_left; }
  uint64_t used() const { return uint64_t(m_next - m_start); }

  uint8_t next() {
    --m_left;
    return *m_next++;
  }

  // The next n bytes (n <= left()).
  const uint8_t* take(uint64_t n) {
    const uint8_t* bytes = m_next;
    m_next += n;
    m_left -= n;
    return bytes;
  }

 private:
  const uint8_t* m_start;
  const uint8_t* m_next;
  uint64_t m_left;
};

// The pen of a run-length image: where the next pixel goes, and how pixels of
// Bits (8 or 4) bits are stored. Every write is clipped to the row's width, so
// a run that passes the end of its row never spills into the next one; the
// pen itself stays within width columns and height + 1 rows.
template <unsigned Bits>
class RunLengthPen {
 public:
  RunLengthPen(const BmpRows& rows, uint32_t width) : m_rows(rows), m_width(width) {}

  bool pastLastRow() const { return m_y >= m_rows.height; }

  void endOfLine() {
    m_x = 0;
    m_y = std::min(m_y + 1, m_rows.height);
  }

  void move(uint8_t dx, uint8_t dy) {
    m_x = std::min(m_x + dx, m_width);
    m_y = std::min(m_y + dy, m_rows.height);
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
  uint8_t* rowStart() const { return m_rows.row(m_y); }

  // The leftmost pixel of a byte is its high nibble.
  static void setNibble(uint8_t* row, uint32_t x, unsigned value) {
    uint8_t& byte = row[x / 2];
    byte = x % 2 ? uint8_t((byte & 0xF0) | value) : uint8_t((byte & 0x0F) | value << 4);
  }

  BmpRows m_rows;
  uint32_t m_width;
  uint32_t m_x = 0;
  uint32_t m_y = 0;
};

// The run-length token machine. Each token is two bytes (count, value or
// code), plus the bytes a delta or an absolute run carries.
template <unsigned Bits>
void decodeRuns(EncodedBytes& in, RunLengthPen<Bits>& pen) {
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
        // Data that ends inside the run keeps the pixels that came.
        pen.copy(in.take(got), Bits == 8 ? got : std::min(unsigned(code), 2 * got));
        if (got < bytes) return;
        if (bytes % 2 != 0 && in.left() > 0) in.take(1);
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

// Bit-field rows as stored: row i is the picture's row i counted from the
// bottom, or from the top when stored top row first.
struct SourceRows {
  const uint8_t* bytes;
  uint64_t rowSize;
  uint32_t width;
  bool topRowFirst;
};

// Source and destination may be the same rows (32-bit data converted in
// place): each pixel is read before its four bytes are written.
template <unsigned PixelBytes, class Convert>
void convertRows(const SourceRows& src, const BmpRows& dst, const Convert& convert) {
  for (uint32_t i = 0; i < dst.height; ++i) {
    const uint8_t* s = src.bytes + i * src.rowSize;
    uint8_t* d = dst.row(src.topRowFirst ? dst.height - 1 - i : i);
    for (uint32_t x = 0; x < src.width; ++x, s += PixelBytes, d += 4) storeBgra(d, convert(loadPixel<PixelBytes>(s)));
  }
}

template <unsigned PixelBytes>
void convertBitFields(const SourceRows& src, const BmpRows& dst, const BmpChannelMasks& masks) {
  if constexpr (PixelBytes == 2) {
    // Building the table costs as much as converting this many pixels.
    if (uint64_t(src.width) * dst.height >= PixelTable::kEntries) {
      convertRows<2>(src, dst, PixelTable(masks));
      return;
    }
  }
  if (ChannelTables::fits(masks)) {
    convertRows<PixelBytes>(src, dst, ChannelTables(masks));
  } else {
    convertRows<PixelBytes>(src, dst, ExactChannels(masks));
  }
}

bool isRunOfBits(uint32_t mask) {
  if (mask == 0) return false;
  const uint32_t value = mask >> bmpMaskShift(mask);
  return (value & (value + 1)) == 0;  // wraps to 0 for all 32 bits set
}

}  // namespace

uint64_t decodeBmpRunLength(const uint8_t* data, uint64_t size, unsigned compression, uint32_t width,
                            const BmpRows& rows) {
  const uint64_t total = uint64_t(rows.rowSize) * rows.height;
  if (total == 0) return 0;
  std::memset(rows.bytes, 0, size_t(total));
  EncodedBytes in(data, size);
  // A row holds no more pixels than its bytes can, whatever the width says.
  if (compression == 1) {
    RunLengthPen<8> pen(rows, std::min(width, rows.rowSize));
    decodeRuns(in, pen);
  } else if (compression == 2) {
    RunLengthPen<4> pen(rows, uint32_t(std::min<uint64_t>(width, uint64_t(rows.rowSize) * 2)));
    decodeRuns(in, pen);
  }
  return in.used();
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

void decodeBmpBitFields(const uint8_t* source, uint64_t size, unsigned bitsPerPixel, uint32_t width,
                        bool sourceTopRowFirst, const BmpChannelMasks& masks, const BmpRows& rows) {
  if (!bmpMasksUsable(masks, bitsPerPixel)) throw KxError(Kxcore::ePixelFormatNotConvertible);
  if (width == 0 || rows.height == 0) return;
  const SourceRows src{source, kxrxBmpRowBytes(width, bitsPerPixel), width, sourceTopRowFirst};
  if (size / src.rowSize < rows.height) throw KxError(Kxcore::eInvalidImageData);
  if (bitsPerPixel == 16) {
    convertBitFields<2>(src, rows, masks);
  } else {
    convertBitFields<4>(src, rows, masks);
  }
}
