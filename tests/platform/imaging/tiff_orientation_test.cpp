// The Orientation tag, applied alike wherever TIFF is decoded: through
// libtiff, and around WIC on Windows.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "host/kxerror.h"
#include "platform/imaging/codecs.h"
#include "tests/platform/imaging/tiff_files.h"

namespace {

using namespace kxtest;
using Vimg::Bitmap;

// Every orientation shows the stored rows as the tag says, in strips and in
// tiles, with the resolutions following the axes.
TEST(Tiff, OrientationTurnsTheStoredPixels) {
  const std::vector<uint8_t> stored = {1, 2, 3, 4, 5, 6};  // 3 x 2, 8-bit grey
  struct Case {
    uint16_t orientation;
    uint32_t width;
    std::vector<uint8_t> shown;  // rows from the top
  };
  const Case cases[] = {
      {1, 3, {1, 2, 3, 4, 5, 6}}, {2, 3, {3, 2, 1, 6, 5, 4}}, {3, 3, {6, 5, 4, 3, 2, 1}},
      {4, 3, {4, 5, 6, 1, 2, 3}}, {5, 2, {1, 4, 2, 5, 3, 6}}, {6, 2, {4, 1, 5, 2, 6, 3}},
      {7, 2, {6, 3, 5, 2, 4, 1}}, {8, 2, {3, 6, 2, 5, 1, 4}},
  };
  for (bool tiled : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << "orientation " << c.orientation << (tiled ? ", tiled" : ", strips"));
      std::vector<Tag> tags = basicTags(3, 2, 8, 1, 1, 1);
      tags.push_back({274, kShort, {c.orientation}});
      tags.push_back({282, kRational, {100, 1}});
      tags.push_back({283, kRational, {200, 1}});
      std::vector<uint8_t> data = stored;
      if (tiled) {
        tags.push_back({322, kLong, {16}});
        tags.push_back({323, kLong, {16}});
        data.assign(16 * 16, 0);
        std::copy(stored.begin(), stored.begin() + 3, data.begin());
        std::copy(stored.begin() + 3, stored.end(), data.begin() + 16);
      }
      std::unique_ptr<Bitmap> bitmap = decodeTiffBytes(makeTiff(tags, {data}));
      ASSERT_TRUE(bitmap) << kxrxLastFailure().reason.toUtf8();
      ASSERT_EQ(bitmap->width(), c.width);
      ASSERT_EQ(bitmap->height(), 6 / c.width);
      std::vector<uint8_t> shown;
      for (uint32_t y = 0; y < bitmap->height(); ++y) shown.insert(shown.end(), bitmap->row(y), bitmap->row(y) + c.width);
      EXPECT_EQ(shown, c.shown);
      const bool transposed = c.orientation >= 5;
      EXPECT_EQ(bitmap->record()->resolutionX, transposed ? 200 : 100);
      EXPECT_EQ(bitmap->record()->resolutionY, transposed ? 100 : 200);
    }
  }
}

// A file cut short shows the rows it has where the orientation puts them,
// and zero where the others would be.
TEST(Tiff, OrientedCutFileShowsTheRowsItHas) {
  constexpr uint32_t kWidth = 80, kHeight = 100, kKept = 50;
  // Stored row y is all y + 1, a strip of its own: a PackBits literal run.
  std::vector<std::vector<uint8_t>> strips;
  for (uint32_t y = 0; y < kHeight; ++y) {
    strips.push_back(std::vector<uint8_t>(1 + kWidth, uint8_t(y + 1)));
    strips.back()[0] = kWidth - 1;
  }
  for (uint16_t orientation = 1; orientation <= 8; ++orientation) {
    SCOPED_TRACE(testing::Message() << "orientation " << orientation);
    std::vector<Tag> tags = basicTags(kWidth, kHeight, 8, 1, 32773, 1);
    tags.push_back({274, kShort, {orientation}});
    tags.push_back({278, kLong, {1}});
    std::vector<uint8_t> bytes = makeTiff(tags, strips);
    std::unique_ptr<Bitmap> whole = decodeTiffBytes(bytes);
    bytes.resize(bytes.size() - (1 + kWidth) * (kHeight - kKept));
    std::unique_ptr<Bitmap> cut = decodeTiffBytes(bytes);
    ASSERT_TRUE(whole && cut) << kxrxLastFailure().reason.toUtf8();
    ASSERT_EQ(cut->width(), whole->width());
    ASSERT_EQ(cut->height(), whole->height());
    uint32_t wrong = 0;
    for (uint32_t y = 0; y < cut->height(); ++y)
      for (uint32_t x = 0; x < cut->width(); ++x) {
        const uint8_t shown = whole->row(y)[x];
        wrong += cut->row(y)[x] != (shown <= kKept ? shown : 0);
      }
    EXPECT_EQ(wrong, 0u);
  }
}

// The corpus's oriented pictures, and some of them cut by libtiff's tiffcp
// into strips of a few rows or small tiles (oriented in many blocks), show
// the size and picture expected of the corpus file.
TEST(Tiff, OrientationOfCorpusPicturesInStripsAndTiles) {
  const struct {
    std::string file;
    const char* shows;
  } cases[] = {
      {kImageCorpus + "tiff/g4_orientation_1.tif", "tiff/g4_orientation_1.tif"},
      {kImageCorpus + "tiff/g4_orientation_2.tif", "tiff/g4_orientation_2.tif"},
      {kImageCorpus + "tiff/g4_orientation_3.tif", "tiff/g4_orientation_3.tif"},
      {kImageCorpus + "tiff/g4_orientation_5.tif", "tiff/g4_orientation_5.tif"},
      {kImageCorpus + "tiff/g4_orientation_6.tif", "tiff/g4_orientation_6.tif"},
      {kTestData + "tiff/g4_orientation_3_rows7.tif", "tiff/g4_orientation_3.tif"},
      {kTestData + "tiff/g4_orientation_5_tiles16.tif", "tiff/g4_orientation_5.tif"},
      {kTestData + "tiff/g4_orientation_6_rows1.tif", "tiff/g4_orientation_6.tif"},
  };
  const std::vector<CorpusFile> manifest = corpusFiles({"TIFF"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const auto shown =
        std::find_if(manifest.begin(), manifest.end(), [&](const CorpusFile& f) { return f.path == c.shows; });
    const Expected* expected = expectedFor(kTiffPictures, c.shows);
    ASSERT_TRUE(shown != manifest.end() && expected);
    expectPicture(Vimg::decodeTiff, Vimg::readTiffInfo, c.file, *shown, *expected);
  }
}

}  // namespace
