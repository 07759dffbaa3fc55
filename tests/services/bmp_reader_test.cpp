/*
 * Feeds BMP files built in memory to readBmpImage and checks the image that comes back, or the
 * empty result or exception that takes its place. A test fills a BmpParts, build() turns it into
 * bytes, and readBytes hands these to the reader through a memory stream; GeneratedPixelStream
 * stands in where the pixels would be too many to hold. Data the reader refuses gives a null
 * pointer with a status and reason in kxrxLastFailure, while a stream that ends too early may
 * throw instead. That last failure outlives the read that set it, so a test looks at it before it
 * reads again. The death tests run the same reader in a child process with little address space
 * left.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#if defined(__linux__)
#include <sys/resource.h>
#include <unistd.h>
#endif

#include "host/kxerror.h"
#include "host/kxmemory.h"
#include "host/raster_image.h"
#include "host/stream.h"
#include "image/ex_gi_raster_image.h"
#include "image/ex_gi_raster_image_main.h"
#include "services/bmp_reader.h"
#include "tests/image/image_test_helpers.h"
#include "tests/services/raster_services_fixture.h"
#include "tests/support/bmp_builder.h"
#include "tests/support/decoded_bytes_limit.h"

namespace {

using kxtest::BmpParts;
using kxtest::Bytes;
using kxtest::DecodedBytesLimit;
using kxtest::put16;
using kxtest::put32;
using kxtest::imagePalette;
using kxtest::imageRows;

constexpr uint32_t kBmp = 0x20504D42u;
constexpr uint32_t kJpeg = 0x4745504Au;
// In a flags chain this key stands right before the type the caller asks for.
constexpr uint32_t kFormatKey = 0x20544D46u;

// Byte i is seed + 7 * i modulo 256. As 7 is odd, the values repeat only after 256 bytes, so
// swapped or shifted rows show up: with seed 1 and rows of 12 bytes, row 0 starts with 1 and row 1
// with 85.
Bytes pattern(size_t n, uint8_t seed = 1) {
  Bytes bytes(n);
  for (size_t i = 0; i < n; ++i) bytes[i] = uint8_t(seed + i * 7);
  return bytes;
}

KxSmartPtr<KxGiRasterImage> readBytes(const Bytes& file, KxRxFlagsChain flags = nullptr,
                                      const BmpReadLimits& limits = {}) {
  // The stream lives only for this call, so a test that needs its position afterwards makes its
  // own stream.
  KxSmartPtr<KxRxStream> stream = kxrxCreateMemoryStream(file.data(), file.size());
  return readBmpImage(*stream, flags, limits);
}

// The status of the KxError_FileException reading throws; eOk when none.
Kxcore::ErrorStatus readFailure(const Bytes& file) {
  try {
    readBytes(file);
  } catch (const KxError_FileException& error) {
    return error.code();
  }
  // A read that returns an empty result without throwing ends here too, so eOk does not mean that
  // an image was made.
  return Kxcore::eOk;
}

// Leaves a freed block of the size the reader will ask for full of garbage,
// so that bytes it fails to set show up: the allocator hands that block out
// next (and under AddressSanitizer fresh blocks hold garbage anyway).
void dirtyHeapFor(size_t arrayBytes) {
  // The block has to match the whole allocation, the KxArrayBuffer in front as well as the bytes
  // after it, or the allocator may serve the reader from elsewhere.
  const size_t bytes = arrayBytes + sizeof(KxArrayBuffer);
  void* block = kxrxAlloc(bytes);
  std::memset(block, 0xCD, bytes);
  kxrxFree(block);
}

// The builder's defaults describe 3 x 2 pixels at 24 bits. A row is 9 bytes padded to 12, hence
// the 24 bytes of pixels.
TEST(BmpReader, TrueColourFileGivesItsRowsResolutionAndNoPalette) {
  BmpParts parts;
  parts.pixels = pattern(24);
  const Bytes file = parts.build();
  // 14 bytes of file header and 40 of information header come before the pixels.
  ASSERT_EQ(file.size(), 54u + 24u);
  const KxSmartPtr<KxGiRasterImage> image = readBytes(file);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->pixelWidth(), 3u);
  EXPECT_EQ(image->pixelHeight(), 2u);
  EXPECT_EQ(image->colorDepth(), 24u);
  EXPECT_EQ(image->numColors(), 0u);
  EXPECT_EQ(image->paletteDataSize(), 0u);
  EXPECT_EQ(image->imageParamB(), -1);
  EXPECT_EQ(image->pixelFormat().isBGR(), true);
  double x = 0, y = 0;
  EXPECT_EQ(image->defaultResolution(x, y), 3);
  EXPECT_EQ(x, 2835.0);
  EXPECT_EQ(y, -3780.0);
  EXPECT_EQ(imageRows(*image), parts.pixels);
}

// Takes the same file through the module instead of readBmpImage. A null stream must give an empty
// result, not a crash.
TEST(BmpReader, ModuleSlotReadsTheStreamItIsGiven) {
  KxRasterModuleObject module{nullptr};
  BmpParts parts;
  parts.pixels = pattern(24);
  const Bytes file = parts.build();
  KxSmartPtr<KxRxStream> stream = kxrxCreateMemoryStream(file.data(), file.size());
  const KxSmartPtr<KxGiRasterImage> image = module.imageFromStream(stream.get(), nullptr);
  ASSERT_TRUE(image);
  EXPECT_EQ(imageRows(*image), parts.pixels);
  EXPECT_FALSE(module.imageFromStream(nullptr, nullptr));
}

// At 5 pixels a row has padding at the depths from 1 to 24, for example 15 bytes padded to 16 at
// 24 bits, and the padding bytes have to survive as well. At 32 bits a row is exactly 20 bytes.
TEST(BmpReader, EveryUncompressedDepthKeepsItsRows) {
  for (uint16_t depth : {1, 2, 4, 8, 16, 24, 32}) {
    BmpParts parts;
    parts.width = 5;
    parts.height = 3;
    parts.bitsPerPixel = depth;
    const size_t rowSize = kxrxBmpRowBytes(5, depth);
    parts.pixels = pattern(rowSize * 3, uint8_t(depth));
    // A full palette has 2 to the power of depth entries of 4 bytes: 8 bytes at depth 1, 1024 at
    // depth 8. Deeper files leave the gap empty, so the palette comparison below expects no bytes
    // for them.
    if (depth <= 8) parts.gap = pattern(4u << depth, 9);
    const KxSmartPtr<KxGiRasterImage> image = readBytes(parts.build());
    ASSERT_TRUE(image) << depth;
    EXPECT_EQ(image->colorDepth(), depth);
    EXPECT_EQ(image->scanLineSize(), rowSize) << depth;
    EXPECT_EQ(image->imageParamB(), depth == 32 ? 2 : -1) << depth;
    EXPECT_EQ(imageRows(*image), parts.pixels) << depth;
    EXPECT_EQ(imagePalette(*image), parts.gap) << depth;
  }
}

// The palette's size follows from where the pixel data starts: the 1024 bytes between the headers
// and the pixels make 256 entries of 4 bytes.
TEST(BmpReader, EightBitPaletteIsTheBytesUpToThePixelData) {
  BmpParts parts;
  parts.bitsPerPixel = 8;
  parts.gap = pattern(1024, 3);
  parts.pixels = pattern(8);
  const Bytes file = parts.build();
  // Bytes 10 and 11 are the low half of the little-endian pixel offset: 14 + 40 + 1024 = 1078,
  // stored as 0x36, 0x04.
  ASSERT_EQ(file[10] | file[11] << 8, 1078);
  const KxSmartPtr<KxGiRasterImage> image = readBytes(file);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->paletteDataSize(), 1024u);
  EXPECT_EQ(image->numColors(), 256u);
  EXPECT_EQ(imagePalette(*image), parts.gap);
}

// Reads one picture twice, once stored bottom row first and once top row first under a negative
// height, and expects the same rows from both.
TEST(BmpReader, TopDownRowsAreStoredBottomRowFirst) {
  struct Case {
    uint16_t depth;
    uint32_t compression;
    Bytes gap;
  };
  // The 12-byte gaps of the compression 3 cases are three little-endian masks, red, green and
  // blue: 0x00FF0000, 0x0000FF00 and 0x000000FF at 32 bits, 0xF800, 0x07E0 and 0x001F at 16.
  const Case cases[] = {
      {24, 0, {}},
      {8, 0, pattern(1024)},
      {1, 0, pattern(8)},
      {32, 3, {0, 0, 0xFF, 0, 0, 0xFF, 0, 0, 0xFF, 0, 0, 0}},
      {16, 3, {0, 0xF8, 0, 0, 0xE0, 0x07, 0, 0, 0x1F, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    BmpParts bottomUp;
    bottomUp.width = 3;
    bottomUp.height = 4;
    bottomUp.bitsPerPixel = c.depth;
    bottomUp.compression = c.compression;
    bottomUp.gap = c.gap;
    const size_t rowSize = kxrxBmpRowBytes(3, c.depth);
    bottomUp.pixels = pattern(rowSize * 4, 5);
    BmpParts topDown = bottomUp;
    topDown.height = -4;
    // Reverses the order of the rows but not the bytes within one, so that under the height of -4
    // the file shows the same picture.
    topDown.pixels = mirrored(bottomUp.pixels, rowSize);

    const KxSmartPtr<KxGiRasterImage> expected = readBytes(bottomUp.build());
    const KxSmartPtr<KxGiRasterImage> image = readBytes(topDown.build());
    ASSERT_TRUE(expected && image) << c.depth;
    EXPECT_EQ(image->pixelHeight(), 4u);
    EXPECT_EQ(imageRows(*image), imageRows(*expected)) << c.depth << " bits, compression " << c.compression;
    // Only uncompressed pixels are kept as stored. Bit-field pixels are converted on reading, so
    // for them the comparison with the bottom-up image has to do.
    if (c.compression == 0) {
      EXPECT_EQ(imageRows(*image), bottomUp.pixels);
    }
  }
}

// A width of 300 does not fit in one byte and makes rows of exactly 300 bytes, so the two rows
// take 600 without padding.
TEST(BmpReader, CoreHeaderHasSixteenBitSizesAndThreeBytePaletteEntries) {
  BmpParts parts;
  parts.headerSize = 12;
  parts.width = 300;
  parts.height = 2;
  parts.bitsPerPixel = 8;
  // Two entries and a partial third, which is dropped.
  parts.gap = {0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70};
  parts.pixels = pattern(600);
  const KxSmartPtr<KxGiRasterImage> image = readBytes(parts.build());
  ASSERT_TRUE(image);
  EXPECT_EQ(image->pixelWidth(), 300u);
  EXPECT_EQ(image->pixelHeight(), 2u);
  // Each 3-byte entry gains a fourth byte of 0. Seven bytes give two entries, and the last byte,
  // 0x70, belongs to none.
  EXPECT_EQ(imagePalette(*image), (Bytes{0x10, 0x20, 0x30, 0, 0x40, 0x50, 0x60, 0}));
  // The first byte of an entry ends up highest in the returned value: 0x40, 0x50, 0x60 reads as
  // 0x00405060.
  EXPECT_EQ(image->color(1), 0x00405060u);
  EXPECT_EQ(imageRows(*image), parts.pixels);
  double x = 1, y = 1;
  // A 12-byte header has no resolution fields, which the return value 0 reports.
  EXPECT_EQ(image->defaultResolution(x, y), 0);
}

TEST(BmpReader, CoreHeaderWithoutPixelOffsetHasPixelsRightAfterIt) {
  BmpParts parts;
  parts.headerSize = 12;
  // With an offset of 0 the pixels are taken to follow the headers directly, at byte 14 + 12 = 26,
  // which leaves no room for a palette.
  parts.pixelOffset = 0;
  parts.pixels = pattern(24);
  const KxSmartPtr<KxGiRasterImage> image = readBytes(parts.build());
  ASSERT_TRUE(image);
  EXPECT_EQ(image->paletteDataSize(), 0u);
  EXPECT_EQ(imageRows(*image), parts.pixels);
}

// Only the first 40 bytes count for these uncompressed files. What a longer header adds must be
// stepped over and not be taken for palette entries.
TEST(BmpReader, LongerHeadersAreReadAsTheInformationHeaderTheyExtend) {
  for (uint32_t headerSize : {16u, 40u, 52u, 56u, 64u, 108u, 124u}) {
    BmpParts parts;
    parts.headerSize = headerSize;
    parts.width = 70000;  // needs the 32-bit field
    parts.height = 1;
    parts.bitsPerPixel = 8;
    // Filler for the part of the header past byte 40, for example 68 bytes in a 108-byte header.
    // It starts at another value than the palette, so a palette read from too early a place would
    // differ.
    parts.headerTail = pattern(headerSize > 40 ? headerSize - 40 : 0, 0x90);
    parts.gap = pattern(16, 0x40);
    parts.pixels = pattern(70000);
    const KxSmartPtr<KxGiRasterImage> image = readBytes(parts.build());
    ASSERT_TRUE(image) << headerSize;
    EXPECT_EQ(image->pixelWidth(), 70000u);
    EXPECT_EQ(imagePalette(*image), parts.gap) << headerSize;
    EXPECT_EQ(imageRows(*image), parts.pixels) << headerSize;
    double x = 0, y = 0;
    // A 16-byte header ends with the bits per pixel and so has no resolution to give.
    EXPECT_EQ(image->defaultResolution(x, y), headerSize == 16 ? 0 : 3) << headerSize;
  }
}

// Each of these headers is refused with a null pointer, not an exception, and the caller learns
// why from the recorded failure. The text is compared whole, so rewording a message in the reader
// means changing it here.
TEST(BmpReader, DataTheReaderCannotRepresentGivesAnEmptyResultAndItsReason) {
  constexpr auto kInvalid = Kxcore::eInvalidImageData;
  constexpr auto kTooLarge = Kxcore::eImageTooLarge;
  struct Case {
    uint32_t headerSize;
    int32_t width;
    int32_t height;
    uint16_t depth;
    uint32_t compression;
    Kxcore::ErrorStatus status;
    std::string reason;
  };
  // What a compression number means depends on the header: 3 in a 40-byte header is known but does
  // not take 24 bits, while in a 64-byte header 3 is not supported at all. The 16.4 TiB come from
  // rows of 9,000,000 bytes times 2,000,000. The last case is refused for its row length although
  // its height is 0, a height that otherwise gives an image without pixels.
  const Case cases[] = {
      {0, 4, 4, 8, 0, kInvalid, "header size 0 is not a BMP header"},
      {20, 4, 4, 8, 0, kInvalid, "header size 20 is not a BMP header"},
      {66, 4, 4, 8, 0, kInvalid, "header size 66 is not a BMP header"},
      {200, 4, 4, 8, 0, kInvalid, "header size 200 is not a BMP header"},
      {40, 4, 4, 0, 0, kInvalid, "0 bits per pixel are not supported"},
      {40, 4, 4, 3, 0, kInvalid, "3 bits per pixel are not supported"},
      {40, 4, 4, 48, 0, kInvalid, "48 bits per pixel are not supported"},
      {40, 4, 4, 64, 0, kInvalid, "64 bits per pixel are not supported"},
      {40, 4, 4, 4, 1, kInvalid, "compression 1 does not take 4 bits per pixel"},
      {40, 4, 4, 8, 2, kInvalid, "compression 2 does not take 8 bits per pixel"},
      {40, 4, 4, 24, 3, kInvalid, "compression 3 does not take 24 bits per pixel"},
      {40, 4, -4, 8, 1, kInvalid, "compression 1 cannot store rows top row first"},
      {40, 4, -4, 4, 2, kInvalid, "compression 2 cannot store rows top row first"},
      {40, 4, 4, 24, 4, kInvalid, "compression 4 is not supported"},
      {40, 4, 4, 24, 5, kInvalid, "compression 5 is not supported"},
      {40, 4, 4, 32, 6, kInvalid, "compression 6 is not supported"},
      {64, 4, 4, 1, 3, kInvalid, "compression 3 is not supported"},   // OS/2 Huffman
      {64, 4, 4, 24, 4, kInvalid, "compression 4 is not supported"},  // OS/2 run-length 24
      {40, -4, 4, 8, 0, kInvalid, "the width -4 is negative"},
      {12, 4, -4, 8, 0, kInvalid, "a 12-byte header cannot have a negative height"},
      {40, 3000000, 2000000, 24, 0, kTooLarge,
       "the header claims 3000000 \u00d7 2000000 at 24 bits (16.4 TiB of pixels) but the file holds 256 bytes of them"},
      {40, INT32_MAX, 0, 32, 0, kTooLarge, "rows of 2147483647 pixels at 32 bits are too long"},
  };
  for (const Case& c : cases) {
    BmpParts parts;
    parts.headerSize = c.headerSize;
    parts.width = c.width;
    parts.height = c.height;
    parts.bitsPerPixel = c.depth;
    parts.compression = c.compression;
    // Three valid 16-bit masks, so that a compression 3 case is not refused for lack of them.
    parts.gap = {0, 0xF8, 0, 0, 0xE0, 0x07, 0, 0, 0x1F, 0, 0, 0};
    parts.pixels = pattern(256);
    // Puts a recognisable old entry in place. A refusal that recorded nothing would leave eOk and
    // "stale" behind and fail the checks below.
    kxrxSetLastFailure(Kxcore::eOk, u"stale");
    EXPECT_FALSE(readBytes(parts.build())) << c.reason;
    EXPECT_EQ(kxrxLastFailure().status, c.status) << c.reason;
    EXPECT_EQ(kxrxLastFailure().reason.toUtf8(), c.reason);
  }
}

// A header of width or height 0 describes an image without pixels: it
// reads as that, in every coding, whatever bytes follow.
TEST(BmpReader, ZeroWidthOrHeightGivesAnImageWithoutPixels) {
  struct Case {
    int32_t width;
    int32_t height;
    uint16_t depth;
    uint32_t compression;
  };
  // A zero side is paired with each kind of coding, and once with a negative height, whose size
  // the image still reports as 4.
  const Case cases[] = {{0, 4, 24, 0}, {0, -4, 8, 0}, {4, 0, 24, 0}, {0, 4, 8, 1}, {4, 0, 4, 2},
                        {0, 4, 16, 3}, {4, 0, 32, 3}};
  for (const Case& c : cases) {
    const std::string what = std::to_string(c.width) + " x " + std::to_string(c.height) + " at " +
                             std::to_string(c.depth) + ", compression " + std::to_string(c.compression);
    BmpParts parts;
    parts.width = c.width;
    parts.height = c.height;
    parts.bitsPerPixel = c.depth;
    parts.compression = c.compression;
    if (c.compression == 3) parts.gap = {0, 0xF8, 0, 0, 0xE0, 0x07, 0, 0, 0x1F, 0, 0, 0};
    // To the 8-bit run-length case this is a run of two pixels and an end of bitmap, so the data
    // asks for pixels that the image has no room for.
    parts.pixels = {0x02, 0x05, 0x00, 0x01};
    KxSmartPtr<KxGiRasterImage> image;
    ASSERT_NO_THROW(image = readBytes(parts.build())) << what;
    ASSERT_TRUE(image) << what << ": " << kxrxLastFailure().reason.toUtf8();
    EXPECT_EQ(image->pixelWidth(), uint32_t(c.width)) << what;
    EXPECT_EQ(image->pixelHeight(), uint32_t(std::abs(c.height))) << what;
    EXPECT_EQ(imageRows(*image), Bytes()) << what;
  }
}

// The field is 16 bits wide, but only its low byte counts: 0x7508 reads as 8 bits per pixel.
TEST(BmpReader, BitsPerPixelIsTheFieldsLowByteInEveryHeader) {
  for (uint32_t headerSize : {12u, 16u, 40u, 64u, 124u}) {
    BmpParts parts;
    parts.headerSize = headerSize;
    parts.width = 4;
    parts.height = 2;
    parts.bitsPerPixel = 0x7508;
    // Four palette entries in either form, 3 bytes each after a 12-byte header and 4 bytes each
    // after the others.
    parts.gap = pattern(headerSize == 12 ? 12 : 16, 0x30);
    parts.pixels = pattern(8);
    const KxSmartPtr<KxGiRasterImage> image = readBytes(parts.build());
    ASSERT_TRUE(image) << headerSize;
    EXPECT_EQ(image->colorDepth(), 8u) << headerSize;
    EXPECT_EQ(imageRows(*image), parts.pixels) << headerSize;
  }
}

// Pixel data that begins inside the headers, at the end of the data or past
// it gives no image: not even a small image is made of none of its pixels.
TEST(BmpReader, PaletteGapOutsideTheDataGivesAnEmptyResult) {
  struct Case {
    uint32_t pixelOffset;
    uint32_t compression;
    Kxcore::ErrorStatus status;
    std::string reason;
  };
  const std::string endsBefore = "the file ends before its pixel data";
  // The file is 54 bytes of headers and 24 of pixels, so offset 78 is its exact end and 79 the
  // first position past it. The two largest offsets lie near the top of the signed and the
  // unsigned 32-bit range, where adding to them in 32 bits would overflow or wrap round to a small
  // position.
  const Case cases[] = {
      {40, 0, Kxcore::eInvalidImageData, "the pixel data offset 40 points inside the headers"},
      {54 + 25, 0, Kxcore::eEndOfFile, endsBefore},
      {54 + 24, 0, Kxcore::eEndOfFile, endsBefore},  // a palette, no pixels
      {54 + 24, 1, Kxcore::eEndOfFile, endsBefore},
      {0x7FFFFFF0u, 0, Kxcore::eEndOfFile, endsBefore},
      {0xFFFFFFF0u, 0, Kxcore::eEndOfFile, endsBefore},
      {0xFFFFFFF0u, 1, Kxcore::eEndOfFile, endsBefore},
  };
  for (const Case& c : cases) {
    const std::string what =
        "offset " + std::to_string(c.pixelOffset) + ", compression " + std::to_string(c.compression);
    BmpParts parts;
    // Compression 1 takes 8 bits per pixel; another depth would be refused before the offset
    // matters.
    parts.bitsPerPixel = c.compression == 1 ? 8 : 24;
    parts.compression = c.compression;
    parts.pixels = pattern(24);
    parts.pixelOffset = c.pixelOffset;
    EXPECT_FALSE(readBytes(parts.build())) << what;
    EXPECT_EQ(kxrxLastFailure().status, c.status) << what;
    EXPECT_EQ(kxrxLastFailure().reason.toUtf8(), c.reason) << what;
  }
}

// Adds nothing to the temporary directory fixture but gives the test below its own suite name.
class BmpFileWithoutPixels : public kxtest::TempDirTest {};

// A file opens through the imaging library and, when that refuses it, the
// reader: neither makes an image of none of its pixels.
TEST_F(BmpFileWithoutPixels, IsNoImageOnEveryPath) {
  KxRasterModuleObject module{nullptr};
  for (const uint32_t offset : {0x7FFFFFF0u, 0xFFFFFFF0u, 54u + 24u}) {
    BmpParts parts;
    parts.pixels = pattern(24);
    parts.pixelOffset = offset;
    // The offset in the name gives each round its own file.
    const auto path = tempPath("offset" + std::to_string(offset) + ".bmp");
    kxtest::writeFileBytes(path, parts.build());
    kxrxSetLastFailure(Kxcore::eOk, u"stale");
    EXPECT_FALSE(module.imageFromFile(kxtest::toKxString(path), nullptr)) << offset;
    EXPECT_EQ(kxrxLastFailure().status, Kxcore::eEndOfFile) << offset;
    EXPECT_EQ(kxrxLastFailure().reason.toUtf8(), "the file ends before its pixel data") << offset;
  }
}

// Rows of 300 bytes times 100 make 30000, and the limit is inclusive: 30000 lets the image
// through, 29999 does not.
TEST(BmpReader, LimitsCapThePixelArray) {
  BmpParts parts;
  parts.width = 100;
  parts.height = 100;
  parts.pixels = pattern(30000);
  EXPECT_FALSE(readBytes(parts.build(), nullptr, BmpReadLimits{29999}));
  EXPECT_EQ(kxrxLastFailure().status, Kxcore::eOverDecodedBytesLimit);
  EXPECT_TRUE(readBytes(parts.build(), nullptr, BmpReadLimits{30000}));
  // A successful read also resets the recorded failure, which here still held the refusal from the
  // line before.
  EXPECT_EQ(kxrxLastFailure().status, Kxcore::eOk);
}

// The pixels take 100 x 100 = 10000 bytes and the palette 1024, so 11024 is the smallest ceiling
// that admits the image.
TEST(BmpReader, TheHostsCeilingCountsPixelsAndPalette) {
  KxRasterModuleObject module{nullptr};
  BmpParts parts;
  parts.width = 100;
  parts.height = 100;
  parts.bitsPerPixel = 8;
  parts.gap = pattern(1024);
  parts.pixels = pattern(10000);
  const Bytes file = parts.build();
  for (const unsigned long long ceiling : {11023ull, 11024ull}) {
    // Declared inside the loop so that each ceiling is gone before the next one is set.
    const DecodedBytesLimit limit(ceiling);
    KxSmartPtr<KxRxStream> stream = kxrxCreateMemoryStream(file.data(), file.size());
    const KxSmartPtr<KxGiRasterImage> image = module.imageFromStream(stream.get(), nullptr);
    EXPECT_EQ(bool(image), ceiling == 11024) << ceiling;
    if (!image) {
      EXPECT_EQ(kxrxLastFailure().status, Kxcore::eOverDecodedBytesLimit);
      // Both sizes read 10.8 KiB because 11024 and 11023 bytes round to the same tenth.
      EXPECT_EQ(kxrxLastFailure().reason.toUtf8(),
                "100 \u00d7 100 at 8 bits needs 10.8 KiB, more than the 10.8 KiB one image may take");
    }
  }
}

// Headers claiming huge images over a few bytes. 46340 x 46340 at 8 bits is
// just below the arrays' 2 GiB limit.
struct Bomb {
  std::string what;
  BmpParts parts;
  std::string reason;
};

// Each file is named by its real length: 54 bytes of headers plus 8 bytes of pixels make 62, plus
// 10 bytes of runs 64, plus 12 bytes of masks 66. The variants are copies of one another, so a
// change to raw8 or raw24 reaches the ones made from it.
std::vector<Bomb> bombs() {
  BmpParts raw8;
  // 46340 squared is 2,147,395,600, just under 2 to the power of 31; 46341 squared would be over
  // it. Being a multiple of 4, the width also needs no row padding.
  raw8.width = 46340;
  raw8.height = 46340;
  raw8.bitsPerPixel = 8;
  raw8.pixels = pattern(8);
  // A file size field this large is what lets short pixel data be kept, so the refusal has to come
  // from the claim being out of proportion to the bytes held.
  raw8.fileSize = 0xFFFFFFFFu;
  BmpParts raw24 = raw8;
  raw24.bitsPerPixel = 24;
  raw24.pixels.clear();
  BmpParts raw32 = raw24;
  raw32.bitsPerPixel = 32;
  BmpParts runs = raw8;
  runs.width = 46000;
  runs.height = 46000;
  runs.compression = 1;
  // Three runs of 255 pixels, an end of line and an end of bitmap: well-formed data that draws 765
  // of the 2.1 billion pixels claimed.
  runs.pixels = {0xFF, 0x01, 0xFF, 0x02, 0xFF, 0x03, 0x00, 0x00, 0x00, 0x01};
  BmpParts fields = raw24;
  fields.width = 20000;
  fields.height = 20000;
  fields.bitsPerPixel = 16;
  fields.compression = 3;
  fields.gap = {0, 0xF8, 0, 0, 0xE0, 0x07, 0, 0, 0x1F, 0, 0, 0};
  return {
      {"62-byte 8-bit file", raw8,
       "the header claims 46340 \u00d7 46340 at 8 bits (2.0 GiB of pixels) but the file holds 8 bytes of them"},
      {"54-byte 24-bit file", raw24,
       "the header claims 46340 \u00d7 46340 at 24 bits (6.0 GiB of pixels) but the file holds 0 bytes of them"},
      {"54-byte 32-bit file", raw32,
       "the header claims 46340 \u00d7 46340 at 32 bits (8.0 GiB of pixels) but the file holds 0 bytes of them"},
      {"64-byte run-length file", runs,
       "the header claims 46000 \u00d7 46000 at 8 bits (2.0 GiB of pixels) but the file holds only 10 bytes of "
       "run-length data"},
      {"66-byte bit-field file", fields,
       "the header claims 20000 \u00d7 20000 at 16 bits (762.9 MiB of pixels) but the file holds 0 bytes of them"},
  };
}

// "" when every bomb gives an empty result, no error and its reason.
std::string bombsFailCleanly() {
  // Reports the first failure as a string instead of using test assertions, because the death test
  // turns that string into the exit code of its child process.
  for (const Bomb& bomb : bombs()) {
    try {
      // An image made from so few bytes counts as a failure, even if its pixels were filled in.
      if (readBytes(bomb.parts.build())) return bomb.what + " gave an image";
    } catch (const KxError& error) {
      return bomb.what + " threw status " + std::to_string(error.code());
    }
    const KxFailure failure = kxrxLastFailure();
    // Read straight after the bomb it belongs to, as the next read replaces the recorded failure.
    if (failure.status != Kxcore::eImageTooLarge) return bomb.what + " left status " + std::to_string(failure.status);
    if (failure.reason.toUtf8() != bomb.reason) return bomb.what + ": " + failure.reason.toUtf8();
  }
  return "";
}

TEST(BmpReader, AFewBytesClaimingAHugeImageGiveAnEmptyResultAndSayWhy) { EXPECT_EQ(bombsFailCleanly(), ""); }


// Cut-off uncompressed data: rows of 12 bytes, 48 in all. Data at most 8 bytes
// short is read as far as it goes; shorter data keeps what it holds when the
// header's file size is at least the image's sides, and otherwise fails with
// the stream's error. Every byte the data does not cover is 0.
TEST(BmpReader, CutPixelDataKeepsWhatItHoldsOrFailsWithItsReason) {
  // The field holds the file's real size, the largest value, or 3. Only 3 is less than the image's
  // sides of 4, so it alone turns the leniency off.
  const std::optional<uint32_t> fileSizes[] = {std::nullopt, 0xFFFFFFFFu, 3u};
  // 8 is the largest shortfall that is forgiven whatever the file size says and 9 the first that
  // is not. 18 takes away a whole row and half of another.
  for (size_t shortBy : {1u, 8u, 9u, 18u}) {
    for (const std::optional<uint32_t>& fileSize : fileSizes) {
      for (int32_t height : {4, -4}) {
        const std::string what = std::to_string(shortBy) + " short, file size " +
                                 (fileSize ? std::to_string(*fileSize) : "real") + ", height " +
                                 std::to_string(height);
        const bool fails = shortBy > 8 && fileSize == 3u;
        BmpParts parts;
        parts.width = 4;
        parts.height = height;
        parts.fileSize = fileSize;
        // None of these 48 bytes is 0, so a 0 in the result can only be a byte the file did not
        // cover.
        const Bytes full = pattern(48, 0x21);
        parts.pixels.assign(full.begin(), full.end() - ptrdiff_t(shortBy));
        // Without this a reader that left the uncovered bytes unset might pass by being handed
        // memory that is already 0.
        dirtyHeapFor(48);
        KxSmartPtr<KxGiRasterImage> image;
        Kxcore::ErrorStatus thrown = Kxcore::eOk;
        try {
          image = readBytes(parts.build());
        } catch (const KxError_FileException& error) {
          thrown = error.code();
        }
        if (fails) {
          // The error is both thrown and recorded. With 9 bytes missing the reason counts 39 of 48
          // bytes, with 18 missing 30.
          EXPECT_EQ(thrown, Kxcore::eEndOfFile) << what;
          EXPECT_EQ(kxrxLastFailure().status, Kxcore::eEndOfFile) << what;
          EXPECT_EQ(kxrxLastFailure().reason.toUtf8(),
                    "the file ends after " + std::to_string(48 - shortBy) + " of 48 bytes of pixels");
          continue;
        }
        ASSERT_TRUE(image) << what;
        Bytes expected = full;
        // The missing bytes are the last in file order, so the zeros are put in before the rows
        // are turned round. For a top-down file they then land in the first stored row: 9 bytes
        // short gives 3 bytes of data and 9 zeros there.
        std::fill(expected.end() - ptrdiff_t(shortBy), expected.end(), 0);
        if (height < 0) expected = mirrored(expected, 12);
        EXPECT_EQ(imageRows(*image), expected) << what;
      }
    }
  }
}

// Rows of 4096 bytes at 8 bits per pixel, sizes around the bounds on what
// pixel data may claim beyond the bytes it holds.
TEST(BmpReader, PixelDataMayClaimOnlyABoundedAmountMoreThanItHolds) {
  constexpr uint32_t kRow = 4096;
  constexpr uint32_t kMiB = 1u << 20;
  // White rows in runs of 255 pixels and one of the rest, as writers encode
  // them: about 114 : 1.
  Bytes whiteRow;
  // 4096 pixels are 16 runs of 255 and one of 16, two bytes each. With the end of line a row takes
  // 36 bytes, and 8192 rows take 288 KiB.
  for (uint32_t left = kRow; left > 0; left -= std::min(left, 255u))
    whiteRow.insert(whiteRow.end(), {uint8_t(std::min(left, 255u)), 0xFF});
  whiteRow.insert(whiteRow.end(), {0x00, 0x00});
  Bytes whiteRows;
  for (int y = 0; y < 8192; ++y) whiteRows.insert(whiteRows.end(), whiteRow.begin(), whiteRow.end());
  constexpr auto kOpens = Kxcore::eOk;
  constexpr auto kTooLarge = Kxcore::eImageTooLarge;
  struct Case {
    std::string what;
    int32_t height;
    uint32_t compression;
    Bytes pixels;
    Kxcore::ErrorStatus status;
    // The value expected throughout row 0, looked at only when an image comes back.
    uint8_t firstRowValue;
  };
  // The cases come in pairs on either side of a bound. The first one passes the bound but still
  // fails, since the file ends where its pixels should begin. For run-length data 32 MiB / 128 KiB
  // is exactly 256, so taking away 2 bytes tips it over.
  const Case cases[] = {
      {"16 MiB claimed, nothing held", 4096, 0, {}, Kxcore::eEndOfFile, 0},
      {"a row more claimed, nothing held", 4097, 0, {}, kTooLarge, 0},
      {"16 MiB and a row claimed, a row held", 4097, 0, Bytes(kRow, 0x11), kOpens, 0x11},
      {"16 MiB and two rows claimed, a row held", 4098, 0, Bytes(kRow, 0x11), kTooLarge, 0},
      {"64 MiB claimed, half held", 16384, 0, Bytes(32 * kMiB, 0x11), kOpens, 0x11},
      {"64 MiB claimed, a row less than half held", 16384, 0, Bytes(32 * kMiB - kRow, 0x11), kTooLarge, 0},
      {"16 MiB in one end of bitmap", 4096, 1, {0x00, 0x01}, kOpens, 0},
      {"a row more in one end of bitmap", 4097, 1, {0x00, 0x01}, kTooLarge, 0},
      {"32 MiB in 128 KiB of ends of line", 8192, 1, Bytes(128 * 1024, 0), kOpens, 0},
      {"32 MiB in 2 bytes less", 8192, 1, Bytes(128 * 1024 - 2, 0), kTooLarge, 0},
      {"32 MiB of white drawing", 8192, 1, whiteRows, kOpens, 0xFF},
  };
  for (const Case& c : cases) {
    BmpParts parts;
    parts.width = kRow;
    parts.height = c.height;
    parts.bitsPerPixel = 8;
    parts.compression = c.compression;
    parts.pixels = c.pixels;
    // Keeps the header's file size from deciding the outcome: data that is cut short but within
    // the bound is then kept, not reported as an early end.
    parts.fileSize = 0xFFFFFFFFu;
    const KxSmartPtr<KxGiRasterImage> image = readBytes(parts.build());
    EXPECT_EQ(bool(image), c.status == kOpens) << c.what;
    EXPECT_EQ(kxrxLastFailure().status, c.status) << c.what;
    if (image) {
      // One row is enough and saves a second buffer of up to 64 MiB. Row 0 is the one row held in
      // the third case.
      Bytes row(kRow);
      image->scanLines(row.data(), 0, 1);
      EXPECT_EQ(row, Bytes(kRow, c.firstRowValue)) << c.what;
    }
  }
}

// A stream of header bytes followed by pixelBytes generated bytes, none of
// them stored: pixel byte i is the low byte of i / rowSize.
class GeneratedPixelStream : public KxRxStream {
 public:
  // The length is taken from m_header and not from the parameter, which has been moved from by
  // then. This relies on m_header being declared before m_length, as members are initialised in
  // that order.
  GeneratedPixelStream(Bytes header, uint64_t pixelBytes, uint64_t rowSize)
      : m_header(std::move(header)), m_length(m_header.size() + pixelBytes), m_rowSize(rowSize) {}
  KxString fileName() const override { return KxString(); }
  bool atEnd() const override { return m_position >= m_length; }
  uint64_t position() const override { return m_position; }
  uint64_t dataLength() const override { return m_length; }
  void truncate() override {}
  void flush() override {}
  // A target before the start becomes 0, while one past the end is kept as it is. Reading there
  // then finds no bytes and throws.
  uint64_t seekTo(int64_t offset, int origin) override {
    const int64_t base = origin == kSeekFromStart     ? 0
                         : origin == kSeekFromCurrent ? int64_t(m_position)
                                                      : int64_t(m_length);
    m_position = uint64_t(std::max<int64_t>(base + offset, 0));
    return m_position;
  }
  uint8_t readByte() override {
    uint8_t byte;
    readBytes(&byte, 1);
    return byte;
  }
  // Fills the buffer piece by piece, header bytes singly and pixel bytes in stretches that stop at
  // a row's end. With rows of 60000, reading 100 bytes from pixel byte 59990 sets 10 bytes to 0
  // and then 90 to 1.
  void readBytes(void* buffer, uint64_t count) override {
    auto* out = static_cast<uint8_t*>(buffer);
    // Past the end the difference would wrap round to a huge unsigned count, so it is only taken
    // while the position is inside the data.
    const uint64_t n = std::min(count, m_position < m_length ? m_length - m_position : 0);
    for (uint64_t done = 0; done < n;) {
      uint64_t part = 1;
      if (m_position < m_header.size()) {
        *out = m_header[size_t(m_position)];
      } else {
        const uint64_t inPixels = m_position - m_header.size();
        part = std::min(n - done, m_rowSize - inPixels % m_rowSize);
        // The cast keeps the low byte, so the values start again at 0 with row 256.
        std::memset(out, uint8_t(inPixels / m_rowSize), size_t(part));
      }
      out += part;
      m_position += part;
      done += part;
    }
    // Thrown only after the bytes that do exist have been delivered and the position moved past
    // them.
    if (n < count) throw KxError_FileException(Kxcore::eEndOfFile, KxString());
  }
  // The stream can only be read; a write fails at once and leaves the position alone.
  void writeByte(uint8_t) override { throw KxError_FileException(Kxcore::eFileWriteError, KxString()); }
  void writeBytes(const void*, uint64_t) override {
    throw KxError_FileException(Kxcore::eFileWriteError, KxString());
  }

 private:
  Bytes m_header;
  uint64_t m_length;
  // Must not be 0, since readBytes divides by it.
  uint64_t m_rowSize;
  uint64_t m_position = 0;
};

// The library takes encoded images of at most 4 GiB - 1 bytes: a longer one
// is not read at all, rather than cut to its length modulo 4 GiB.
TEST(BmpReader, OtherDataLongerThanTheLibraryTakesIsNotRead) {
  // The length is 2 + 2 to the power of 32 = 4294967298, which cut to 32 bits would be 2. The
  // first two bytes are not a BMP's, so the data is meant for the imaging library.
  GeneratedPixelStream stream(Bytes{'P', 'K'}, uint64_t(1) << 32, 1 << 20);
  EXPECT_FALSE(readBmpImage(stream, nullptr));
  EXPECT_EQ(kxrxLastFailure().status, Kxcore::eImageTooLarge);
  EXPECT_EQ(kxrxLastFailure().reason.toUtf8(),
            "the data of 4294967298 bytes is more than an encoded image in memory may have (4294967295 bytes)");
  // Shows that the refusal leaves the stream where it started.
  EXPECT_EQ(stream.position(), 0u);
}

// 1.2 GB of pixels, decoded for real.
TEST(BmpReader, AHugeScanOpensUnderTheDefaultCeiling) {
  // The test is about the default ceiling, so it stops if another value is still in force.
  ASSERT_EQ(kxrxDecodedBytesLimit(), kDefaultDecodedBytesLimit);
  BmpParts parts;
  parts.width = 20000;
  parts.height = 20000;
  // build() gives the headers and the stream makes the pixels. 20000 pixels of 3 bytes are 60000,
  // a multiple of 4, so a generated row is exactly a stored row.
  GeneratedPixelStream stream(parts.build(), uint64_t(60000) * 20000, 60000);
  const KxSmartPtr<KxGiRasterImage> image = readBmpImage(stream, nullptr);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->pixelWidth(), 20000u);
  EXPECT_EQ(image->pixelHeight(), 20000u);
  Bytes row(60000);
  // First, middle and last row. Each holds the low byte of its number: 0, 57 for row 12345 and 31
  // for row 19999.
  for (const unsigned y : {0u, 12345u, 19999u}) {
    image->scanLines(row.data(), y, 1);
    EXPECT_EQ(row, Bytes(60000, uint8_t(y))) << y;
  }
}

#if defined(__linux__) && !defined(__SANITIZE_ADDRESS__)
// Runs check in this process with an address space that ends a quarter of a
// gigabyte above what it uses, and exits 0 when check gives "".
template <class Check>
[[noreturn]] void exitWithLittleMemory(const Check& check) {
  // The first number in statm is the size of the whole address space in pages, the quantity that
  // RLIMIT_AS limits.
  long pages = 0;
  std::FILE* statm = std::fopen("/proc/self/statm", "r");
  // Codes 2 and 3 mean that the set-up failed, 1 that the check did, so a wrong exit code tells
  // which it was.
  if (!statm || std::fscanf(statm, "%ld", &pages) != 1) std::_Exit(2);
  std::fclose(statm);
  const rlim_t room = rlim_t(pages) * rlim_t(sysconf(_SC_PAGESIZE)) + (rlim_t(256) << 20);
  const rlimit limit{room, room};
  // The limit stays for the rest of the process, which is why this belongs in the child of a death
  // test and does not return.
  if (setrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(3);
  const std::string broken = check();
  // The death test shows the child's error output when the exit code is wrong, so the failing case
  // can be read there.
  std::fprintf(stderr, "%s\n", broken.c_str());
  std::_Exit(broken.empty() ? 0 : 1);
}

// An allocation in proportion to any of the claims would fail.
TEST(BmpReaderDeathTest, AFewBytesClaimingAHugeImageAllocateLittle) {
  // The smallest claim, 20000 x 20000 at 16 bits, is 762.9 MiB and so far above the 256 MiB of
  // room. The empty pattern accepts whatever the child prints.
  EXPECT_EXIT(exitWithLittleMemory(bombsFailCleanly), ::testing::ExitedWithCode(0), "");
}

// The stream really supplies its 1.2 GB, so the claim is in proportion to the data and only the
// allocation can fail. Since the pixels are generated, the stream itself needs next to no memory.
std::string hugeScanFailsCleanly() {
  BmpParts parts;
  parts.width = 20000;
  parts.height = 20000;
  GeneratedPixelStream stream(parts.build(), uint64_t(60000) * 20000, 60000);
  try {
    readBmpImage(stream, nullptr);
  } catch (const KxError& error) {
    // The status has to be right both in the exception and in the recorded failure. The catch
    // takes KxError in general, so an error of another kind is reported by its number.
    if (error.code() != Kxcore::eOutOfMemory) return "status " + std::to_string(error.code());
    const KxFailure failure = kxrxLastFailure();
    if (failure.status != Kxcore::eOutOfMemory) return "recorded status " + std::to_string(failure.status);
    return failure.reason.toUtf8() == "not enough memory for the image" ? "" : failure.reason.toUtf8();
  }
  // Reached whenever nothing was thrown, so an empty result counts as wrong here too.
  return "the image opened";
}

TEST(BmpReaderDeathTest, NoMemoryForTheImageIsAHostErrorWithItsReason) {
  EXPECT_EXIT(exitWithLittleMemory(hugeScanFailsCleanly), ::testing::ExitedWithCode(0), "");
}
#endif

TEST(BmpReader, ImagesBeyondWhatAnArrayHoldsAreRefusedWhateverTheCeiling) {
  // Raises the ceiling to 16 GiB, so that the 2 GiB an array can hold is what decides.
  const DecodedBytesLimit limit(16ull << 30);
  struct Case {
    int32_t width;
    int32_t height;
    uint16_t depth;
    uint32_t compression;
    Bytes gap;
    uint64_t present;
    std::string reason;
  };
  // Both streams hold all the pixels claimed, so neither is refused for missing data. The second
  // file has only 1 GiB of them, but converted to 32 bits they need 16384 x 32768 x 4 bytes,
  // exactly 2 to the power of 31. Its message therefore shows 2.0 GiB on both sides.
  const Case cases[] = {
      {30000, 30000, 24, 0, {}, 2700000000u,
       "30000 \u00d7 30000 at 24 bits needs 2.5 GiB, more than the 2.0 GiB one image may take"},
      {16384, 32768, 16, 3, {0, 0xF8, 0, 0, 0xE0, 0x07, 0, 0, 0x1F, 0, 0, 0}, 1u << 30,
       "16384 \u00d7 32768 at 16 bits needs 2.0 GiB, more than the 2.0 GiB one image may take"},
  };
  for (const Case& c : cases) {
    BmpParts parts;
    parts.width = c.width;
    parts.height = c.height;
    parts.bitsPerPixel = c.depth;
    parts.compression = c.compression;
    parts.gap = c.gap;
    GeneratedPixelStream stream(parts.build(), c.present, 4096);
    EXPECT_FALSE(readBmpImage(stream, nullptr)) << c.reason;
    EXPECT_EQ(kxrxLastFailure().status, Kxcore::eImageTooLarge) << c.reason;
    EXPECT_EQ(kxrxLastFailure().reason.toUtf8(), c.reason);
  }
}

TEST(BmpReader, StreamErrorsInTheHeadersReachTheCaller) {
  BmpParts parts;
  parts.pixels = pattern(24);
  const Bytes file = parts.build();
  // Cuts inside or right after particular fields: 1 splits the two-byte signature, 10 ends before
  // the pixel offset, 17 splits the header size, 18 ends just after it, and 53 lacks the last
  // header byte.
  for (size_t cut : {0u, 1u, 2u, 10u, 17u, 18u, 30u, 53u}) {
    EXPECT_EQ(readFailure(Bytes(file.begin(), file.begin() + ptrdiff_t(cut))), Kxcore::eEndOfFile) << cut;
  }
  // Bit-field pixels cut short fail as well.
  BmpParts bitFields;
  bitFields.bitsPerPixel = 32;
  bitFields.compression = 3;
  bitFields.gap = {0, 0, 0xFF, 0, 0, 0xFF, 0, 0, 0xFF, 0, 0, 0};
  // 10 of the 24 bytes that 3 x 2 pixels at 32 bits need. Uncompressed data cut like this would be
  // filled up with zeros.
  bitFields.pixels = pattern(10);
  EXPECT_EQ(readFailure(bitFields.build()), Kxcore::eEndOfFile);
}

TEST(BmpReader, RequestedTypeMustBeBmp) {
  BmpParts parts;
  parts.pixels = pattern(24);
  const Bytes file = parts.build();
  // A chain is a list of key and value pairs that ends with a key of 0.
  const uint32_t askJpeg[] = {kFormatKey, kJpeg, 0, 0};
  // The value kJpeg belongs to key 7 and must not be taken for the requested type; only the value
  // after kFormatKey counts.
  const uint32_t askBmp[] = {7, kJpeg, kFormatKey, kBmp, 0, 0};
  // Without kFormatKey no type is asked for, and a BMP is read as usual.
  const uint32_t askNothing[] = {7, kJpeg, 0, 0};
  EXPECT_FALSE(readBytes(file, askJpeg));
  EXPECT_TRUE(readBytes(file, askBmp));
  EXPECT_TRUE(readBytes(file, askNothing));
}

// Five other bytes come before the file. Its pixel offset of 14 + 40 + 8 = 62 then means byte 67
// of the stream, and counting from the stream's start would shift palette and pixels by five
// bytes.
TEST(BmpReader, OffsetsCountFromTheStartPosition) {
  BmpParts parts;
  parts.bitsPerPixel = 8;
  parts.gap = pattern(8, 0x50);
  parts.pixels = pattern(8);
  Bytes data = pattern(5, 0xA0);
  const Bytes file = parts.build();
  data.insert(data.end(), file.begin(), file.end());
  KxSmartPtr<KxRxStream> stream = kxrxCreateMemoryStream(data.data(), data.size());
  stream->seekTo(5, KxRxStream::kSeekFromStart);
  const KxSmartPtr<KxGiRasterImage> image = readBmpImage(*stream, nullptr);
  ASSERT_TRUE(image);
  EXPECT_EQ(imagePalette(*image), parts.gap);
  EXPECT_EQ(imageRows(*image), parts.pixels);
}

// From the start position to the end, whatever type was asked for.
TEST(BmpReader, OtherDataIsDecodedByTheImagingLibraryFromTheStartPosition) {
  Bytes data = pattern(5, 0xA0);
  const Bytes tiff = kxtest::readFileBytes("../shared/imagecorpus/tiff/hopper.tif");
  ASSERT_FALSE(tiff.empty());
  data.insert(data.end(), tiff.begin(), tiff.end());
  const uint32_t askJpeg[] = {kFormatKey, kJpeg, 0, 0};
  // Asking for JPEG makes the reader refuse a BMP, but it does not keep other data from being
  // decoded.
  for (const KxRxFlagsChain flags : {static_cast<KxRxFlagsChain>(nullptr), KxRxFlagsChain(askJpeg)}) {
    KxSmartPtr<KxRxStream> stream = kxrxCreateMemoryStream(data.data(), data.size());
    stream->seekTo(5, KxRxStream::kSeekFromStart);
    const KxSmartPtr<KxGiRasterImage> image = readBmpImage(*stream, flags);
    ASSERT_TRUE(image);
    // The class tells which path made the image: the imaging library's, not the BMP reader's.
    EXPECT_NE(dynamic_cast<const KxExGiRasterImageMain*>(image.get()), nullptr);
    // The returned pointer must hold the only reference; a second one would keep the image alive
    // for good.
    EXPECT_EQ(kxrxNumRefs(image.get()), 1);
    EXPECT_EQ(image->pixelWidth(), 128u);
    EXPECT_EQ(image->pixelHeight(), 128u);
  }
}

TEST(BmpReader, OtherDataTheLibraryCannotDecodeGivesAnEmptyResultAndItsReason) {
  // From position 2 this is a PNG signature with nothing usable after it, from position 0 not even
  // that.
  const Bytes png{0x00, 0x00, 0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 0};
  for (const size_t start : {0, 2}) {
    SCOPED_TRACE(start);
    KxSmartPtr<KxRxStream> stream = kxrxCreateMemoryStream(png.data(), png.size());
    stream->seekTo(int64_t(start), KxRxStream::kSeekFromStart);
    EXPECT_FALSE(readBmpImage(*stream, nullptr));
    EXPECT_NE(kxrxLastFailure().status, Kxcore::eOk);
    EXPECT_FALSE(kxrxLastFailure().reason.isEmpty());
  }
}

TEST(BmpReader, RunLengthFileDecodesAndLeavesTheStreamAfterTheEndOfBitmap) {
  BmpParts parts;
  parts.width = 4;
  parts.height = 3;
  parts.bitsPerPixel = 8;
  parts.compression = 1;
  parts.gap = pattern(16);
  // Row 0: 7 7 7; end of line; a delta to row 2, column 1: 9 9; end of bitmap.
  parts.pixels = {0x03, 0x07, 0x00, 0x00, 0x00, 0x02, 0x01, 0x01, 0x02, 0x09, 0x00, 0x01};
  Bytes file = parts.build();
  const size_t end = file.size();
  // Bytes after the end of bitmap, which the reader has to leave unread for the position check
  // below to hold.
  file.insert(file.end(), {0xEE, 0xEE, 0xEE});
  // The image takes 4 x 3 = 12 bytes. Pixels that the runs skip must come out as 0 and not as what
  // the block held before.
  dirtyHeapFor(12);
  KxSmartPtr<KxRxStream> stream = kxrxCreateMemoryStream(file.data(), file.size());
  const KxSmartPtr<KxGiRasterImage> image = readBmpImage(*stream, nullptr);
  ASSERT_TRUE(image);
  EXPECT_EQ(imageRows(*image), (Bytes{7, 7, 7, 0, 0, 0, 0, 0, 0, 9, 9, 0}));
  EXPECT_EQ(stream->position(), end);
}

// What follows a run-length image in the stream is not read into memory: a
// terabyte of zeros (ends of line) after a 4 x 3 image costs a few bytes.
TEST(BmpReader, RunLengthDataIsReadOnlyAsFarAsTheImageCanUseIt) {
  BmpParts parts;
  parts.width = 4;
  parts.height = 3;
  parts.bitsPerPixel = 8;
  parts.compression = 1;
  const uint64_t tail = uint64_t(1) << 40;
  // With a row size as long as the tail, all generated bytes belong to row 0 and are 0, and two
  // zero bytes are an end of line.
  GeneratedPixelStream stream(parts.build(), tail, tail);
  const KxSmartPtr<KxGiRasterImage> image = readBmpImage(stream, nullptr);
  ASSERT_TRUE(image) << kxrxLastFailure().reason.toUtf8();
  EXPECT_EQ(imageRows(*image), Bytes(12, 0));
}

TEST(BmpReader, BitFieldMasksComeFromTheHeaderOrTheBytesAfterIt) {
  // Red 0xF800, green 0x07E0 and blue 0x001F. Under these the pixel 0x0FFF has red 1 of 31, which
  // scales to 8, and full green and blue, hence the row FF FF 08 FF.
  const Bytes masks565{0, 0xF8, 0, 0, 0xE0, 0x07, 0, 0, 0x1F, 0, 0, 0};
  const Bytes alpha4444{0, 0x0F, 0, 0, 0xF0, 0, 0, 0, 0x0F, 0, 0, 0, 0, 0xF0, 0, 0};
  // One 16-bit pixel, 0x0FFF: white with alpha 0 under 4-4-4-4 masks.
  const Bytes pixel{0xFF, 0x0F, 0, 0};
  struct Case {
    std::string what;
    uint32_t headerSize;
    Bytes headerTail;
    Bytes gap;
    std::optional<Bytes> row;  // nullopt: empty result
  };
  // 80 bytes in the gap instead of 16. The fourth mask then counts as part of the palette, so the
  // pixel comes out opaque.
  Bytes alpha4444WithPalette = alpha4444;
  alpha4444WithPalette.resize(16 + 64, 0x33);
  // A 52-byte header has room for only three masks after its first 40 bytes, so it gives no alpha,
  // while a 56-byte one holds the fourth. In the last case the green mask 0x0FFF shares bits with
  // both red 0xFF00 and blue 0x000F.
  const Case cases[] = {
      {"12 mask bytes after a 40-byte header", 40, {}, masks565, Bytes{0xFF, 0xFF, 0x08, 0xFF}},
      {"16 mask bytes after it: alpha", 40, {}, alpha4444, Bytes{0xFF, 0xFF, 0xFF, 0x00}},
      {"masks followed by a palette: no alpha", 40, {}, alpha4444WithPalette, Bytes{0xFF, 0xFF, 0xFF, 0xFF}},
      {"masks in a 56-byte header", 56, alpha4444, {}, Bytes{0xFF, 0xFF, 0xFF, 0x00}},
      {"masks in a 52-byte header: no alpha", 52, alpha4444, {}, Bytes{0xFF, 0xFF, 0xFF, 0xFF}},
      {"masks in a 124-byte header, palette after it", 124, alpha4444, pattern(64), Bytes{0xFF, 0xFF, 0xFF, 0x00}},
      {"masks missing", 40, {}, Bytes(8, 0xFF), std::nullopt},
      {"a zero colour mask", 40, {}, Bytes{0, 0xF8, 0, 0, 0, 0, 0, 0, 0x1F, 0, 0, 0}, std::nullopt},
      {"overlapping masks", 52, Bytes{0, 0xFF, 0, 0, 0xFF, 0x0F, 0, 0, 0x0F, 0, 0, 0}, {}, std::nullopt},
  };
  for (const Case& c : cases) {
    BmpParts parts;
    parts.headerSize = c.headerSize;
    parts.width = 1;
    parts.height = 1;
    parts.bitsPerPixel = 16;
    parts.compression = 3;
    parts.headerTail = c.headerTail;
    parts.gap = c.gap;
    parts.pixels = pixel;
    const KxSmartPtr<KxGiRasterImage> image = readBytes(parts.build());
    if (!c.row) {
      EXPECT_FALSE(image) << c.what;
      continue;
    }
    ASSERT_TRUE(image) << c.what;
    // The file has 16 bits per pixel, but bit-field pixels are stored as 32, in the byte order
    // blue, green, red, alpha.
    EXPECT_EQ(image->colorDepth(), 32u) << c.what;
    EXPECT_EQ(image->imageParamB(), 2) << c.what;
    EXPECT_EQ(image->paletteDataSize(), 0u) << c.what;
    EXPECT_EQ(imageRows(*image), *c.row) << c.what;
  }
}

}  // namespace
