#pragma once
// What the tests of our container decoders (BMP, TGA, ICO) share: the image
// corpus's manifest, and decoded bitmaps in the canonical form the reference
// checksums are taken in (that of tools/bmpsuite_manifest.py): RGBA, 8 bits a
// channel, top row first, unpadded; alpha 255 where it is not compared, and
// a pixel whose compared alpha is 0 all zero, since its colour is not seen.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "host/kxerror.h"
#include "platform/imaging/codecs.h"
#include "tests/platform/imaging/decoder_test_support.h"

namespace kxtest {

// A pixel as red, green, blue, alpha: palette entries and 24-bit pixels
// opaque, 32-bit ones with their fourth byte. An index past the palette
// reads black.
inline std::array<uint8_t, 4> rgbaAt(Vimg::Bitmap& bitmap, uint32_t x, uint32_t y) {
  const uint8_t* row = bitmap.row(y);
  const uint32_t bits = bitmap.bitCount();
  if (bits <= 8) {
    const unsigned index = (row[x * bits / 8] >> (8 - bits - x * bits % 8)) & ((1u << bits) - 1);
    if (index >= bitmap.paletteEntries()) return {0, 0, 0, 255};
    const Vimg::RgbQuad entry = bitmap.palette()[index];
    return {entry.rgbRed, entry.rgbGreen, entry.rgbBlue, 255};
  }
  const uint8_t* p = row + x * (bits / 8);
  return {p[2], p[1], p[0], bits == 32 ? p[3] : uint8_t(255)};
}

using Pixels = std::vector<std::array<uint8_t, 4>>;

// Every pixel as rgbaAt gives it, top row first.
inline Pixels pixelsOf(Vimg::Bitmap& bitmap) {
  Pixels out;
  for (uint32_t y = 0; y < bitmap.height(); ++y)
    for (uint32_t x = 0; x < bitmap.width(); ++x) out.push_back(rgbaAt(bitmap, x, y));
  return out;
}

inline std::vector<uint8_t> canonicalRgba(Vimg::Bitmap& bitmap, bool compareAlpha) {
  std::vector<uint8_t> out;
  for (std::array<uint8_t, 4> p : pixelsOf(bitmap)) {
    if (!compareAlpha) p[3] = 255;
    if (p[3] == 0) p = {0, 0, 0, 0};
    out.insert(out.end(), p.begin(), p.end());
  }
  return out;
}

inline std::string checksum(const std::vector<uint8_t>& bytes) {
  uint64_t hash = 0xCBF29CE484222325u;
  for (uint8_t byte : bytes) {
    hash ^= byte;
    hash *= 0x100000001B3u;
  }
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
  return text;
}

inline std::string failureReason() { return kxrxLastFailure().reason.toUtf8(); }

// What an `ok` file of the corpus decodes to; the checksum is that of its
// reference rendering in canonical form.
struct Expected {
  const char* path;
  uint32_t bitCount;
  bool compareAlpha;
  const char* checksum;
};

// A result that is no image must say why; an image must be a sane one whose
// headers alone tell its size and depth.
inline void expectCleanOutcome(const Vimg::ByteSource& input, Vimg::Bitmap* bitmap, InfoReader readInfo) {
  if (!bitmap) {
    EXPECT_NE(kxrxLastFailure().status, Kxcore::eOk);
    EXPECT_FALSE(failureReason().empty());
    return;
  }
  EXPECT_GT(bitmap->width(), 0u);
  EXPECT_GT(bitmap->height(), 0u);
  Vimg::HeaderInfo info;
  ASSERT_TRUE(readInfo(input, info)) << failureReason();
  EXPECT_EQ(info.width, bitmap->width());
  EXPECT_EQ(info.height, bitmap->height());
  EXPECT_EQ(info.bitCount, bitmap->bitCount());
}

// Every line of the corpus manifest of the given format: `ok` files decode to
// their size, depth and reference pixels (each must have its Expected);
// `fail-or-safe` files give no image with a reason, or a sane one (and the
// reference pixels where an Expected names them).
template <size_t N>
void checkCorpus(const std::string& format, Decoder decode, InfoReader readInfo, const Expected (&table)[N]) {
  std::ifstream manifest(kImageCorpus + "MANIFEST.tsv");
  ASSERT_TRUE(manifest) << "the image corpus is missing";
  std::string line;
  std::getline(manifest, line);  // the column names
  int files = 0;
  while (std::getline(manifest, line)) {
    std::istringstream fields(line);
    std::string path, lineFormat, outcome, width, height;
    std::getline(fields, path, '\t');
    std::getline(fields, lineFormat, '\t');
    std::getline(fields, outcome, '\t');
    std::getline(fields, width, '\t');
    std::getline(fields, height, '\t');
    if (lineFormat != format) continue;
    ++files;
    SCOPED_TRACE(path);
    const std::vector<uint8_t> bytes = readBytes(kImageCorpus + path);
    ASSERT_FALSE(bytes.empty());
    const Vimg::MemorySource input(bytes.data(), bytes.size());
    kxrxClearLastFailure();
    std::unique_ptr<Vimg::Bitmap> bitmap = decode(input);
    const Expected* expected = nullptr;
    for (const Expected& e : table)
      if (path == e.path) expected = &e;
    if (outcome == "ok") {
      EXPECT_TRUE(expected) << "no expected pixels for this file";
      if (!bitmap) {
        ADD_FAILURE() << "no image: " << failureReason();
        continue;
      }
      EXPECT_EQ(std::to_string(bitmap->width()), width);
      EXPECT_EQ(std::to_string(bitmap->height()), height);
    }
    expectCleanOutcome(input, bitmap.get(), readInfo);
    if (bitmap && expected) {
      EXPECT_EQ(bitmap->bitCount(), expected->bitCount);
      EXPECT_EQ(checksum(canonicalRgba(*bitmap, expected->compareAlpha)), expected->checksum);
    }
  }
  EXPECT_GT(files, 0) << "no " << format << " files in the manifest";
}

}  // namespace kxtest
