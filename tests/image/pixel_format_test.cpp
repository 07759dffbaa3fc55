/*
 * Checks that the setters of PixelFormatInfo and its four layout tests agree. A table pairs each
 * setter with the record it must leave, and the first test runs through it with a fresh record
 * each time. The other tests start from a setter's result and change fields afterwards to find
 * which ones a layout test reads.
 */
#include <gtest/gtest.h>

#include "host/raster_image.h"

namespace {

using Setter = void (PixelFormatInfo::*)();

struct Layout {
  const char* name;
  Setter set;
  PixelFormatInfo expected;
};

// offset/bits of red, green, blue, alpha; bits per pixel
const Layout kLayouts[] = {
    {"none", &PixelFormatInfo::setNone, {0, 0, 0, 0, 0, 0, 0, 0, 0}},
    {"555", &PixelFormatInfo::set555, {10, 5, 5, 5, 0, 5, 0, 0, 16}},
    {"BGR", &PixelFormatInfo::setBGR, {16, 8, 8, 8, 0, 8, 0, 0, 24}},
    {"RGB", &PixelFormatInfo::setRGB, {0, 8, 8, 8, 16, 8, 0, 0, 24}},
    {"BGRA", &PixelFormatInfo::setBGRA, {16, 8, 8, 8, 0, 8, 24, 8, 32}},
    {"RGBA", &PixelFormatInfo::setRGBA, {0, 8, 8, 8, 16, 8, 24, 8, 32}},
};

// Which of the four tests each layout passes: BGR, RGB, BGRA, RGBA.
struct Tests {
  bool bgr, rgb, bgra, rgba;
};
Tests testsOf(const PixelFormatInfo& f) { return {f.isBGR(), f.isRGB(), f.isBGRA(), f.isRGBA()}; }

TEST(PixelFormatInfoTest, SettersOnAClearedRecordGiveTheLayoutAndOnlyItsTest) {
  // Parallel to kLayouts: entry i belongs to layout i, so both tables must keep the same order and
  // length.
  const Tests expectedTests[] = {
      {false, false, false, false}, {false, false, false, false}, {true, false, false, false},
      {false, true, false, false},  {false, false, true, false},  {false, false, false, true},
  };
  for (size_t i = 0; i < std::size(kLayouts); ++i) {
    SCOPED_TRACE(kLayouts[i].name);
    // The record starts out cleared: setBGR() and setRGB() do not write alpha, so the zeros
    // expected there come from here.
    PixelFormatInfo f;
    (f.*kLayouts[i].set)();
    EXPECT_EQ(f, kLayouts[i].expected);
    const Tests t = testsOf(f);
    EXPECT_EQ(t.bgr, expectedTests[i].bgr);
    EXPECT_EQ(t.rgb, expectedTests[i].rgb);
    EXPECT_EQ(t.bgra, expectedTests[i].bgra);
    EXPECT_EQ(t.rgba, expectedTests[i].rgba);
  }
}

TEST(PixelFormatInfoTest, TwentyFourBitSettersAndTestsLeaveAlphaAlone) {
  PixelFormatInfo f;
  f.setBGRA();
  f.setRGB();
  EXPECT_EQ(f.alphaOffset, 24);
  EXPECT_EQ(f.alphaBits, 8);
  EXPECT_TRUE(f.isRGB());

  PixelFormatInfo g;
  g.setBGR();
  g.alphaOffset = 7;
  g.alphaBits = 3;
  EXPECT_TRUE(g.isBGR());
}

TEST(PixelFormatInfoTest, ThirtyTwoBitTestsNeedAlphaAtTwentyFour) {
  // Each copy breaks one half of the alpha condition, the width or the offset, and leaves the
  // colours in place.
  for (Setter set : {&PixelFormatInfo::setBGRA, &PixelFormatInfo::setRGBA}) {
    PixelFormatInfo noAlpha;
    (noAlpha.*set)();
    noAlpha.alphaBits = 0;
    PixelFormatInfo lowAlpha;
    (lowAlpha.*set)();
    lowAlpha.alphaOffset = 0;
    for (const PixelFormatInfo& f : {noAlpha, lowAlpha}) {
      EXPECT_FALSE(f.isBGRA());
      EXPECT_FALSE(f.isRGBA());
    }
  }
}

TEST(PixelFormatInfoTest, TestsCompareEveryColourField) {
  PixelFormatInfo f;
  f.setBGR();
  f.greenBits = 6;
  EXPECT_FALSE(f.isBGR());
  // Calling the setter again restores 8 green bits, so that the next check fails on bitsPerPixel
  // alone.
  f.setBGR();
  f.bitsPerPixel = 32;
  EXPECT_FALSE(f.isBGR());
  f.setRGBA();
  f.blueOffset = 8;
  EXPECT_FALSE(f.isRGBA());
}

}  // namespace
