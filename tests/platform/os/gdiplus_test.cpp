// The GDI+ calls of the OS layer: GDI+ itself on Windows (wine's in CI),
// the imaging library's answers elsewhere. The same files give the same
// sizes, pixel formats and thumbnails either way.
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "host/gdiplus.h"
#include "host/kxerror.h"
#include "host/vimg.h"
#include "tests/host_path.h"
#include "tests/support/bmp_builder.h"
#include "tests/support/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using namespace KxGdiplus;
using Rgb = std::array<int, 3>;

std::u16string pathText(const fs::path& path) { return kxtest::toKxString(path).kwszPtr(); }

void writeFile(const fs::path& path, const std::vector<uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// A BMP of 2^bits colours (all grey levels, or black and white), or 24-bit;
// each row's bytes count up from its number.
std::vector<uint8_t> bmpOf(int32_t width, int32_t height, uint16_t bits) {
  kxtest::BmpParts bmp;
  bmp.width = width;
  bmp.height = height;
  bmp.bitsPerPixel = bits;
  if (bits <= 8) {
    bmp.colorsUsed = 1u << bits;
    for (uint32_t i = 0; i < bmp.colorsUsed; ++i) {
      const auto level = uint8_t(i * 255 / (bmp.colorsUsed - 1));
      bmp.gap.insert(bmp.gap.end(), {level, level, level, 0});
    }
  }
  const size_t stride = (size_t(width) * bits + 31) / 32 * 4;
  for (int32_t y = 0; y < height; ++y)
    for (size_t i = 0; i < stride; ++i) bmp.pixels.push_back(uint8_t(y + i));
  return bmp.build();
}

// 300 x 200 in four quarters of one colour each, as a 24-bit BMP.
const Rgb kQuarters[2][2] = {{Rgb{200, 30, 40}, Rgb{10, 220, 90}}, {Rgb{0, 0, 250}, Rgb{250, 250, 0}}};
std::vector<uint8_t> quartersBmp() {
  kxtest::BmpParts bmp;
  bmp.width = 300;
  bmp.height = 200;
  for (int row = 199; row >= 0; --row)  // bottom row first
    for (int x = 0; x < 300; ++x) {
      const Rgb& c = kQuarters[row / 100][x / 150];
      bmp.pixels.insert(bmp.pixels.end(), {uint8_t(c[2]), uint8_t(c[1]), uint8_t(c[0])});
    }
  return bmp.build();
}

// Colour of pixel x of row y (from the top) of a decoded 24- or 32-bit image.
Rgb colourAt(const Vimg::DibRecord& dib, uint32_t x, uint32_t y) {
  const uint8_t* p = dib.bits + (dib.rowCount - 1 - y) * dib.stride + x * (dib.bitCount / 8);
  return {p[2], p[1], p[0]};
}

class Gdiplus : public ::testing::Test {
 protected:
  Gdiplus() : folder_("kxos_gdiplus") {
    const GdiplusStartupInput input{1, nullptr, 0, 0};
    started_ = GdiplusStartup(&token_, &input, nullptr);
  }
  ~Gdiplus() override {
    if (started_ == Ok) GdiplusShutdown(token_);
  }
  fs::path write(const std::string& name, const std::vector<uint8_t>& bytes) const {
    const fs::path path = folder_.file(name);
    writeFile(path, bytes);
    return path;
  }

  kxtest::TempFolder folder_;
  uintptr_t token_ = 0;
  Status started_ = GenericError;
};

TEST_F(Gdiplus, MeasuresSizeAndPixelFormat) {
  ASSERT_EQ(started_, Ok);
  const uint8_t rgba[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  const fs::path png = folder_.file("rgba.png");
  ASSERT_TRUE(Vimg::ImageUtils::writeRgbaPng(pathText(png).c_str(), 3, 1, rgba, sizeof rgba));
  struct Case {
    fs::path file;
    uint32_t width, height;
    PixelFormat format;
  };
  const Case cases[] = {
      {write("bilevel.bmp", bmpOf(37, 5, 1)), 37, 5, PixelFormat1bppIndexed},
      {write("grey.bmp", bmpOf(20, 30, 8)), 20, 30, PixelFormat8bppIndexed},
      {write("colour.bmp", bmpOf(7, 3, 24)), 7, 3, PixelFormat24bppRGB},
      {png, 3, 1, PixelFormat32bppARGB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file.string());
    for (bool asBitmap : {false, true}) {
      GpImage* image = nullptr;
      GpBitmap* bitmap = nullptr;
      ASSERT_EQ(asBitmap ? GdipCreateBitmapFromFile(pathText(c.file).c_str(), &bitmap)
                         : GdipLoadImageFromFile(pathText(c.file).c_str(), &image),
                Ok);
      if (asBitmap) image = bitmap;
      uint32_t width = 0, height = 0;
      PixelFormat format = 0;
      EXPECT_EQ(GdipGetImageWidth(image, &width), Ok);
      EXPECT_EQ(GdipGetImageHeight(image, &height), Ok);
      EXPECT_EQ(GdipGetImagePixelFormat(image, &format), Ok);
      EXPECT_EQ(width, c.width);
      EXPECT_EQ(height, c.height);
      EXPECT_EQ(format, c.format);
      EXPECT_EQ(GdipDisposeImage(image), Ok);
    }
  }
  GpImage* image = reinterpret_cast<GpImage*>(1);
  EXPECT_NE(GdipLoadImageFromFile(pathText(folder_.file("missing.bmp")).c_str(), &image), Ok);
}

// A thumbnail at the size asked, saved as a PNG file with the encoder the
// imaging library names: each quarter keeps its colour. GDI+ filters as it
// likes near the edges between them; here every pixel is the exact mean.
TEST_F(Gdiplus, MakesAThumbnailAndSavesItAsPng) {
  ASSERT_EQ(started_, Ok);
  GpBitmap* bitmap = nullptr;
  ASSERT_EQ(GdipCreateBitmapFromFile(pathText(write("quarters.bmp", quartersBmp())).c_str(), &bitmap), Ok);
  GpImage* thumbnail = nullptr;
  ASSERT_EQ(GdipGetImageThumbnail(bitmap, 30, 20, &thumbnail, nullptr, nullptr), Ok);
  uint32_t width = 0, height = 0;
  EXPECT_EQ(GdipGetImageWidth(thumbnail, &width), Ok);
  EXPECT_EQ(GdipGetImageHeight(thumbnail, &height), Ok);
  EXPECT_EQ(width, 30u);
  EXPECT_EQ(height, 20u);
  Vimg::Guid png{};
  ASSERT_GE(Vimg::GetEncoderClassID(u"image/png", &png), 0);
  const fs::path out = folder_.file("preview.png");
  EXPECT_EQ(GdipSaveImageToFile(thumbnail, pathText(out).c_str(), &png, nullptr), Ok);
  EXPECT_EQ(GdipDisposeImage(thumbnail), Ok);
  EXPECT_EQ(GdipDisposeImage(bitmap), Ok);

  Vimg::Image saved;
  ASSERT_EQ(saved.getUserBuffer()->decodeFile(pathText(out)), 0);
  const Vimg::DibRecord& dib = *saved.getUserBuffer()->dibRecord(0);
  ASSERT_EQ(saved.size().width, 30);
  ASSERT_EQ(saved.size().height, 20);
  ASSERT_GE(dib.bitCount, 24u);
  for (uint32_t y = 0; y < 20; ++y) {
    for (uint32_t x = 0; x < 30; ++x) {
#if defined(_WIN32)
      if ((x + 2) % 15 < 4 || (y + 2) % 10 < 4) continue;
#endif
      const Rgb expected = kQuarters[y / 10][x / 15], got = colourAt(dib, x, y);
      for (int c = 0; c < 3; ++c) EXPECT_NEAR(got[c], expected[c], 2) << x << ", " << y;
    }
  }
}

#if !defined(_WIN32)

// The header alone is read: a file claiming 100000 x 90000 pixels with
// almost no data measures fine, and only its thumbnail fails.
TEST_F(Gdiplus, MeasuringReadsNoPixels) {
  ASSERT_EQ(started_, Ok);
  kxtest::BmpParts claim;
  claim.width = 100000;
  claim.height = 90000;
  claim.pixels.assign(16, 0);
  GpImage* image = nullptr;
  ASSERT_EQ(GdipLoadImageFromFile(pathText(write("claim.bmp", claim.build())).c_str(), &image), Ok);
  uint32_t width = 0, height = 0;
  EXPECT_EQ(GdipGetImageWidth(image, &width), Ok);
  EXPECT_EQ(GdipGetImageHeight(image, &height), Ok);
  EXPECT_EQ(width, 100000u);
  EXPECT_EQ(height, 90000u);
  GpImage* thumbnail = reinterpret_cast<GpImage*>(1);
  EXPECT_EQ(GdipGetImageThumbnail(image, 1920, 1728, &thumbnail, nullptr, nullptr), UnknownImageFormat);
  EXPECT_EQ(thumbnail, nullptr);
  EXPECT_EQ(kxrxLastFailure().status, Kxcore::eImageTooLarge);
  EXPECT_EQ(GdipDisposeImage(image), Ok);
}

// What our layer refuses rather than crash or guess at.
TEST_F(Gdiplus, RefusesHandlesAndRequestsItCannotServe) {
  ASSERT_EQ(started_, Ok);
  GpImage* image = nullptr;
  ASSERT_EQ(GdipLoadImageFromFile(pathText(write("colour.bmp", bmpOf(7, 3, 24))).c_str(), &image), Ok);
  GpImage* thumbnail = nullptr;
  ASSERT_EQ(GdipGetImageThumbnail(image, 3, 1, &thumbnail, nullptr, nullptr), Ok);
  Vimg::Guid bmp{};
  ASSERT_GE(Vimg::GetEncoderClassID(u"image/bmp", &bmp), 0);
  GpImage* stray = reinterpret_cast<GpImage*>(&bmp);
  uint32_t width = 0;
  GpImage* out = nullptr;
  EXPECT_EQ(GdipGetImageWidth(stray, &width), InvalidParameter);
  EXPECT_EQ(GdipGetImageWidth(nullptr, &width), InvalidParameter);
  EXPECT_EQ(GdipGetImageWidth(image, nullptr), InvalidParameter);
  EXPECT_EQ(GdipGetImageThumbnail(image, 0, 1, &out, nullptr, nullptr), InvalidParameter);
  EXPECT_EQ(GdipGetImageThumbnail(thumbnail, 1, 1, &out, nullptr, nullptr), NotImplemented);
  EXPECT_EQ(GdipSaveImageToFile(thumbnail, pathText(folder_.file("out.bmp")).c_str(), &bmp, nullptr),
            UnknownImageFormat);
  EXPECT_FALSE(fs::exists(folder_.file("out.bmp")));
  EXPECT_EQ(GdipLoadImageFromFile(pathText(folder_.file("missing.bmp")).c_str(), &out), FileNotFound);
  EXPECT_EQ(GdipDisposeImage(thumbnail), Ok);
  EXPECT_EQ(GdipDisposeImage(thumbnail), InvalidParameter);
  EXPECT_EQ(GdipDisposeImage(image), Ok);
}

// Every start is counted until its shut-down; with none running, nothing
// works.
TEST(GdiplusStartup, CountsStartsAndShutDowns) {
  const GdiplusStartupInput input{1, nullptr, 0, 0}, later{2, nullptr, 0, 0};
  uintptr_t first = 0, second = 0;
  GpImage* image = nullptr;
  EXPECT_EQ(GdipLoadImageFromFile(u"any.bmp", &image), GdiplusNotInitialized);
  EXPECT_EQ(GdiplusStartup(&first, &later, nullptr), UnsupportedGdiplusVersion);
  EXPECT_EQ(GdiplusStartup(nullptr, &input, nullptr), InvalidParameter);
  ASSERT_EQ(GdiplusStartup(&first, &input, nullptr), Ok);
  ASSERT_EQ(GdiplusStartup(&second, &input, nullptr), Ok);
  EXPECT_NE(first, second);
  GdiplusShutdown(first);
  EXPECT_EQ(GdipLoadImageFromFile(u"any.bmp", &image), FileNotFound);
  GdiplusShutdown(first);  // once only
  EXPECT_EQ(GdipLoadImageFromFile(u"any.bmp", &image), FileNotFound);
  GdiplusShutdown(second);
  EXPECT_EQ(GdipLoadImageFromFile(u"any.bmp", &image), GdiplusNotInitialized);
}

#endif

}  // namespace
