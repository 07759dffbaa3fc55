#include "platform/imaging/exif.h"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace Vimg {

namespace {

constexpr uint8_t kSignature[6] = {'E', 'x', 'i', 'f', 0, 0};

enum Tag : uint32_t { kOrientation = 274, kXResolution = 282, kYResolution = 283, kResolutionUnit = 296 };
enum Type : uint32_t { kShort = 3, kLong = 4, kRational = 5 };
constexpr uint64_t kEntryBytes = 12;

// The TIFF structure after the signature, read in its byte order. Offsets
// count from its first byte.
class TiffBytes {
 public:
  explicit TiffBytes(std::span<const uint8_t> bytes) : bytes_(bytes) {}

  bool has(uint64_t at, uint64_t count) const { return at <= bytes_.size() && count <= bytes_.size() - at; }
  // Within has(at, size) only.
  uint32_t word(uint64_t at, unsigned size) const {
    uint32_t value = 0;
    for (unsigned i = 0; i < size; ++i) value |= uint32_t(bytes_[size_t(at) + i]) << 8 * (bigEndian_ ? size - 1 - i : i);
    return value;
  }
  // The byte order mark and 42; false for anything else.
  bool readHeader() {
    if (!has(0, 8)) return false;
    if (std::memcmp(bytes_.data(), "MM", 2) == 0)
      bigEndian_ = true;
    else if (std::memcmp(bytes_.data(), "II", 2) != 0)
      return false;
    return word(2, 2) == 42;
  }

 private:
  std::span<const uint8_t> bytes_;
  bool bigEndian_ = false;
};

// A SHORT or LONG entry's first value; 0 for another type or no value.
uint32_t integerOf(const TiffBytes& tiff, uint64_t entry) {
  const uint32_t type = tiff.word(entry + 2, 2), count = tiff.word(entry + 4, 4);
  if (count == 0) return 0;
  if (type == kShort) return tiff.word(entry + 8, 2);
  return type == kLong ? tiff.word(entry + 8, 4) : 0;
}

// A RATIONAL entry's first value, where its numerator and denominator lie
// inside; 0 when they do not, or the denominator is 0.
double rationalOf(const TiffBytes& tiff, uint64_t entry) {
  if (tiff.word(entry + 2, 2) != kRational || tiff.word(entry + 4, 4) == 0) return 0;
  const uint64_t at = tiff.word(entry + 8, 4);
  if (!tiff.has(at, 8)) return 0;
  const uint32_t denominator = tiff.word(at + 4, 4);
  return denominator == 0 ? 0 : double(tiff.word(at, 4)) / denominator;
}

}  // namespace

bool isExifSegment(std::span<const uint8_t> body) {
  return body.size() >= sizeof kSignature && std::memcmp(body.data(), kSignature, sizeof kSignature) == 0;
}

ExifFacts readExifSegment(std::span<const uint8_t> body) {
  ExifFacts facts;
  if (!isExifSegment(body)) return facts;
  TiffBytes tiff(body.subspan(sizeof kSignature));
  if (!tiff.readHeader()) return facts;
  const uint64_t directory = tiff.word(4, 4);
  if (!tiff.has(directory, 2)) return facts;
  // Each tag at its first appearance, as TIFF readers take it; entries that
  // do not lie wholly inside are not read. The directory's link to the next
  // one is never followed, so no chain of them can loop.
  static constexpr uint32_t kRead[] = {kOrientation, kXResolution, kYResolution, kResolutionUnit};
  bool seen[std::size(kRead)] = {};
  uint32_t orientation = kTopLeft, unit = 2;  // unstated, the unit is the inch
  double x = 0, y = 0;
  const uint32_t entries = tiff.word(directory, 2);
  uint64_t at = directory + 2;
  for (uint32_t i = 0; i < entries && tiff.has(at, kEntryBytes); ++i, at += kEntryBytes) {
    const uint32_t tag = tiff.word(at, 2);
    const auto known = std::find(std::begin(kRead), std::end(kRead), tag) - std::begin(kRead);
    if (known == std::ssize(kRead) || seen[known]) continue;
    seen[known] = true;
    switch (tag) {
      case kOrientation: orientation = integerOf(tiff, at); break;
      case kXResolution: x = rationalOf(tiff, at); break;
      case kYResolution: y = rationalOf(tiff, at); break;
      default: unit = integerOf(tiff, at); break;
    }
  }
  facts.orientation = orientationFromTag(orientation);
  // ResolutionUnit 2 is the inch, 3 the centimetre; 1 (none) states only
  // the pixels' aspect, which is no resolution.
  if (x > 0 && y > 0 && (unit == 2 || unit == 3)) {
    facts.resolutionX = x;
    facts.resolutionY = y;
    facts.resolutionUnit = unit == 2 ? 1 : 2;
  }
  return facts;
}

}  // namespace Vimg
