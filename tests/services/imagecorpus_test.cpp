// The image corpus against its manifest, tests/services/imagecorpus_manifest.txt,
// which tools/imagecorpus_manifest.py writes from an independent decoder's
// renderings. Every file is opened as a host opens it, through imageFromFile,
// and read back through the raster image interface in canonical form.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/services/canonical_render.h"
#include "tests/services/raster_services_fixture.h"

namespace {

namespace fs = std::filesystem;
using kxtest::Bytes;

const fs::path kCorpus = "../shared/imagecorpus";
const fs::path kManifest = "tests/services/imagecorpus_manifest.txt";

struct ManifestEntry {
  std::string path;
  std::string outcome;  // match, decodes or safe
  unsigned width = 0;
  unsigned height = 0;
  bool compareAlpha = false;
  std::string checksum;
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
    fields >> entry.path >> entry.outcome >> entry.width >> entry.height >> alpha >> entry.checksum;
    entry.compareAlpha = alpha == "compared";
    entries.push_back(entry);
  }
  return entries;
}

#if defined(_WIN32)
// Where the Windows build, which decodes through WIC (wine's, under test),
// parts from the manifest, and why.
const std::map<std::string, std::string> kPlatformOutcomes = {
};
#else
const std::map<std::string, std::string> kPlatformOutcomes;
#endif

TEST(ImageCorpus, ManifestListsEveryCorpusImage) {
  ASSERT_TRUE(fs::is_directory(kCorpus)) << "corpus missing at " << kCorpus;
  std::set<std::string> listed;
  for (const ManifestEntry& entry : readManifest()) listed.insert(entry.path);
  std::set<std::string> present;
  std::ifstream index(kCorpus / "MANIFEST.tsv");
  std::string line;
  std::getline(index, line);
  while (std::getline(index, line)) present.insert(line.substr(0, line.find('\t')));
  EXPECT_EQ(listed, present);
}

TEST(ImageCorpus, EveryFileHasItsManifestOutcome) {
  KxRasterModuleObject module(nullptr);
  std::map<std::string, int> outcomes;
  for (const ManifestEntry& manifest : readManifest()) {
    SCOPED_TRACE(manifest.path);
    ManifestEntry entry = manifest;
    if (auto platform = kPlatformOutcomes.find(entry.path); platform != kPlatformOutcomes.end())
      entry.outcome = platform->second.substr(0, platform->second.find(' '));
    KxSmartPtr<KxGiRasterImage> image;
    ASSERT_NO_THROW(image = module.imageFromFile(kxtest::toKxString(kCorpus / entry.path), nullptr));
    ++outcomes[entry.outcome];
    if (entry.outcome == "rejected") {
      EXPECT_FALSE(image);
      continue;
    }
    if (entry.outcome == "safe") {
      // Failing is fine; an image must be sane and every row readable.
      if (image) {
        EXPECT_GT(image->pixelWidth(), 0u);
        EXPECT_GT(image->pixelHeight(), 0u);
        kxtest::renderCanonical(*image, true);
      }
      continue;
    }
    ASSERT_TRUE(image) << KxString(kxrxLastFailure().reason).toUtf8();
    EXPECT_EQ(image->pixelWidth(), entry.width);
    EXPECT_EQ(image->pixelHeight(), entry.height);
    const Bytes canonical = kxtest::renderCanonical(*image, entry.compareAlpha);
    if (entry.outcome == "match") {
      EXPECT_EQ(kxtest::hex64(kxtest::fnv1a64(canonical)), entry.checksum);
    }
  }
  std::printf("corpus: %d match, %d decode, %d safe, %d rejected\n", outcomes["match"],
              outcomes["decodes"], outcomes["safe"], outcomes["rejected"]);
}

}  // namespace
