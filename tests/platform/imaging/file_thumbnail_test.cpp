// Thumbnails of files through the library's interface: GetThumbnailEx and
// the preview it leaves in the cache, getThumbnail, the header reader that
// measures without pixels, and writeDibPng that saves a thumbnail.
#include <gtest/gtest.h>

#if defined(_WIN32)
#include <windows.h>
#else
#include <cstdlib>
#endif

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "host/kxerror.h"
#include "host/vimg.h"
#include "platform/imaging/bitmap.h"
#include "platform/imaging/dib.h"
#include "tests/host_path.h"
#include "tests/platform/imaging/corpus_support.h"
#include "tests/platform/imaging/thumbnail_inputs.h"
#include "tests/support/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using kxtest::Pixels;

// The returned string owns its characters, copied out before the temporary KxString goes. A call
// may therefore take pathText(p).c_str() directly as an argument; a pointer needed for longer
// wants a named string, as in the getThumbnail test.
std::u16string pathText(const fs::path& path) { return kxtest::toKxString(path).kwszPtr(); }

// The temporary stream closes at the end of the statement, so the bytes are on disk before the
// caller hands the path to the library.
void writeFile(const fs::path& path, const std::vector<uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// What a DIB holds, as a decoded bitmap.
std::unique_ptr<Vimg::Bitmap> bitmapOf(const Vimg::BitmapInfo* info, const void* bits) {
  Vimg::DibShape shape;
  // Null for a header dibShapeOf does not accept; the tests check for null before they read
  // pixels.
  if (!Vimg::dibShapeOf(info, shape)) return nullptr;
  return Vimg::bitmapFromDib(*info, shape, static_cast<const uint8_t*>(bits));
}

// Goes from handle to DIB record 0 to bitmap. The result has to outlive both the local image and
// the handle, which the caller deletes before it looks at the pixels.
std::unique_ptr<Vimg::Bitmap> bitmapOfHandle(void* handle) {
  Vimg::Image image;
  if (!image.getUserBuffer()->fromBitmapHandle(handle, nullptr, false)) return nullptr;
  const Vimg::DibRecord* record = image.getUserBuffer()->dibRecord(0);
  return bitmapOf(record->bitmapInfo, record->bits);
}

// Null both when the file does not open and when it does not decode. decodeAny picks the codec, so
// the same helper reads cached previews and written PNGs.
std::unique_ptr<Vimg::Bitmap> decodeFile(const fs::path& path) {
  const std::unique_ptr<Vimg::ByteSource> file = Vimg::openFileSource(pathText(path));
  return file ? Vimg::decodeAny(*file) : nullptr;
}

// A BMP header of that size and depth, with as few pixel bytes as given.
std::vector<uint8_t> bmpOf(int32_t width, int32_t height, uint16_t bitsPerPixel, size_t pixelBytes) {
  kxtest::BmpParts bmp;
  bmp.width = width;
  bmp.height = height;
  bmp.bitsPerPixel = bitsPerPixel;
  // Depths up to 8 bits need a colour table: two four-byte entries, black and then white, with
  // colorsUsed saying 2 to match.
  if (bitsPerPixel <= 8) {
    bmp.colorsUsed = 2;
    bmp.gap = {0, 0, 0, 0, 255, 255, 255, 0};
  }
  // The pixel bytes are independent of the size in the header, which is how a few bytes can claim
  // a huge image.
  bmp.pixels.assign(pixelBytes, 0);
  return bmp.build();
}

// A cache folder of the test's own, where GetMd5TempFile names previews.
class FileThumbnail : public ::testing::Test {
 protected:
  // The variable must be set before a test body asks for a preview's name. It belongs to the whole
  // process, so each fixture object points it at its own folder again.
  FileThumbnail() : folder_("kximaging_thumbnail") {
    const fs::path cache = folder_.file("cache");
    fs::create_directory(cache);
#if defined(_WIN32)
    SetEnvironmentVariableW(L"LOCALAPPDATA", cache.c_str());
#else
    setenv("XDG_CACHE_HOME", cache.c_str(), 1);
#endif
  }
  fs::path write(const std::string& name, const std::vector<uint8_t>& bytes) const {
    const fs::path path = folder_.file(name);
    writeFile(path, bytes);
    return path;
  }
  // Asks the library for the name, so the tests hold no copy of the naming rule. The fixture's
  // cache setting must already be in place.
  static fs::path previewOf(const fs::path& source) {
    std::u16string preview;
    Vimg::GetMd5TempFile(pathText(source).c_str(), preview);
    return fs::path(preview);
  }

  kxtest::TempFolder folder_;
};

TEST_F(FileThumbnail, GetThumbnailExGivesLongerSide1920AndLeavesThePreviewInTheCache) {
  const fs::path source = write("drawing.bmp", kxtest::runLengthBmp(3000, 2000));
  void* handle = reinterpret_cast<void*>(1);
  ASSERT_EQ(Vimg::ImageUtils::GetThumbnailEx(pathText(source).c_str(), &handle), 0)
      << kxrxLastFailure().reason.toUtf8();
  ASSERT_NE(handle, nullptr);
  std::unique_ptr<Vimg::Bitmap> thumbnail = bitmapOfHandle(handle);
  Vimg::deleteBitmapHandle(handle);
  ASSERT_TRUE(thumbnail);
  EXPECT_EQ(thumbnail->width(), 1920u);
  EXPECT_EQ(thumbnail->height(), 1280u);
  const Pixels pixels = kxtest::pixelsOf(*thumbnail);
  EXPECT_EQ(pixels, Pixels(pixels.size(), {30, 60, 90, 255}));
  // The next opening finds the same rendering in the cache.
  std::unique_ptr<Vimg::Bitmap> preview = decodeFile(previewOf(source));
  ASSERT_TRUE(preview);
  EXPECT_EQ(kxtest::pixelsOf(*preview), pixels);
}

#if !defined(_WIN32)
// The source is replaced by another file once its decode has begun (when
// the decoder asks for the memory of its first bitmap, before it reads a
// pixel): the preview is of the file that was opened, and is filed under
// that file's stamp, not under the one the path has by the time it is done.
// (Windows keeps the name of an open file from another; wine refuses it.)
TEST_F(FileThumbnail, APreviewIsFiledUnderTheStampOfTheFileDecoded) {
  const fs::path source = write("replaced.bmp", kxtest::runLengthBmp(3000, 2000));
  const fs::path replacement = write("replacement.bmp", kxtest::runLengthBmp(2000, 3000));
  const fs::path previewBefore = previewOf(source);
  struct Replace {
    fs::path source, replacement;
    bool done = false;
    std::vector<std::unique_ptr<uint8_t[]>> blocks;
  } replace{source, replacement, false, {}};
  const Vimg::RowMemory rows{[](void* context, uint64_t bytes) -> void* {
                               auto& r = *static_cast<Replace*>(context);
                               if (!r.done) {
                                 std::error_code error;
                                 fs::rename(r.replacement, r.source, error);
                                 r.done = !error;
                               }
                               r.blocks.push_back(std::make_unique<uint8_t[]>(size_t(bytes)));
                               return r.blocks.back().get();
                             },
                             &replace};
  void* handle = nullptr;
  {
    const Vimg::CallerRows replacedOnTheWay(rows);
    ASSERT_EQ(Vimg::ImageUtils::GetThumbnailEx(pathText(source).c_str(), &handle), 0)
        << kxrxLastFailure().reason.toUtf8();
  }
  ASSERT_TRUE(replace.done) << "the file was replaced while it was decoded";
  std::unique_ptr<Vimg::Bitmap> shown = bitmapOfHandle(handle);
  Vimg::deleteBitmapHandle(handle);
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->width(), 1920u) << "the file opened, not its replacement";
  EXPECT_EQ(shown->height(), 1280u);

  const fs::path previewAfter = previewOf(source);
  ASSERT_NE(previewAfter, previewBefore);
  EXPECT_FALSE(fs::exists(previewAfter)) << "the replacement has no preview yet";
  std::unique_ptr<Vimg::Bitmap> filed = decodeFile(previewBefore);
  ASSERT_TRUE(filed);
  EXPECT_EQ(kxtest::pixelsOf(*filed), kxtest::pixelsOf(*shown));
}

// The caller names the JPEG 2000 file's preview before the library opens
// the file: a file replaced in between gets no rendering under the name of
// the one it replaced, and one under its own name. A target outside the
// cache is no preview's name.
TEST_F(FileThumbnail, AJpeg2000PreviewIsNotFiledUnderTheNameOfTheFileItReplaced) {
  const fs::path source = folder_.file("scan.jp2");
  fs::copy_file(kxtest::kImageCorpus + "jp2/test-card-lossless.jp2", source);
  const fs::path namedBefore = previewOf(source);
  fs::copy_file(kxtest::kImageCorpus + "jp2/test-card-lossy-tiled.jp2", source, fs::copy_options::overwrite_existing);
  ASSERT_NE(previewOf(source), namedBefore);

  kxrxClearLastFailure();
  EXPECT_FALSE(Vimg::ImageUtils::getJP2Thumbnail(pathText(source).c_str(), pathText(namedBefore).c_str()));
  EXPECT_EQ(kxrxLastFailure().status, Kxcore::eNotApplicable);
  EXPECT_FALSE(fs::exists(namedBefore));
  for (const fs::path& target : {previewOf(source), folder_.file("elsewhere.png")}) {
    SCOPED_TRACE(target.string());
    EXPECT_TRUE(Vimg::ImageUtils::getJP2Thumbnail(pathText(source).c_str(), pathText(target).c_str()))
        << kxrxLastFailure().reason.toUtf8();
    EXPECT_TRUE(fs::exists(target));
  }
}
#endif

TEST_F(FileThumbnail, GetThumbnailExLeavesWhatItCannotReduceToTheCaller) {
  struct Case {
    fs::path file;
    Kxcore::ErrorStatus status;
  };
  std::vector<Case> cases = {
      {kxtest::kImageCorpus + "tga/common/200x32_rgb_tl_rle.tga", Kxcore::eNotApplicable},  // decoded whole only
      {kxtest::kImageCorpus + "png/interlaced/ibasn0g04.png", Kxcore::eNotApplicable},
      {folder_.file("missing.bmp"), Kxcore::eCantOpenFile},
      {write("claims.bmp", bmpOf(40000, 40000, 24, 64)), Kxcore::eImageTooLarge},
  };
#if defined(_WIN32)
  // WIC decodes them whole: the caller's own thumbnail is no slower.
  cases.push_back({kxtest::kImageCorpus + "png/basn2c08.png", Kxcore::eNotApplicable});
  cases.push_back({kxtest::kImageCorpus + "gif/chi.gif", Kxcore::eNotApplicable});
#endif
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file.string());
    void* handle = reinterpret_cast<void*>(1);
    EXPECT_NE(Vimg::ImageUtils::GetThumbnailEx(pathText(c.file).c_str(), &handle), 0);
    EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(kxrxLastFailure().status, c.status);
    EXPECT_FALSE(fs::exists(previewOf(c.file)));
  }
  EXPECT_NE(Vimg::ImageUtils::GetThumbnailEx(pathText(kxtest::kImageCorpus + "png/basn2c08.png").c_str(), nullptr), 0);
}

TEST_F(FileThumbnail, GetThumbnailIsOfTheSizeAskedWithAlphaWhereTheImageHasIt) {
  struct Case {
    const char* file;
    uint32_t bitCount;
  };
  // The depth follows transparency, not the file's own depth: a 4-bit palette image without alpha
  // comes out as 24 bits.
  const Case cases[] = {{"png/basn6a08.png", 32}, {"png/basn3p04.png", 24}, {"gif/hopper.gif", 24}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::u16string path = pathText(kxtest::kImageCorpus + c.file);
    const std::unique_ptr<Vimg::CDib> dib(Vimg::ImageUtils::getThumbnail(path.c_str(), 7, 300));
    // 7 x 300 is far from the square shape of the PNG sources, so a result that kept their
    // proportions would fail the size checks.
    ASSERT_TRUE(dib) << kxrxLastFailure().reason.toUtf8();
    EXPECT_EQ(dib->GetWidth(), 7);
    EXPECT_EQ(dib->GetHeight(), 300);
    EXPECT_EQ(dib->GetBitmapInfo()->bmiHeader.biBitCount, c.bitCount);
    EXPECT_FALSE(Vimg::ImageUtils::getThumbnail(path.c_str(), 0, 300));
  }
  EXPECT_FALSE(Vimg::ImageUtils::getThumbnail(u"", 7, 300));
}

// Measuring reads the headers alone: a header claiming far more pixels than
// its file holds measures fine.
TEST_F(FileThumbnail, ReadImageHeaderGivesSizeAndBitsPerPixelWithoutPixels) {
  struct Case {
    fs::path file;
    uint32_t width, height, bitCount;
  };
  // The first claims 27,000,000,000 pixel bytes and has none. The bilevel rows take one byte
  // padded to four, so two rows make 8. The palette PNG reports its stored 4 bits, where its
  // thumbnail has 24.
  const Case cases[] = {
      {write("claims.bmp", bmpOf(100000, 90000, 24, 0)), 100000, 90000, 24},
      {write("bilevel.bmp", bmpOf(3, 2, 1, 8)), 3, 2, 1},
      {kxtest::kImageCorpus + "png/basn3p04.png", 32, 32, 4},
      {kxtest::kImageCorpus + "png/basn6a08.png", 32, 32, 32},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file.string());
    uint32_t width = 0, height = 0, bitCount = 0;
    ASSERT_TRUE(Vimg::ImageUtils::readImageHeader(pathText(c.file).c_str(), width, height, bitCount));
    EXPECT_EQ(width, c.width);
    EXPECT_EQ(height, c.height);
    EXPECT_EQ(bitCount, c.bitCount);
  }
  uint32_t width = 0, height = 0, bitCount = 0;
  EXPECT_FALSE(Vimg::ImageUtils::readImageHeader(pathText(folder_.file("missing.bmp")).c_str(), width, height, bitCount));
}

// DIBs either way up, with a palette or without, come back from their PNG
// file as they went in.
TEST_F(FileThumbnail, WriteDibPngKeepsThePixels) {
  // The colours follow the header directly, as in a DIB in memory, which is what makes the cast to
  // BitmapInfo below work. Sixteen entries are as many as 4-bit pixels can address.
  struct Dib {
    Vimg::BitmapInfoHeader header;
    Vimg::RgbQuad colours[16];
  };
  // One 16-byte buffer serves all cases, with rows padded to 4 bytes: two rows of 2 + 2 bytes at 4
  // bits, four rows of 3 + 1 at 24 bits, four rows of 4 at 32 bits.
  const std::vector<uint8_t> bits = {0x01, 0x23, 0, 0, 0x32, 0x10, 0, 0, 10, 20, 30, 40, 50, 60, 70, 80};
  struct Case {
    const char* name;
    int32_t width, height;
    uint16_t bitCount;
    uint32_t colours;
  };
  // A negative height means the top row is stored first; the positive heights store the bottom row
  // first.
  const Case cases[] = {{"4-bit, top row first", 4, -2, 4, 4}, {"24-bit", 1, 4, 24, 0}, {"32-bit", 1, 4, 32, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Dib dib{{40, c.width, c.height, 1, c.bitCount, 0, 0, 0, 0, c.colours, 0},
            {{0, 0, 0, 0}, {255, 0, 0, 0}, {0, 255, 0, 0}, {0, 0, 255, 0}}};
    const auto* info = reinterpret_cast<const Vimg::BitmapInfo*>(&dib);
    // The name is the same for each case, so from the second on writeDibPng has to replace an
    // existing file.
    const fs::path out = folder_.file("dib.png");
    ASSERT_TRUE(Vimg::ImageUtils::writeDibPng(pathText(out).c_str(), info, bits.data()))
        << kxrxLastFailure().reason.toUtf8();
    // The expected pixels come from the same DIB read directly, so row order and palette lookup
    // are settled on both sides before comparing.
    std::unique_ptr<Vimg::Bitmap> written = decodeFile(out), given = bitmapOf(info, bits.data());
    ASSERT_TRUE(written && given);
    EXPECT_EQ(kxtest::pixelsOf(*written), kxtest::pixelsOf(*given));
    EXPECT_FALSE(Vimg::ImageUtils::writeDibPng(pathText(out).c_str(), info, nullptr));
  }
}

}  // namespace
