#include "platform/imaging/dib_decoder.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "host/kxerror.h"
#include "host/raster_image.h"
#include "platform/imaging/thumbnail.h"

namespace Vimg {

namespace {

constexpr uint64_t kSmallImageBytes = 16ull << 20;
// What one byte of run-length data can at most stand for.
constexpr uint64_t kRunLengthExpansion = 256;

bool refuse(const char16_t* reason) {
  kxrxSetLastFailure(Kxcore::eInvalidImageData, reason);
  return false;
}

uint64_t saturatingMultiply(uint64_t a, uint64_t b) { return b != 0 && a > UINT64_MAX / b ? UINT64_MAX : a * b; }

// ------------------------------------------------------------ header

enum class HeaderKind { kCore, kOs2, kWindows };

// 12: the core header of 16-bit sizes; 16 and 64: the second OS/2 header,
// whose compression codes 3 and 4 mean other things than on Windows; the
// rest grow the Windows header by masks (52, 56), colour space (108) and
// profile (124) fields.
std::optional<HeaderKind> headerKind(uint32_t size) {
  switch (size) {
    case 12: return HeaderKind::kCore;
    case 16:
    case 64: return HeaderKind::kOs2;
    case 40:
    case 52:
    case 56:
    case 108:
    case 124: return HeaderKind::kWindows;
    default: return std::nullopt;
  }
}

// Which depths each coding may have.
bool depthFits(DibHeader::Coding coding, uint32_t bits) {
  switch (coding) {
    case DibHeader::Coding::kRgb:
      return bits == 1 || bits == 2 || bits == 4 || bits == 8 || bits == 16 || bits == 24 || bits == 32;
    case DibHeader::Coding::kRle8: return bits == 8;
    case DibHeader::Coding::kRle4: return bits == 4;
    case DibHeader::Coding::kBitFields: return bits == 16 || bits == 32;
  }
  return false;
}

// ------------------------------------------------------------ rows

// Everything a row conversion needs, set up once per image.
struct Conversion {
  explicit Conversion(const DibHeader& header)
      : blue(header.masks[2]), green(header.masks[1]), red(header.masks[0]), alpha(header.masks[3], 0xFF) {
    palette.fill(RgbQuad{0, 0, 0, 0xFF});
    for (size_t i = 0; i < header.palette.size(); ++i) {
      palette[i] = header.palette[i];
      palette[i].rgbReserved = 0xFF;
    }
  }
  MaskChannel blue, green, red, alpha;
  std::array<RgbQuad, 256> palette;  // opaque; indices past the file's entries black
};

// Converts the first `pixels` pixels of a stored row into an output row.
using RowConverter = void (*)(const uint8_t* src, uint8_t* dst, uint32_t pixels, const Conversion& c);

// The palette index of pixel x in a row of Bits-bit pixels, first pixel in
// the high bits.
template <unsigned Bits>
unsigned indexAt(const uint8_t* src, uint32_t x) {
  if constexpr (Bits == 8) {
    return src[x];
  } else {
    const uint64_t bit = uint64_t(x) * Bits;
    return (src[bit / 8] >> (8 - Bits - bit % 8)) & ((1u << Bits) - 1);
  }
}

// Windows CE's 2-bit pixels become 4-bit ones, the palette unchanged.
void twoBitsToFour(const uint8_t* src, uint8_t* dst, uint32_t pixels, const Conversion&) {
  for (uint32_t x = 0; x < pixels; x += 2) {
    const unsigned high = indexAt<2>(src, x);
    const unsigned low = x + 1 < pixels ? indexAt<2>(src, x + 1) : 0;
    dst[x / 2] = uint8_t(high << 4 | low);
  }
}

template <unsigned Bits>
void indexedToBgra(const uint8_t* src, uint8_t* dst, uint32_t pixels, const Conversion& c) {
  for (uint32_t x = 0; x < pixels; ++x) std::memcpy(dst + 4 * size_t(x), &c.palette[indexAt<Bits>(src, x)], 4);
}

void bgrToBgra(const uint8_t* src, uint8_t* dst, uint32_t pixels, const Conversion&) {
  for (uint32_t x = 0; x < pixels; ++x, src += 3, dst += 4) {
    dst[0] = src[0];
    dst[1] = src[1];
    dst[2] = src[2];
    dst[3] = 0xFF;
  }
}

void copyBgra(const uint8_t* src, uint8_t* dst, uint32_t pixels, const Conversion&) {
  std::memcpy(dst, src, size_t(pixels) * 4);
}

// Packed pixels of InBytes bytes through the channel masks into BGR or BGRA.
template <unsigned InBytes, unsigned OutBytes>
void masked(const uint8_t* src, uint8_t* dst, uint32_t pixels, const Conversion& c) {
  for (uint32_t x = 0; x < pixels; ++x, src += InBytes, dst += OutBytes) {
    const uint32_t pixel = InBytes == 2 ? le16(src) : le32(src);
    dst[0] = c.blue(pixel);
    dst[1] = c.green(pixel);
    dst[2] = c.red(pixel);
    if constexpr (OutBytes == 4) dst[3] = c.alpha(pixel);
  }
}

// The conversion from the stored rows to the output's, or null where the
// stored rows are the output's (one copy).
RowConverter converterFor(const DibHeader& header, DibTarget target) {
  const bool bitFields = header.coding == DibHeader::Coding::kBitFields;
  if (target == DibTarget::kNatural) {
    switch (header.bitCount) {
      case 2: return twoBitsToFour;
      case 16: return header.masks[3] ? masked<2, 4> : masked<2, 3>;
      case 32: return bitFields ? masked<4, 4> : nullptr;
      default: return nullptr;
    }
  }
  switch (header.bitCount) {
    case 1: return indexedToBgra<1>;
    case 2: return indexedToBgra<2>;
    case 4: return indexedToBgra<4>;
    case 8: return indexedToBgra<8>;
    case 16: return masked<2, 4>;
    case 24: return bgrToBgra;
    default: return bitFields ? masked<4, 4> : copyBgra;
  }
}

// The stored rows as they are: bottom-up rows in one read, top-down rows one
// by one into their places. Rows the input does not have are zero; a row cut
// short keeps the bytes that came.
void copyRows(const ByteSource& input, const DibHeader& header, Bitmap& bitmap) {
  const uint64_t rowBytes = bitmap.stride();
  if (!header.topDown) {
    const size_t total = size_t(rowBytes * header.height);
    const size_t got = input.readAt(header.pixelOffset, bitmap.bits(), total);
    std::memset(bitmap.bits() + got, 0, total - got);
    bitmap.finish(header.height);
    return;
  }
  uint32_t rowsDone = 0;
  for (; rowsDone < header.height; ++rowsDone) {
    uint8_t* row = bitmap.row(rowsDone);
    const size_t got = input.readAt(header.pixelOffset + rowsDone * rowBytes, row, size_t(rowBytes));
    if (got < rowBytes) {
      std::memset(row + got, 0, size_t(rowBytes - got));
      if (got > 0) ++rowsDone;
      break;
    }
  }
  bitmap.finish(rowsDone);
}

void convertRows(const ByteSource& input, const DibHeader& header, RowConverter convert, Bitmap& bitmap) {
  const Conversion conversion(header);
  const uint64_t rowBytes = header.storedRowBytes();
  const uint32_t outBits = bitmap.bitCount();
  std::vector<uint8_t> buffer;
  auto pictureRow = [&](uint32_t fileRow) { return bitmap.row(header.topDown ? fileRow : header.height - 1 - fileRow); };
  uint32_t fileRow = 0;
  for (; fileRow < header.height; ++fileRow) {
    const Fetched stored = fetch(input, header.pixelOffset + fileRow * rowBytes, size_t(rowBytes), buffer);
    const auto pixels = uint32_t(std::min<uint64_t>(header.width, uint64_t(stored.count) * 8 / header.bitCount));
    if (pixels == 0) break;
    uint8_t* row = pictureRow(fileRow);
    convert(stored.bytes, row, pixels, conversion);
    // A row cut short: the pixels that did not come are zero.
    const uint64_t written = (uint64_t(pixels) * outBits + 7) / 8;
    std::memset(row + written, 0, size_t(bitmap.stride() - written));
    if (pixels < header.width) {
      ++fileRow;
      break;
    }
  }
  for (; fileRow < header.height; ++fileRow) std::memset(pictureRow(fileRow), 0, size_t(bitmap.stride()));
  bitmap.finish(header.height);
}

// The rows a run-length decode writes into: every row of a bitmap, cleared
// first.
class WholeRows {
 public:
  explicit WholeRows(Bitmap& bitmap) : bitmap_(bitmap) {
    std::memset(bitmap.bits(), 0, size_t(bitmap.stride() * bitmap.height()));
  }
  // File row r, counted from the bottom.
  uint8_t* at(uint32_t fileRow) { return bitmap_.row(bitmap_.height() - 1 - fileRow); }
  void end() { bitmap_.finish(bitmap_.height()); }

 private:
  Bitmap& bitmap_;
};

// One row at a time, into an area filter: the decode only ever moves up.
class FilteredRows {
 public:
  FilteredRows(AreaFilter& filter, uint64_t rowBytes) : filter_(filter), row_(size_t(rowBytes)) {}
  uint8_t* at(uint32_t fileRow) {
    for (; current_ < fileRow; ++current_) {
      filter_.addRow(row_.data());
      std::fill(row_.begin(), row_.end(), 0);
    }
    return row_.data();
  }
  // The filter takes the rows that did not come as zero.
  void end() { filter_.addRow(row_.data()); }

 private:
  AreaFilter& filter_;
  std::vector<uint8_t> row_;
  uint32_t current_ = 0;
};

// Run-length data, bottom row first. Pixels that the data skips (by a delta,
// an early end of line or end of bitmap, or by ending) are index 0; runs
// that pass the end of a row are cut there.
template <typename Rows>
void decodeRunLength(const ByteSource& input, const DibHeader& header, Rows& rows) {
  const bool four = header.coding == DibHeader::Coding::kRle4;
  const uint32_t width = header.width;
  SequentialReader in(input, header.pixelOffset);
  uint32_t x = 0;
  uint32_t fileRow = 0;
  // Every pixel is written at most once, onto zero: or-ing a nibble is enough.
  auto put = [&](uint8_t* row, uint32_t at, unsigned index) {
    if (four)
      row[at / 2] |= uint8_t(at % 2 == 0 ? index << 4 : index);
    else
      row[at] = uint8_t(index);
  };
  uint8_t count, code;
  while (fileRow < header.height && in.next(count) && in.next(code)) {
    uint8_t* row = rows.at(fileRow);
    if (count > 0) {  // a run of count pixels; RLE4 alternates the two nibbles
      const uint32_t n = std::min<uint32_t>(count, width - x);
      if (!four)
        std::memset(row + x, code, n);
      else
        for (uint32_t i = 0; i < n; ++i) put(row, x + i, i % 2 == 0 ? code >> 4 : code & 0xF);
      x += n;
      continue;
    }
    switch (code) {
      case 0:  // end of line
        x = 0;
        ++fileRow;
        break;
      case 1:  // end of bitmap
        fileRow = header.height;
        break;
      case 2: {  // delta: right and up
        uint8_t dx, dy;
        if (!in.next(dx) || !in.next(dy)) return rows.end();
        x = std::min(width, x + dx);
        fileRow += dy;
        break;
      }
      default: {  // code literal pixels, their bytes padded to an even count
        uint8_t literal[256];
        const unsigned bytes = four ? (code + 1u) / 2 : code;
        const size_t got = in.read(literal, bytes);
        const uint32_t came = four ? std::min<uint32_t>(code, uint32_t(2 * got)) : uint32_t(got);
        const uint32_t n = std::min(came, width - x);
        if (!four)
          std::memcpy(row + x, literal, n);
        else
          for (uint32_t i = 0; i < n; ++i) put(row, x + i, i % 2 == 0 ? literal[i / 2] >> 4 : literal[i / 2] & 0xF);
        x += n;
        if (got < bytes) return rows.end();
        if (bytes % 2 != 0) in.skip(1);
        break;
      }
    }
  }
  rows.end();
}

bool isRunLength(const DibHeader& header) {
  return header.coding == DibHeader::Coding::kRle8 || header.coding == DibHeader::Coding::kRle4;
}

// What the pixel data can stand for: decodeDib's bitmap is refused past it.
uint64_t plausibleBytes(const ByteSource& input, const DibHeader& header, uint64_t outStride) {
  const uint64_t present = input.size() > header.pixelOffset ? input.size() - header.pixelOffset : 0;
  return isRunLength(header) ? std::max(saturatingMultiply(present, kRunLengthExpansion), kSmallImageBytes)
                             : plausibleUncompressed(present, header.storedRowBytes(), header.height, outStride);
}

}  // namespace

// ------------------------------------------------------------ shared pieces

MaskChannel::MaskChannel(uint32_t mask, uint8_t absent) : mask_(mask) {
  if (mask == 0) {
    table_[0] = absent;
    return;
  }
  shift_ = unsigned(std::countr_zero(mask));
  max_ = mask >> shift_;
  if (max_ <= 0xFF)
    for (uint32_t v = 0; v <= max_; ++v) table_[v] = uint8_t((v * 255 + max_ / 2) / max_);
}

Fetched fetch(const ByteSource& input, uint64_t offset, size_t count, std::vector<uint8_t>& buffer) {
  if (const uint8_t* all = input.data()) {
    const uint64_t size = input.size();
    if (offset >= size) return {all, 0};
    return {all + offset, size_t(std::min<uint64_t>(count, size - offset))};
  }
  buffer.resize(count);
  return {buffer.data(), input.readAt(offset, buffer.data(), count)};
}

bool pixelDataPresent(const ByteSource& input, uint64_t offset) {
  if (input.size() > offset) return true;
  kxrxSetLastFailure(Kxcore::eEndOfFile, u"the file ends before its pixel data");
  return false;
}

uint64_t plausibleUncompressed(uint64_t present, uint64_t rowBytes, uint32_t height, uint64_t outStride) {
  if (rowBytes == 0) return UINT64_MAX;
  // A row cut short counts as there: its bytes are kept.
  const uint64_t rowsPresent = present / rowBytes + (present % rowBytes != 0 ? 1 : 0);
  const uint64_t rowsMissing = std::max(rowsPresent, outStride ? kSmallImageBytes / outStride : UINT64_MAX);
  const uint64_t rows = rowsPresent > UINT64_MAX - rowsMissing ? UINT64_MAX : rowsPresent + rowsMissing;
  return rows >= height ? UINT64_MAX : rows * outStride;
}

uint64_t plausibleForPixels(uint64_t pixels, uint32_t width, uint32_t height, uint64_t outStride) {
  if (width == 0) return UINT64_MAX;
  const uint64_t rows = pixels / width;
  return rows >= height ? UINT64_MAX : rows * outStride;
}

SequentialReader::SequentialReader(const ByteSource& input, uint64_t offset) : input_(input), offset_(offset) {
  if (const uint8_t* all = input.data()) {
    end_ = all + input.size();
    at_ = all + std::min(offset, input.size());
  }
}

bool SequentialReader::refill() {
  if (input_.data()) return false;
  buffer_.resize(64 * 1024);
  const size_t got = input_.readAt(offset_, buffer_.data(), buffer_.size());
  offset_ += got;
  at_ = buffer_.data();
  end_ = at_ + got;
  return got > 0;
}

size_t SequentialReader::read(uint8_t* dst, size_t count) {
  size_t done = 0;
  while (done < count && (at_ != end_ || refill())) {
    const size_t n = std::min(count - done, size_t(end_ - at_));
    std::memcpy(dst + done, at_, n);
    at_ += n;
    done += n;
  }
  return done;
}

void SequentialReader::skip(size_t count) {
  while (count > 0 && (at_ != end_ || refill())) {
    const size_t n = std::min(count, size_t(end_ - at_));
    at_ += n;
    count -= n;
  }
}

// ------------------------------------------------------------ DIB

uint64_t DibHeader::storedRowBytes() const { return kxrxBmpRowBytes(width, bitCount); }

uint32_t DibHeader::outputBitCount(DibTarget target) const {
  if (target == DibTarget::kBgra) return 32;
  switch (bitCount) {
    case 2: return 4;
    case 16: return masks[3] ? 32 : 24;
    default: return bitCount;
  }
}

bool readDibHeader(const ByteSource& input, uint64_t headerOffset, std::optional<uint64_t> pixelOffset,
                   bool icon, DibHeader& header) {
  uint8_t h[124];
  if (input.readAt(headerOffset, h, 4) < 4) return refuse(u"the file ends inside its bitmap header");
  const uint32_t size = le32(h);
  const std::optional<HeaderKind> kind = headerKind(size);
  if (!kind) return refuse(u"the bitmap header is of no known size");
  if (input.readAt(headerOffset, h, size) < size) return refuse(u"the file ends inside its bitmap header");

  int64_t width, height;
  uint32_t compression = 0, colorsUsed = 0;
  if (kind == HeaderKind::kCore) {
    width = le16(h + 4);
    height = le16(h + 6);
    header.bitCount = le16(h + 10);
  } else {
    width = int32_t(le32(h + 4));
    height = int32_t(le32(h + 8));
    header.bitCount = le16(h + 14);
    if (size >= 40) {
      compression = le32(h + 16);
      header.pixelsPerMetreX = int32_t(le32(h + 24));
      header.pixelsPerMetreY = int32_t(le32(h + 28));
      colorsUsed = le32(h + 32);
    }
  }
  header.topDown = height < 0;
  height = height < 0 ? -height : height;
  if (icon) height /= 2;  // the image, then its mask
  if (width <= 0 || height == 0) return refuse(u"the bitmap's width or height is not positive");
  header.width = uint32_t(width);
  header.height = uint32_t(height);

  // Masks after a 40-byte header: red, green, blue and, for the alpha variant
  // of bit fields, alpha. Larger headers hold them at the same place.
  uint32_t maskBytes = 0;
  switch (compression) {
    case 0: header.coding = DibHeader::Coding::kRgb; break;
    case 1: header.coding = DibHeader::Coding::kRle8; break;
    case 2: header.coding = DibHeader::Coding::kRle4; break;
    case 3:
    case 6:
      if (kind == HeaderKind::kOs2) return refuse(u"the bitmap's compression is not one this decoder reads");
      header.coding = DibHeader::Coding::kBitFields;
      if (size == 40) maskBytes = compression == 3 ? 12 : 16;
      break;
    default: return refuse(u"the bitmap's compression is not one this decoder reads");
  }
  if (!depthFits(header.coding, header.bitCount)) return refuse(u"the bitmap's depth does not go with its compression");
  if (header.topDown && (header.coding == DibHeader::Coding::kRle8 || header.coding == DibHeader::Coding::kRle4))
    return refuse(u"run-length bitmaps cannot be stored top row first");

  const uint64_t masksAt = headerOffset + 40;
  const uint64_t paletteAt = headerOffset + size + maskBytes;
  if (header.coding == DibHeader::Coding::kBitFields) {
    uint8_t m[16] = {};
    if (maskBytes > 0) {
      if (input.readAt(masksAt, m, maskBytes) < maskBytes) return refuse(u"the file ends inside the bitmap's masks");
    } else {
      std::memcpy(m, h + 40, std::min<size_t>(size - 40, 16));
    }
    for (int i = 0; i < 4; ++i) header.masks[i] = le32(m + 4 * i);
  } else if (header.bitCount == 16) {
    header.masks[0] = 0x7C00;
    header.masks[1] = 0x03E0;
    header.masks[2] = 0x001F;
  }

  // The colour table: as many entries as the header says (all the depth can
  // index when it says 0), at most that many, and at most what lies between
  // the headers and the pixels. A pixel offset into the headers, or one that
  // leaves no room for a colour table the depth needs, is taken for a wrong
  // one: the pixels follow the colour table.
  const unsigned entryBytes = kind == HeaderKind::kCore ? 3 : 4;
  const uint64_t declared = colorsUsed ? colorsUsed : header.bitCount <= 8 ? 1u << header.bitCount : 0;
  const bool offsetFits =
      pixelOffset && *pixelOffset >= paletteAt + (header.bitCount <= 8 ? entryBytes : 0);
  header.pixelOffset = offsetFits ? *pixelOffset : paletteAt + declared * entryBytes;
  header.palette.clear();
  if (header.bitCount <= 8) {
    const uint64_t end = std::min(header.pixelOffset, input.size());
    const uint64_t room = end > paletteAt ? (end - paletteAt) / entryBytes : 0;
    const auto entries = size_t(std::min({declared, uint64_t(1) << header.bitCount, room}));
    if (entries == 0) return refuse(u"the bitmap has no colour table");
    std::vector<uint8_t> table(entries * entryBytes);
    input.readAt(paletteAt, table.data(), table.size());
    header.palette.resize(entries);
    for (size_t i = 0; i < entries; ++i) {
      const uint8_t* e = &table[i * entryBytes];
      header.palette[i] = RgbQuad{e[0], e[1], e[2], 0};
    }
  }
  return true;
}

std::unique_ptr<Bitmap> decodeDib(const ByteSource& input, const DibHeader& header, DibTarget target) {
  const uint32_t outBits = header.outputBitCount(target);
  const uint64_t outStride = kxrxBmpRowBytes(header.width, outBits);
  const bool runLength = isRunLength(header);
  if (runLength && target == DibTarget::kBgra) {
    kxrxSetLastFailure(Kxcore::eInvalidImageData, u"run-length pixels are not read in icons");
    return nullptr;
  }
  if (!pixelDataPresent(input, header.pixelOffset)) return nullptr;
  const uint64_t plausible = plausibleBytes(input, header, outStride);
  const auto entries = uint32_t(outBits <= 8 ? header.palette.size() : 0);
  std::unique_ptr<Bitmap> bitmap = Bitmap::create(header.width, header.height, outBits, entries, plausible);
  if (!bitmap) return nullptr;
  std::copy_n(header.palette.begin(), entries, bitmap->palette());
  if (header.pixelsPerMetreX > 0 && header.pixelsPerMetreY > 0)
    bitmap->setResolution(header.pixelsPerMetreX / 100.0, header.pixelsPerMetreY / 100.0, 2);

  if (runLength) {
    WholeRows rows(*bitmap);
    decodeRunLength(input, header, rows);
  } else if (const RowConverter convert = converterFor(header, target))
    convertRows(input, header, convert, *bitmap);
  else
    copyRows(input, header, *bitmap);
  return bitmap;
}

// The rows as decodeDib(kNatural) makes them, one at a time in the order the
// file holds them, straight into the area filter.
std::unique_ptr<Bitmap> decodeDibThumbnail(const ByteSource& input, const DibHeader& header, Extent target) {
  const uint32_t outBits = header.outputBitCount(DibTarget::kNatural);
  const uint64_t outStride = kxrxBmpRowBytes(header.width, outBits);
  if (!pixelDataPresent(input, header.pixelOffset)) return nullptr;
  if (outStride * header.height > plausibleBytes(input, header, outStride)) {
    kxrxSetLastFailure(Kxcore::eImageTooLarge, u"the image claims more pixels than its file can hold");
    return nullptr;
  }
  SourceRows source{header.width, header.height, SourceRows::Samples::kIndexed, outBits, header.palette.data(),
                    uint32_t(header.palette.size()), !header.topDown};
  if (outBits == 24) source.samples = SourceRows::Samples::kBgr;
  if (outBits == 32) source.samples = SourceRows::Samples::kBgra;
  std::unique_ptr<AreaFilter> filter = AreaFilter::create(source, target);
  if (!filter) return nullptr;
  if (isRunLength(header)) {
    FilteredRows rows(*filter, outStride);
    decodeRunLength(input, header, rows);
    return filter->finish();
  }
  // A row cut short keeps what came, the rest zero; the rows after it do
  // not come.
  const RowConverter convert = converterFor(header, DibTarget::kNatural);
  const Conversion conversion(header);
  const uint64_t rowBytes = header.storedRowBytes();
  std::vector<uint8_t> buffer;
  std::vector<uint8_t> row(static_cast<size_t>(outStride));
  for (uint32_t fileRow = 0; fileRow < header.height; ++fileRow) {
    const Fetched stored = fetch(input, header.pixelOffset + fileRow * rowBytes, size_t(rowBytes), buffer);
    if (stored.count == 0) break;
    const uint8_t* samples = stored.bytes;
    if (convert) {
      const auto pixels = uint32_t(std::min<uint64_t>(header.width, uint64_t(stored.count) * 8 / header.bitCount));
      if (pixels == 0) break;
      std::fill(row.begin(), row.end(), 0);
      convert(stored.bytes, row.data(), pixels, conversion);
      samples = row.data();
    } else if (stored.count < rowBytes) {
      std::fill(std::copy_n(stored.bytes, stored.count, row.begin()), row.end(), 0);
      samples = row.data();
    }
    filter->addRow(samples);
    if (stored.count < rowBytes) break;
  }
  return filter->finish();
}

}  // namespace Vimg
