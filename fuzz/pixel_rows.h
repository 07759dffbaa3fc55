#pragma once
// Rows and palettes of raster images, compared the way the targets mean
// "the same image".
#include <cstdint>
#include <cstring>
#include <vector>

#include "host/raster_image.h"

namespace FuzzPixels {

inline std::vector<uint8_t> rowOf(const KxGiRasterImage& image, unsigned y) {
  std::vector<uint8_t> row(image.scanLineSize());
  image.scanLines(row.data(), y, 1);
  return row;
}

inline std::vector<uint8_t> paletteOf(const KxGiRasterImage& image) {
  std::vector<uint8_t> bytes(image.paletteDataSize());
  if (!bytes.empty()) image.paletteData(bytes.data());
  return bytes;
}

// Whether two rows hold the same first bits pixel bits (the first pixel of a
// byte in its high bits); what follows is padding.
inline bool samePixels(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, uint64_t bits) {
  const size_t bytes = size_t((bits + 7) / 8);
  if (a.size() < bytes || b.size() < bytes) return false;
  const size_t whole = size_t(bits / 8);
  if (whole != 0 && std::memcmp(a.data(), b.data(), whole) != 0) return false;
  const unsigned tail = unsigned(bits % 8);
  return tail == 0 || ((a[whole] ^ b[whole]) & uint8_t(0xFF << (8 - tail))) == 0;
}

}  // namespace FuzzPixels
