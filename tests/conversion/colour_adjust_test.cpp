/*
 * Pins the arithmetic of colour adjustment to worked figures: tolerant comparison, rounding, tone
 * tables under both rule sets, fading and premultiplied alpha. The functions are called directly
 * with plain numbers, so a failure here points at the arithmetic rather than at the image
 * conversion built on it. Tone tables are checked at chosen inputs and, for the extreme and
 * neutral arguments, over the full range of 256 entries.
 */
#include "conversion/colour_adjust.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace {

struct NearlyEqualCase {
  double a;
  double b;
  double tolerance;
  bool expected;
};

// The relative test applies for small tolerances: 1e12 + 1 differs from 1e12 by 1, which is 1e-12
// of its size and passes at 1e-10. At 1e-6 the absolute difference decides and the same pair
// fails. A NaN on either side counts as equal.
TEST(NearlyEqual, AbsoluteThenRelativeBelowOneTenMillionth) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const NearlyEqualCase cases[] = {
      {50.0 + 1e-11, 50.0, 1e-10, true},
      {50.0 - 1e-11, 50.0, 1e-10, true},
      {50.0 + 1e-12, 50.0, 1e-10, true},
      {50.001, 50.0, 1e-10, false},
      {50.1, 50.0, 1e-10, false},
      // Relative to the larger magnitude when the tolerance is small.
      {1e12 + 1.0, 1e12, 1e-10, true},
      {1e12 + 1.0, 1e12, 1e-6, false},
      // Relative to 0, every value beyond the absolute tolerance differs.
      {1e-10, 0.0, 1e-10, true},
      {2e-10, 0.0, 1e-10, false},
      {100.05, 100.0, 0.1, true},
      {1.0, 1.5, 0.1, false},
      {nan, 50.0, 1e-10, true},
      {0.0, nan, 1e-10, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(nearlyEqual(c.a, c.b, c.tolerance), c.expected) << c.a << " vs " << c.b << " within " << c.tolerance;
}

// Negative halves tell this rule from rounding away from zero: -2.5 gives -2, not -3. The 2.5 case
// tells it from rounding to even, which would give 2.
TEST(RoundHalfUp, HalvesGoUpwards) {
  const std::pair<double, double> cases[] = {{2.5, 3.0}, {2.49, 2.0}, {-2.5, -2.0}, {-2.51, -3.0},
                                             {0.5, 1.0}, {177.5, 178.0}, {-0.5, 0.0}};
  for (const auto& [x, expected] : cases) EXPECT_EQ(roundHalfUp(x), expected) << x;
}

struct ToneCase {
  ToneRules rules;
  double brightness;
  double contrast;
  std::vector<int> expected;  // for inputs 0, 1, 64, 127, 128, 200, 254, 255
};

// The rule sets part near white. At brightness 75 an input of 200 stops at 254 under the default
// rules but reaches 255 under the linear ones. At brightness 25 the default rules take 254 down to
// 154 yet leave 255 at 255.
TEST(ToneTable, ListedEntriesUnderBothRuleSets) {
  const int inputs[] = {0, 1, 64, 127, 128, 200, 254, 255};
  const ToneCase cases[] = {
      {ToneRules::Default, 75, 50, {63, 64, 127, 190, 191, 254, 254, 255}},
      {ToneRules::Default, 25, 50, {0, 0, 0, 27, 28, 100, 154, 255}},
      {ToneRules::Default, 50, 25, {0, 32, 95, 127, 127, 168, 222, 255}},
      {ToneRules::Default, 50, 75, {0, 0, 32, 95, 159, 231, 255, 255}},
      {ToneRules::Default, 75, 75, {31, 32, 95, 221, 222, 255, 255, 255}},
      {ToneRules::Linear, 75, 50, {63, 64, 127, 190, 191, 255, 255, 255}},
      {ToneRules::Linear, 0, 50, {0, 0, 0, 0, 1, 73, 127, 128}},
      {ToneRules::Linear, 50, 100, {0, 0, 32, 127, 128, 236, 255, 255}},
      {ToneRules::Linear, 50, 25, {63, 64, 95, 127, 127, 163, 190, 191}},
  };
  for (const auto& c : cases) {
    const ToneTable table = buildToneTable(c.brightness, c.contrast, c.rules);
    for (size_t k = 0; k < std::size(inputs); ++k)
      EXPECT_EQ(table[size_t(inputs[k])], c.expected[k])
          << (c.rules == ToneRules::Linear ? "linear" : "default") << " brightness " << c.brightness
          << " contrast " << c.contrast << " input " << inputs[k];
  }
}

// Brightness 0 blackens even 255, which brightness 25 leaves white. Contrast 0 gives the single
// level 127, and contrast 100 splits the range between 127 and 128.
TEST(ToneTable, WholeTableCases) {
  const ToneTable darkest = buildToneTable(0, 50, ToneRules::Default);
  const ToneTable brightest = buildToneTable(100, 50, ToneRules::Default);
  const ToneTable flat = buildToneTable(50, 0, ToneRules::Default);
  const ToneTable hard = buildToneTable(50, 100, ToneRules::Default);
  for (int v = 0; v < 256; ++v) {
    EXPECT_EQ(darkest[size_t(v)], 0) << v;
    EXPECT_EQ(brightest[size_t(v)], 255) << v;
    EXPECT_EQ(flat[size_t(v)], 127) << v;
    EXPECT_EQ(hard[size_t(v)], v <= 127 ? 0 : 255) << v;
  }
}

TEST(ToneTable, NeutralArgumentsGiveTheIdentity) {
  for (const ToneRules rules : {ToneRules::Default, ToneRules::Linear}) {
    for (const double level : {50.0, 50.0 + 1e-11, 50.0 - 1e-11}) {
      const ToneTable table = buildToneTable(level, level, rules);
      for (int v = 0; v < 256; ++v) ASSERT_EQ(table[size_t(v)], v) << level;
    }
  }
}

// A brightness this close to 0 is still not the all-black case. The table shifts down by 200, so
// 254 becomes 54, and 255 follows it to 55 instead of staying white.
TEST(ToneTable, BrightnessAllButZeroDarkensWhiteToo) {
  const ToneTable table = buildToneTable(1e-11, 50, ToneRules::Default);
  EXPECT_EQ(table[254], 54);
  EXPECT_EQ(table[255], 55);
}

// Contrast 75 leaves 200 in place here, whereas the default rules take it to 231 and linear
// contrast 100 takes it to 236.
TEST(ToneTable, LinearContrastJustAboveNeutralIsAlmostNeutral) {
  EXPECT_EQ(buildToneTable(50, 75, ToneRules::Linear)[200], 200);
}

TEST(ToneTable, ModeOneAloneSelectsTheLinearRules) {
  EXPECT_EQ(toneRulesForMode(1), ToneRules::Linear);
  for (const int mode : {0, 2, -1}) EXPECT_EQ(toneRulesForMode(mode), ToneRules::Default) << mode;
}

struct FadeCase {
  int value;
  int target;
  double fade;
  int expected;
};

// Halfway from 100 to 255 is 177.5, which rounds to 178, and a quarter of the way from 10 to 20 is
// 12.5, which rounds to 13. In the wrapping cases 510 - 256 is 254 and -255 + 256 is 1.
TEST(FadeChannel, RoundsHalfUpAndKeepsTheLowByte) {
  const FadeCase cases[] = {
      {100, 255, 50, 178},
      {101, 0, 50, 51},
      {0, 255, 100, 255},
      {10, 20, 25, 13},
      {77, 200, 0, 77},
      // Beyond 100 percent the value wraps in 8 bits: 510 and -255.
      {0, 255, 200, 254},
      {255, 0, 200, 1},
      // Far out of range: no undefined conversion, the low byte of a huge
      // whole number is 0.
      {0, 255, 1e300, 0},
      {0, 255, -1e300, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(fadeChannel(uint8_t(c.value), uint8_t(c.target), c.fade), c.expected)
        << c.value << " towards " << c.target << " by " << c.fade;
}

// 200 * 128 / 255 is 100.39 and gives 100. Alpha 255 returns the value unchanged and alpha 0
// clears it.
TEST(PremultiplyChannel, TruncatesValueTimesAlphaOver255) {
  EXPECT_EQ(premultiplyChannel(200, 128), 100);
  EXPECT_EQ(premultiplyChannel(200, 255), 200);
  EXPECT_EQ(premultiplyChannel(200, 0), 0);
  EXPECT_EQ(premultiplyChannel(255, 128), 128);
  // Fractions of a half and more are cut too: 0.502 and 126.502.
  EXPECT_EQ(premultiplyChannel(1, 128), 0);
  EXPECT_EQ(premultiplyChannel(254, 127), 126);
}

}  // namespace
