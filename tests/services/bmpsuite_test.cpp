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
#include <map>
#include <set>
#include <string>
#include <vector>

#include "fuzz/bmp_stream_fuzz.h"
#include "host/kxerror.h"
#include "host/stream.h"
#include "services/bmp_reader.h"
#include "tests/services/canonical_render.h"
#include "tests/services/raster_services_fixture.h"
#include "tests/support/corpus_manifest.h"

namespace {

namespace fs = std::filesystem;
using kxtest::Bytes;
using kxtest::fnv1a64;
using kxtest::hex64;
using kxtest::renderCanonical;
using kxtest::scaled;

// Both paths are relative, so the tests find their data only when started in the directory that
// holds tests/, with shared/ next to it.
const fs::path kCorpus = "../shared/bmpsuite";
const fs::path kManifest = "tests/services/bmpsuite_manifest.txt";

using kxtest::ManifestEntry;

std::vector<ManifestEntry> readManifest() { return kxtest::readManifest(kManifest); }

KxSmartPtr<KxGiRasterImage> readCorpusFile(const std::string& path) {
  const Bytes bytes = kxtest::readFileBytes(kCorpus / path);
  KxSmartPtr<KxRxStream> stream = kxrxCreateMemoryStream(bytes.data(), bytes.size());
  return readBmpImage(*stream, nullptr);
}

// Pins the integer rounding the checksums depend on. For 16 of 31, (16 * 510 + 31) / 62 = 8191 /
// 62 gives 132, where plain truncation of 131.6 would give 131. The last case is a channel without
// bits, which counts as opaque.
TEST(BmpCorpus, RendererScalesFiveBitChannelsWithRounding) {
  EXPECT_EQ(scaled(31, 5), 255);
  EXPECT_EQ(scaled(16, 5), 132);  // 131.6
  EXPECT_EQ(scaled(1, 5), 8);     // 8.2
  EXPECT_EQ(scaled(0xAB, 8), 0xAB);
  EXPECT_EQ(scaled(0, 0), 255);
}

// Compares in both directions: a file without a manifest line fails, and so does a line without a
// file. Only files directly in the four folders count, and the extension must be lower case.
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
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    if (entry.path.rfind("g/", 0) != 0) continue;
    ++good;
    EXPECT_EQ(entry.outcome, "match") << entry.path;
  }
  // The fixed count makes the test fail when entries drop out of the manifest, which the loop
  // alone would not notice.
  EXPECT_EQ(good, 27);
}

TEST(BmpCorpus, EveryFileHasItsManifestOutcome) {
  const std::vector<ManifestEntry> entries = readManifest();
  ASSERT_FALSE(entries.empty());
  std::map<std::string, int> outcomes;
  for (const ManifestEntry& entry : entries) {
    SCOPED_TRACE(entry.path);
    KxSmartPtr<KxGiRasterImage> image;
    // A rejected file must come back as a null image; an exception fails the test for any outcome.
    ASSERT_NO_THROW(image = readCorpusFile(entry.path));
    ++outcomes[entry.outcome];
    if (entry.outcome == "rejected") {
      EXPECT_FALSE(image);
      continue;
    }
    ASSERT_TRUE(image);
    EXPECT_EQ(image->pixelWidth(), entry.width);
    EXPECT_EQ(image->pixelHeight(), entry.height);
    // Files that merely decode are rendered too, so their rows are read although no checksum is
    // compared.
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
    // Adds seven cuts at eighths of the size: 125, 250 and so on to 875 for a file of 1000 bytes.
    for (size_t n = 1; n < 8; ++n) cuts.push_back(bytes.size() * n / 8);
    for (size_t n : cuts) {
      ASSERT_EQ(BmpStreamFuzz::checkInput(bytes.data(), n), "") << entry.path << " cut at " << n;
    }
    for (uint8_t options = 0; options < 8; ++options) {
      // A fresh copy each time, so that exactly one option byte follows the file's own bytes.
      Bytes optioned = bytes;
      optioned.push_back(options);
      ASSERT_EQ(BmpStreamFuzz::checkInput(optioned.data(), optioned.size()), "")
          << entry.path << " options " << int(options);
    }
  }
}

}  // namespace
