#pragma once
#include <array>
#include <cstdint>

// Colour arithmetic of the raster conversion: the tolerance test that decides
// whether an adjustment is active, the brightness/contrast tone table under
// both rule sets, fade towards a colour and premultiplication by alpha. All
// of it works on single 8-bit channel values in IEEE double precision.

// Relative below a tolerance of 1e-7, absolute above. Every comparison is
// false on a NaN, so a NaN argument compares equal.
bool nearlyEqual(double a, double b, double tolerance);

// The whole number nearest x, halves upwards: 2.5 -> 3, -2.5 -> -2.
double roundHalfUp(double x);

// min(255, max(0, x)) truncated towards zero; a NaN gives 0.
uint8_t clampToByte(double x);

// Brightness and contrast are neutral at 50; the tolerance the conversion
// uses for them and for fade.
inline constexpr double kNeutralLevel = 50.0;
inline constexpr double kAdjustTolerance = 1e-10;

// adjustmentMode 1 selects the linear rules, every other value the defaults.
enum class ToneRules { Default, Linear };
ToneRules toneRulesForMode(int adjustmentMode);

using ToneTable = std::array<uint8_t, 256>;
// Entry i is channel value i after the brightness step and then the contrast
// step; the identity when both are neutral.
ToneTable buildToneTable(double brightness, double contrast, ToneRules rules);

// (target - value) * fade/100 + value, rounded half up, low 8 bits.
uint8_t fadeChannel(uint8_t value, uint8_t target, double fade);

// value * (alpha / 255.0), truncated.
uint8_t premultiplyChannel(uint8_t value, uint8_t alpha);
