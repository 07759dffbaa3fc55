#pragma once
// Large files for the tests that run real loader processes: a PNG whose
// pixels the tests can tell apart anywhere, and the preview cache in a
// folder of the test's own.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "host/vimg.h"
#include "tests/host_path.h"

#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif

namespace kxtest {

// Width and height of the large test files: 4800 x 4800 RGB decodes to 69
// MB, above the 64 MiB that makes a file large, and compresses to little.
constexpr int32_t kLargeSide = 4800;

inline uint8_t sample(int32_t x, int32_t y, int channel) { return uint8_t(x * 3 + y * 5 + channel * 70); }

// The rows of a 24-bit image whose pixel (x, y) (y from the top) is
// sample(x, y, c) in RGB: BGR, bottom row first, as its bitmap holds them.
inline std::vector<uint8_t> largeRows(int32_t width, int32_t height) {
  const size_t stride = (size_t(width) * 3 + 3) / 4 * 4;
  std::vector<uint8_t> rows(stride * size_t(height));
  for (int32_t y = 0; y < height; ++y) {
    uint8_t* row = rows.data() + size_t(height - 1 - y) * stride;
    for (int32_t x = 0; x < width; ++x)
      for (int c = 0; c < 3; ++c) row[size_t(x) * 3 + size_t(c)] = sample(x, y, 2 - c);
  }
  return rows;
}

// A 24-bit RGB PNG of largeRows(width, height).
inline void writeLargePng(const std::filesystem::path& path, int32_t width, int32_t height) {
  const std::vector<uint8_t> rows = largeRows(width, height);
  Vimg::BitmapInfo info{};
  info.bmiHeader = {40, width, height, 1, 24, 0, 0, 0, 0, 0, 0};
  ASSERT_TRUE(Vimg::ImageUtils::writeDibPng(toKxString(path).kwszPtr(), &info, rows.data()));
}

// Where the imaging library keeps its previews from now on.
inline void setCacheFolder(const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder);
#if defined(_WIN32)
  SetEnvironmentVariableW(L"LOCALAPPDATA", folder.wstring().c_str());
#else
  setenv("XDG_CACHE_HOME", folder.c_str(), 1);
#endif
}

}  // namespace kxtest
