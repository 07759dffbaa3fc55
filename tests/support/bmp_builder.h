#pragma once
// BMP files laid out from their parts, for the tests, fuzz seeds and
// benchmarks that need a file of a given shape (or of a given fault).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace kxtest {

using Bytes = std::vector<uint8_t>;

inline void put16(Bytes& out, uint32_t v) {
  for (int shift = 0; shift < 16; shift += 8) out.push_back(uint8_t(v >> shift));
}
inline void put32(Bytes& out, uint32_t v) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(uint8_t(v >> shift));
}

// The parts of a BMP file; build() lays them out.
struct BmpParts {
  uint32_t headerSize = 40;
  int32_t width = 3;
  int32_t height = 2;
  uint16_t bitsPerPixel = 24;
  uint32_t compression = 0;
  int32_t pixelsPerMetreX = 2835;
  int32_t pixelsPerMetreY = -3780;
  uint32_t colorsUsed = 0;
  Bytes headerTail;  // header bytes after the fixed fields (masks of 52 bytes and more)
  Bytes gap;         // between the header and the pixel data
  Bytes pixels;
  std::optional<uint32_t> pixelOffset;  // default: just after the gap
  std::optional<uint32_t> fileSize;     // default: the real size
  std::optional<uint32_t> imageSize;    // default: the pixel data's size

  // Everything before pixel data of pixelBytes bytes, for files whose pixels
  // are written separately.
  Bytes headers(uint64_t pixelBytes) const {
    Bytes header;
    put32(header, headerSize);
    if (headerSize == 12) {
      put16(header, uint16_t(width));
      put16(header, uint16_t(height));
      put16(header, 1);
      put16(header, bitsPerPixel);
    } else {
      put32(header, uint32_t(width));
      put32(header, uint32_t(height));
      put16(header, 1);
      put16(header, bitsPerPixel);
      if (headerSize >= 40) {
        put32(header, compression);
        put32(header, imageSize.value_or(uint32_t(pixelBytes)));
        put32(header, uint32_t(pixelsPerMetreX));
        put32(header, uint32_t(pixelsPerMetreY));
        put32(header, colorsUsed);
        put32(header, 0);
      }
    }
    header.insert(header.end(), headerTail.begin(), headerTail.end());
    header.resize(std::max<size_t>(headerSize, 4), 0);
    const uint32_t offset = pixelOffset.value_or(uint32_t(14 + header.size() + gap.size()));
    const uint32_t size = uint32_t(14 + header.size() + gap.size() + pixelBytes);
    Bytes file{'B', 'M'};
    put32(file, fileSize.value_or(size));
    put32(file, 0);
    put32(file, offset);
    file.insert(file.end(), header.begin(), header.end());
    file.insert(file.end(), gap.begin(), gap.end());
    return file;
  }

  Bytes build() const {
    Bytes file = headers(pixels.size());
    file.insert(file.end(), pixels.begin(), pixels.end());
    return file;
  }
};

}  // namespace kxtest
