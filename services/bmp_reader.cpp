#include "services/bmp_reader.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include "host/kx_object_impl.h"
#include "host/kxerror.h"
#include "image/bmp_decoders.h"
#include "image/byte_count_text.h"
#include "image/ex_gi_raster_image.h"
#include "image/ex_gi_raster_image_main.h"
#include "module/ex_raster_module.h"
#include "services/raster_types.h"

namespace {

// ------------------------------------------------------------ failure reasons

// Records why the read gives no image, for the host to tell its user.
std::nullopt_t rejected(Kxcore::ErrorStatus status, const std::string& reason) {
  kxrxSetLastFailure(status, KxString::fromUtf8(reason));
  return std::nullopt;
}

KxSmartPtr<KxGiRasterImage> noImage(Kxcore::ErrorStatus status, const std::string& reason) {
  rejected(status, reason);
  return {};
}

// Written with snprintf: the standard library's number formatting would be
// instantiated here with default visibility and exported from the module.
template <class Integer>
std::string decimal(Integer n) {
  char text[24];
  if constexpr (std::is_signed_v<Integer>) {
    std::snprintf(text, sizeof text, "%lld", static_cast<long long>(n));
  } else {
    std::snprintf(text, sizeof text, "%llu", static_cast<unsigned long long>(n));
  }
  return text;
}

// ------------------------------------------------------------ headers

// Header layouts, told apart by the size stored at their start.
enum class HeaderFamily : uint8_t {
  Core,  // 12 bytes: 16-bit width and height, no compression, 3-byte palette entries
  Os2,   // 16 or 64 bytes: laid out as the information header, but its
         // compression 3 and 4 are codings of their own
  Info,  // 40 bytes, and 52, 56, 108 and 124, which extend it
};

std::optional<HeaderFamily> familyOf(uint32_t headerSize) {
  switch (headerSize) {
    case 12: return HeaderFamily::Core;
    case 16:
    case 64: return HeaderFamily::Os2;
    case 40:
    case 52:
    case 56:
    case 108:
    case 124: return HeaderFamily::Info;
    default: return std::nullopt;
  }
}

constexpr uint32_t kLargestHeader = 124;

// Little-endian fields over header bytes. Reading past the end yields 0 and
// marks the cursor failed, so a layout is read whole and checked once.
class ByteCursor {
 public:
  ByteCursor(const uint8_t* bytes, size_t size) : m_bytes(bytes), m_size(size) {}

  bool ok() const { return m_ok; }

  uint32_t u32() { return uint32_t(take(4)); }
  int32_t i32() { return int32_t(u32()); }
  uint16_t u16() { return uint16_t(take(2)); }
  int16_t i16() { return int16_t(u16()); }
  void skip(size_t n) {
    if (m_size - m_position < n) {
      m_ok = false;
      m_position = m_size;
      return;
    }
    m_position += n;
  }

 private:
  uint64_t take(size_t n) {
    if (m_size - m_position < n) {
      m_ok = false;
      m_position = m_size;
      return 0;
    }
    uint64_t value = 0;
    for (size_t i = 0; i < n; ++i) value |= uint64_t(m_bytes[m_position + i]) << (8 * i);
    m_position += n;
    return value;
  }

  const uint8_t* m_bytes;
  size_t m_size;
  size_t m_position = 0;
  bool m_ok = true;
};

// The fields of the file header and the bitmap header that the reader uses.
struct BmpHeader {
  uint32_t fileSize = 0;
  uint32_t pixelOffset = 0;  // from the start position; 0: right after the headers
  uint32_t headerSize = 0;
  HeaderFamily family = HeaderFamily::Core;
  int32_t width = 0;
  int32_t height = 0;  // negative: rows stored top row first
  uint8_t bitsPerPixel = 0;  // the field's low byte; its high byte plays no part
  uint32_t compression = 0;
  bool hasResolution = false;
  int32_t pixelsPerMetreX = 0;
  int32_t pixelsPerMetreY = 0;
  bool hasMasks = false;  // the header itself holds the channel masks (52 bytes and more)
  BmpChannelMasks masks;
};

std::optional<BmpHeader> complete(const ByteCursor& fields, const BmpHeader& header) {
  if (fields.ok()) return header;
  return rejected(Kxcore::eInvalidImageData,
                  "header size " + decimal(header.headerSize) + " is too short for its fields");
}

// Reads the file header after its signature and the whole bitmap header. An
// unknown header size gives nullopt; a stream error passes to the caller.
std::optional<BmpHeader> readHeaders(KxRxStream& stream) {
  std::array<uint8_t, 16> fixed;  // file size, reserved, pixel data offset, header size
  stream.readBytes(fixed.data(), fixed.size());
  ByteCursor file(fixed.data(), fixed.size());
  BmpHeader header;
  header.fileSize = file.u32();
  file.skip(4);
  header.pixelOffset = file.u32();
  header.headerSize = file.u32();
  const std::optional<HeaderFamily> family = familyOf(header.headerSize);
  if (!family)
    return rejected(Kxcore::eInvalidImageData, "header size " + decimal(header.headerSize) +
                                                   " is not a BMP header");
  header.family = *family;

  std::array<uint8_t, kLargestHeader - 4> bytes;
  const size_t size = header.headerSize - 4;
  stream.readBytes(bytes.data(), size);
  ByteCursor fields(bytes.data(), size);
  if (header.family == HeaderFamily::Core) {
    header.width = fields.i16();
    header.height = fields.i16();
    fields.skip(2);  // planes
    header.bitsPerPixel = uint8_t(fields.u16());
    return complete(fields, header);
  }
  header.width = fields.i32();
  header.height = fields.i32();
  fields.skip(2);  // planes
  header.bitsPerPixel = uint8_t(fields.u16());
  if (header.headerSize == 16) return complete(fields, header);

  header.compression = fields.u32();
  fields.skip(4);  // image size
  header.pixelsPerMetreX = fields.i32();
  header.pixelsPerMetreY = fields.i32();
  header.hasResolution = true;
  fields.skip(8);  // colours used, important colours
  if (header.family == HeaderFamily::Info && header.headerSize >= 52) {
    header.hasMasks = true;
    header.masks.red = fields.u32();
    header.masks.green = fields.u32();
    header.masks.blue = fields.u32();
    if (header.headerSize >= 56) header.masks.alpha = fields.u32();
  }
  return complete(fields, header);
}

// ------------------------------------------------------------ what is valid

enum class PixelCoding : uint8_t { Raw, RunLength8, RunLength4, BitFields };

constexpr uint8_t familyBit(HeaderFamily family) { return uint8_t(1u << unsigned(family)); }
constexpr uint8_t kCore = familyBit(HeaderFamily::Core);
constexpr uint8_t kOs2 = familyBit(HeaderFamily::Os2);
constexpr uint8_t kInfo = familyBit(HeaderFamily::Info);

template <class... Depths>
constexpr uint64_t depthSet(Depths... depths) {
  return ((uint64_t(1) << depths) | ...);
}

struct CodingRule {
  uint8_t families;
  uint32_t compression;
  uint64_t depths;  // bit d set: depth d
  bool topDownAllowed;
  PixelCoding coding;
};

// Every header family, compression and depth the reader decodes; anything
// else gives an empty result. Core headers cannot mark top-down rows, so a
// negative height there is invalid; run-length data is bottom-up by
// definition.
constexpr CodingRule kCodingRules[] = {
    {kCore, 0, depthSet(1, 2, 4, 8, 16, 24, 32), false, PixelCoding::Raw},
    {kOs2 | kInfo, 0, depthSet(1, 2, 4, 8, 16, 24, 32), true, PixelCoding::Raw},
    {kOs2 | kInfo, 1, depthSet(8), false, PixelCoding::RunLength8},
    {kOs2 | kInfo, 2, depthSet(4), false, PixelCoding::RunLength4},
    {kInfo, 3, depthSet(16, 32), true, PixelCoding::BitFields},
};

// The rule for the header's family, compression and depth; when none fits,
// the reason names the first of the three that no rule accepts.
std::optional<PixelCoding> codingOf(const BmpHeader& header) {
  const bool topDown = header.height < 0;
  bool compressionKnown = false;
  bool depthKnown = false;
  for (const CodingRule& rule : kCodingRules) {
    if ((rule.families & familyBit(header.family)) == 0 || rule.compression != header.compression)
      continue;
    compressionKnown = true;
    if (header.bitsPerPixel >= 64 || (rule.depths >> header.bitsPerPixel & 1) == 0) continue;
    depthKnown = true;
    if (rule.topDownAllowed || !topDown) return rule.coding;
  }
  const std::string compression = decimal(header.compression);
  const std::string depth = decimal(header.bitsPerPixel);
  if (!compressionKnown)
    return rejected(Kxcore::eInvalidImageData, "compression " + compression + " is not supported");
  if (!depthKnown) {
    return rejected(Kxcore::eInvalidImageData,
                    header.compression == 0
                        ? depth + " bits per pixel are not supported"
                        : "compression " + compression + " does not take " + depth + " bits per pixel");
  }
  if (header.family == HeaderFamily::Core)
    return rejected(Kxcore::eInvalidImageData, "a 12-byte header cannot have a negative height");
  return rejected(Kxcore::eInvalidImageData,
                  "compression " + compression + " cannot store rows top row first");
}

// Pixel geometry of a header the reader accepts, sizes checked.
struct PixelLayout {
  PixelCoding coding;
  uint32_t width;
  uint32_t height;
  unsigned depth;
  bool topDown;
  uint64_t rowSize;
  uint64_t total;    // bytes of the stored rows
  uint64_t decoded;  // bytes of the image's pixel array (bit fields become 32 bits wide)

  bool runLength() const { return coding == PixelCoding::RunLength8 || coding == PixelCoding::RunLength4; }

  // "46340 × 46340 at 8 bits"
  std::string claim() const {
    return decimal(width) + " \u00d7 " + decimal(height) + " at " + decimal(depth) + " bits";
  }
};

std::optional<PixelLayout> layoutOf(const BmpHeader& header) {
  if (header.width < 0)
    return rejected(Kxcore::eInvalidImageData, "the width " + decimal(header.width) + " is negative");
  const std::optional<PixelCoding> coding = codingOf(header);
  if (!coding) return std::nullopt;
  PixelLayout layout;
  layout.coding = *coding;
  layout.width = uint32_t(header.width);
  layout.height = uint32_t(header.height < 0 ? -int64_t(header.height) : int64_t(header.height));
  layout.depth = header.bitsPerPixel;
  layout.topDown = header.height < 0;
  // The image works out its own row size in 32 bits.
  if (uint64_t(layout.width) * layout.depth + 31 > UINT32_MAX)
    return rejected(Kxcore::eImageTooLarge, "rows of " + decimal(layout.width) + " pixels at " +
                                                decimal(layout.depth) + " bits are too long");
  layout.rowSize = kxrxBmpRowBytes(layout.width, layout.depth);
  const uint64_t decodedRowSize =
      layout.coding == PixelCoding::BitFields ? kxrxBmpRowBytes(layout.width, 32) : layout.rowSize;
  if (!BmpSize::multiply(layout.rowSize, layout.height, layout.total) ||
      !BmpSize::multiply(decodedRowSize, layout.height, layout.decoded))
    return rejected(Kxcore::eImageTooLarge, layout.claim() + " is too large");
  return layout;
}

// Whether the bytes the stream holds from the pixel data on (present) can be
// the pixels the layout claims; the bounds are told in the reader's header.
// Cut-off uncompressed data keeps its missing rows 0, so it is read while it
// holds at least half of them; shorter data, such as a few bytes claiming
// gigabytes, gives no image. Run-length data cannot be checked before it is
// decoded, so its expansion is bounded instead.
bool inputCanHold(const PixelLayout& layout, uint64_t present) {
  if (layout.runLength()) {
    uint64_t described;
    return !BmpSize::multiply(present, kBmpRunLengthExpansion, described) ||
           layout.decoded <= std::max(described, kBmpSmallImageBytes);
  }
  return layout.total <= present || layout.total - present <= std::max(present, kBmpSmallImageBytes);
}

std::string inputTooShort(const PixelLayout& layout, uint64_t present) {
  return "the header claims " + layout.claim() + " (" + byteCountText(layout.total) +
         " of pixels) but the file holds " +
         (layout.runLength() ? "only " + byteCountText(present) + " of run-length data"
                             : byteCountText(present) + " of them");
}

// ------------------------------------------------------------ content

uint64_t bytesLeft(const KxRxStream& stream) {
  const uint64_t position = stream.position();
  const uint64_t length = stream.dataLength();
  return position < length ? length - position : 0;
}

struct FreeBlock {
  void operator()(uint8_t* block) const { kxrxFree(block); }
};

uint32_t le32(const uint8_t* bytes) {
  return uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 |
         uint32_t(bytes[3]) << 24;
}

// Room the palette array needs while the gap bytes are read into it: core
// headers' 3-byte entries are widened in place.
uint64_t paletteArrayBytes(uint64_t gap, HeaderFamily family) {
  return family == HeaderFamily::Core ? std::max(gap, gap / 3 * 4) : gap;
}

// The gap bytes between the headers and the pixel data, read whole into the
// palette array: 4-byte entries (blue, green, red, reserved) as the file has
// them, or, after a core header, 3-byte entries widened to that form (a
// partial entry at the end is dropped).
void readPalette(KxRxStream& stream, KxArray<uint8_t>& palette, uint64_t gap, HeaderFamily family) {
  if (gap == 0) return;
  palette.resize(int(paletteArrayBytes(gap, family)));
  if (family != HeaderFamily::Core) {
    stream.readBytes(palette.asArrayPtr(), gap);
    return;
  }
  const uint64_t entries = gap / 3;
  uint8_t* bytes = palette.asArrayPtr();
  stream.readBytes(bytes, gap);
  // From the last entry down, each entry's bytes are read before its wider
  // place can overwrite them.
  for (uint64_t i = entries; i-- > 0;) {
    const uint8_t blue = bytes[3 * i];
    const uint8_t green = bytes[3 * i + 1];
    const uint8_t red = bytes[3 * i + 2];
    bytes[4 * i] = blue;
    bytes[4 * i + 1] = green;
    bytes[4 * i + 2] = red;
    bytes[4 * i + 3] = 0;
  }
  palette.resize(int(entries * 4));
}

// The channel masks of bit-field pixels: in the header when it holds them,
// else in the 12 bytes after a 40-byte header (16 with an alpha mask, when the
// gap holds exactly those). nullopt when they are missing or unusable.
std::optional<BmpChannelMasks> channelMasks(const BmpHeader& header, const KxArray<uint8_t>& gapBytes,
                                            unsigned depth) {
  BmpChannelMasks masks = header.masks;
  if (!header.hasMasks) {
    if (gapBytes.length() < 12)
      return rejected(Kxcore::eInvalidImageData, "the bit-field masks are missing");
    const uint8_t* bytes = gapBytes.getPtr();
    masks.red = le32(bytes);
    masks.green = le32(bytes + 4);
    masks.blue = le32(bytes + 8);
    if (gapBytes.length() == 16) masks.alpha = le32(bytes + 12);
  }
  if (!bmpMasksUsable(masks, depth))
    return rejected(Kxcore::eInvalidImageData,
                    "the bit-field masks are not separate runs of bits within the pixel");
  return masks;
}

// Uncompressed rows: bottom-up data in one read straight into the pixel
// array, top-down data row by row into the mirrored rows. Bytes the stream
// does not hold are 0.
void readRawPixels(KxRxStream& stream, KxArray<uint8_t>& pixels, const PixelLayout& layout,
                   uint32_t fileSize) {
  pixels.resize(int(layout.total));
  if (layout.total == 0) return;
  uint8_t* dst = pixels.asArrayPtr();
  const uint64_t available = bytesLeft(stream);
  // Data at most 8 bytes short (writers that drop the last padding) is read
  // as far as it goes; shorter data meets the stream's end-of-data error.
  const uint64_t toRead =
      available < layout.total && layout.total - available <= 8 ? available : layout.total;
  try {
    if (!layout.topDown) {
      stream.readBytes(dst, toRead);
    } else {
      uint64_t done = 0;
      for (uint64_t fileRow = 0; done < toRead; ++fileRow) {
        const uint64_t n = std::min(layout.rowSize, toRead - done);
        stream.readBytes(dst + (layout.height - 1 - fileRow) * layout.rowSize, n);
        done += n;
      }
    }
  } catch (const KxError_FileException& error) {
    // Cut-off files keep the rows they hold, unless the header's file size
    // is implausibly small for the image.
    if (error.code() != Kxcore::eEndOfFile || fileSize < layout.height || fileSize < layout.width)
      throw;
  }

  // The stream stored every byte it had, so exactly those past it are unset.
  const uint64_t covered = std::min(layout.total, available);
  if (covered == layout.total) return;
  if (!layout.topDown) {
    std::memset(dst + covered, 0, size_t(layout.total - covered));
    return;
  }
  // File row k (the last one reached) lands in array row height - 1 - k: its
  // tail and every array row below it are unset.
  const uint64_t lastRow = layout.height - 1 - covered / layout.rowSize;
  const uint64_t partStart = lastRow * layout.rowSize + covered % layout.rowSize;
  std::memset(dst, 0, size_t(lastRow * layout.rowSize));
  std::memset(dst + partStart, 0, size_t((lastRow + 1) * layout.rowSize - partStart));
}

// n bytes of the stream in a block of their own.
std::unique_ptr<uint8_t, FreeBlock> readBlock(KxRxStream& stream, uint64_t n) {
  std::unique_ptr<uint8_t, FreeBlock> block(static_cast<uint8_t*>(n <= SIZE_MAX ? kxrxAlloc(size_t(n)) : nullptr));
  if (!block) throw KxError(Kxcore::eOutOfMemory);
  stream.readBytes(block.get(), n);
  return block;
}

// The most bytes run-length data can take before it has reached every pixel:
// a delta of one pixel (4 bytes) per pixel, an end of line per row and the
// end of the bitmap. Only escapes that move nowhere could make it longer.
uint64_t longestRunLengthData(const PixelLayout& layout) {
  uint64_t pixels;
  if (!BmpSize::multiply(layout.width, layout.height, pixels) || pixels > (UINT64_MAX - 2) / 4 - layout.height)
    return UINT64_MAX;
  return 4 * pixels + 2 * uint64_t(layout.height) + 2;
}

// Run-length data may end anywhere before the stream does: what the stream
// holds is read, up to the longest data the image can have (whatever follows
// the image in the stream stays there), and the stream is then left just
// after the bytes the image used.
void readRunLengthPixels(KxRxStream& stream, KxArray<uint8_t>& pixels, const PixelLayout& layout,
                         unsigned compression) {
  pixels.resize(int(layout.total));
  if (layout.total == 0) return;
  const uint64_t held = std::min(bytesLeft(stream), longestRunLengthData(layout));
  const std::unique_ptr<uint8_t, FreeBlock> data = readBlock(stream, held);
  const uint64_t used = decodeBmpRunLength(data.get(), held, compression, layout.width,
                                           {pixels.asArrayPtr(), uint32_t(layout.rowSize), layout.height});
  if (used != held) stream.seekTo(-int64_t(held - used), KxRxStream::kSeekFromCurrent);
}

// Bit-field pixels become 32-bit blue, green, red, alpha pixels, and the
// image has no palette afterwards (its bytes held the masks). 32-bit rows are
// read straight into the pixel array, top-down ones row by row into their
// bottom-up places, and converted in place; 16-bit rows are read whole into a
// block of their own. Short data throws the stream's error.
void readBitFieldPixels(KxRxStream& stream, KxExGiRasterImage& image, const PixelLayout& layout,
                        const BmpChannelMasks& masks) {
  image.setSizeAndDepth(layout.width, layout.height, 32);
  image.palette() = KxArray<uint8_t>();
  KxArray<uint8_t>& pixels = image.pixels();
  pixels.resize(int(layout.decoded));
  if (layout.decoded == 0) return;
  const BmpRows rows{pixels.asArrayPtr(), uint32_t(kxrxBmpRowBytes(layout.width, 32)), layout.height};
  if (layout.depth == 32) {
    if (!layout.topDown) {
      stream.readBytes(rows.bytes, layout.total);
    } else {
      for (uint32_t fileRow = 0; fileRow < layout.height; ++fileRow)
        stream.readBytes(rows.row(layout.height - 1 - fileRow), rows.rowSize);
    }
    decodeBmpBitFields(rows.bytes, layout.total, 32, layout.width, false, masks, rows);
  } else {
    const std::unique_ptr<uint8_t, FreeBlock> source = readBlock(stream, layout.total);
    decodeBmpBitFields(source.get(), layout.total, 16, layout.width, layout.topDown, masks, rows);
  }
}

// Data that is not BMP goes to the imaging library as an encoded file in
// memory, through a file view over the bytes from the start position on. The
// library takes at most 4 GiB - 1 of them.
KxSmartPtr<KxGiRasterImage> readEncodedImage(KxRxStream& stream, uint64_t start) {
  stream.seekTo(int64_t(start), KxRxStream::kSeekFromStart);
  const uint64_t length = bytesLeft(stream);
  if (length > UINT32_MAX)
    return noImage(Kxcore::eImageTooLarge, "the data of " + decimal(length) +
                                               " bytes is more than an encoded image in memory may have (" +
                                               decimal(UINT32_MAX) + " bytes)");
  std::unique_ptr<uint8_t, FreeBlock> bytes;
  if (length != 0) bytes = readBlock(stream, length);
  const KxSmartPtr<KxExGiRasterImageMain> view = KxExGiRasterImageMain::create();
  if (view->loadFromMemory(bytes.get(), uint32_t(length))) return KxSmartPtr<KxGiRasterImage>(view.get());
  recordFailureUnlessKnown(Kxcore::eUnknownImageFormat, u"the data is not an image of a known format");
  return {};
}

// How far a read got, so that an error thrown on the way can be told.
struct ReadProgress {
  enum Stage : uint8_t { Headers, Pixels } stage = Headers;
  uint64_t pixelBytes = 0;      // claimed by the header
  uint64_t pixelBytesHeld = 0;  // what the stream holds of them
};

std::string failureReason(const KxError& error, const ReadProgress& progress) {
  if (error.code() == Kxcore::eOutOfMemory) return "not enough memory for the image";
  const auto* fileError = dynamic_cast<const KxError_FileException*>(&error);
  if (!fileError) return "the image cannot be decoded";
  if (error.code() != Kxcore::eEndOfFile)
    return fileError->reason().isEmpty() ? "the file cannot be read" : fileError->reason().toUtf8();
  if (progress.stage == ReadProgress::Headers) return "the file ends inside its headers";
  return "the file ends after " + decimal(progress.pixelBytesHeld) + " of " +
         decimal(progress.pixelBytes) + " bytes of pixels";
}

KxSmartPtr<KxGiRasterImage> readBmp(KxRxStream& stream, KxRxFlagsChain flags, const BmpReadLimits& limits,
                                    ReadProgress& progress) {
  const uint32_t requested = RasterType::requestedType(flags);
  const uint64_t start = stream.position();
  std::array<uint8_t, 2> signature;
  stream.readBytes(signature.data(), signature.size());
  if (signature[0] != 'B' || signature[1] != 'M') return readEncodedImage(stream, start);
  if (requested != RasterType::kNone && requested != RasterType::kBmp)
    return noImage(Kxcore::eUnknownImageFormat, "the data is BMP, not the type asked for");

  const std::optional<BmpHeader> header = readHeaders(stream);
  if (!header) return {};
  const std::optional<PixelLayout> layout = layoutOf(*header);
  if (!layout) return {};

  // The palette bytes run from the end of the headers to the pixel data.
  uint64_t gap = 0;
  if (header->pixelOffset != 0) {
    const uint64_t headersEnd = stream.position();
    const uint64_t pixelStart = start + header->pixelOffset;
    if (pixelStart < headersEnd)
      return noImage(Kxcore::eInvalidImageData,
                     "the pixel data offset " + decimal(header->pixelOffset) + " points inside the headers");
    gap = pixelStart - headersEnd;
    if (gap > bytesLeft(stream)) return noImage(Kxcore::eEndOfFile, "the file ends before its pixel data");
  }

  // Nothing is allocated before the sizes are known to suit the input and
  // the ceiling.
  const uint64_t present = bytesLeft(stream) - gap;
  progress.pixelBytes = layout->total;
  progress.pixelBytesHeld = std::min(present, layout->total);
  if (!inputCanHold(*layout, present))
    return noImage(Kxcore::eImageTooLarge, inputTooShort(*layout, present));
  const uint64_t paletteBytes = paletteArrayBytes(gap, header->family);
  const uint64_t limit = std::min<uint64_t>(limits.maxPixelBytes, INT32_MAX);
  // Past the arrays' own limit the image is too large for any ceiling.
  const Kxcore::ErrorStatus overLimit =
      limits.maxPixelBytes < INT32_MAX ? Kxcore::eOverDecodedBytesLimit : Kxcore::eImageTooLarge;
  if (layout->decoded > limit || paletteBytes > limit - layout->decoded)
    return noImage(overLimit, layout->claim() + " needs " +
                                               byteCountText(layout->decoded + paletteBytes) + ", more than the " +
                                               byteCountText(limit) + " one image may take");
  // An image none of whose pixel bytes are there is no image, however small.
  if (present == 0 && layout->total != 0) return noImage(Kxcore::eEndOfFile, "the file ends before its pixel data");

  KxExGiRasterImage* image = KxRxObjectImpl<KxExGiRasterImage>::createObject();
  KxSmartPtr<KxGiRasterImage> result;
  result.attach(image);
  image->setSizeAndDepth(layout->width, layout->height, layout->depth);
  if (header->hasResolution)
    image->setResolution(double(header->pixelsPerMetreX), double(header->pixelsPerMetreY));
  readPalette(stream, image->palette(), gap, header->family);

  progress.stage = ReadProgress::Pixels;
  switch (layout->coding) {
    case PixelCoding::Raw:
      readRawPixels(stream, image->pixels(), *layout, header->fileSize);
      break;
    case PixelCoding::RunLength8:
    case PixelCoding::RunLength4:
      readRunLengthPixels(stream, image->pixels(), *layout, header->compression);
      break;
    case PixelCoding::BitFields: {
      const std::optional<BmpChannelMasks> masks = channelMasks(*header, image->palette(), layout->depth);
      if (!masks) return {};
      readBitFieldPixels(stream, *image, *layout, *masks);
      break;
    }
  }
  return result;
}

}  // namespace

KxSmartPtr<KxGiRasterImage> readBmpImage(KxRxStream& stream, KxRxFlagsChain flags,
                                         const BmpReadLimits& limits) {
  kxrxClearLastFailure();
  ReadProgress progress;
  try {
    return readBmp(stream, flags, limits, progress);
  } catch (const KxError& error) {
    kxrxSetLastFailure(error.code(), KxString::fromUtf8(failureReason(error, progress)));
    throw;
  }
}

KxSmartPtr<KxGiRasterImage> ExRasterModule::imageFromStream(KxRxStream* stream, KxRxFlagsChain flags) {
  if (!stream) {
    kxrxSetLastFailure(Kxcore::eNotApplicable, u"no stream was given");
    return {};
  }
  return readBmpImage(*stream, flags);
}
