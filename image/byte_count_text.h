#pragma once
// How the module's failure reasons write an amount of memory: "812 bytes",
// "1.2 GiB". Written with snprintf: the standard library's number formatting
// would be instantiated here with default visibility and exported from the
// module.
#include <cstdio>
#include <iterator>
#include <string>

// A double, so that an amount past 64 bits (an output's rows times its
// height) is still told.
inline std::string byteCountText(double bytes) {
  char text[32];
  if (bytes < 1024) {
    std::snprintf(text, sizeof text, bytes == 1 ? "%.0f byte" : "%.0f bytes", bytes);
    return text;
  }
  static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  double value = bytes / 1024;
  size_t unit = 0;
  for (; value >= 1024 && unit + 1 < std::size(kUnits); ++unit) value /= 1024;
  std::snprintf(text, sizeof text, "%.1f %s", value, kUnits[unit]);
  return text;
}
