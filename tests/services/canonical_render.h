#pragma once
// Raster images in the canonical form the corpus manifests' checksums are
// taken in (tools/bmpsuite_manifest.py): RGBA, 8 bits a channel, top row
// first, unpadded; alpha 255 where it is not compared, and a pixel whose
// compared alpha is 0 all zero, since its colour is not seen. Read through
// the raster image interface, as a host reads an image.
#include <cstdint>
#include <cstdio>
#include <string>

#include "host/raster_image.h"
#include "tests/services/raster_services_fixture.h"

namespace kxtest {

inline uint64_t fnv1a64(const Bytes& bytes) {
  uint64_t hash = 0xCBF29CE484222325u;
  for (uint8_t byte : bytes) {
    hash ^= byte;
    hash *= 0x100000001B3u;
  }
  return hash;
}

inline std::string hex64(uint64_t value) {
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
  return text;
}

// A channel of the given bits at the bottom of value, as 0..255 rounded:
// round(v * 255 / max). A channel without bits (no alpha) is 255.
inline uint8_t scaled(uint32_t value, unsigned bits) {
  if (bits == 0) return 255;
  const uint64_t max = (uint64_t(1) << bits) - 1;
  return uint8_t(((value & max) * 510 + max) / (2 * max));
}

// The image as the host would show it. Indexed pixels (up to 8 bits) take
// their palette entry (blue, green, red, reserved: opaque), black for an
// index beyond it. Direct pixels follow pixelFormat, which for an image with
// a palette describes the entries, so such pixels take their depth's layout.
inline Bytes renderCanonical(const KxGiRasterImage& image, bool compareAlpha) {
  const unsigned width = image.pixelWidth();
  const unsigned height = image.pixelHeight();
  const unsigned depth = image.colorDepth();
  const Bytes palette = kxtest::imagePalette(image);
  PixelFormatInfo format = image.pixelFormat();
  if (image.numColors() != 0 && depth > 8) {
    format.setNone();
    if (depth == 16) format.set555();
    if (depth == 24) format.setBGR();
    if (depth == 32) format.setBGRA();
  }
  Bytes row(image.scanLineSize());
  Bytes out;
  out.reserve(size_t(width) * height * 4);
  for (unsigned y = height; y-- > 0;) {
    image.scanLines(row.data(), y, 1);
    for (unsigned x = 0; x < width; ++x) {
      uint8_t rgba[4] = {0, 0, 0, 255};
      if (depth <= 8) {
        const unsigned bit = x * depth;
        const unsigned index = (row[bit / 8] >> (8 - depth - bit % 8)) & ((1u << depth) - 1);
        if (size_t(index) * 4 + 3 < palette.size()) {
          rgba[0] = palette[index * 4 + 2];
          rgba[1] = palette[index * 4 + 1];
          rgba[2] = palette[index * 4];
        }
      } else {
        uint32_t value = 0;
        for (unsigned i = 0; i < depth / 8; ++i) value |= uint32_t(row[x * (depth / 8) + i]) << (8 * i);
        rgba[0] = scaled(value >> format.redOffset, format.redBits);
        rgba[1] = scaled(value >> format.greenOffset, format.greenBits);
        rgba[2] = scaled(value >> format.blueOffset, format.blueBits);
        rgba[3] = scaled(value >> format.alphaOffset, format.alphaBits);
      }
      if (!compareAlpha) {
        rgba[3] = 255;
      } else if (rgba[3] == 0) {
        rgba[0] = rgba[1] = rgba[2] = 0;
      }
      out.insert(out.end(), rgba, rgba + 4);
    }
  }
  return out;
}


}  // namespace kxtest
