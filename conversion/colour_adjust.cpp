/*
 * Computes brightness, contrast, fade and alpha scaling on single 8-bit channel values.
 * buildToneTable passes each of the 256 byte values through brightness and then contrast, under
 * one of two rule sets, so applying the result takes one lookup. The tone steps saturate at 0 and
 * 255, whereas a fade wraps around. Nothing is kept between calls.
 */
#include "conversion/colour_adjust.h"

#include <algorithm>
#include <cmath>

// A NaN on either side counts as equal, because both comparisons of the difference are then false.
bool nearlyEqual(double a, double b, double tolerance) {
  const double d = a - b;
  if (!(d > tolerance || d < -tolerance)) return true;
  // A tiny tolerance is also tried relative to the larger magnitude, so big values may differ by
  // more than it. Against 0 that ratio is 1 or -1 and changes nothing.
  if (tolerance < 1e-7) {
    const double relative = d / std::max(std::fabs(a), std::fabs(b));
    return !(relative > tolerance || relative < -tolerance);
  }
  return false;
}

// Ties go up below zero too: -2.5 gives -2.
double roundHalfUp(double x) {
  const double f = std::floor(x);
  return x - f >= 0.5 ? f + 1.0 : f;
}

// The fraction is dropped, not rounded, and NaN gives 0.
uint8_t clampToByte(double x) {
  if (!(x > 0.0)) return 0;
  if (x >= 255.0) return 255;
  return uint8_t(x);
}

ToneRules toneRulesForMode(int adjustmentMode) {
  return adjustmentMode == 1 ? ToneRules::Linear : ToneRules::Default;
}

namespace {

bool nearZero(double x) { return nearlyEqual(x, 0.0, kAdjustTolerance); }

int defaultBrightness(int v, double b) {
  if (b < kNeutralLevel) {
    if (b == 0.0) return 0;
    // White stays white, unless b is all but 0.
    if (v == 255 && !nearZero(b)) return 255;
    const double amount = (1.0 - b / kNeutralLevel) * 200.0;
    return clampToByte(v - amount);
  }
  if (b == 100.0) return 255;
  if (v == 255) return 255;
  // White stays the only value at 255.
  const int brightened = clampToByte((b - kNeutralLevel) / kNeutralLevel * 127.0 + v);
  return brightened == 255 ? 254 : brightened;
}

int defaultContrast(int x, double c) {
  if (c < kNeutralLevel) {
    const double k = c / kNeutralLevel;
    double f = 1.0 - k;
    if (k != 0.0) f *= f;
    // At half the neutral level f is 0.25 and amount 31.875, so 200 becomes 168. The max and min
    // below stop values at the middle instead of letting them cross it.
    const double amount = f * 127.5;
    const double d = x - 127.5;
    // 0 and 255 keep their value unless the contrast is all but 0.
    if (!(std::fabs(d) < 127.0 || nearZero(k))) return x;
    double result = 127.5;
    if (d > 0.0) result = std::max(0.0, d - amount) + 127.5;
    if (d < 0.0) result = std::min(0.0, d + amount) + 127.5;
    return clampToByte(result);
  }
  double g = c / kNeutralLevel - 1.0;
  if (c != 100.0) g *= g;
  const double amount = g * 127.0;
  // Spread around 127, not 127.5.
  const double d = x - 127.0;
  // 127 itself takes the downward branch, so neighbours 127 and 128 move apart.
  return clampToByte(d > 0.0 ? d + amount + 127.0 : d - amount + 127.0);
}

int linearBrightness(int v, double b) {
  return clampToByte((b - kNeutralLevel) / kNeutralLevel * 127.0 + v);
}

int linearContrast(int v, double c) {
  // Above neutral the gain is 1 + 127 * t^8 with t = (c - kNeutralLevel) / 100: t = 0.5 gives
  // about 1.496, taking 200 to 236.
  const double gain = c < kNeutralLevel
                          ? c / kNeutralLevel
                          : std::pow(std::pow(127.0, 0.125) * (c - kNeutralLevel) / 100.0, 8.0) + 1.0;
  return clampToByte((v - 127.0) * gain + 127.0);
}

}  // namespace

ToneTable buildToneTable(double brightness, double contrast, ToneRules rules) {
  // A NaN setting counts as neutral, so its step is skipped.
  const bool brightnessStep =
      !nearlyEqual(brightness, kNeutralLevel, kAdjustTolerance) && brightness != kNeutralLevel;
  const bool contrastStep =
      !nearlyEqual(contrast, kNeutralLevel, kAdjustTolerance) && contrast != kNeutralLevel;
  const bool linear = rules == ToneRules::Linear;
  ToneTable table;
  for (int i = 0; i < 256; ++i) {
    int v = i;
    if (brightnessStep) v = linear ? linearBrightness(v, brightness) : defaultBrightness(v, brightness);
    if (contrastStep) v = linear ? linearContrast(v, contrast) : defaultContrast(v, contrast);
    table[size_t(i)] = uint8_t(v);
  }
  return table;
}

// Fades outside 0 to 100 overshoot and keep the low 8 bits: 200 towards 255 at 200 gives 310,
// stored as 54.
uint8_t fadeChannel(uint8_t value, uint8_t target, double fade) {
  const double rounded = roundHalfUp((double(target) - double(value)) * (fade / 100.0) + value);
  // Doubles this large are multiples of 256 (and a NaN has no low byte):
  // their low 8 bits are 0, without an out-of-range integer conversion.
  constexpr double kExactIntegerLimit = 4611686018427387904.0;  // 2^62
  if (!(rounded > -kExactIntegerLimit && rounded < kExactIntegerLimit)) return 0;
  return uint8_t(uint64_t(int64_t(rounded)) & 0xFF);
}

uint8_t premultiplyChannel(uint8_t value, uint8_t alpha) {
  const double a = alpha / 255.0;
  // Truncates: 200 at alpha 128 gives 100.
  return uint8_t(value * a);
}
