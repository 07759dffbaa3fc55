#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "host/kxerror.h"
#include "platform/imaging/codecs.h"
#include "platform/imaging/dib_decoder.h"
#include "platform/imaging/thumbnail.h"
#include "tests/dirty_heap.h"
#include "tests/platform/imaging/corpus_support.h"
#include "tests/support/bmp_builder.h"
#include "tests/support/corpus_manifest.h"

namespace {

using kxtest::BmpParts;
using kxtest::Bytes;
using Vimg::Bitmap;
using Vimg::MemorySource;

std::unique_ptr<Bitmap> decode(const Bytes& bytes) { return kxtest::decodeBytes(Vimg::decodeBmp, bytes); }

// What lies between the header and the pixels: a grey colour table, or 5-6-5
// masks for bit fields.
Bytes tableOrMasks(uint16_t bits, uint32_t compression) {
  if (bits <= 8) return Bytes(4u << bits, 0x40);
  if (compression == 3) return {0, 0xF8, 0, 0, 0xE0, 7, 0, 0, 0x1F, 0, 0, 0};
  return {};
}

std::unique_ptr<Bitmap> decodeCorpusFile(const std::string& path) {
  return decode(kxtest::readBytes("../shared/bmpsuite/" + path));
}

// The BMP suite against the module's manifest of it, whose checksums are of
// the suite's reference images: every good file must match its reference;
// the others decode to theirs where the manifest has one, or fail cleanly,
// or give a sane image.
TEST(BmpDecoder, BmpSuiteMatchesItsReferences) {
  const std::vector<kxtest::ManifestEntry> entries = kxtest::readManifest("tests/services/bmpsuite_manifest.txt");
  ASSERT_FALSE(entries.empty());
  int good = 0;
  for (const kxtest::ManifestEntry& entry : entries) {
    const std::string& path = entry.path;
    SCOPED_TRACE(path);
    const Bytes bytes = kxtest::readBytes("../shared/bmpsuite/" + path);
    const MemorySource input(bytes.data(), bytes.size());
    kxrxClearLastFailure();
    std::unique_ptr<Bitmap> bitmap = Vimg::decodeBmp(input);
    if (path.starts_with("g/")) {
      ++good;
      ASSERT_TRUE(bitmap) << kxtest::failureReason();
    }
    kxtest::expectCleanOutcome(input, bitmap.get(), Vimg::readBmpInfo);
    if (bitmap && entry.checksum != "-") {
      EXPECT_EQ(bitmap->width(), entry.width);
      EXPECT_EQ(bitmap->height(), entry.height);
      const auto alphaRule = entry.compareAlpha ? kxtest::Alpha::compared : kxtest::Alpha::ignored;
      EXPECT_EQ(kxtest::pictureHash(*bitmap, alphaRule), std::stoull(entry.checksum, nullptr, 16));
    }
  }
  EXPECT_GT(good, 0);
}

TEST(BmpDecoder, ImageCorpusFiles) {
  static const kxtest::Expected kExpected[] = {
      {"bmp/rgb32bf-abgr.bmp", 32, 0xa9a2b59c29065ccbull, kxtest::Alpha::ignored},  // Pillow's decode
      {"bmp/hopper_rle8_grayscale.bmp", 8, 0xe71ce16cd9f30f25ull},                   // bmp/ref/bw_gradient.png
      // A pixel offset that leaves no room for the colour table is taken
      // for a wrong one: the file reads as the suite's pal8.bmp.
      {"bad/mmap_error.bmp", 8, 0xb6a8550b3d91a208ull},  // bmpsuite r/pal8.png
  };
  kxtest::expectCorpusPictures({"BMP"}, Vimg::decodeBmp, Vimg::readBmpInfo, kExpected);
  kxtest::expectDamagedFilesSafe({"BMP"}, Vimg::decodeBmp, Vimg::readBmpInfo);
}

// A palette stays a palette with the file's entries (all the depth can index
// when the header says 0, never more than that or than the file holds);
// 2-bit pixels widen to 4; 16-bit ones become 24-bit, or 32 with an alpha mask.
TEST(BmpDecoder, KeepsTheDepthAndPaletteOfTheFile) {
  struct Case {
    const char* path;
    uint32_t bitCount;
    uint32_t entries;
  };
  const Case cases[] = {
      {"g/pal1.bmp", 1, 2},        {"q/pal1p1.bmp", 1, 1},           {"q/pal2.bmp", 4, 4},
      {"g/pal4.bmp", 4, 12},       {"g/pal4rle.bmp", 4, 12},         {"g/pal8-0.bmp", 8, 256},
      {"g/pal8os2.bmp", 8, 256},   {"q/pal8os2sp.bmp", 8, 252},      {"q/pal8oversizepal.bmp", 8, 256},
      {"g/pal8rle.bmp", 8, 252},   {"b/badpalettesize.bmp", 8, 252}, {"g/rgb16.bmp", 24, 0},
      {"g/rgb16-565.bmp", 24, 0},  {"q/rgba16-4444.bmp", 32, 0},     {"g/rgb24pal.bmp", 24, 0},
      {"g/rgb32bf.bmp", 32, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::unique_ptr<Bitmap> bitmap = decodeCorpusFile(c.path);
    ASSERT_TRUE(bitmap) << kxtest::failureReason();
    EXPECT_EQ(bitmap->bitCount(), c.bitCount);
    EXPECT_EQ(bitmap->paletteEntries(), c.entries);
  }
}

// 32-bit pixels without bit fields are copied as they are, the fourth byte
// included; bit fields without an alpha mask give opaque pixels.
TEST(BmpDecoder, ThirtyTwoBitPixelsKeepTheirFourthByteUnlessMasked) {
  const Bytes file = kxtest::readBytes("../shared/bmpsuite/q/rgb32fakealpha.bmp");
  std::unique_ptr<Bitmap> copied = decode(file);
  ASSERT_TRUE(copied);
  const size_t pixelBytes = size_t(copied->stride() * copied->height());
  ASSERT_GE(file.size(), 54 + pixelBytes);
  EXPECT_EQ(std::memcmp(copied->bits(), file.data() + 54, pixelBytes), 0);

  std::unique_ptr<Bitmap> masked = decodeCorpusFile("g/rgb32bf.bmp");
  ASSERT_TRUE(masked);
  for (uint32_t y = 0; y < masked->height(); ++y)
    for (uint32_t x = 0; x < masked->width(); ++x) ASSERT_EQ(kxtest::rgbaAt(*masked, x, y)[3], 255);
}

// Rows the data holds are decoded (bottom-up files hold the bottom rows
// first); a row cut short keeps the pixels that came; the rest is zero.
TEST(BmpDecoder, CutShortDataKeepsTheRowsItHas) {
  struct Case {
    uint16_t bits;
    bool topDown;
    size_t cutAt;       // pixel bytes left in the file
    uint32_t fullRows;  // file rows complete
    size_t partBytes;   // output bytes of the row cut short
  };
  const Case cases[] = {
      {24, false, 2 * 12 + 5, 2, 5},  // rows of 12 bytes; 5 bytes kept as they came
      {24, true, 2 * 12 + 5, 2, 5},
      {16, false, 2 * 8 + 3, 2, 3},  // rows of 8 bytes; one 16-bit pixel came, 3 bytes of BGR
      {16, true, 1, 0, 0},  // a byte: not a whole pixel
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.bits) + (c.topDown ? " top-down, cut at " : " bottom-up, cut at ") +
                 std::to_string(c.cutAt));
    BmpParts parts;
    parts.width = 3;
    parts.height = c.topDown ? -4 : 4;
    parts.bitsPerPixel = c.bits;
    const size_t rowBytes = c.bits == 24 ? 12 : 8, usedBytes = 3 * c.bits / 8u;
    for (size_t i = 0; i < rowBytes * 4; ++i) parts.pixels.push_back(uint8_t(i % rowBytes < usedBytes ? 0x41 + i : 0));
    const Bytes whole = parts.build();
    const Bytes cut(whole.begin(), whole.end() - long(rowBytes * 4 - c.cutAt));
    std::unique_ptr<Bitmap> full = decode(whole);
    ASSERT_TRUE(full) << kxtest::failureReason();
    kxtest::dirtyHeapFor(size_t(full->stride() * full->height()), 4);
    std::unique_ptr<Bitmap> part = decode(cut);
    ASSERT_TRUE(part) << kxtest::failureReason();
    const size_t stride = size_t(part->stride());
    const std::vector<uint8_t> zero(stride, 0);
    for (uint32_t fileRow = 0; fileRow < 4; ++fileRow) {
      const uint32_t y = c.topDown ? fileRow : 3 - fileRow;
      SCOPED_TRACE("file row " + std::to_string(fileRow));
      const size_t same = fileRow < c.fullRows ? stride : fileRow == c.fullRows ? c.partBytes : 0;
      EXPECT_EQ(std::memcmp(part->row(y), full->row(y), same), 0);
      EXPECT_EQ(std::memcmp(part->row(y) + same, zero.data(), stride - same), 0);
    }
  }
}

// The size check comes before any allocation: uncompressed data may be short
// by at most what it holds or 16 MiB of decoded rows, whichever is more;
// run-length data may stand for at most 256 times its bytes or 16 MiB.
TEST(BmpDecoder, RefusesSizesItsBytesCannotHold) {
  constexpr auto kDecodes = Kxcore::eOk;
  constexpr auto kTooLarge = Kxcore::eImageTooLarge;
  constexpr auto kNoPixels = Kxcore::eEndOfFile;
  struct Case {
    int32_t width, height;
    uint16_t bits;
    uint32_t compression;
    size_t present;  // bytes of pixel data in the file
    Kxcore::ErrorStatus status;
  };
  constexpr size_t MiB = 1 << 20;
  const Case cases[] = {
      {4096, 4096, 8, 0, 0, kNoPixels},          // 16 MiB of pixels, none there
      {4096, 4097, 8, 0, 4096, kDecodes},        // a row there, 16 MiB not: zero rows
      {4096, 4098, 8, 0, 4096, kTooLarge},       // a row more than 16 MiB not there
      {4096, 10240, 8, 0, 20 * MiB, kDecodes},   // 40 MiB, half of it there
      {4096, 10241, 8, 0, 20 * MiB, kTooLarge},
      {30000, 30000, 24, 0, 100, kTooLarge},     // 2.5 GiB claimed by 100 bytes
      // 16-bit rows of 8 KiB decode to 12 KiB: a row there and 16 MiB of
      // decoded rows missing.
      {4096, 1366, 16, 0, 8192, kDecodes},
      {4096, 1367, 16, 0, 8192, kTooLarge},
      {8192, 8192, 8, 1, 100, kTooLarge},        // 64 MiB of run-length pixels from 100 bytes
      {8192, 8192, 8, 1, 256 * 1024, kDecodes},  // from 256 KiB
      {64, 64, 8, 1, 0, kNoPixels},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " from " + std::to_string(c.present));
    BmpParts parts;
    parts.width = c.width;
    parts.height = c.height;
    parts.bitsPerPixel = c.bits;
    parts.compression = c.compression;
    if (c.bits == 8) parts.gap = Bytes(1024, 0x80);  // the colour table
    parts.pixels.assign(c.present, 0);
    std::unique_ptr<Bitmap> bitmap = decode(parts.build());
    EXPECT_EQ(bool(bitmap), c.status == kDecodes) << kxtest::failureReason();
    EXPECT_EQ(kxrxLastFailure().status, c.status);
  }
}

// Pixel data that begins where the file ends, or past it, is none of the
// image: no image, with the reason, rather than a black one. The same for the
// reduced decode.
TEST(BmpDecoder, PixelDataPastTheEndOfTheFileIsNoImage) {
  struct Case {
    uint16_t bits;
    uint32_t compression;
    std::optional<uint32_t> pixelOffset;  // default: where the file ends
  };
  const Case cases[] = {{24, 0, 0x7FFFFFF0u}, {24, 0, 0xFFFFFFF0u}, {24, 0, std::nullopt},
                        {8, 1, 0x7FFFFFF0u},  {4, 2, std::nullopt},   {16, 3, 0xFFFFFFF0u}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.bits) + " bits, compression " + std::to_string(c.compression) + ", offset " +
                 (c.pixelOffset ? std::to_string(*c.pixelOffset) : "at the end"));
    BmpParts parts;
    parts.width = 64;
    parts.height = 64;
    parts.bitsPerPixel = c.bits;
    parts.compression = c.compression;
    parts.gap = tableOrMasks(c.bits, c.compression);
    parts.pixelOffset = c.pixelOffset;
    const Bytes file = parts.build();
    const MemorySource input(file.data(), file.size());
    kxrxClearLastFailure();
    EXPECT_FALSE(Vimg::decodeBmp(input));
    EXPECT_EQ(kxrxLastFailure().status, Kxcore::eEndOfFile);
    EXPECT_EQ(kxtest::failureReason(), "the file ends before its pixel data");
    kxrxClearLastFailure();
    EXPECT_FALSE(Vimg::decodeBmpThumbnail(input, Vimg::Extent{8, 8}));
    EXPECT_EQ(kxtest::failureReason(), "the file ends before its pixel data");
  }
}

// A header without pixels is refused, whatever its coding; the bounds on
// what an input can stand for take such a shape without dividing by it.
TEST(BmpDecoder, ZeroWidthOrHeightIsRefusedWithItsReason) {
  struct Case {
    int32_t width, height;
    uint16_t bits;
    uint32_t compression;
  };
  const Case cases[] = {{0, 4, 24, 0}, {0, -4, 32, 0}, {0, 4, 8, 1}, {0, 4, 4, 2}, {0, 4, 16, 3}, {4, 0, 24, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " at " + std::to_string(c.bits) +
                 ", compression " + std::to_string(c.compression));
    BmpParts parts;
    parts.width = c.width;
    parts.height = c.height;
    parts.bitsPerPixel = c.bits;
    parts.compression = c.compression;
    parts.gap = tableOrMasks(c.bits, c.compression);
    parts.pixels = {0, 1, 0, 0};
    const Bytes file = parts.build();
    EXPECT_FALSE(decode(file));
    EXPECT_EQ(kxrxLastFailure().status, Kxcore::eInvalidImageData);
    EXPECT_EQ(kxtest::failureReason(), "the bitmap's width or height is not positive");
    Vimg::HeaderInfo info;
    EXPECT_FALSE(Vimg::readBmpInfo(MemorySource(file.data(), file.size()), info));
  }
  EXPECT_EQ(Vimg::plausibleUncompressed(100, 0, 4, 0), UINT64_MAX);
  EXPECT_EQ(Vimg::plausibleForPixels(100, 0, 4, 0), UINT64_MAX);
}

// Run-length data: runs alternate nibbles in RLE4 and stop at the end of a
// row; literal runs are padded to an even byte count; a delta moves right
// and up; the pixels it skips, and those after an end of line or of the
// bitmap, are index 0.
TEST(BmpDecoder, RunLengthCodes) {
  struct Case {
    uint16_t bits;
    int32_t width, height;
    Bytes data;
    std::vector<unsigned> indices;  // top row first
  };
  const Case cases[] = {
      {8, 4, 3,
       {2, 1, 0, 3, 2, 2, 2, 0,  // run of two 1s, a literal 2 2 2 cut at the row's end
        0, 0,                    // end of line
        0, 2, 1, 1,              // delta: one right, one up
        1, 2, 0, 1},             // a 2, end of bitmap
       {0, 2, 0, 0, /**/ 0, 0, 0, 0, /**/ 1, 1, 2, 2}},
      {4, 6, 1,
       {0, 5, 0x12, 0x34, 0x50, 0,  // literal of five pixels, three bytes and one of padding
        4, 0x67,                    // run 6 7 6 7, cut to one pixel
        0, 1},
       {1, 2, 3, 4, 5, 6}},
      // Runs, literals and deltas that reach past the end of the bottom row
      // stop there: the rows above, which follow it in memory, stay 0.
      {8, 4, 3, {8, 5, 0, 0, 0, 1}, {0, 0, 0, 0, /**/ 0, 0, 0, 0, /**/ 5, 5, 5, 5}},
      {8, 4, 3, {0, 6, 1, 2, 3, 4, 5, 6, 0, 0, 0, 1}, {0, 0, 0, 0, /**/ 0, 0, 0, 0, /**/ 1, 2, 3, 4}},
      {8, 4, 3, {0, 2, 9, 0, 3, 7, 0, 0, 0, 1}, {0, 0, 0, 0, /**/ 0, 0, 0, 0, /**/ 0, 0, 0, 0}},
      {4, 8, 3, {16, 0x12, 0, 0, 0, 1},
       {0, 0, 0, 0, 0, 0, 0, 0, /**/ 0, 0, 0, 0, 0, 0, 0, 0, /**/ 1, 2, 1, 2, 1, 2, 1, 2}},
      {4, 8, 3, {0, 12, 0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0, 0, 0, 1},
       {0, 0, 0, 0, 0, 0, 0, 0, /**/ 0, 0, 0, 0, 0, 0, 0, 0, /**/ 1, 2, 3, 4, 5, 6, 7, 8}},
      {4, 8, 3, {0, 2, 11, 0, 3, 0x77, 0, 0, 0, 1},
       {0, 0, 0, 0, 0, 0, 0, 0, /**/ 0, 0, 0, 0, 0, 0, 0, 0, /**/ 0, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("RLE" + std::to_string(c.bits));
    BmpParts parts;
    parts.width = c.width;
    parts.height = c.height;
    parts.bitsPerPixel = c.bits;
    parts.compression = c.bits == 8 ? 1 : 2;
    for (unsigned i = 0; i < (1u << c.bits); ++i) kxtest::put32(parts.gap, i * 0x010101u);
    parts.pixels = c.data;
    std::unique_ptr<Bitmap> bitmap = decode(parts.build());
    ASSERT_TRUE(bitmap) << kxtest::failureReason();
    std::vector<unsigned> indices;
    for (uint32_t y = 0; y < bitmap->height(); ++y)
      for (uint32_t x = 0; x < bitmap->width(); ++x) indices.push_back(kxtest::rgbaAt(*bitmap, x, y)[0]);
    EXPECT_EQ(indices, c.indices);
  }
}

}  // namespace
