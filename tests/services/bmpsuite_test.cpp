// The BMP corpus against its manifest, tests/services/bmpsuite_manifest.txt,
// which tools/bmpsuite_manifest.py writes from the corpus's reference images.
// Each decoded image is rendered through the raster image interface into the
// script's canonical form (RGBA, top row first; alpha compared only where the
// reference has an alpha channel, else 255; a pixel with alpha 0 is all 0) and
// compared by its FNV-1a 64 checksum.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz/bmp_stream_fuzz.h"
#include "host/kxerror.h"
#include "host/stream.h"
#include "services/bmp_reader.h"
#include "tests/services/raster_services_fixture.h"

namespace {

namespace fs = std::filesystem;
using kxtest::Bytes;

const fs::path kCorpus = "../shared/bmpsuite";
const fs::path kManifest = "tests/services/bmpsuite_manifest.txt";

struct ManifestEntry {
  std::string path;
  std::string outcome;  // match, decodes or rejected
  unsigned width = 0;
  unsigned height = 0;
  bool compareAlpha = false;
  std::string checksum;
  std::string reference;
};

std::vector<ManifestEntry> readManifest() {
  std::ifstream in(kManifest);
  std::vector<ManifestEntry> entries;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    ManifestEntry entry;
    std::string alpha;
    fields >> entry.path >> entry.outcome >> entry.width >> entry.height >> alpha >> entry.checksum >>
        entry.reference;
    entry.compareAlpha = alpha == "compared";
    entries.push_back(entry);
  }
  return entries;
}

uint64_t fnv1a64(const Bytes& bytes) {
  uint64_t hash = 0xCBF29CE484222325u;
  for (uint8_t byte : bytes) {
    hash ^= byte;
    hash *= 0x100000001B3u;
  }
  return hash;
}

std::string hex64(uint64_t value) {
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
  return text;
}

// A channel of the given bits at the bottom of value, as 0..255 rounded:
// round(v * 255 / max). A channel without bits (no alpha) is 255.
uint8_t scaled(uint32_t value, unsigned bits) {
  if (bits == 0) return 255;
  const uint64_t max = (uint64_t(1) << bits) - 1;
  return uint8_t(((value & max) * 510 + max) / (2 * max));
}

// The image as the host would show it. Indexed pixels (up to 8 bits) take
// their palette entry (blue, green, red, reserved: opaque), black for an
// index beyond it. Direct pixels follow pixelFormat, which for an image with
// a palette describes the entries, so such pixels take their depth's layout.
Bytes renderCanonical(const KxGiRasterImage& image, bool compareAlpha) {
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

KxSmartPtr<KxGiRasterImage> readCorpusFile(const std::string& path) {
  const Bytes bytes = kxtest::readFileBytes(kCorpus / path);
  KxSmartPtr<KxRxStream> stream = kxrxCreateMemoryStream(bytes.data(), bytes.size());
  return readBmpImage(*stream, nullptr);
}

TEST(BmpCorpus, RendererScalesFiveBitChannelsWithRounding) {
  EXPECT_EQ(scaled(31, 5), 255);
  EXPECT_EQ(scaled(16, 5), 132);  // 131.6
  EXPECT_EQ(scaled(1, 5), 8);     // 8.2
  EXPECT_EQ(scaled(0xAB, 8), 0xAB);
  EXPECT_EQ(scaled(0, 0), 255);
}

TEST(BmpCorpus, ManifestListsEveryCorpusFile) {
  ASSERT_TRUE(fs::is_directory(kCorpus)) << "corpus missing at " << kCorpus;
  std::set<std::string> listed;
  for (const ManifestEntry& entry : readManifest()) listed.insert(entry.path);
  std::set<std::string> present;
  for (const char* folder : {"g", "q", "b", "x"})
    for (const auto& file : fs::directory_iterator(kCorpus / folder))
      if (file.path().extension() == ".bmp") present.insert(std::string(folder) + "/" + file.path().filename().string());
  EXPECT_EQ(listed, present);
}

TEST(BmpCorpus, EveryGoodFileMatchesItsReference) {
  int good = 0;
  for (const ManifestEntry& entry : readManifest()) {
    if (entry.path.rfind("g/", 0) != 0) continue;
    ++good;
    EXPECT_EQ(entry.outcome, "match") << entry.path;
  }
  EXPECT_EQ(good, 27);
}

TEST(BmpCorpus, EveryFileHasItsManifestOutcome) {
  const std::vector<ManifestEntry> entries = readManifest();
  ASSERT_FALSE(entries.empty());
  std::map<std::string, int> outcomes;
  for (const ManifestEntry& entry : entries) {
    SCOPED_TRACE(entry.path);
    KxSmartPtr<KxGiRasterImage> image;
    ASSERT_NO_THROW(image = readCorpusFile(entry.path));
    ++outcomes[entry.outcome];
    if (entry.outcome == "rejected") {
      EXPECT_FALSE(image);
      continue;
    }
    ASSERT_TRUE(image);
    EXPECT_EQ(image->pixelWidth(), entry.width);
    EXPECT_EQ(image->pixelHeight(), entry.height);
    const Bytes canonical = renderCanonical(*image, entry.compareAlpha);
    if (entry.outcome == "match") {
      EXPECT_EQ(hex64(fnv1a64(canonical)), entry.checksum) << entry.reference;
    }
  }
  std::printf("corpus: %d match, %d decode, %d rejected\n", outcomes["match"], outcomes["decodes"],
              outcomes["rejected"]);
}

TEST(BmpCorpus, FuzzBodyHoldsOnEveryFileAndItsCuts) {
  for (const ManifestEntry& entry : readManifest()) {
    const Bytes bytes = kxtest::readFileBytes(kCorpus / entry.path);
    // The whole file, every cut inside the headers and palette, a few cuts in
    // the pixels, and each option of the last byte.
    std::vector<size_t> cuts;
    for (size_t n = 0; n <= std::min<size_t>(bytes.size(), 160); ++n) cuts.push_back(n);
    for (size_t n = 1; n < 8; ++n) cuts.push_back(bytes.size() * n / 8);
    for (size_t n : cuts) {
      ASSERT_EQ(BmpStreamFuzz::checkInput(bytes.data(), n), "") << entry.path << " cut at " << n;
    }
    for (uint8_t options = 0; options < 8; ++options) {
      Bytes optioned = bytes;
      optioned.push_back(options);
      ASSERT_EQ(BmpStreamFuzz::checkInput(optioned.data(), optioned.size()), "")
          << entry.path << " options " << int(options);
    }
  }
}

}  // namespace
