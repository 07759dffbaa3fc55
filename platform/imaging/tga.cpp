#include <algorithm>
#include <cstring>
#include <vector>

#include "host/kxerror.h"
#include "host/raster_image.h"
#include "platform/imaging/codecs.h"
#include "platform/imaging/dib_decoder.h"

namespace Vimg {

namespace {

enum class TgaKind { kMapped = 1, kTrueColour = 2, kGrey = 3 };

struct TgaHeader {
  TgaKind kind = TgaKind::kTrueColour;
  bool runLength = false;
  uint32_t width = 0;
  uint32_t height = 0;
  unsigned depth = 0;  // bits per stored pixel
  // Low four bits of the descriptor byte; they change the output only for 16-bit true colour.
  unsigned attributeBits = 0;
  bool topDown = false;
  bool rightToLeft = false;
  unsigned mapFirst = 0;
  unsigned mapLength = 0;
  unsigned mapEntryBits = 0;
  uint64_t mapOffset = 0;
  uint64_t dataOffset = 0;

  unsigned pixelBytes() const { return (depth + 7) / 8; }
  unsigned mapEntryBytes() const { return (mapEntryBits + 7) / 8; }
  // 32-bit entries, or 16-bit ones whose attribute bit the header counts.
  bool mapHasAlpha() const { return mapEntryBits == 32 || (mapEntryBits == 16 && attributeBits > 0); }
  // 8-bit indices keep an opaque colour map as a palette; 16-bit ones, and
  // a map with alpha, cannot.
  uint32_t outputBitCount() const {
    switch (kind) {
      case TgaKind::kMapped: return mapHasAlpha() ? 32 : depth == 8 ? 8 : 24;
      case TgaKind::kGrey: return depth == 8 ? 8 : 32;
      case TgaKind::kTrueColour: break;
    }
    if (depth == 16 && attributeBits > 0) return 32;
    return depth == 32 ? 32 : 24;
  }
};

bool refuse(const char16_t* reason) {
  kxrxSetLastFailure(Kxcore::eInvalidImageData, reason);
  return false;
}

bool readTgaHeader(const ByteSource& input, TgaHeader& header) {
  uint8_t h[18];
  if (input.readAt(0, h, sizeof h) < sizeof h) return refuse(u"the file ends inside its TGA header");
  const unsigned idLength = h[0], mapType = h[1], type = h[2];
  if (mapType > 1) return refuse(u"the TGA colour map type is not known");
  if (type != 1 && type != 2 && type != 3 && type != 9 && type != 10 && type != 11)
    return refuse(u"the TGA image type is not one this decoder reads");
  // Type 10 is binary 1010: the low bits give 2, true colour, and the 8 bit marks run-length data.
  header.kind = TgaKind(type & 7);
  header.runLength = (type & 8) != 0;
  header.mapFirst = le16(h + 3);
  header.mapLength = le16(h + 5);
  header.mapEntryBits = h[7];
  header.width = le16(h + 12);
  header.height = le16(h + 14);
  header.depth = h[16];
  header.attributeBits = h[17] & 0x0F;
  header.rightToLeft = (h[17] & 0x10) != 0;
  header.topDown = (h[17] & 0x20) != 0;
  if (header.width == 0 || header.height == 0) return refuse(u"the TGA image has no pixels");

  const unsigned d = header.depth;
  switch (header.kind) {
    case TgaKind::kMapped: {
      const unsigned e = header.mapEntryBits;
      if (mapType != 1 || header.mapLength == 0) return refuse(u"the colour-mapped TGA image has no colour map");
      if (e != 15 && e != 16 && e != 24 && e != 32) return refuse(u"the TGA colour map entries are of no known size");
      if (d != 8 && d != 16) return refuse(u"the TGA pixel depth does not go with its image type");
      break;
    }
    case TgaKind::kTrueColour:
      if (d != 15 && d != 16 && d != 24 && d != 32) return refuse(u"the TGA pixel depth does not go with its image type");
      break;
    case TgaKind::kGrey:
      if (d != 8 && d != 16) return refuse(u"the TGA pixel depth does not go with its image type");
      break;
  }
  // With a 10-byte id and 256 map entries of 24 bits, the map starts at 28 and the pixels at 28 +
  // 768 = 796. A map in a picture that does not use it is skipped in the same way.
  header.mapOffset = sizeof h + idLength;
  header.dataOffset = header.mapOffset + (mapType ? uint64_t(header.mapLength) * header.mapEntryBytes() : 0);
  return true;
}

// ------------------------------------------------------------ pixels

// 5-5-5 pixels, the top bit the attribute bit.
struct Rgb555 {
  MaskChannel blue{0x001F}, green{0x03E0}, red{0x7C00};
};

// The attribute bit set marks a transparent pixel, as the reference decode of
// the corpus's 16-bit file with alpha has it.
uint8_t attributeAlpha(uint32_t pixel) { return pixel & 0x8000 ? 0 : 0xFF; }

// The colour map, entry by pixel value (the map's first entry is value
// mapFirst), as BGRA: alpha from 32-bit entries and from the attribute bit of
// 16-bit ones where the header counts it, else opaque. Values outside the map
// are zero.
bool readColourMap(const ByteSource& input, const TgaHeader& header, std::vector<RgbQuad>& map) {
  const unsigned entryBytes = header.mapEntryBytes();
  std::vector<uint8_t> stored(size_t(header.mapLength) * entryBytes);
  if (input.readAt(header.mapOffset, stored.data(), stored.size()) < stored.size())
    return refuse(u"the file ends inside its TGA colour map");
  const Rgb555 rgb555;
  map.assign(size_t(header.mapFirst) + header.mapLength, RgbQuad{0, 0, 0, 0});
  for (unsigned i = 0; i < header.mapLength; ++i) {
    const uint8_t* e = &stored[size_t(i) * entryBytes];
    RgbQuad& entry = map[header.mapFirst + i];
    if (entryBytes == 2) {
      const uint32_t p = le16(e);
      const uint8_t alpha = header.mapHasAlpha() ? attributeAlpha(p) : uint8_t(0xFF);
      entry = RgbQuad{rgb555.blue(p), rgb555.green(p), rgb555.red(p), alpha};
    } else {
      entry = RgbQuad{e[0], e[1], e[2], entryBytes == 4 ? e[3] : uint8_t(0xFF)};
    }
  }
  return true;
}

// What a row conversion needs, set up once per image.
struct Conversion {
  Rgb555 rgb555;
  std::vector<RgbQuad> map;  // for indices that do not stay a palette
};

// One stored pixel into one output pixel; In and Out bytes.
template <unsigned N>
struct Copy {
  static constexpr unsigned In = N, Out = N;
  static void put(const uint8_t* s, uint8_t* d, const Conversion&) { std::memcpy(d, s, N); }
};

template <bool Alpha>
struct From555 {
  static constexpr unsigned In = 2, Out = Alpha ? 4 : 3;
  static void put(const uint8_t* s, uint8_t* d, const Conversion& c) {
    const uint32_t p = le16(s);
    d[0] = c.rgb555.blue(p);
    d[1] = c.rgb555.green(p);
    d[2] = c.rgb555.red(p);
    if constexpr (Alpha) d[3] = attributeAlpha(p);
  }
};

struct FromGreyAlpha {
  static constexpr unsigned In = 2, Out = 4;
  static void put(const uint8_t* s, uint8_t* d, const Conversion&) {
    d[0] = d[1] = d[2] = s[0];
    d[3] = s[1];
  }
};

template <unsigned InBytes, unsigned OutBytes>
struct FromIndex {
  static constexpr unsigned In = InBytes, Out = OutBytes;
  static void put(const uint8_t* s, uint8_t* d, const Conversion& c) {
    const unsigned v = InBytes == 2 ? le16(s) : s[0];
    const RgbQuad entry = v < c.map.size() ? c.map[v] : RgbQuad{0, 0, 0, 0};
    std::memcpy(d, &entry, OutBytes);
  }
};

// Converts the first `pixels` stored pixels of a row into its output row,
// mirrored for right-to-left rows; the output pixels that did not come are
// zero.
using RowConverter = void (*)(const uint8_t* src, uint8_t* dst, uint32_t pixels, uint32_t width, bool mirror,
                              const Conversion& c);

// pixels must not exceed width, or the count of cleared pixels would wrap. Mirrored with width 5
// and 3 pixels, stored 0, 1, 2 land at 4, 3, 2 and outputs 0 and 1 are cleared.
template <class Pixel>
void convertRow(const uint8_t* src, uint8_t* dst, uint32_t pixels, uint32_t width, bool mirror, const Conversion& c) {
  constexpr unsigned out = Pixel::Out;
  if (!mirror) {
    for (uint32_t x = 0; x < pixels; ++x) Pixel::put(src + size_t(x) * Pixel::In, dst + size_t(x) * out, c);
    std::memset(dst + size_t(pixels) * out, 0, size_t(width - pixels) * out);
    return;
  }
  for (uint32_t x = 0; x < pixels; ++x) Pixel::put(src + size_t(x) * Pixel::In, dst + size_t(width - 1 - x) * out, c);
  std::memset(dst, 0, size_t(width - pixels) * out);
}

RowConverter converterFor(const TgaHeader& header) {
  switch (header.kind) {
    case TgaKind::kMapped:
      switch (header.outputBitCount()) {
        case 8: return convertRow<Copy<1>>;
        case 32: return header.depth == 8 ? convertRow<FromIndex<1, 4>> : convertRow<FromIndex<2, 4>>;
        default: return convertRow<FromIndex<2, 3>>;
      }
    case TgaKind::kGrey: return header.depth == 8 ? convertRow<Copy<1>> : convertRow<FromGreyAlpha>;
    case TgaKind::kTrueColour: break;
  }
  switch (header.depth) {
    case 24: return convertRow<Copy<3>>;
    case 32: return convertRow<Copy<4>>;
    default: return header.attributeBits > 0 && header.depth == 16 ? convertRow<From555<true>> : convertRow<From555<false>>;
  }
}

// The stored pixels, row after row: raw, or in run-length packets that may
// run on from one row into the next.
class PixelRows {
 public:
  // input and header are kept by reference and must outlive this object.
  PixelRows(const ByteSource& input, const TgaHeader& header)
      : input_(input), header_(header), rowBytes_(size_t(header.width) * header.pixelBytes()),
        packets_(input, header.dataOffset) {
    row_.resize(rowBytes_);
  }

  // The next row's pixels; `pixels` tells how many came (fewer at the end of
  // the data).
  const uint8_t* next(uint32_t& pixels) {
    const unsigned bytes = header_.pixelBytes();
    if (!header_.runLength) {
      // Each raw row is read at its own offset. A pixel cut in two is not counted: 17 bytes of
      // 24-bit data give 5 pixels.
      const Fetched stored = fetch(input_, header_.dataOffset + uint64_t(rowsRead_++) * rowBytes_, rowBytes_, row_);
      pixels = uint32_t(stored.count / bytes);
      return stored.bytes;
    }
    uint32_t filled = 0;
    while (filled < header_.width) {
      if (left_ == 0 && !startPacket()) break;
      // Takes what the packet has or the row can hold, whichever is less. With width 100, a
      // 128-pixel packet fills this row and leaves 28 in left_ for the next call.
      const uint32_t n = std::min(left_, header_.width - filled);
      uint8_t* dst = &row_[size_t(filled) * bytes];
      if (repeat_) {
        for (uint32_t i = 0; i < n; ++i) std::memcpy(dst + size_t(i) * bytes, repeated_, bytes);
      } else {
        const size_t got = packets_.read(dst, size_t(n) * bytes);
        // A literal packet cut short still yields its whole pixels; ended_ then keeps startPacket
        // from reading on.
        if (got < size_t(n) * bytes) {
          filled += uint32_t(got / bytes);
          left_ = 0;
          ended_ = true;
          break;
        }
      }
      filled += n;
      left_ -= n;
    }
    pixels = filled;
    return row_.data();
  }

 private:
  bool startPacket() {
    uint8_t head;
    if (ended_ || !packets_.next(head)) return false;
    repeat_ = (head & 0x80) != 0;
    // The count is stored less one: 0x83 repeats one pixel 4 times, 0x7F brings 128 separate
    // pixels.
    left_ = (head & 0x7Fu) + 1;
    if (repeat_ && packets_.read(repeated_, header_.pixelBytes()) < header_.pixelBytes()) {
      ended_ = true;
      return false;
    }
    return true;
  }

  const ByteSource& input_;
  const TgaHeader& header_;
  size_t rowBytes_;
  std::vector<uint8_t> row_;
  uint32_t rowsRead_ = 0;
  SequentialReader packets_;
  uint32_t left_ = 0;  // pixels left in the packet
  bool repeat_ = false;
  bool ended_ = false;
  uint8_t repeated_[4] = {};
};

// The most decoded bytes the data can stand for: raw pixels must be there
// (by the rule for uncompressed data cut short), a run-length packet of
// 1 + pixel bytes stands for at most 128 pixels.
uint64_t plausibleBytes(const ByteSource& input, const TgaHeader& header, uint64_t outStride) {
  // An offset past the end gives 0 instead of a wrapped difference.
  const uint64_t present = input.size() > header.dataOffset ? input.size() - header.dataOffset : 0;
  const unsigned bytes = header.pixelBytes();
  if (!header.runLength)
    return plausibleUncompressed(present, uint64_t(header.width) * bytes, header.height, outStride);
  // Rounds up so that a cut last packet counts: 10 bytes of 24-bit data make (10 + 3) / 4 = 3
  // packets, at most 384 pixels.
  const uint64_t packets = (present + bytes) / (bytes + 1);
  return plausibleForPixels(packets * 128, header.width, header.height, outStride);
}

}  // namespace

std::unique_ptr<Bitmap> decodeTga(const ByteSource& input) {
  TgaHeader header;
  if (!readTgaHeader(input, header)) return nullptr;
  Conversion conversion;
  std::vector<RgbQuad> map;
  if (header.kind == TgaKind::kMapped && !readColourMap(input, header, map)) return nullptr;
  if (!pixelDataPresent(input, header.dataOffset)) return nullptr;

  const uint32_t outBits = header.outputBitCount();
  const uint64_t outStride = kxrxBmpRowBytes(header.width, outBits);
  uint32_t entries = 0;
  if (outBits == 8) entries = header.kind == TgaKind::kMapped ? uint32_t(std::min<size_t>(map.size(), 256)) : 256;
  std::unique_ptr<Bitmap> bitmap =
      Bitmap::create(header.width, header.height, outBits, entries, plausibleBytes(input, header, outStride));
  if (!bitmap) return nullptr;
  if (header.kind == TgaKind::kGrey && outBits == 8) {
    bitmap->setGreyPalette();
  } else if (outBits == 8) {
    for (uint32_t i = 0; i < entries; ++i) bitmap->palette()[i] = RgbQuad{map[i].rgbBlue, map[i].rgbGreen, map[i].rgbRed, 0};
  } else {
    conversion.map = std::move(map);
  }

  const RowConverter convert = converterFor(header);
  PixelRows rows(input, header);
  auto pictureRow = [&](uint32_t fileRow) { return bitmap->row(header.topDown ? fileRow : header.height - 1 - fileRow); };
  uint32_t fileRow = 0;
  for (; fileRow < header.height; ++fileRow) {
    uint32_t pixels;
    const uint8_t* stored = rows.next(pixels);
    if (pixels == 0) break;
    convert(stored, pictureRow(fileRow), pixels, header.width, header.rightToLeft, conversion);
    if (pixels < header.width) {
      ++fileRow;
      break;
    }
  }
  for (; fileRow < header.height; ++fileRow) std::memset(pictureRow(fileRow), 0, size_t(outStride));
  bitmap->finish(header.height);
  return bitmap;
}

// Stops after the header, so a file cut short in its colour map or pixels still reports its size
// here while decodeTga may refuse it.
bool readTgaInfo(const ByteSource& input, HeaderInfo& info) {
  TgaHeader header;
  if (!readTgaHeader(input, header)) return false;
  info = HeaderInfo{header.width, header.height, header.outputBitCount()};
  return true;
}

}  // namespace Vimg
