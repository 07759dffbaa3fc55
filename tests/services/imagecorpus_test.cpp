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
#include <string>
#include <vector>

#include "tests/services/canonical_render.h"
#include "tests/services/raster_services_fixture.h"
#include "tests/support/corpus_manifest.h"

namespace {

namespace fs = std::filesystem;
using kxtest::Bytes;

// Both paths are relative, so they resolve against the working directory: the tests have to run
// from the folder that holds tests/, with the corpus in a sibling shared/ folder.
const fs::path kCorpus = "../shared/imagecorpus";
const fs::path kManifest = "tests/services/imagecorpus_manifest.txt";

using kxtest::ManifestEntry;

std::vector<ManifestEntry> readManifest() { return kxtest::readManifest(kManifest); }

#if defined(_WIN32)
// Where the Windows build, which decodes through WIC (wine's, under test),
// parts from the manifest, and why.
const std::map<std::string, std::string> kPlatformOutcomes = {
    {"jp2/16bit.cropped.j2k", "rejected: no JPEG 2000 codec in this build"},
    {"jp2/comment.jp2", "rejected: no JPEG 2000 codec in this build"},
    {"jp2/rgb_trns_ycbc.jp2", "rejected: no JPEG 2000 codec in this build"},
    {"jp2/test-card-lossless.jp2", "rejected: no JPEG 2000 codec in this build"},
    {"jp2/test-card-lossy-tiled.jp2", "rejected: no JPEG 2000 codec in this build"},
    {"jpeg/app13-multiple.jpg", "decodes: wine's JPEG decoder rounds otherwise (by up to 7)"},
    {"jpeg/flower.jpg", "decodes: wine's JPEG decoder rounds otherwise (by up to 7)"},
    {"jpeg/hopper.jpg", "decodes: wine's JPEG decoder rounds otherwise (by up to 7)"},
    {"jpeg/hopper_orientation_2.jpg", "decodes: wine's JPEG decoder rounds otherwise (by up to 7)"},
    {"jpeg/hopper_orientation_3.jpg", "decodes: wine's JPEG decoder rounds otherwise (by up to 7)"},
    {"jpeg/hopper_orientation_5.jpg", "decodes: wine's JPEG decoder rounds otherwise (by up to 7)"},
    {"jpeg/hopper_orientation_6.jpg", "decodes: wine's JPEG decoder rounds otherwise (by up to 7)"},
    {"jpeg/junk_jpeg_header.jpg", "decodes: wine's JPEG decoder rounds otherwise (by up to 7)"},
    {"jpeg/pil_sample_cmyk.jpg", "decodes: wine's JPEG decoder rounds otherwise (by up to 7)"},
    {"tiff/16bit.MM.deflate.tif", "decodes: wine swaps the bytes of big-endian 16-bit samples"},
    {"tiff/child_ifd.tiff", "rejected: wine's TIFF decoder does not read JPEG-compressed YCbCr TIFF"},
    {"tiff/hopper_jpg.tif", "rejected: wine's TIFF decoder does not read JPEG-compressed TIFF: the file opens, its pixels do not"},
    {"tiff/rdf.tif", "rejected: wine's TIFF decoder does not read a palette with an extra alpha sample"},
    {"tiff/tiff_16bit_RGBa.tiff", "rejected: wine's TIFF decoder does not read no converter from 64-bit premultiplied RGBA"},
    {"tiff/tiff_gray_2_4_bpp/hopper2.tif", "rejected: wine's TIFF decoder does not read 2-bit grey"},
    {"tiff/tiff_gray_2_4_bpp/hopper2I.tif", "rejected: wine's TIFF decoder does not read 2-bit grey"},
    {"tiff/tiff_strip_cmyk_jpeg.tif", "rejected: wine's TIFF decoder does not read JPEG-compressed CMYK TIFF: the file opens, its pixels do not"},
    {"tiff/tiff_strip_planar_16bit_RGBa.tiff", "rejected: wine's TIFF decoder does not read planar samples"},
    {"tiff/tiff_strip_planar_lzw.tiff", "rejected: wine's TIFF decoder does not read planar samples"},
    {"tiff/tiff_strip_ycbcr_jpeg_2x2_sampling.tif", "rejected: wine's TIFF decoder does not read JPEG-compressed YCbCr TIFF"},
    {"tiff/tiff_tiled_planar_lzw.tiff", "rejected: wine's TIFF decoder does not read planar samples"},
    {"tiff/tiff_tiled_ycbcr_jpeg_1x1_sampling.tif", "rejected: wine's TIFF decoder does not read JPEG-compressed YCbCr TIFF"},
};
#else
// Empty here, so the lookup below finds nothing and the manifest's own outcomes stand.
const std::map<std::string, std::string> kPlatformOutcomes;
#endif

// Comparing the two sets catches a difference either way: an image the manifest lacks, and a
// manifest entry the corpus no longer lists.
TEST(ImageCorpus, ManifestListsEveryCorpusImage) {
  ASSERT_TRUE(fs::is_directory(kCorpus)) << "corpus missing at " << kCorpus;
  std::set<std::string> listed;
  for (const ManifestEntry& entry : readManifest()) listed.insert(entry.path);
  std::set<std::string> present;
  // The corpus's own index is read, not the folders, so an image on disk that the index leaves out
  // does not show up here. An index that cannot be opened leaves the set empty.
  std::ifstream index(kCorpus / "MANIFEST.tsv");
  std::string line;
  // Drops the first line so that it is not taken for a path. In each later line the path is the
  // text before the first tab; a line without a tab goes in whole, since find then gives npos.
  std::getline(index, line);
  while (std::getline(index, line)) present.insert(line.substr(0, line.find('\t')));
  EXPECT_EQ(listed, present);
}

// The outcome word picks the checks: "rejected" wants no image, "safe" accepts none or a readable
// one, "match" wants size and checksum. Any other word, such as "decodes", gets the size check and
// a full read.
TEST(ImageCorpus, EveryFileHasItsManifestOutcome) {
  KxRasterModuleObject module(nullptr);
  std::map<std::string, int> outcomes;
  for (const ManifestEntry& manifest : readManifest()) {
    SCOPED_TRACE(manifest.path);
    // A copy, because a platform outcome replaces the outcome alone; size, checksum and alpha flag
    // stay the manifest's.
    ManifestEntry entry = manifest;
    // The word before the colon is the outcome, the rest a note for readers: "decodes: wine's JPEG
    // decoder rounds otherwise (by up to 7)" becomes "decodes", which drops the checksum
    // comparison but keeps the size check.
    if (auto platform = kPlatformOutcomes.find(entry.path); platform != kPlatformOutcomes.end())
      entry.outcome = platform->second.substr(0, platform->second.find(':'));
    KxSmartPtr<KxGiRasterImage> image;
    // A refused file has to come back as a null image. An exception ends the whole test here,
    // leaving the remaining files unopened.
    ASSERT_NO_THROW(image = module.imageFromFile(kxtest::toKxString(kCorpus / entry.path), nullptr));
    // Counted before the checks, so the totals printed at the end are expected outcomes, not
    // passes.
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
        // The result is dropped; the call is made because it reads each row through scanLines.
        kxtest::renderCanonical(*image, true);
      }
      continue;
    }
    // Recorded without ending the test, so the files after this one still run.
    if (!image) {
      ADD_FAILURE() << "no image: " << kxrxLastFailure().reason.toUtf8();
      continue;
    }
    EXPECT_EQ(image->pixelWidth(), entry.width);
    EXPECT_EQ(image->pixelHeight(), entry.height);
    // Rendered for "decodes" as well, so its rows are read even though no checksum is compared.
    const Bytes canonical = kxtest::renderCanonical(*image, entry.compareAlpha);
    // The checksums are compared as text, so the manifest has to hold 16 lower-case digits with
    // leading zeros, as hex64 writes them: 0xAB is 00000000000000ab.
    if (entry.outcome == "match") {
      EXPECT_EQ(kxtest::hex64(kxtest::fnv1a64(canonical)), entry.checksum);
    }
  }
  // Indexing the map gives 0 for an outcome that never came up.
  std::printf("corpus: %d match, %d decode, %d safe, %d rejected\n", outcomes["match"],
              outcomes["decodes"], outcomes["safe"], outcomes["rejected"]);
}

}  // namespace
