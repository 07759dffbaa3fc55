#pragma once
// JPEGs with Exif segments made here, for the tests of every platform, and
// where an orientation shows each stored pixel.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/imaging/bitmap.h"
#include "tests/platform/imaging/corpus_support.h"

namespace kxtest {

struct ExifTag {
  uint16_t tag;
  uint16_t type;                 // 3 SHORT: one value; 5 RATIONAL: numerator, denominator
  std::vector<uint32_t> values;
};

enum : uint16_t { kExifShort = 3, kExifRational = 5 };
enum : uint16_t { kOrientationTag = 274, kXResolutionTag = 282, kYResolutionTag = 283, kResolutionUnitTag = 296 };

// An Exif segment's body: the signature, a TIFF header in the byte order
// asked, and one directory of the tags in the order given, its rationals
// right after it. The directory's link to the next one is `next`.
inline std::vector<uint8_t> exifBody(const std::vector<ExifTag>& tags, bool bigEndian = false, uint32_t next = 0) {
  std::vector<uint8_t> out = {'E', 'x', 'i', 'f', 0, 0};
  auto put = [&](uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(uint8_t(value >> 8 * (bigEndian ? bytes - 1 - i : i)));
  };
  out.insert(out.end(), {uint8_t(bigEndian ? 'M' : 'I'), uint8_t(bigEndian ? 'M' : 'I')});
  put(42, 2);
  put(8, 4);
  put(uint32_t(tags.size()), 2);
  uint32_t outside = 8 + 2 + 12 * uint32_t(tags.size()) + 4;
  for (const ExifTag& t : tags) {
    put(t.tag, 2);
    put(t.type, 2);
    put(1, 4);
    if (t.type == kExifRational) {
      put(outside, 4);
      outside += 8;
    } else {
      put(t.values.at(0), 2);
      put(0, 2);
    }
  }
  put(next, 4);
  for (const ExifTag& t : tags) {
    if (t.type != kExifRational) continue;
    put(t.values.at(0), 4);
    put(t.values.at(1), 4);
  }
  return out;
}

inline std::vector<uint8_t> orientationExif(uint32_t orientation) {
  return exifBody({{kOrientationTag, kExifShort, {orientation}}});
}

// A JFIF segment's body: version 1.02, the density and its unit, no thumbnail.
inline std::vector<uint8_t> jfifBody(uint8_t unit, uint16_t x, uint16_t y) {
  return {'J', 'F', 'I', 'F', 0, 1, 2, unit, uint8_t(x >> 8), uint8_t(x), uint8_t(y >> 8), uint8_t(y), 0, 0};
}

struct Segment {
  uint8_t marker;  // 0xE0 JFIF, 0xE1 Exif
  std::vector<uint8_t> body;
};

// The JPEG without the JFIF and Exif (APP0 and APP1) segments it begins
// with, the segments given right after its start marker instead.
inline std::vector<uint8_t> withSegments(const std::vector<uint8_t>& jpeg, const std::vector<Segment>& segments) {
  std::vector<uint8_t> out(jpeg.begin(), jpeg.begin() + 2);
  for (const Segment& s : segments) {
    const size_t length = s.body.size() + 2;
    out.insert(out.end(), {0xFF, s.marker, uint8_t(length >> 8), uint8_t(length)});
    out.insert(out.end(), s.body.begin(), s.body.end());
  }
  size_t at = 2;
  while (jpeg.at(at) == 0xFF && (jpeg.at(at + 1) == 0xE0 || jpeg.at(at + 1) == 0xE1))
    at += 2 + size_t(jpeg.at(at + 2) << 8 | jpeg.at(at + 3));
  out.insert(out.end(), jpeg.begin() + std::ptrdiff_t(at), jpeg.end());
  return out;
}

// The stored pixel that pixel (x, y) of the shown picture is, for a stored
// picture of width by height: TIFF's and Exif's orientations 1 to 8.
inline std::pair<uint32_t, uint32_t> storedPixel(uint32_t orientation, uint32_t x, uint32_t y, uint32_t width,
                                                 uint32_t height) {
  switch (orientation) {
    case 2: return {width - 1 - x, y};
    case 3: return {width - 1 - x, height - 1 - y};
    case 4: return {x, height - 1 - y};
    case 5: return {y, x};
    case 6: return {y, height - 1 - x};
    case 7: return {width - 1 - y, height - 1 - x};
    case 8: return {width - 1 - y, x};
    default: return {x, y};
  }
}

// How many pixels of `shown` differ from `stored` shown as the orientation
// says; every pixel when the sizes do not fit.
inline uint64_t pixelsNotOriented(Vimg::Bitmap& shown, Vimg::Bitmap& stored, uint32_t orientation) {
  const bool turned = orientation >= 5;
  const uint32_t width = turned ? stored.height() : stored.width(), height = turned ? stored.width() : stored.height();
  if (shown.width() != width || shown.height() != height || shown.bitCount() != stored.bitCount())
    return uint64_t(shown.width()) * shown.height() + 1;
  uint64_t wrong = 0;
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width; ++x) {
      const auto [sx, sy] = storedPixel(orientation, x, y, stored.width(), stored.height());
      wrong += rgbaAt(shown, x, y) != rgbaAt(stored, sx, sy);
    }
  return wrong;
}

}  // namespace kxtest
