// The JPEG 2000 decoder is the POSIX build's.
#ifndef _WIN32
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>

#include "host/kxerror.h"
#include "host/kxmemory.h"
#include "platform/imaging/codecs.h"
#include "tests/platform/imaging/corpus.h"

namespace {

using Vimg::Bitmap;
using Vimg::MemorySource;

struct Expected {
  uint32_t bitCount;
  const char* digest;  // corpus::digest of the reference decoder's picture
};

// Digests of Pillow 9.4's pictures converted to RGBA, the same as
// opj_decompress 2.5 gives; for 16-bit grey, opj_decompress's samples
// shifted right by 8.
const std::map<std::string, Expected> kReference = {
    {"jp2/test-card-lossless.jp2", {24, "0fa0c48b217162fab5fba954d5e95dc1"}},
    {"jp2/test-card-lossy-tiled.jp2", {24, "3f542331bd7145b58b3670e927a913f3"}},
    {"jp2/rgb_trns_ycbc.jp2", {32, "4a4f06b5393ab2a8365a1f0c8fca536a"}},
    {"jp2/16bit.cropped.j2k", {8, "af040f0a3351feaf95338003c2f3193d"}},
    {"jp2/comment.jp2", {8, "bbd822615535efc59c0719b820e06fd9"}},
};

std::unique_ptr<Bitmap> decode(const std::vector<uint8_t>& bytes) {
  MemorySource source(bytes.data(), bytes.size());
  return Vimg::decodeJpeg2000(source);
}

std::vector<uint8_t> fixture(const char* name) {
  std::ifstream file(std::string("tests/platform/imaging/data/") + name, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

TEST(Jpeg2000, CorpusFilesMatchTheReference) {
  for (const corpus::Entry& entry : corpus::entries({"JP2", "J2K"})) {
    if (entry.outcome != "ok") continue;
    SCOPED_TRACE(entry.path);
    const auto reference = kReference.find(entry.path);
    ASSERT_NE(reference, kReference.end()) << "no reference for this file";
    const std::vector<uint8_t> bytes = corpus::bytes(entry.path);
    auto bitmap = decode(bytes);
    ASSERT_TRUE(bitmap);
    EXPECT_EQ(bitmap->width(), entry.width);
    EXPECT_EQ(bitmap->height(), entry.height);
    EXPECT_EQ(bitmap->bitCount(), reference->second.bitCount);
    EXPECT_EQ(corpus::digest(*bitmap), reference->second.digest);

    Vimg::HeaderInfo info;
    MemorySource source(bytes.data(), bytes.size());
    ASSERT_TRUE(Vimg::readJpeg2000Info(source, info));
    EXPECT_EQ(info.width, entry.width);
    EXPECT_EQ(info.height, entry.height);
    EXPECT_EQ(info.bitCount, reference->second.bitCount);
  }
}

TEST(Jpeg2000, DamagedCorpusFilesFailWithAReasonOrDecodeSafely) {
  for (const corpus::Entry& entry : corpus::entries({"JP2", "J2K"})) {
    if (entry.outcome != "fail-or-safe") continue;
    SCOPED_TRACE(entry.path);
    kxrxClearLastFailure();
    auto bitmap = decode(corpus::bytes(entry.path));
    if (!bitmap) {
      EXPECT_NE(kxrxLastFailure().status, Kxcore::eOk);
      EXPECT_FALSE(kxrxLastFailure().reason.isEmpty());
    } else if (entry.width) {
      EXPECT_EQ(bitmap->width(), entry.width);
      EXPECT_EQ(bitmap->height(), entry.height);
    }
  }
}

TEST(Jpeg2000, ReducedDecodeLeavesOutTheFewestLevelsThatFit) {
  // Digests of opj_decompress -r LEVELS.
  const struct {
    const char* path;
    uint32_t maxSide, width, height;
    const char* digest;
  } cases[] = {
      {"jp2/test-card-lossless.jp2", 200, 160, 120, "7137d63a57ae53f0a474fc8152cff7be"},
      {"jp2/test-card-lossless.jp2", 160, 160, 120, "7137d63a57ae53f0a474fc8152cff7be"},
      {"jp2/test-card-lossy-tiled.jp2", 200, 160, 120, "6a0ab394b5ee5ccae4f03e6ed9214322"},
      // No level is small enough: the smallest there is.
      {"jp2/test-card-lossless.jp2", 1, 20, 15, "287d3251712f139865d91c5396367641"},
      {"jp2/test-card-lossy-tiled.jp2", 1, 20, 15, "76443553e107a1bd2ccf5d94588cdb81"},
      {"jp2/test-card-lossless.jp2", 640, 640, 480, "0fa0c48b217162fab5fba954d5e95dc1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.path << " to " << c.maxSide);
    const std::vector<uint8_t> bytes = corpus::bytes(c.path);
    MemorySource source(bytes.data(), bytes.size());
    auto bitmap = Vimg::decodeJpeg2000Reduced(source, c.maxSide);
    ASSERT_TRUE(bitmap);
    EXPECT_EQ(bitmap->width(), c.width);
    EXPECT_EQ(bitmap->height(), c.height);
    EXPECT_EQ(corpus::digest(*bitmap), c.digest);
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
  const size_t rowBytes = whole->stride();
  uint32_t same = 0;
  while (same < cut->height() && std::memcmp(cut->row(same), whole->row(same), rowBytes) == 0) ++same;
  const std::vector<uint8_t> zero(rowBytes);
  uint32_t zeroFrom = cut->height();
  while (zeroFrom > 0 && std::memcmp(cut->row(zeroFrom - 1), zero.data(), rowBytes) == 0) --zeroFrom;
  // The file's tiles are 16 rows high.
  EXPECT_EQ(same % 16, 0u);
  EXPECT_EQ(zeroFrom % 16, 0u);
  EXPECT_GE(same, 16u);
  EXPECT_LE(zeroFrom, 32u);
}

// A single tile that openjpeg would hold in more than the host's ceiling is
// decoded in bands of rows.
TEST(Jpeg2000, SingleTileBeyondTheCeilingIsDecodedInBands) {
  const std::vector<uint8_t> bytes = corpus::bytes("jp2/test-card-lossless.jp2");
  const unsigned long long saved = kxrxDecodedBytesLimit();
  // The bitmap takes 921600 bytes, openjpeg's samples 4 * 640 * 480 * 3.
  kxrxSetDecodedBytesLimit(1000000);
  auto bitmap = decode(bytes);
  kxrxSetDecodedBytesLimit(saved);
  ASSERT_TRUE(bitmap);
  EXPECT_EQ(corpus::digest(*bitmap), kReference.at("jp2/test-card-lossless.jp2").digest);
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
  const uint32_t palette[4] = {0xFF0000FF, 0x00FF00FF, 0x0000FFFF, 0xFFFF00FF};
  for (uint32_t y = 0; y < 60; ++y)
    for (uint32_t x = 0; x < 100; ++x)
      ASSERT_EQ(corpus::rgba(*bitmap, x, y), palette[(x / 25 + y / 30) % 4]) << x << "," << y;
}

TEST(Jpeg2000, SubsampledYccBecomesRgb) {
  // opj_decompress's pictures of both files at these points.
  const struct {
    uint32_t x, y, rgba;
  } points[] = {{0, 0, 0x005700FF},   {39, 0, 0x8AD2FFFF},  {0, 29, 0x9C560AFF},
                {39, 29, 0xFFD1FFFF}, {20, 15, 0x969696FF}, {7, 22, 0x916B32FF}};
  for (const char* name : {"ycc420.j2k", "ycc420.jp2"}) {
    SCOPED_TRACE(name);
    auto bitmap = decode(fixture(name));
    ASSERT_TRUE(bitmap);
    ASSERT_EQ(bitmap->width(), 40u);
    ASSERT_EQ(bitmap->height(), 30u);
    ASSERT_EQ(bitmap->bitCount(), 24u);
    for (const auto& p : points) {
      const uint32_t got = corpus::rgba(*bitmap, p.x, p.y);
      for (int shift : {24, 16, 8})  // a rounding apart at most
        EXPECT_LE(std::abs(int(got >> shift & 0xFF) - int(p.rgba >> shift & 0xFF)), 2)
            << p.x << "," << p.y << " channel " << shift;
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
  EXPECT_EQ(corpus::rgba(*grey, 63, 47), 0x808080FFu);
}

TEST(Jpeg2000, HostCeilingHolds) {
  const std::vector<uint8_t> bytes = corpus::bytes("jp2/comment.jp2");
  const unsigned long long saved = kxrxDecodedBytesLimit();
  kxrxSetDecodedBytesLimit(100);
  EXPECT_FALSE(decode(bytes));
  EXPECT_EQ(kxrxLastFailure().status, Kxcore::eOverDecodedBytesLimit);
  kxrxSetDecodedBytesLimit(saved);
}

}  // namespace
#endif
