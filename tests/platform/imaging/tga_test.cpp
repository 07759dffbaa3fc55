#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "host/kxerror.h"
#include "platform/imaging/codecs.h"
#include "tests/dirty_heap.h"
#include "tests/platform/imaging/corpus_support.h"
#include "tests/support/bmp_builder.h"

namespace {

using kxtest::Bytes;
using kxtest::put16;
using Vimg::Bitmap;
using kxtest::Pixels;
using kxtest::pixelsOf;

struct TgaParts {
  uint8_t type = 2;
  uint8_t depth = 24;
  uint8_t descriptor = 0;
  uint16_t width = 1;
  uint16_t height = 1;
  uint16_t mapFirst = 0;
  uint16_t mapLength = 0;
  uint8_t mapBits = 0;
  Bytes map{};
  Bytes data{};

  Bytes build() const {
    Bytes file{0, uint8_t(mapLength ? 1 : 0), type};
    put16(file, mapFirst);
    put16(file, mapLength);
    file.push_back(mapBits);
    put16(file, 0);
    put16(file, 0);
    put16(file, width);
    put16(file, height);
    file.push_back(depth);
    file.push_back(descriptor);
    file.insert(file.end(), map.begin(), map.end());
    file.insert(file.end(), data.begin(), data.end());
    return file;
  }
};

std::unique_ptr<Bitmap> decode(const Bytes& bytes) { return kxtest::decodeBytes(Vimg::decodeTga, bytes); }

Bytes words(std::initializer_list<uint16_t> values) {
  Bytes out;
  for (uint16_t v : values) put16(out, v);
  return out;
}

// Grey levels of an 8-bit grey image, top row first.
std::vector<unsigned> greyOf(Bitmap& bitmap) {
  std::vector<unsigned> out;
  for (const auto& p : pixelsOf(bitmap)) out.push_back(p[0]);
  return out;
}

TEST(TgaDecoder, ImageCorpusFiles) {
  // Checksums of tga/common's PNGs and of tga/ref's for the files they name;
  // of Pillow's decode for rgb32rle_bottom_right (ImageMagick's agrees once
  // its bottom-right orientation is applied); and for rgba16 of the pixels
  // the corpus expects, (0, 255, 82, 0) at (1, 0) and (173, 0, 255, 255) at
  // (0, 0), with 5-bit channels scaled by rounding as for BMP (a truncating
  // decoder reads 172).
  static const kxtest::Expected kExpected[] = {
      {"tga/common/1x1_l_bl_raw.tga", 8, 0x9d868bad2b3b13d8ull},
      {"tga/common/1x1_l_bl_rle.tga", 8, 0x9d868bad2b3b13d8ull},
      {"tga/common/1x1_l_tl_raw.tga", 8, 0x9d868bad2b3b13d8ull},
      {"tga/common/1x1_l_tl_rle.tga", 8, 0x9d868bad2b3b13d8ull},
      {"tga/common/200x32_l_bl_raw.tga", 8, 0x8bf5c6d3e3d576e0ull},
      {"tga/common/200x32_l_bl_rle.tga", 8, 0x8bf5c6d3e3d576e0ull},
      {"tga/common/200x32_l_tl_raw.tga", 8, 0x8bf5c6d3e3d576e0ull},
      {"tga/common/200x32_l_tl_rle.tga", 8, 0x8bf5c6d3e3d576e0ull},
      {"tga/common/200x32_la_bl_raw.tga", 32, 0xbc12e2b7c7162f33ull},
      {"tga/common/200x32_la_bl_rle.tga", 32, 0xbc12e2b7c7162f33ull},
      {"tga/common/200x32_la_tl_raw.tga", 32, 0xbc12e2b7c7162f33ull},
      {"tga/common/200x32_la_tl_rle.tga", 32, 0xbc12e2b7c7162f33ull},
      {"tga/common/200x32_p_bl_raw.tga", 8, 0xe79dbfcd7f6e779full},
      {"tga/common/200x32_p_bl_rle.tga", 8, 0xe79dbfcd7f6e779full},
      {"tga/common/200x32_p_tl_raw.tga", 8, 0xe79dbfcd7f6e779full},
      {"tga/common/200x32_p_tl_rle.tga", 8, 0xe79dbfcd7f6e779full},
      {"tga/common/200x32_rgb_bl_raw.tga", 24, 0xca3f4c08ba3607c5ull},
      {"tga/common/200x32_rgb_bl_rle.tga", 24, 0xca3f4c08ba3607c5ull},
      {"tga/common/200x32_rgb_tl_raw.tga", 24, 0xca3f4c08ba3607c5ull},
      {"tga/common/200x32_rgb_tl_rle.tga", 24, 0xca3f4c08ba3607c5ull},
      {"tga/common/200x32_rgba_bl_raw.tga", 32, 0xd3d8659d50f4f6d7ull},
      {"tga/common/200x32_rgba_bl_rle.tga", 32, 0xd3d8659d50f4f6d7ull},
      {"tga/common/200x32_rgba_tl_raw.tga", 32, 0xd3d8659d50f4f6d7ull},
      {"tga/common/200x32_rgba_tl_rle.tga", 32, 0xd3d8659d50f4f6d7ull},
      {"tga/cross_scan_line.tga", 8, 0xd7fd3f5d608d8c0dull},
      {"tga/p_16.tga", 8, 0x582c4abaf6104325ull},
      {"tga/rgb32rle_bottom_right.tga", 32, 0x384aa5e7c618493full},
      {"tga/rgba16.tga", 32, 0xbcecd254e436585eull},
  };
  kxtest::expectCorpusPictures({"TGA"}, Vimg::decodeTga, Vimg::readTgaInfo, kExpected);
  kxtest::expectDamagedFilesSafe({"TGA"}, Vimg::decodeTga, Vimg::readTgaInfo);
}

// 8-bit indices keep the colour map as the palette, entry by pixel value
// (the map's first entry is the value the header names); 16-bit indices
// become colours. 15- and 16-bit pixels scale their 5-bit channels with
// rounding; an attribute bit, where the header counts one, is alpha (set:
// transparent). Grey with alpha becomes BGRA.
TEST(TgaDecoder, ColourMapsAndSixteenBitPixels) {
  struct Case {
    const char* what;
    TgaParts parts;
    uint32_t bitCount;
    uint32_t entries;
    Pixels pixels;
  };
  Bytes bigMap;
  for (unsigned i = 0; i < 300; ++i) bigMap.insert(bigMap.end(), {uint8_t(i), uint8_t(i >> 8), 7});
  const Case cases[] = {
      {"8-bit indices, map from 1",
       {.type = 1, .depth = 8, .width = 3, .mapFirst = 1, .mapLength = 2, .mapBits = 24,
        .map = {10, 20, 30, 40, 50, 60}, .data = {1, 2, 0}},
       8, 3, {{30, 20, 10, 255}, {60, 50, 40, 255}, {0, 0, 0, 255}}},
      {"8-bit indices, 300 map entries",
       {.type = 1, .depth = 8, .width = 2, .mapLength = 300, .mapBits = 24, .map = bigMap, .data = {255, 1}},
       8, 256, {{7, 0, 255, 255}, {7, 0, 1, 255}}},
      {"16-bit indices, 32-bit map from 2",
       {.type = 1, .depth = 16, .width = 3, .mapFirst = 2, .mapLength = 2, .mapBits = 32,
        .map = {1, 2, 3, 4, 5, 6, 7, 8}, .data = words({2, 3, 300})},
       32, 0, {{3, 2, 1, 4}, {7, 6, 5, 8}, {0, 0, 0, 0}}},
      {"16-bit indices, 16-bit map",
       {.type = 1, .depth = 16, .width = 2, .mapLength = 1, .mapBits = 16, .map = words({0x7C00}),
        .data = words({0, 1})},
       24, 0, {{255, 0, 0, 255}, {0, 0, 0, 255}}},
      // A map with alpha makes BGRA whatever the indices' width: 32-bit
      // entries, or 16-bit ones whose attribute bit the header counts.
      {"8-bit indices, 32-bit map",
       {.type = 1, .depth = 8, .width = 3, .mapLength = 2, .mapBits = 32, .map = {1, 2, 3, 4, 5, 6, 7, 8},
        .data = {0, 1, 2}},
       32, 0, {{3, 2, 1, 4}, {7, 6, 5, 8}, {0, 0, 0, 0}}},
      {"8-bit indices, 32-bit map, run-length",
       {.type = 9, .depth = 8, .width = 3, .mapLength = 2, .mapBits = 32, .map = {1, 2, 3, 4, 5, 6, 7, 8},
        .data = {0x81, 1, 0x00, 0}},
       32, 0, {{7, 6, 5, 8}, {7, 6, 5, 8}, {3, 2, 1, 4}}},
      {"8-bit indices, 16-bit map with an attribute bit",
       {.type = 1, .depth = 8, .descriptor = 1, .width = 2, .mapLength = 2, .mapBits = 16,
        .map = words({0x7C00, 0x801F}), .data = {0, 1}},
       32, 0, {{255, 0, 0, 255}, {0, 0, 255, 0}}},
      {"16-bit indices, 16-bit map with an attribute bit, run-length",
       {.type = 9, .depth = 16, .descriptor = 1, .width = 2, .mapLength = 2, .mapBits = 16,
        .map = words({0x7C00, 0x801F}), .data = {0x01, 1, 0, 0, 0}},
       32, 0, {{0, 0, 255, 0}, {255, 0, 0, 255}}},
      {"8-bit indices, 16-bit map, no attribute bits",
       {.type = 1, .depth = 8, .width = 2, .mapLength = 2, .mapBits = 16, .map = words({0x7C00, 0x801F}),
        .data = {0, 1}},
       8, 2, {{255, 0, 0, 255}, {0, 0, 255, 255}}},
      {"15-bit", {.type = 2, .depth = 15, .width = 2, .data = words({0x7FFF, 0x801F})},
       24, 0, {{255, 255, 255, 255}, {0, 0, 255, 255}}},
      {"16-bit, no attribute bit", {.type = 2, .depth = 16, .width = 2, .data = words({0x83E0, 0x5400})},
       24, 0, {{0, 255, 0, 255}, {173, 0, 0, 255}}},
      {"16-bit with an attribute bit",
       {.type = 2, .depth = 16, .descriptor = 1, .width = 2, .data = words({0x0001, 0xFC00})},
       32, 0, {{0, 0, 8, 255}, {255, 0, 0, 0}}},
      {"grey and alpha", {.type = 3, .depth = 16, .descriptor = 8, .width = 2, .data = {100, 50, 200, 255}},
       32, 0, {{100, 100, 100, 50}, {200, 200, 200, 255}}},
      {"grey", {.type = 3, .depth = 8, .width = 2, .data = {0, 128}},
       8, 256, {{0, 0, 0, 255}, {128, 128, 128, 255}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<Bitmap> bitmap = decode(c.parts.build());
    ASSERT_TRUE(bitmap) << kxtest::failureReason();
    EXPECT_EQ(bitmap->bitCount(), c.bitCount);
    EXPECT_EQ(bitmap->paletteEntries(), c.entries);
    EXPECT_EQ(pixelsOf(*bitmap), c.pixels);
  }
}

// Rows start at the bottom unless the descriptor says top (bit 5) and run
// right to left where it says right (bit 4); run-length packets carry on
// from one row into the next.
TEST(TgaDecoder, OriginsAndPacketsAcrossRows) {
  struct Case {
    uint8_t type;
    uint8_t descriptor;
    Bytes data;
    std::vector<unsigned> grey;  // top row first
  };
  const Bytes raw{1, 2, 3, 4, 5, 6};
  const Bytes packets{0x83, 7, 0x01, 8, 9};  // four 7s, then 8 and 9 as they are
  const Case cases[] = {
      {3, 0x00, raw, {4, 5, 6, 1, 2, 3}},      {3, 0x20, raw, {1, 2, 3, 4, 5, 6}},
      {3, 0x10, raw, {6, 5, 4, 3, 2, 1}},      {3, 0x30, raw, {3, 2, 1, 6, 5, 4}},
      {11, 0x20, packets, {7, 7, 7, 7, 8, 9}}, {11, 0x00, packets, {7, 8, 9, 7, 7, 7}},
      {11, 0x30, packets, {7, 7, 7, 9, 8, 7}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("type " + std::to_string(c.type) + ", descriptor " + std::to_string(c.descriptor));
    const TgaParts parts{.type = c.type, .depth = 8, .descriptor = c.descriptor, .width = 3, .height = 2, .data = c.data};
    std::unique_ptr<Bitmap> bitmap = decode(parts.build());
    ASSERT_TRUE(bitmap) << kxtest::failureReason();
    EXPECT_EQ(greyOf(*bitmap), c.grey);
  }
}

// The pixels the data has are decoded in their places; the rest is zero.
TEST(TgaDecoder, CutShortDataKeepsTheRowsItHas) {
  struct Case {
    uint8_t type;
    uint8_t descriptor;
    Bytes data;
    std::vector<unsigned> grey;  // top row first
  };
  const Case cases[] = {
      {3, 0x20, {1, 2, 3, 4, 5}, {1, 2, 3, 4, 5, 0, 0, 0, 0}},
      {3, 0x30, {1, 2, 3, 4, 5}, {3, 2, 1, 0, 5, 4, 0, 0, 0}},
      {3, 0x00, {1, 2, 3, 4, 5}, {0, 0, 0, 4, 5, 0, 1, 2, 3}},
      {11, 0x20, {0x08, 1, 2, 3, 4, 5}, {1, 2, 3, 4, 5, 0, 0, 0, 0}},  // a literal packet of 9
      {11, 0x20, {0x84, 7, 0x84}, {7, 7, 7, 7, 7, 0, 0, 0, 0}},        // a run packet without its pixel
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("type " + std::to_string(c.type) + ", descriptor " + std::to_string(c.descriptor));
    const TgaParts parts{.type = c.type, .depth = 8, .descriptor = c.descriptor, .width = 3, .height = 3, .data = c.data};
    kxtest::dirtyHeapFor(3 * 4 * 3, 4);
    std::unique_ptr<Bitmap> bitmap = decode(parts.build());
    ASSERT_TRUE(bitmap) << kxtest::failureReason();
    EXPECT_EQ(greyOf(*bitmap), c.grey);
  }
}

// Raw pixels must be there (short by at most what they hold or 16 MiB); a
// run-length packet of 1 + pixel bytes stands for at most 128 pixels. An
// image without pixels is refused by its header.
TEST(TgaDecoder, RefusesSizesItsBytesCannotHold) {
  struct Case {
    uint8_t type;
    uint16_t width, height;
    Bytes data;
    Kxcore::ErrorStatus status;  // eOk: it decodes
  };
  Bytes runs;
  for (int i = 0; i < 7813; ++i) runs.insert(runs.end(), {0xFF, 7});  // 1 000 064 pixels at most
  const Bytes fewerRuns(runs.begin(), runs.end() - 2);
  const Case cases[] = {
      {3, 65535, 65535, Bytes(100, 1), Kxcore::eImageTooLarge},
      // 16-bit pixels with an attribute bit decode to 32 bits: the rows the
      // data lacks may be 16 MiB of those, not of the stored ones.
      {2, 65535, 65, {0xFF, 0x7F, 7, 7}, Kxcore::eOk},
      {2, 65535, 66, {0xFF, 0x7F, 7, 7}, Kxcore::eImageTooLarge},  // the 20-byte file took 38 MB
      {11, 1000, 1000, runs, Kxcore::eOk},
      {11, 1000, 1000, fewerRuns, Kxcore::eImageTooLarge},
      {3, 0, 4, Bytes(100, 1), Kxcore::eInvalidImageData},
      {3, 4, 4, {}, Kxcore::eEndOfFile},  // no pixels: no image, however small
      {11, 4, 4, {}, Kxcore::eEndOfFile},
      {11, 0, 4, runs, Kxcore::eInvalidImageData},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " from " + std::to_string(c.data.size()));
    const bool sixteen = c.type == 2;
    const TgaParts parts{.type = c.type, .depth = uint8_t(sixteen ? 16 : 8), .descriptor = uint8_t(sixteen ? 1 : 0),
                         .width = c.width, .height = c.height, .data = c.data};
    std::unique_ptr<Bitmap> bitmap = decode(parts.build());
    EXPECT_EQ(bool(bitmap), c.status == Kxcore::eOk) << kxtest::failureReason();
    if (bitmap && sixteen) {
      EXPECT_EQ(bitmap->bitCount(), 32u);
      EXPECT_EQ(kxtest::rgbaAt(*bitmap, 0, c.height - 1), (kxtest::Rgba{255, 255, 255, 255}));
      EXPECT_TRUE(kxtest::rowIsZero(*bitmap, 0));
    } else if (bitmap) {
      EXPECT_EQ(greyOf(*bitmap).back(), 7u);
    } else {
      EXPECT_EQ(kxrxLastFailure().status, c.status);
    }
  }
}

}  // namespace
