#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "host/kxerror.h"
#include "image/bmp_decoders.h"
#include "tests/image/image_test_helpers.h"

namespace {

// Bytes the decoders must overwrite or clear; never a value a case expects.
constexpr uint8_t kGarbage = 0xCD;


struct RunLengthCase {
  std::string name;
  unsigned compression;
  uint32_t rowSize;
  uint32_t width;
  uint32_t height;
  Bytes data;
  Bytes expected;  // all rows, row 0 first
  uint64_t used;   // bytes of data the image takes
};

class RunLength : public ::testing::TestWithParam<RunLengthCase> {};

TEST_P(RunLength, DecodesIntoClearedRowsInEitherOrder) {
  const RunLengthCase& c = GetParam();
  for (const bool topRowFirst : {false, true}) {
    // Guard bytes around the rows catch writes outside the image.
    Bytes pixels(8 + c.rowSize * c.height + 8, kGarbage);
    const uint64_t used = decodeBmpRunLength(c.data.data(), c.data.size(), c.compression, c.width,
                                             {pixels.data() + 8, c.rowSize, c.height, topRowFirst});
    EXPECT_EQ(Bytes(pixels.begin() + 8, pixels.end() - 8), topRowFirst ? mirrored(c.expected, c.rowSize) : c.expected)
        << "top row first: " << topRowFirst;
    EXPECT_EQ(Bytes(pixels.begin(), pixels.begin() + 8), Bytes(8, kGarbage));
    EXPECT_EQ(Bytes(pixels.end() - 8, pixels.end()), Bytes(8, kGarbage));
    EXPECT_EQ(used, c.used);
  }
}

INSTANTIATE_TEST_SUITE_P(
    EightBit, RunLength,
    ::testing::Values(
        RunLengthCase{"RunsEndOfLineAndEndOfBitmap", 1, 4, 4, 2,
                      {0x03, 0x07, 0x00, 0x00, 0x02, 0x09, 0x00, 0x01},
                      {0x07, 0x07, 0x07, 0x00, 0x09, 0x09, 0x00, 0x00}, 8},
        // The odd run's padding byte is dropped, so 01 05 is the next token.
        RunLengthCase{"AbsoluteRunDropsItsPadding", 1, 4, 4, 1,
                      {0x00, 0x03, 0x01, 0x02, 0x03, 0x00, 0x01, 0x05},
                      {0x01, 0x02, 0x03, 0x05}, 8},
        // Delta to column 2: only two of the three pixels fit; the run that
        // follows on the same row is dropped, the next row gets 09.
        RunLengthCase{"AbsoluteRunClippedAtTheWidth", 1, 4, 4, 2,
                      {0x00, 0x02, 0x02, 0x00, 0x00, 0x03, 0x01, 0x02, 0x03, 0x00, 0x02, 0x08,
                       0x00, 0x00, 0x01, 0x09},
                      {0x00, 0x00, 0x01, 0x02, 0x09, 0x00, 0x00, 0x00}, 16},
        RunLengthCase{"EncodedRunClippedAtTheRowEnd", 1, 8, 8, 2, {0x0A, 0x05},
                      {5, 5, 5, 5, 5, 5, 5, 5, 0, 0, 0, 0, 0, 0, 0, 0}, 2},
        // Row padding is never written, even by a run that would reach it.
        RunLengthCase{"RunsStopAtTheWidthNotThePadding", 1, 4, 3, 1, {0x04, 0x05},
                      {5, 5, 5, 0}, 2},
        RunLengthCase{"DeltaSkipsPixelsThatStayZero", 1, 4, 4, 2,
                      {0x00, 0x02, 0x01, 0x01, 0x02, 0x07},
                      {0, 0, 0, 0, 0x00, 0x07, 0x07, 0x00}, 6},
        // A delta past the width leaves the pen at the row's end: the runs
        // that follow on that row are dropped, the next row starts afresh.
        RunLengthCase{"DeltaPastTheWidthThenRunsOnTheSameRow", 1, 4, 3, 2,
                      {0x00, 0x02, 0x09, 0x00, 0x05, 0x07, 0x00, 0x03, 0x01, 0x02, 0x03, 0x00,
                       0x00, 0x00, 0x02, 0x08},
                      {0, 0, 0, 0, 0x08, 0x08, 0x00, 0x00}, 16},
        RunLengthCase{"DeltaBeyondTheImageEndsIt", 1, 4, 4, 2,
                      {0x00, 0x02, 0xFF, 0xFF, 0x03, 0x07},
                      {0, 0, 0, 0, 0, 0, 0, 0}, 6},
        RunLengthCase{"RunAfterTheLastRowEndsDecoding", 1, 4, 4, 1,
                      {0x00, 0x00, 0x02, 0x07, 0x00, 0x00},
                      {0, 0, 0, 0}, 4},
        RunLengthCase{"EndOfBitmapUsesNoBytesAfterIt", 1, 4, 4, 1,
                      {0x01, 0x07, 0x00, 0x01, 0x02, 0x08},
                      {0x07, 0, 0, 0}, 4},
        RunLengthCase{"LoneTrailingByteIsNotRead", 1, 4, 4, 1, {0x03, 0x07, 0x00},
                      {7, 7, 7, 0}, 2},
        RunLengthCase{"TruncatedDeltaEndsDecoding", 1, 4, 4, 1, {0x01, 0x07, 0x00, 0x02, 0x05},
                      {7, 0, 0, 0}, 4},
        RunLengthCase{"TruncatedAbsoluteRunKeepsWhatCame", 1, 4, 4, 1, {0x00, 0x05, 0x01, 0x02},
                      {1, 2, 0, 0}, 4},
        RunLengthCase{"EmptyDataGivesZeros", 1, 4, 4, 1, {}, {0, 0, 0, 0}, 0},
        // A width the rows cannot hold is cut to them.
        RunLengthCase{"WidthBeyondTheRowIsCutToIt", 1, 4, 8, 2, {0x08, 0x05}, {5, 5, 5, 5, 0, 0, 0, 0}, 2}),
    [](const auto& info) { return info.param.name; });

INSTANTIATE_TEST_SUITE_P(
    FourBit, RunLength,
    ::testing::Values(
        RunLengthCase{"EvenRunFillsWholeBytes", 2, 4, 8, 1, {0x04, 0xAB}, {0xAB, 0xAB, 0, 0}, 2},
        RunLengthCase{"OddRunEndsInAHighNibble", 2, 4, 8, 1, {0x03, 0xAB}, {0xAB, 0xA0, 0, 0}, 2},
        RunLengthCase{"AbsoluteRunOfThree", 2, 4, 8, 1, {0x00, 0x03, 0x12, 0x30}, {0x12, 0x30, 0, 0}, 4},
        // Five pixels take three bytes, padded to four; the run that follows
        // starts at pixel 5, a low nibble, and still begins with its high one.
        RunLengthCase{"RunAfterAnOddAbsoluteRunStartsWithItsHighNibble", 2, 4, 8, 1,
                      {0x00, 0x05, 0x12, 0x34, 0x50, 0x00, 0x02, 0xCD},
                      {0x12, 0x34, 0x5C, 0xD0}, 8},
        // An odd delta moves by whole pixels.
        RunLengthCase{"OddDeltaMovesByPixels", 2, 4, 8, 1,
                      {0x01, 0xF0, 0x00, 0x02, 0x03, 0x00, 0x01, 0x70},
                      {0xF0, 0x00, 0x70, 0x00}, 8},
        RunLengthCase{"DeltaPastTheWidthThenRunsOnTheSameRow", 2, 4, 3, 2,
                      {0x00, 0x02, 0x09, 0x00, 0x05, 0x12, 0x00, 0x03, 0x12, 0x30, 0x00, 0x00,
                       0x02, 0x45},
                      {0, 0, 0, 0, 0x45, 0, 0, 0}, 14},
        RunLengthCase{"RunClippedAtTheWidthKeepsTheNextRow", 2, 4, 3, 2, {0x05, 0x12},
                      {0x12, 0x10, 0, 0, 0, 0, 0, 0}, 2},
        RunLengthCase{"TruncatedAbsoluteRunKeepsWhatCame", 2, 4, 8, 1, {0x00, 0x06, 0x12},
                      {0x12, 0, 0, 0}, 3},
        RunLengthCase{"WidthBeyondTheRowIsCutToIt", 2, 4, 16, 2, {0x10, 0x12},
                      {0x12, 0x12, 0x12, 0x12, 0, 0, 0, 0}, 2}),
    [](const auto& info) { return info.param.name; });

// ------------------------------------------------------------ bit fields

TEST(BitFieldMasks, ShiftIsTheCountOfTrailingZeros) {
  EXPECT_EQ(bmpMaskShift(0), 0u);
  EXPECT_EQ(bmpMaskShift(1), 0u);
  EXPECT_EQ(bmpMaskShift(0xF800), 11u);
  EXPECT_EQ(bmpMaskShift(0x80000000u), 31u);
}

TEST(BitFieldMasks, UsableOnlyAsDisjointRunsInsideThePixel) {
  struct Case {
    BmpChannelMasks masks;
    unsigned depth;
    bool usable;
  };
  const Case cases[] = {
      {{0xF800, 0x07E0, 0x001F, 0}, 16, true},
      {{0x7C00, 0x03E0, 0x001F, 0x8000}, 16, true},
      {{0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000}, 32, true},
      {{0xFFC00000, 0x003FF800, 0x000007FF, 0}, 32, true},
      {{0xF800, 0x07E0, 0x001F, 0}, 24, false},             // no bit-field depth
      {{0xF800, 0x07E0, 0, 0}, 16, false},                  // a colour without bits
      {{0xF800, 0x0FE0, 0x001F, 0}, 16, false},             // red and green share a bit
      {{0xF800, 0x07E0, 0x001F, 0x0001}, 16, false},        // alpha shares a bit
      {{0xF800, 0x07A0, 0x001F, 0}, 16, false},             // green is not one run
      {{0x1F0000, 0x07E0, 0x001F, 0}, 16, false},           // red outside a 16-bit pixel
      {{0xF800, 0x07E0, 0x001F, 0x10000}, 16, false},       // alpha outside it
  };
  for (const Case& c : cases) {
    EXPECT_EQ(bmpMasksUsable(c.masks, c.depth), c.usable)
        << std::hex << c.masks.red << ' ' << c.masks.green << ' ' << c.masks.blue << ' '
        << c.masks.alpha << " at " << std::dec << c.depth;
  }
}

uint32_t roundedScale(uint64_t v, uint64_t max) { return uint32_t((510 * v + max) / (2 * max)); }

TEST(BitFieldScale, FullScaleIsWhiteAtEveryWidth) {
  for (unsigned bits = 1; bits <= 32; ++bits) {
    const uint32_t mask = bits == 32 ? 0xFFFFFFFFu : ((1u << bits) - 1) << (32 - bits);
    const BmpChannelScale scale(mask);
    EXPECT_EQ(scale(mask), 255) << bits << " bits";
    EXPECT_EQ(scale(0), 0) << bits << " bits";
  }
}

TEST(BitFieldScale, RoundsExactlyForEveryValueUpToTwentyBits) {
  for (unsigned bits = 1; bits <= 20; ++bits) {
    const unsigned shift = (bits * 5) % (33 - bits);
    const uint32_t max = (1u << bits) - 1;
    const BmpChannelScale scale(max << shift);
    for (uint32_t v = 0; v <= max; ++v) {
      ASSERT_EQ(scale(v << shift), roundedScale(v, max)) << bits << " bits, value " << v;
    }
  }
}

TEST(BitFieldScale, RoundsExactlyNearEveryHalfForWideChannels) {
  // The values closest to each rounding boundary, where an inexact scale errs.
  for (unsigned bits = 21; bits <= 32; ++bits) {
    const uint64_t max = bits == 32 ? 0xFFFFFFFFu : (uint64_t(1) << bits) - 1;
    const unsigned shift = 32 - bits;
    const BmpChannelScale scale(uint32_t(max << shift));
    for (uint64_t k = 0; k < 255; ++k) {
      const uint64_t boundary = ((2 * k + 1) * max) / 510;
      for (uint64_t v = boundary - std::min<uint64_t>(boundary, 2); v <= std::min(max, boundary + 2); ++v)
        ASSERT_EQ(scale(uint32_t(v << shift)), roundedScale(v, max)) << bits << " bits, value " << v;
    }
  }
}

TEST(BitFieldScale, TenBitChannelKeepsItsTopBits) {
  const BmpChannelScale scale(0x3FF);
  EXPECT_EQ(scale(0x3FF), 255);
  EXPECT_EQ(scale(0x200), 128);  // 127.6 rounded; a low-8-bit reading gives 0
  EXPECT_EQ(scale(0x0FF), 64);   // 63.6 rounded; a low-8-bit reading gives 255
}

// Decoded into rows of garbage between guard bytes, as separate rows in both
// orders and, for 32-bit data the reader converts in place, in place; all
// must agree. The rows, bottom row first.
Bytes decodeBitFields(const Bytes& data, uint32_t width, uint32_t height, unsigned depth,
                      const BmpChannelMasks& masks, bool topDown = false) {
  const uint32_t rowSize = 4 * width;
  auto decode = [&](bool topRowFirst, bool inPlace) {
    Bytes pixels(8 + size_t(rowSize) * height + 8, kGarbage);
    uint8_t* rows = pixels.data() + 8;
    const uint8_t* source = data.data();
    if (inPlace) {
      std::copy(data.begin(), data.end(), rows);
      source = rows;
    }
    decodeBmpBitFields(source, data.size(), depth, width, topDown, masks, {rows, rowSize, height, topRowFirst});
    EXPECT_EQ(Bytes(pixels.begin(), pixels.begin() + 8), Bytes(8, kGarbage));
    EXPECT_EQ(Bytes(pixels.end() - 8, pixels.end()), Bytes(8, kGarbage));
    return Bytes(pixels.begin() + 8, pixels.end() - 8);
  };
  const Bytes rows = decode(false, false);
  EXPECT_EQ(mirrored(decode(true, false), rowSize), rows) << "top row first";
  if (depth == 32 && data.size() == rows.size()) {
    EXPECT_EQ(decode(topDown, true), topDown ? mirrored(rows, rowSize) : rows) << "in place";
  }
  return rows;
}

constexpr BmpChannelMasks k565{0xF800, 0x07E0, 0x001F, 0};
constexpr BmpChannelMasks k8888{0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000};

TEST(BitFields, SixteenBitWhiteIsWhite) {
  EXPECT_EQ(decodeBitFields({0xFF, 0xFF, 0x00, 0x00}, 1, 1, 16, k565), (Bytes{255, 255, 255, 255}));
}

TEST(BitFields, SixteenBitChannelsRound) {
  // red 16/31, green 32/63, blue 1/31.
  const uint16_t pixel = 16 << 11 | 32 << 5 | 1;
  EXPECT_EQ(decodeBitFields({uint8_t(pixel), uint8_t(pixel >> 8), 0, 0}, 1, 1, 16, k565),
            (Bytes{8, 130, 132, 255}));
}

TEST(BitFields, ThirtyTwoBitAlphaOnlyWithAnAlphaMask) {
  const Bytes pixel{0x33, 0x22, 0x11, 0x80};
  EXPECT_EQ(decodeBitFields(pixel, 1, 1, 32, k8888), (Bytes{0x33, 0x22, 0x11, 0x80}));
  BmpChannelMasks opaque = k8888;
  opaque.alpha = 0;
  EXPECT_EQ(decodeBitFields(pixel, 1, 1, 32, opaque), (Bytes{0x33, 0x22, 0x11, 0xFF}));
}

TEST(BitFields, TenBitChannelsAtFullScaleAreWhite) {
  const BmpChannelMasks masks{0x3FF00000, 0x000FFC00, 0x000003FF, 0xC0000000};
  // Second pixel: blue 512 of 1023, the rest 0.
  EXPECT_EQ(decodeBitFields({0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x02, 0x00, 0x00}, 2, 1, 32, masks),
            (Bytes{255, 255, 255, 255, 128, 0, 0, 0}));
}

TEST(BitFields, TopDownRowsEndUpBottomRowFirst) {
  // Two rows of one 16-bit pixel each (rows padded to 4 bytes), top row white.
  const Bytes sixteen{0xFF, 0xFF, 0, 0, 0x00, 0x00, 0, 0};
  EXPECT_EQ(decodeBitFields(sixteen, 1, 2, 16, k565, true), (Bytes{0, 0, 0, 255, 255, 255, 255, 255}));
  const Bytes thirtyTwo{1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(decodeBitFields(thirtyTwo, 1, 2, 32, k8888, true), (Bytes{5, 6, 7, 8, 1, 2, 3, 4}));
  EXPECT_EQ(decodeBitFields(thirtyTwo, 1, 2, 32, k8888, false), thirtyTwo);
}

// The reference conversion of one pixel, written plainly.
Bytes expectedBgra(uint32_t pixel, const BmpChannelMasks& masks) {
  auto channel = [pixel](uint32_t mask) {
    const unsigned shift = bmpMaskShift(mask);
    return uint8_t(roundedScale((pixel & mask) >> shift, mask >> shift));
  };
  return {channel(masks.blue), channel(masks.green), channel(masks.red),
          masks.alpha == 0 ? uint8_t(255) : channel(masks.alpha)};
}

TEST(BitFields, EveryConversionAgreesWithThePlainFormula) {
  // A 16-bit image large enough for the per-value table holds every value;
  // small ones take the channel kernels, narrow or wide.
  const BmpChannelMasks sixteenBit[] = {k565, {0x7C00, 0x03E0, 0x001F, 0x8000},
                                        {0xC000, 0x3FF0, 0x000E, 0x0001}};
  for (const BmpChannelMasks& masks : sixteenBit) {
    for (unsigned width : {256u, 7u}) {
      const unsigned height = width == 256 ? 256 : 3;
      Bytes data;
      Bytes expected;
      for (uint32_t i = 0; i < width * height; ++i) {
        const uint32_t pixel = (i * 40503u) & 0xFFFF;
        data.insert(data.end(), {uint8_t(pixel), uint8_t(pixel >> 8)});
        if (width % 2 && i % width == width - 1) data.insert(data.end(), {0, 0});
        const Bytes bgra = expectedBgra(pixel, masks);
        expected.insert(expected.end(), bgra.begin(), bgra.end());
      }
      ASSERT_EQ(decodeBitFields(data, width, height, 16, masks), expected)
          << std::hex << masks.red << ' ' << masks.green << ' ' << masks.blue << ", width " << std::dec << width;
    }
  }
  const BmpChannelMasks thirtyTwoBit[] = {k8888, {0x000000FF, 0x0000FF00, 0x00FF0000, 0},
                                          {0x3FF00000, 0x000FFC00, 0x000003FF, 0xC0000000},
                                          {0xFE000000, 0x01FFFF80, 0x0000007F, 0}};
  std::mt19937 random(7);
  for (const BmpChannelMasks& masks : thirtyTwoBit) {
    Bytes data;
    Bytes expected;
    for (int i = 0; i < 5000; ++i) {
      const uint32_t pixel = random();
      data.insert(data.end(), {uint8_t(pixel), uint8_t(pixel >> 8), uint8_t(pixel >> 16), uint8_t(pixel >> 24)});
      const Bytes bgra = expectedBgra(pixel, masks);
      expected.insert(expected.end(), bgra.begin(), bgra.end());
    }
    ASSERT_EQ(decodeBitFields(data, 50, 100, 32, masks), expected)
        << std::hex << masks.red << ' ' << masks.green << ' ' << masks.blue;
  }
}

// Nothing is written before the decoder throws.
TEST(BitFields, ShortDataUnusableMasksOrDepthThrowAClearError) {
  struct Case {
    const char* what;
    uint64_t size;
    unsigned depth;
    BmpChannelMasks masks;
    Kxcore::ErrorStatus status;
  };
  const Case cases[] = {
      {"32-bit rows a byte short", 15, 32, k8888, Kxcore::eInvalidImageData},
      {"16-bit rows a byte short", 7, 16, k565, Kxcore::eInvalidImageData},
      {"a colour without bits", 16, 16, {0xF800, 0, 0x1F, 0}, Kxcore::ePixelFormatNotConvertible},
      {"no bit-field depth", 16, 24, k565, Kxcore::ePixelFormatNotConvertible},
  };
  const Bytes data(16, 0x40);
  for (const Case& c : cases) {
    Bytes pixels(16, kGarbage);
    EXPECT_EQ(thrownStatus([&] { decodeBmpBitFields(data.data(), c.size, c.depth, 2, false, c.masks, {pixels.data(), 8, 2}); }),
              c.status)
        << c.what;
    EXPECT_EQ(pixels, Bytes(16, kGarbage)) << c.what;
  }
}

}  // namespace
