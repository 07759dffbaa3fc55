#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <wincodec.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "host/kxerror.h"
#include "platform/imaging/exif.h"
#include "platform/imaging/wic_windows.h"

// The formats WIC decodes for us: each one's header, and how far its data
// can expand, so that the size a file claims is checked before WIC opens it.
namespace Vimg {

namespace {

using Bytes = std::span<const uint8_t>;

// Largest expansions of the codings, as the bytes (or units) one input byte
// can become at most.
constexpr uint64_t kDeflateExpansion = 1032;   // a 258-byte match in 2 bits
constexpr uint64_t kPackBitsExpansion = 64;    // 2 bytes repeat one 128 times
// An LZW code is at least 9 bits long in TIFF (2 in GIF) and stands for at
// most 4096 bytes: rows * rowBytes * codeBits <= inputBytes * 8 * 4096.
constexpr uint64_t kLzwUnitsPerByte = 8 * 4096;
// Huffman-coded JPEG spends at least a bit on each 8x8 block (its DC
// difference): rows * ceil(width / 8) <= inputBytes * 8 * 8.
constexpr uint64_t kJpegUnitsPerByte = 8 * 8;
constexpr uint64_t kUnbounded = UINT64_MAX;

// Rows of rowUnits each that bytes of unitsPerByte each can make. The input
// is at most 4 GiB (wic::decode refuses more), so nothing wraps.
uint64_t rowsWithin(size_t bytes, uint64_t unitsPerByte, uint64_t rowUnits) {
  return rowUnits == 0 ? kUnbounded : uint64_t(bytes) * unitsPerByte / rowUnits;
}

bool notThis(const char16_t* reason) {
  kxrxSetLastFailure(Kxcore::eInvalidImageData, reason);
  return false;
}

bool claimsTooMuch() {
  kxrxSetLastFailure(Kxcore::eImageTooLarge, u"the image claims more pixels than its file can hold");
  return false;
}

uint32_t be16(Bytes b, size_t at) { return uint32_t(b[at]) << 8 | b[at + 1]; }
uint32_t be32(Bytes b, size_t at) { return be16(b, at) << 16 | be16(b, at + 2); }
uint32_t le16(Bytes b, size_t at) { return uint32_t(b[at + 1]) << 8 | b[at]; }

bool startsWith(Bytes b, const void* magic, size_t length) {
  return b.size() >= length && std::memcmp(b.data(), magic, length) == 0;
}

// The whole image's size, for the formats whose first frame is all of it.
void setSize(wic::ImageHeader& header, uint32_t width, uint32_t height) {
  header.width = header.frameWidth = width;
  header.height = header.frameHeight = height;
}

bool readPngHeader(Bytes b, wic::ImageHeader& header) {
  if (!startsWith(b, "\x89PNG\r\n\x1A\n", 8) || b.size() < 33 || std::memcmp(&b[12], "IHDR", 4) != 0)
    return notThis(u"not a PNG file");
  const uint32_t depth = b[24];
  uint32_t channels = 0;
  switch (b[25]) {
    case 0: case 3: channels = 1; break;
    case 2: channels = 3; break;
    case 4: channels = 2; break;
    case 6: channels = 4; break;
    default: return notThis(u"the PNG's colour type is not valid");
  }
  setSize(header, be32(b, 16), be32(b, 20));
  // Each row is a filter byte and its samples, deflated.
  header.maxRows = rowsWithin(b.size(), kDeflateExpansion, 1 + (uint64_t(header.width) * depth * channels + 7) / 8);
  if (header.height > header.maxRows) return claimsTooMuch();
  // A pHYs chunk in metres before the image data gives the resolution.
  for (uint64_t at = 8; at + 12 <= b.size();) {
    const uint32_t length = be32(b, size_t(at));
    const uint8_t* type = &b[size_t(at) + 4];
    if (std::memcmp(type, "IDAT", 4) == 0 || std::memcmp(type, "IEND", 4) == 0) break;
    if (std::memcmp(type, "pHYs", 4) == 0 && length >= 9 && at + 17 <= b.size())
      header.resolutionKnown = b[size_t(at) + 16] == 1 && be32(b, size_t(at) + 8) && be32(b, size_t(at) + 12);
    at += 12ull + length;
  }
  return true;
}

// A transposing orientation turns the header's size; each shown row is a
// pixel of every stored row: with all stored rows accounted for, so are all
// shown ones.
void orient(wic::ImageHeader& header, Orientation orientation) {
  header.orientation = orientation;
  if (!transposes(orientation)) return;
  std::swap(header.width, header.height);
  header.maxRows = header.height;
}

// As libjpeg reads them: the frame header, JFIF's density and the first Exif
// segment, up to the first scan. JFIF's density, where it states a unit,
// wins over Exif's resolution.
bool readJpegHeader(Bytes b, wic::ImageHeader& header) {
  if (!startsWith(b, "\xFF\xD8\xFF", 3)) return notThis(u"not a JPEG file");
  bool frameSeen = false, exifSeen = false;
  ExifFacts exif;
  size_t at = 2;
  while (at < b.size()) {
    // Bytes that are not a marker are skipped, as decoders do.
    if (b[at++] != 0xFF) continue;
    while (at < b.size() && b[at] == 0xFF) ++at;
    if (at >= b.size()) break;
    const uint8_t marker = b[at++];
    if (marker == 0x00 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8)) continue;  // no segment
    if (marker == 0xD9 || marker == 0xDA || at + 2 > b.size()) break;
    const size_t length = be16(b, at);
    const size_t body = at + 2;
    if (length < 2) break;
    if (marker == 0xE0 && length >= 14 && body + 12 <= b.size() && std::memcmp(&b[body], "JFIF", 5) == 0) {
      const uint8_t unit = b[body + 7];
      header.resolutionKnown = (unit == 1 || unit == 2) && be16(b, body + 8) && be16(b, body + 10);
    }
    if (marker == 0xE1 && !exifSeen) {
      const Bytes segment = b.subspan(body, std::min(length - 2, b.size() - body));
      exifSeen = isExifSegment(segment);
      if (exifSeen) exif = readExifSegment(segment);
    }
    const bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (frame && !frameSeen && length >= 8 && body + 5 <= b.size()) {
      frameSeen = true;
      setSize(header, be16(b, body + 3), be16(b, body + 1));
      // Arithmetic coding (SOF9 on) can spend far less than a bit a block:
      // only the host's ceiling bounds it.
      const bool arithmetic = marker >= 0xC9;
      header.maxRows = arithmetic ? kUnbounded : rowsWithin(b.size(), kJpegUnitsPerByte, (uint64_t(header.width) + 7) / 8);
      if (header.height > header.maxRows) return claimsTooMuch();
    }
    at += length;
  }
  if (!frameSeen) return notThis(u"the JPEG file has no frame header");
  if (!header.resolutionKnown) {
    header.statedResolutionX = exif.resolutionX;
    header.statedResolutionY = exif.resolutionY;
    header.statedResolutionUnit = exif.resolutionUnit;
  }
  orient(header, exif.orientation);
  return true;
}

// A TIFF file's words, in its byte order.
class TiffReader {
 public:
  TiffReader(Bytes b, bool bigEndian) : b_(b), bigEndian_(bigEndian) {}
  bool has(uint64_t at, uint64_t count) const { return at <= b_.size() && count <= b_.size() - at; }
  // Zero past the end.
  uint64_t read(uint64_t at, unsigned size) const {
    if (!has(at, size)) return 0;
    uint64_t value = 0;
    for (unsigned i = 0; i < size; ++i)
      value |= uint64_t(b_[size_t(at) + i]) << (8 * (bigEndian_ ? size - 1 - i : i));
    return value;
  }

 private:
  Bytes b_;
  bool bigEndian_;
};

bool readTiffHeader(Bytes b, wic::ImageHeader& header) {
  const bool little = startsWith(b, "II", 2), big = startsWith(b, "MM", 2);
  if (!(little || big) || b.size() < 8) return notThis(u"not a TIFF file");
  const TiffReader tiff(b, big);
  const uint64_t version = tiff.read(2, 2);
  if (version != 42 && version != 43) return notThis(u"not a TIFF file");
  // BigTIFF has 8-byte counts and offsets, and 20-byte entries.
  const bool bigTiff = version == 43;
  const unsigned word = bigTiff ? 8 : 4;
  const uint64_t ifd = tiff.read(bigTiff ? 8 : 4, word);
  const unsigned countSize = bigTiff ? 8 : 2;
  const uint64_t entries = tiff.read(ifd, countSize);
  const unsigned entrySize = bigTiff ? 20 : 12;

  // The tags read, each at its first appearance as TIFF readers take it.
  enum {
    kWidth, kHeight, kBitsPerSample, kCompression, kOrientation, kSamples, kXResolution, kResolutionUnit, kTileLength,
    kTags
  };
  static const uint16_t tags[kTags] = {256, 257, 258, 259, 274, 277, 282, 296, 323};
  uint64_t values[kTags] = {0, 0, 1, 1, 1, 1, 0, 2, 0};  // the defaults
  bool seen[kTags] = {};
  for (uint64_t i = 0, at = ifd + countSize; i < entries && tiff.has(at, entrySize); ++i, at += entrySize) {
    const uint64_t tag = tiff.read(at, 2), type = tiff.read(at + 2, 2), count = tiff.read(at + 4, word);
    const auto known = std::find(tags, tags + kTags, tag) - tags;
    if (known == kTags || seen[known]) continue;
    seen[known] = true;
    // The first value, in the entry or where it points.
    const unsigned size = type == 3 ? 2 : type == 4 ? 4 : type == 16 ? 8 : 1;
    const uint64_t field = at + 4 + word;
    values[known] = tiff.read(count * size <= word ? field : tiff.read(field, word), size);
  }
  const uint64_t width = values[kWidth], height = values[kHeight], compression = values[kCompression];
  if (width == 0 || height == 0 || width > UINT32_MAX || height > UINT32_MAX)
    return notThis(u"the TIFF file's first image has no valid size");
  setSize(header, uint32_t(width), uint32_t(height));
  header.resolutionKnown = seen[kXResolution] && values[kResolutionUnit] != 1;
  header.tileRows = uint32_t(std::min<uint64_t>(values[kTileLength], height));

  // Both counts are SHORTs: no wrap. A row past 2^48 bytes is more than any
  // input here can make, and capping it keeps the units below from wrapping.
  const uint64_t bits = (values[kBitsPerSample] & 0xFFFF) * (values[kSamples] & 0xFFFF);
  const uint64_t rowBytes = std::min((width * bits + 7) / 8, 1ull << 48);
  switch (compression) {
    case 1: header.maxRows = rowsWithin(b.size(), 1, rowBytes); break;
    case 2: case 3: case 4:  // CCITT: a blank row can take a single bit
      header.maxRows = rowsWithin(b.size(), 8, 1);
      break;
    case 5: header.maxRows = rowsWithin(b.size(), kLzwUnitsPerByte, 9 * rowBytes); break;
    case 6: case 7: header.maxRows = rowsWithin(b.size(), kJpegUnitsPerByte, (width + 7) / 8); break;
    case 8: case 32946: header.maxRows = rowsWithin(b.size(), kDeflateExpansion, rowBytes); break;
    case 32773: header.maxRows = rowsWithin(b.size(), kPackBitsExpansion, rowBytes); break;
    default: header.maxRows = kUnbounded; break;  // WIC refuses what it does not know
  }
  if (header.height > header.maxRows) return claimsTooMuch();
  orient(header, orientationFromTag(values[kOrientation]));
  return true;
}

// The logical screen, with the first frame placed on it. The screen is held
// to the same bound as the frame's data, so that a few bytes never make a
// huge picture either.
bool readGifHeader(Bytes b, wic::ImageHeader& header) {
  if (!(startsWith(b, "GIF87a", 6) || startsWith(b, "GIF89a", 6)) || b.size() < 13) return notThis(u"not a GIF file");
  header.width = le16(b, 6);
  header.height = le16(b, 8);
  header.background = b[11];
  const bool globalColours = b[10] & 0x80;
  size_t at = 13 + (globalColours ? 3u << ((b[10] & 7) + 1) : 0);
  // Extensions come before the first image descriptor.
  while (at < b.size() && b[at] == 0x21) {
    at += 2;
    while (at < b.size() && b[at] != 0) at += 1 + b[at];
    ++at;
  }
  if (at >= b.size() || b[at] != 0x2C || at + 10 > b.size()) return notThis(u"the GIF file has no image");
  header.frameLeft = le16(b, at + 1);
  header.frameTop = le16(b, at + 3);
  header.frameWidth = le16(b, at + 5);
  header.frameHeight = le16(b, at + 7);
  // WIC has no colours to give for a frame without a table of either kind.
  header.coloursKnown = globalColours || (b[at + 9] & 0x80);
  // A pixel is a byte of LZW output, its codes at least 2 bits long.
  header.maxRows = rowsWithin(b.size(), kLzwUnitsPerByte, 2ull * header.width);
  const bool frameFits = header.frameHeight <= rowsWithin(b.size(), kLzwUnitsPerByte, 2ull * header.frameWidth);
  return (frameFits && header.height <= header.maxRows) || claimsTooMuch();
}

bool jpeg2000Unavailable() {
  // Neither WIC nor a codec library of this build reads JPEG 2000.
  kxrxSetLastFailure(Kxcore::eUnknownImageFormat, u"JPEG 2000 is not available in this build");
  return false;
}

}  // namespace

std::unique_ptr<Bitmap> decodePng(const ByteSource& input) {
  return wic::decode(input, GUID_ContainerFormatPng, readPngHeader);
}
std::unique_ptr<Bitmap> decodeWholePng(const ByteSource& input) {
  return wic::decode(input, GUID_ContainerFormatPng, readPngHeader, true);
}
std::unique_ptr<Bitmap> decodeJpeg(const ByteSource& input) {
  return wic::decode(input, GUID_ContainerFormatJpeg, readJpegHeader);
}
std::unique_ptr<Bitmap> decodeTiff(const ByteSource& input) {
  return wic::decode(input, GUID_ContainerFormatTiff, readTiffHeader);
}
std::unique_ptr<Bitmap> decodeGif(const ByteSource& input) {
  return wic::decode(input, GUID_ContainerFormatGif, readGifHeader);
}
std::unique_ptr<Bitmap> decodeJpeg2000(const ByteSource&) {
  jpeg2000Unavailable();
  return nullptr;
}
std::unique_ptr<Bitmap> decodeJpeg2000Reduced(const ByteSource&, uint32_t) {
  jpeg2000Unavailable();
  return nullptr;
}

bool readPngInfo(const ByteSource& input, HeaderInfo& info) {
  return wic::readInfo(input, GUID_ContainerFormatPng, readPngHeader, info);
}
bool readJpegInfo(const ByteSource& input, HeaderInfo& info) {
  return wic::readInfo(input, GUID_ContainerFormatJpeg, readJpegHeader, info);
}
bool readTiffInfo(const ByteSource& input, HeaderInfo& info) {
  return wic::readInfo(input, GUID_ContainerFormatTiff, readTiffHeader, info);
}
bool readGifInfo(const ByteSource& input, HeaderInfo& info) {
  return wic::readInfo(input, GUID_ContainerFormatGif, readGifHeader, info);
}
bool readJpeg2000Info(const ByteSource&, HeaderInfo&) { return jpeg2000Unavailable(); }

}  // namespace Vimg
