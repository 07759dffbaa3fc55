/*
 * Checks pixel format conversion bottom up with small hand-built inputs. Channel offsets map to a
 * byte layout, the layout with colour count and depth selects a source kind, and packed palette
 * indices are read and written. Palette bytes then become colours, a colour search maps back to an
 * index, and tone and fade combine into per-channel tables. Images come from the shared test
 * helpers, and refused formats are recognised by the error code they throw. Some search tests
 * depend on call order, because one searcher object serves several queries.
 */
#include "conversion/pixel_transfer.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <vector>

#include "host/kxerror.h"
#include "test_images.h"

namespace {

using namespace test_images;

// Builds a format whose three colour channels are 8 bits wide, so a case varies just the bit
// offsets, the alpha field and the total depth.
PixelFormatInfo record(uint8_t red, uint8_t green, uint8_t blue, uint8_t alphaOffset, uint8_t alphaBits,
                       uint8_t bits) {
  return PixelFormatInfo{red, 8, green, 8, blue, 8, alphaOffset, alphaBits, bits};
}

// Passes when the call throws a KxError with the not-convertible code. A normal return is recorded
// as a failure, and an exception of another type leaves this helper and fails the running test.
void expectStatus1(const std::function<void()>& call) {
  try {
    call();
    ADD_FAILURE() << "no error";
  } catch (const KxError& e) {
    EXPECT_EQ(e.code(), Kxcore::ePixelFormatNotConvertible);
  }
}

TEST(LayoutOf, TheFourByteOrders) {
  EXPECT_EQ(layoutOf(rgb()), LayoutRGB);
  EXPECT_EQ(layoutOf(bgr()), LayoutBGR);
  EXPECT_EQ(layoutOf(rgba()), LayoutRGBA);
  EXPECT_EQ(layoutOf(bgra()), LayoutBGRA);
  // 24-bit layouts do not look at alpha.
  EXPECT_EQ(layoutOf(record(16, 8, 0, 24, 8, 24)), LayoutBGR);
  // The one-bit alpha field at offset 3 overlaps red, which would make no sense at 32 bits, yet
  // the 24-bit result stays RGB.
  EXPECT_EQ(layoutOf(record(0, 8, 16, 3, 1, 24)), LayoutRGB);
}

TEST(LayoutOf, AnyOtherRecordFailsWithStatus1) {
  PixelFormatInfo fiveFiveFive;
  fiveFiveFive.set555();
  const PixelFormatInfo others[] = {
      PixelFormatInfo{},           fiveFiveFive,
      record(16, 8, 0, 0, 0, 32),  // 32 bits without alpha
      record(16, 8, 0, 24, 4, 32), record(0, 8, 16, 16, 8, 32),
      record(8, 16, 0, 0, 0, 24),  // green not in the middle
      record(16, 8, 0, 0, 0, 16),  record(0, 8, 8, 0, 0, 24),
      PixelFormatInfo{16, 5, 8, 8, 0, 8, 0, 0, 24},
  };
  for (const auto& format : others) expectStatus1([&] { layoutOf(format); });
}

// One row for both source kind tests. The failing rows leave expected as {}, since no result is
// compared there.
struct KindCase {
  unsigned colors;
  unsigned depth;
  PixelLayout layout;
  SourceKind expected;
};

// A palette source needs both a colour count and a depth of at most 8. At 24 bits the layout
// contributes just its byte order, so BGR and BGRA give the same kind.
TEST(SourceKindOf, DecidedByColoursDepthAndLayout) {
  const KindCase cases[] = {
      {256, 8, LayoutBGRA, SourceKind::Indexed}, {2, 1, LayoutBGRA, SourceKind::Indexed},
      {4, 2, LayoutRGB, SourceKind::Indexed},    {16, 4, LayoutBGR, SourceKind::Indexed},
      {0, 24, LayoutBGR, SourceKind::Bgr24},     {0, 24, LayoutBGRA, SourceKind::Bgr24},
      {0, 24, LayoutRGB, SourceKind::Rgb24},     {0, 24, LayoutRGBA, SourceKind::Rgb24},
      {0, 32, LayoutBGRA, SourceKind::Bgra32},   {0, 32, LayoutRGBA, SourceKind::Rgba32},
      // A true-colour image with a colour table: its pixels are still colours.
      {256, 24, LayoutBGRA, SourceKind::Bgr24},  {256, 32, LayoutBGRA, SourceKind::Bgra32},
  };
  for (const auto& c : cases) EXPECT_EQ(sourceKindOf(c.colors, c.depth, c.layout), c.expected) << c.depth;
}

// At 32 bits a layout without alpha is refused, and a colour table does not rescue it: 256 colours
// with LayoutBGR still fails.
TEST(SourceKindOf, UnreadableSourcesFailWithStatus1) {
  const KindCase cases[] = {
      {0, 16, LayoutBGRA, {}}, {0, 32, LayoutBGR, {}}, {0, 32, LayoutRGB, {}}, {0, 8, LayoutBGRA, {}},
      // Palette indices are read at 1, 2, 4 or 8 bits only.
      {16, 3, LayoutBGRA, {}}, {256, 16, LayoutBGRA, {}}, {256, 32, LayoutBGR, {}}, {2, 0, LayoutBGRA, {}},
  };
  for (const auto& c : cases) expectStatus1([&] { sourceKindOf(c.colors, c.depth, c.layout); });
}

// Pixel 0 sits in the highest bits of its byte. For example 0xE4 is 11 10 01 00 in binary, so at 2
// bits the pixels read 3, 2, 1, 0.
TEST(IndexBits, ReadMostSignificantFirst) {
  const uint8_t oneBit[] = {0xA0};
  const unsigned expectedOneBit[] = {1, 0, 1, 0, 0, 0, 0, 0};
  for (unsigned x = 0; x < 8; ++x) EXPECT_EQ(readIndexBits(oneBit, x, 1), expectedOneBit[x]) << x;
  const uint8_t fourBit[] = {0x3C, 0x9F};
  EXPECT_EQ(readIndexBits(fourBit, 0, 4), 3u);
  EXPECT_EQ(readIndexBits(fourBit, 1, 4), 12u);
  // Pixel 2 at 4 bits starts the second byte, so this also checks the step from one byte to the
  // next.
  EXPECT_EQ(readIndexBits(fourBit, 2, 4), 9u);
  const uint8_t twoBit[] = {0xE4};
  for (unsigned x = 0; x < 4; ++x) EXPECT_EQ(readIndexBits(twoBit, x, 2), 3 - x) << x;
  const uint8_t eightBit[] = {7, 200};
  EXPECT_EQ(readIndexBits(eightBit, 1, 8), 200u);
}

// The first byte of a row before and after storing index at pixel x. With 2 bits, x = 2 covers
// bits 3 and 2, so index 3 turns 0x00 into 0x0C.
struct WriteCase {
  uint8_t before;
  unsigned x;
  unsigned bits;
  unsigned index;
  uint8_t after;
};

TEST(IndexBits, WriteKeepsTheOtherPixelsOfTheByte) {
  const WriteCase cases[] = {
      {0xFF, 1, 4, 5, 0xF5}, {0x00, 7, 1, 1, 0x01}, {0xFF, 0, 1, 0, 0x7F}, {0x00, 2, 2, 3, 0x0C},
      {0xAB, 0, 8, 0x5C, 0x5C},
      // An index wider than the depth is cut to it, not spread over its
      // neighbours.
      {0x00, 1, 4, 0x1F, 0x0F}, {0x00, 6, 1, 3, 0x02}, {0xF0, 0, 4, 0x123, 0x30},
  };
  for (const auto& c : cases) {
    // The second byte is a guard: the pixels written all lie in the first, so 0x5A has to survive.
    uint8_t row[2] = {c.before, 0x5A};
    writeIndexBits(row, c.x, c.bits, c.index);
    EXPECT_EQ(row[0], c.after) << "x " << c.x << " bits " << c.bits << " index " << c.index;
    EXPECT_EQ(row[1], 0x5A);
  }
}

TEST(SourcePaletteView, EntriesBeyondTheCopyOrTheCountReadOpaqueBlack) {
  const Bytes bytes = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};  // two whole 4-byte entries and a partial one
  const SourcePaletteView fourByte(bytes.data(), bytes.size(), 3, LayoutBGRA);
  EXPECT_EQ(fourByte.entries(), 2u);
  EXPECT_EQ(fourByte.entry(1), (std::array<uint8_t, 4>{5, 6, 7, 8}));
  EXPECT_EQ(fourByte.entry(2), (std::array<uint8_t, 4>{0, 0, 0, 255}));
  // Multiplied by 4 this index wraps around 64 bits, so a check made on the byte offset alone
  // could accept it. It must read as black like other indices past the end.
  EXPECT_EQ(fourByte.entry(std::numeric_limits<uint64_t>::max()), (std::array<uint8_t, 4>{0, 0, 0, 255}));
  const SourcePaletteView counted(bytes.data(), bytes.size(), 1, LayoutBGRA);
  EXPECT_EQ(counted.entry(1), (std::array<uint8_t, 4>{0, 0, 0, 255}));

  // 3-byte layouts address entries at 3 bytes.
  const SourcePaletteView threeByte(bytes.data(), bytes.size(), 5, LayoutRGB);
  // Ten bytes hold three whole 3-byte entries, fewer than the five counted. The missing fourth
  // component reads as 255.
  EXPECT_EQ(threeByte.entries(), 3u);
  EXPECT_EQ(threeByte.entry(2), (std::array<uint8_t, 4>{7, 8, 9, 255}));
  EXPECT_EQ(threeByte.colourInLayoutOrder(1), (Rgba{4, 5, 6, 255}));
  EXPECT_EQ(threeByte.colourBlueFirst(1), (Rgba{6, 5, 4, 255}));
  const SourcePaletteView blueFirst(bytes.data(), bytes.size(), 3, LayoutBGRA);
  // Bytes 1, 2, 3, 4 are blue, green, red, alpha here. Layout order keeps the stored 4 as alpha,
  // while the blue-first reading below reports 255 instead.
  EXPECT_EQ(blueFirst.colourInLayoutOrder(0), (Rgba{3, 2, 1, 4}));
  EXPECT_EQ(blueFirst.colourBlueFirst(0), (Rgba{3, 2, 1, 255}));
}

// Palette bytes blue, green, red, reserved from (red, green, blue) triples.
Bytes bmpPalette(const std::vector<std::array<uint8_t, 3>>& colours) {
  Bytes bytes;
  for (const auto& c : colours) bytes.insert(bytes.end(), {c[2], c[1], c[0], 0});
  return bytes;
}

TEST(NearestPaletteIndex, WeightedDistanceEarliestEntryWins) {
  const auto image = inMemory(1, 1, 8, {{0}}, bmpPalette({{0, 0, 0}, {255, 255, 255}, {255, 0, 0}, {255, 255, 255}}));
  NearestPaletteIndex nearest(*image);
  // With weights 30, 59 and 11 the distance to red is 30 * 55^2 + 59 * 30^2 + 11 * 30^2 = 153,750,
  // against 1,263,000 to black.
  EXPECT_EQ(nearest(200, 30, 30), 2u);
  // 100 * 127^2 = 1,612,900 to white, 1,630,750 to red, 100 * 128^2 to black.
  EXPECT_EQ(nearest(128, 128, 128), 1u);
  // White is stored at 1 and 3, and an exact match must still report the earlier one.
  EXPECT_EQ(nearest(255, 255, 255), 1u);
  EXPECT_EQ(nearest(0, 0, 1), 0u);
}

TEST(NearestPaletteIndex, TieMetWalkingDownToLowerRedGoesToTheEarlierEntry) {
  // Red 90 and red 110 lie equally far from red 100; the search by red meets
  // entry 1 first, going up, then entry 0, going down.
  const auto image = inMemory(1, 1, 8, {{0}}, bmpPalette({{90, 0, 0}, {110, 0, 0}, {255, 255, 255}}));
  NearestPaletteIndex nearest(*image);
  // A search without exact match reaches every colour; later ones go by red.
  EXPECT_EQ(nearest(250, 250, 250), 2u);
  // Both reds are 30 * 10^2 = 3,000 away. Entry 1 is met first, so an equal distance must replace
  // the best so far when its index is lower. This has to stay the second query, or the search by
  // red is not exercised.
  EXPECT_EQ(nearest(100, 0, 0), 0u);
}

TEST(NearestPaletteIndex, NoPaletteGivesIndexZero) {
  const auto image = inMemory(1, 1, 24, {{0, 0, 0}});
  NearestPaletteIndex nearest(*image);
  EXPECT_EQ(nearest(10, 20, 30), 0u);
}

TEST(NearestPaletteIndex, TakesColorAsTheImagePacksIt) {
  // A snapshot packs blue in the low byte, so red and blue trade places.
  const Bytes palette = bmpPalette({{0, 0, 0}, {255, 255, 255}, {255, 0, 0}});
  const auto image = snapshot(1, 1, 8, bgra(), {{0}}, palette, 3);
  NearestPaletteIndex nearest(*image);
  // Entry 2 is compared as (0, 0, 255), which is 1,809,975 away, so black at 1,263,000 wins.
  EXPECT_EQ(nearest(200, 30, 30), 0u);
  EXPECT_EQ(nearest(0, 0, 255), 2u);
}

TEST(NearestPaletteIndex, AgreesWithAPlainSearchOverManyColours) {
  std::mt19937 random(7);
  std::vector<std::array<uint8_t, 3>> colours;
  // Red takes four values and blue three, so many entries share a red and the search by red has to
  // deal with long runs of equals. The fixed seed keeps failures repeatable.
  for (int k = 0; k < 64; ++k) colours.push_back({uint8_t(random() % 4 * 85), uint8_t(random()), uint8_t(random() % 3 * 120)});
  colours.push_back(colours[10]);  // a duplicate: the earlier one wins
  const auto image = inMemory(1, 1, 8, {{0}}, bmpPalette(colours));
  NearestPaletteIndex nearest(*image);
  for (int n = 0; n < 20000; ++n) {
    const uint8_t r = uint8_t(random()), g = uint8_t(random() % 8 * 36), b = uint8_t(random() % 2 * 240);
    unsigned expected = 0;
    long best = std::numeric_limits<long>::max();
    for (size_t k = 0; k < colours.size(); ++k) {
      const long dr = colours[k][0] - r, dg = colours[k][1] - g, db = colours[k][2] - b;
      const long d = 30 * dr * dr + 59 * dg * dg + 11 * db * db;
      // The strict comparison keeps the lowest index on a tie, which is the rule the searcher must
      // match. Distances stay at or below 100 * 255^2 = 6,502,500, so long cannot overflow.
      if (d < best) {
        best = d;
        expected = unsigned(k);
      }
    }
    ASSERT_EQ(nearest(r, g, b), expected) << int(r) << " " << int(g) << " " << int(b);
  }
}

TEST(NearestPaletteIndex, ColourErrorsOfThePaletteImagePropagate) {
  // Four colours counted, two held: the search reaches entry 2 and fails.
  const auto image = snapshot(1, 1, 8, bgra(), {{0}}, bmpPalette({{0, 0, 0}, {9, 9, 9}}), 4);
  NearestPaletteIndex nearest(*image);
  // An exact match on entry 0 ends the search before the missing entries are touched, so neither
  // construction nor this query may throw.
  EXPECT_EQ(nearest(0, 0, 0), 0u);
  try {
    nearest(200, 200, 200);
    ADD_FAILURE() << "no error";
  } catch (const KxError& e) {
    EXPECT_EQ(e.code(), Kxcore::ePaletteIndexOutOfRange);
  }
}

TEST(ChannelTables, FadeFollowsTheToneTablePerChannel) {
  ColourAdjustment adjustment;
  adjustment.tone = buildToneTable(75, 50, ToneRules::Default);
  adjustment.adjustActive = true;
  adjustment.fadeActive = true;
  adjustment.fade = 50;
  adjustment.fadeRed = 255;
  adjustment.fadeGreen = 0;
  adjustment.fadeBlue = 10;
  const ChannelTables tables(adjustment);
  // 64 -> 127, then halfway to each target: 191, 64 (63.5 up), 69 (68.5 up).
  EXPECT_EQ(tables.apply({64, 64, 64, 9}), (Rgba{191, 64, 69, 9}));
}

}  // namespace
