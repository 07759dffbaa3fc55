// The JPEG 2000 decoder is the POSIX build's.
#ifndef _WIN32
#include <gtest/gtest.h>

#include <cstdlib>

#include "host/kxerror.h"
#include "host/kxmemory.h"
#include "platform/imaging/codecs.h"
#include "tests/platform/imaging/corpus_support.h"

namespace {

using namespace kxtest;
using Vimg::Bitmap;
using Vimg::MemorySource;

// Pillow 9.4's pictures converted to RGBA, the same as opj_decompress 2.5
// gives; for 16-bit grey, opj_decompress's samples shifted right by 8.
const Expected kExpected[] = {
    {"jp2/test-card-lossless.jp2", 24, 0x4a074ce5735224b2ull},
    {"jp2/test-card-lossy-tiled.jp2", 24, 0x1ea50b394d748bdfull},
    {"jp2/rgb_trns_ycbc.jp2", 32, 0x03ff5def18cb003dull},
    {"jp2/16bit.cropped.j2k", 8, 0x220e7cc5110ab718ull},
    {"jp2/comment.jp2", 8, 0x4d25077f9dcd5758ull},
};

std::unique_ptr<Bitmap> decode(const std::vector<uint8_t>& bytes) {
  return decodeBytes(Vimg::decodeJpeg2000, bytes);
}

std::vector<uint8_t> fixture(const char* name) { return readBytes(kTestData + name); }

TEST(Jpeg2000, CorpusFilesMatchTheReference) {
  expectCorpusPictures({"JP2", "J2K"}, Vimg::decodeJpeg2000, Vimg::readJpeg2000Info, kExpected);
}

TEST(Jpeg2000, DamagedCorpusFilesFailWithAReasonOrDecodeSafely) {
  expectDamagedFilesSafe({"JP2", "J2K"}, Vimg::decodeJpeg2000, Vimg::readJpeg2000Info);
}

TEST(Jpeg2000, ReducedDecodeLeavesOutTheFewestLevelsThatFit) {
  // opj_decompress -r LEVELS.
  const struct {
    const char* path;
    uint32_t maxSide, width, height;
    uint64_t hash;
  } cases[] = {
      {"jp2/test-card-lossless.jp2", 200, 160, 120, 0x70c4d095a2103734ull},
      {"jp2/test-card-lossless.jp2", 160, 160, 120, 0x70c4d095a2103734ull},
      {"jp2/test-card-lossy-tiled.jp2", 200, 160, 120, 0x780df1b8d49f9668ull},
      // No level is small enough: the smallest there is.
      {"jp2/test-card-lossless.jp2", 1, 20, 15, 0xef5c5c0adefefbb6ull},
      {"jp2/test-card-lossy-tiled.jp2", 1, 20, 15, 0x45f5cc94eea17d7dull},
      {"jp2/test-card-lossless.jp2", 640, 640, 480, 0x4a074ce5735224b2ull},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.path << " to " << c.maxSide);
    const std::vector<uint8_t> bytes = readBytes(kImageCorpus + c.path);
    MemorySource source(bytes.data(), bytes.size());
    auto bitmap = Vimg::decodeJpeg2000Reduced(source, c.maxSide);
    ASSERT_TRUE(bitmap);
    EXPECT_EQ(bitmap->width(), c.width);
    EXPECT_EQ(bitmap->height(), c.height);
    EXPECT_EQ(pictureHash(*bitmap), c.hash);
  }
}

// A file cut short keeps the rows of the tiles it has; openjpeg decodes the
// tile cut inside its (only) tile-part as far as it goes, and gives up on
// the tiles after it, whose rows are zero.
TEST(Jpeg2000, CutTiledFileGivesItsWholeTileRowsAndZeroRows) {
  const std::vector<uint8_t> bytes = fixture("grey-4x3-tiles.j2k");
  auto whole = decode(bytes);
  auto cut = decode(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 2000));
  ASSERT_TRUE(whole && cut);
  const uint32_t same = rowsAlike(*cut, *whole);
  uint32_t zeroFrom = cut->height();
  while (zeroFrom > 0 && rowIsZero(*cut, zeroFrom - 1)) --zeroFrom;
  // The file's tiles are 16 rows high.
  EXPECT_EQ(same % 16, 0u);
  EXPECT_EQ(zeroFrom % 16, 0u);
  EXPECT_GE(same, 16u);
  EXPECT_LE(zeroFrom, 32u);
}

// A single tile that openjpeg would hold in more than the host's ceiling is
// decoded in bands of rows.
TEST(Jpeg2000, SingleTileBeyondTheCeilingIsDecodedInBands) {
  const std::vector<uint8_t> bytes = readBytes(kImageCorpus + "jp2/test-card-lossless.jp2");
  const unsigned long long saved = kxrxDecodedBytesLimit();
  // The bitmap takes 921600 bytes, openjpeg's samples 4 * 640 * 480 * 3.
  kxrxSetDecodedBytesLimit(1000000);
  auto bitmap = decode(bytes);
  kxrxSetDecodedBytesLimit(saved);
  ASSERT_TRUE(bitmap);
  EXPECT_EQ(pictureHash(*bitmap), expectedFor(kExpected, "jp2/test-card-lossless.jp2")->hash);
}

// The fixtures under data/, made with opj_compress 2.5 and put in JP2 boxes
// by hand:
// - palette-2-tiles.jp2: 100 x 60, two tiles of 50 x 60, one 8-bit
//   component of indices 0 to 3 ((x / 25 + y / 30) % 4) and a palette box of
//   red, green, blue, yellow;
// - grey-4x3-tiles.j2k: 64 x 48 grey in tiles of 16 x 16, lossless;
// - ycc420.j2k: 40 x 30, 8-bit Y at full size, Cb and Cr at half size each way,
//   no colour space (a raw codestream); ycc420.jp2: the same codestream in a
//   JP2 that says sYCC.
TEST(Jpeg2000, PaletteIsAppliedInEveryTile) {
  auto bitmap = decode(fixture("palette-2-tiles.jp2"));
  ASSERT_TRUE(bitmap);
  ASSERT_EQ(bitmap->bitCount(), 24u);
  const Rgba palette[4] = {{255, 0, 0, 255}, {0, 255, 0, 255}, {0, 0, 255, 255}, {255, 255, 0, 255}};
  for (uint32_t y = 0; y < 60; ++y)
    for (uint32_t x = 0; x < 100; ++x)
      ASSERT_EQ(rgbaAt(*bitmap, x, y), palette[(x / 25 + y / 30) % 4]) << x << "," << y;
}

TEST(Jpeg2000, SubsampledYccBecomesRgb) {
  // opj_decompress's pictures of both files at these points.
  const struct {
    uint32_t x, y;
    Rgba rgba;
  } points[] = {{0, 0, {0x00, 0x57, 0x00, 255}},   {39, 0, {0x8A, 0xD2, 0xFF, 255}},
                {0, 29, {0x9C, 0x56, 0x0A, 255}},  {39, 29, {0xFF, 0xD1, 0xFF, 255}},
                {20, 15, {0x96, 0x96, 0x96, 255}}, {7, 22, {0x91, 0x6B, 0x32, 255}}};
  for (const char* name : {"ycc420.j2k", "ycc420.jp2"}) {
    SCOPED_TRACE(name);
    auto bitmap = decode(fixture(name));
    ASSERT_TRUE(bitmap);
    ASSERT_EQ(bitmap->width(), 40u);
    ASSERT_EQ(bitmap->height(), 30u);
    ASSERT_EQ(bitmap->bitCount(), 24u);
    for (const auto& p : points) {
      const Rgba got = rgbaAt(*bitmap, p.x, p.y);
      for (int channel = 0; channel < 3; ++channel)  // a rounding apart at most
        EXPECT_LE(std::abs(got[channel] - p.rgba[channel]), 2) << p.x << "," << p.y << " channel " << channel;
    }
  }
}

// A raw codestream of one 8-bit component: SIZ, COD, QCD, then `present`
// tiles of one empty packet each.
std::vector<uint8_t> codestream(uint32_t width, uint32_t height, uint32_t tileWidth, uint32_t tileHeight,
                                unsigned present) {
  std::vector<uint8_t> out;
  auto put16 = [&](uint32_t v) { out.insert(out.end(), {uint8_t(v >> 8), uint8_t(v)}); };
  auto put32 = [&](uint32_t v) { put16(v >> 16), put16(v & 0xFFFF); };
  put16(0xFF4F);
  put16(0xFF51), put16(41), put16(0), put32(width), put32(height), put32(0), put32(0);
  put32(tileWidth), put32(tileHeight), put32(0), put32(0), put16(1);
  out.insert(out.end(), {7, 1, 1});
  put16(0xFF52), put16(12);  // one layer, five decomposition levels
  out.insert(out.end(), {0, 0, 0, 1, 0, 5, 4, 4, 0, 0});
  put16(0xFF5C), put16(19), out.push_back(0x40);
  out.insert(out.end(), 16, 0x48);
  for (unsigned tile = 0; tile < present; ++tile) {
    put16(0xFF90), put16(10), put16(tile), put32(15), out.insert(out.end(), {0, 1});
    put16(0xFF93), out.push_back(0);
  }
  put16(0xFFD9);
  return out;
}

TEST(Jpeg2000, SizesTheFileCannotHoldAreRefusedBeforeOpenjpegAllocates) {
  const struct {
    const char* what;
    std::vector<uint8_t> bytes;
    bool headerReads;  // the header alone is no threat
  } cases[] = {
      {"a 60000 x 60000 picture in a hundred bytes", codestream(60000, 60000, 60000, 60000, 1), true},
      // openjpeg would set up some 600 MB of tile records.
      {"59925 tiles in a hundred bytes", codestream(60000, 60000, 256, 236, 1), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    kxrxClearLastFailure();
    EXPECT_FALSE(decode(c.bytes));
    EXPECT_EQ(kxrxLastFailure().status, Kxcore::eImageTooLarge);
    Vimg::HeaderInfo info;
    MemorySource source(c.bytes.data(), c.bytes.size());
    EXPECT_EQ(Vimg::readJpeg2000Info(source, info), c.headerReads);
    if (c.headerReads) {
      EXPECT_EQ(info.width, 60000u);
    }
  }
  // A small picture of the same making decodes: all mid-grey.
  auto grey = decode(codestream(64, 48, 32, 48, 2));
  ASSERT_TRUE(grey);
  EXPECT_EQ(rgbaAt(*grey, 63, 47), (Rgba{128, 128, 128, 255}));
}

TEST(Jpeg2000, HostCeilingHolds) {
  const std::vector<uint8_t> bytes = readBytes(kImageCorpus + "jp2/comment.jp2");
  const unsigned long long saved = kxrxDecodedBytesLimit();
  kxrxSetDecodedBytesLimit(100);
  EXPECT_FALSE(decode(bytes));
  EXPECT_EQ(kxrxLastFailure().status, Kxcore::eOverDecodedBytesLimit);
  kxrxSetDecodedBytesLimit(saved);
}

}  // namespace
#endif
