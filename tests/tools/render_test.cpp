// kxhost's rendering of raster images as RGBA, on images of every layout the
// module makes: BMP bytes read by its reader, and its conversion's output.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "host/kx_smart_ptr.h"
#include "host/raster_convert.h"
#include "host/raster_image.h"
#include "host/stream.h"
#include "image/raster_image_impl.h"
#include "tests/conversion/test_images.h"
#include "tests/support/bmp_builder.h"
#include "tests/support/decoded_bytes_limit.h"
#include "tests/tools/module_in_process.h"
#include "tools/kxhost/render.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Rgba = std::array<uint8_t, 4>;
using kxhost::renderRgba;
using kxhost::RenderFailure;

// Pixels of width * height, top row first.
std::vector<Rgba> pixelsOf(const kxhost::RgbaImage& image) {
  std::vector<Rgba> pixels(size_t(image.width) * image.height);
  for (size_t i = 0; i < pixels.size(); ++i) {
    for (size_t c = 0; c < 4; ++c) pixels[i][c] = image.pixels[i * 4 + c];
  }
  return pixels;
}

class Render : public kxtest::ModuleInProcess {
 protected:
  // The module's image of an uncompressed BMP; rows are padded, bottom row
  // first, and palette holds blue, green, red, reserved entries.
  KxSmartPtr<KxGiRasterImage> bmp(unsigned width, unsigned height, uint16_t depth, const Bytes& rows,
                                  const Bytes& palette = {}) const {
    kxtest::BmpParts parts;
    parts.width = int32_t(width);
    parts.height = int32_t(height);
    parts.bitsPerPixel = depth;
    parts.colorsUsed = uint32_t(palette.size() / 4);
    parts.gap = palette;
    parts.pixels = rows;
    const Bytes file = parts.build();
    const KxSmartPtr<KxRxStream> stream = kxrxCreateMemoryStream(file.data(), file.size());
    KxSmartPtr<KxGiRasterImage> image = services().imageFromStream(stream.get(), nullptr);
    EXPECT_TRUE(image);
    return image;
  }

  // The image converted to the layout and depth of a template of its size.
  KxSmartPtr<KxGiRasterImage> converted(const KxSmartPtr<KxGiRasterImage>& source, unsigned depth,
                                        const PixelFormatInfo& format) const {
    const KxSmartPtr<KxGiRasterImage> description =
        test_images::description(source->pixelWidth(), source->pixelHeight(), depth, format);
    KxSmartPtr<KxRasterConvertPE> conversion(KxGiRasterImage::desc()->queryX(KxRasterConvertPE::desc()));
    KxSmartPtr<KxGiRasterImage> image = conversion->convertRasterImage(
        source.get(), false, 50, 50, 0, 0, false, false, false, description.get(), false);
    EXPECT_NE(image.get(), source.get());
    EXPECT_EQ(image->pixelFormat(), format);
    return image;
  }
};

constexpr Rgba kOpaqueBlack{0, 0, 0, 255};

TEST_F(Render, EveryLayoutTheModuleMakes) {
  // Entries blue, green, red, reserved: the reserved byte is no alpha.
  const Bytes palette = {30, 20, 10, 0, 50, 100, 200, 77, 0, 255, 0, 0, 255, 255, 255, 0};
  const Rgba p0{10, 20, 30, 255}, p1{200, 100, 50, 255}, p2{0, 255, 0, 255}, p3{255, 255, 255, 255};
  const Bytes bgr = {1, 2, 3, 4, 5, 6, 7, 8, 9, 0, 0, 0, 10, 11, 12, 13, 14, 15, 16, 17, 18, 0, 0, 0};
  const std::vector<Rgba> fromBgr = {{12, 11, 10, 255}, {15, 14, 13, 255}, {18, 17, 16, 255},
                                     {3, 2, 1, 255},    {6, 5, 4, 255},    {9, 8, 7, 255}};
  const Bytes bgra = {1, 2, 3, 4, 5, 6, 7, 0, 9, 10, 11, 255, 12, 13, 14, 128};
  const std::vector<Rgba> fromBgra = {{11, 10, 9, 255}, {14, 13, 12, 128}, {3, 2, 1, 4}, {7, 6, 5, 0}};
  // 5-5-5 words, bottom row: white, blue 1, red 31; top row: grey 16
  // (16 * 255 / 31 = 131.6), black with the unused top bit set, green 31.
  const Bytes words = {0xFF, 0x7F, 0x01, 0x00, 0x00, 0x7C, 0, 0, 0x10, 0x42, 0x00, 0x80, 0xE0, 0x03, 0, 0};

  const KxSmartPtr<KxGiRasterImage> pal8 = bmp(3, 2, 8, {0, 1, 2, 0, 3, 1, 3, 0}, palette);
  const KxSmartPtr<KxGiRasterImage> bgr24 = bmp(3, 2, 24, bgr);
  const KxSmartPtr<KxGiRasterImage> bgra32 = bmp(2, 2, 32, bgra);
  const struct {
    const char* name;
    KxSmartPtr<KxGiRasterImage> image;
    std::vector<Rgba> expected;
  } cases[] = {
      // Leftmost pixel in the high bits; rows come bottom row first.
      {"1-bit", bmp(3, 2, 1, {0b10100000, 0, 0, 0, 0b01000000, 0, 0, 0}, palette), {p0, p1, p0, p1, p0, p1}},
      {"4-bit", bmp(3, 2, 4, {0x12, 0x30, 0, 0, 0x01, 0x20, 0, 0}, palette), {p0, p1, p2, p1, p2, p3}},
      {"8-bit", pal8, {p3, p1, p3, p0, p1, p2}},
      // Indices that no entry of the palette answers.
      {"4-bit past the palette", bmp(2, 1, 4, {0x1F, 0, 0, 0}, Bytes(palette.begin(), palette.begin() + 8)),
       {p1, kOpaqueBlack}},
      {"16-bit 5-5-5", bmp(3, 2, 16, words),
       {{132, 132, 132, 255}, kOpaqueBlack, {0, 255, 0, 255}, {255, 255, 255, 255}, {0, 0, 8, 255}, {255, 0, 0, 255}}},
      {"24-bit BGR", bgr24, fromBgr},
      {"32-bit BGRA, alpha as stored", bgra32, fromBgra},
      {"24-bit RGB", converted(bgr24, 24, test_images::rgb()), fromBgr},
      {"32-bit RGBA", converted(bgra32, 32, test_images::rgba()), fromBgra},
      // A palette in a 3-byte layout: the entries are red, green, blue.
      {"8-bit, RGB palette", converted(pal8, 8, test_images::rgb()), {p3, p1, p3, p0, p1, p2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.image);
    const kxhost::RgbaImage rgba = renderRgba(*c.image);
    EXPECT_EQ(rgba.width, c.image->pixelWidth());
    EXPECT_EQ(rgba.height, c.image->pixelHeight());
    EXPECT_EQ(rgba.stride(), size_t(rgba.width) * 4);
    EXPECT_EQ(pixelsOf(rgba), c.expected);
  }
}

// Layouts no image of the module has yet are read by their offsets and bits.
TEST_F(Render, OtherLayoutsByTheirOffsetsAndBits) {
  const PixelFormatInfo rgb565{11, 5, 5, 6, 0, 5, 0, 0, 16};
  const PixelFormatInfo a2bgr10{0, 10, 10, 10, 20, 10, 30, 2, 32};
  const struct {
    const char* name;
    KxSmartPtr<KxGiRasterImage> image;
    std::vector<Rgba> expected;
  } cases[] = {
      {"5-6-5", test_images::snapshot(3, 1, 16, rgb565, {{0xE0, 0x07, 0x20, 0x00, 0x00, 0xF8}}),
       {{0, 255, 0, 255}, {0, 4, 0, 255}, {255, 0, 0, 255}}},
      // Red 1023, green 512 (127.6), blue 1, alpha 1 of 3.
      {"10-10-10-2", test_images::snapshot(1, 1, 32, a2bgr10, {{0xFF, 0x03, 0x18, 0x40}}),
       {{255, 128, 0, 85}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pixelsOf(renderRgba(*c.image)), c.expected);
  }
}

// The snapshot with rows shorter than it says its pixels take.
class ShortRows : public KxRasterImageImpl {
 public:
  unsigned scanLineSize() const override { return KxRasterImageImpl::scanLineSize() - 4; }
};

TEST_F(Render, ImagesItCannotReadSayWhy) {
  KxSmartPtr<KxGiRasterImage> shortRows;
  shortRows.attach(test_images::describedSnapshot<ShortRows>(3, 1, 24, test_images::bgr()));
  const Bytes twoEntries(8, 0);
  const struct {
    KxSmartPtr<KxGiRasterImage> image;
    std::string says;
  } cases[] = {
      {test_images::snapshot(2, 2, 8, PixelFormatInfo{}), "its 8-bit pixels have neither a palette nor a known layout"},
      {test_images::snapshot(2, 2, 16, test_images::bgra(), {}, twoEntries, 2),
       "its 16-bit pixels with a palette have no known layout"},
      {test_images::snapshot(2, 2, 12, test_images::bgr()), "its 12-bit pixels without a palette have no known layout"},
      {test_images::snapshot(2, 2, 24, test_images::bgra()), "its pixel layout does not fit its 24-bit pixels"},
      {test_images::snapshot(2, 2, 8, PixelFormatInfo{0, 8, 8, 8, 16, 8, 0, 0, 12}, {}, twoEntries, 2),
       "its palette entries of 12 bits have no known layout"},
      {test_images::snapshot(0, 2, 24, test_images::bgr()), "it has no pixels (0 \u00D7 2)"},
      {shortRows, "its rows of 8 bytes are shorter than 3 pixels of 24 bits"},
  };
  for (const auto& c : cases) {
    try {
      renderRgba(*c.image);
      ADD_FAILURE() << "rendered: " << c.says;
    } catch (const RenderFailure& failure) {
      EXPECT_EQ(failure.what(), c.says);
    }
  }
}

// Four bytes a pixel count against the ceiling of one decoded image.
TEST_F(Render, RgbaWithinTheCeilingOfOneImage) {
  const KxSmartPtr<KxGiRasterImage> image = test_images::snapshot(64, 64, 1, test_images::bgra(), {}, Bytes(8, 0), 2);
  {
    const kxtest::DecodedBytesLimit limit(64 * 64 * 4);
    EXPECT_EQ(renderRgba(*image).width, 64u);
  }
  const kxtest::DecodedBytesLimit limit(64 * 64 * 4 - 1);
  try {
    renderRgba(*image);
    ADD_FAILURE() << "rendered past the ceiling";
  } catch (const RenderFailure& failure) {
    EXPECT_STREQ(failure.what(),
                 "its 64 \u00D7 64 pixels take more than one image may as RGBA (--max-image-bytes raises that limit)");
  }
}

// A view showing a preview of a larger file, as the module's file view does:
// the full size in pixelWidth and scanLineSize, the preview's in
// realPixelWidth, and scanLines giving the preview's shorter rows, of which
// there are fewer.
class PreviewView : public KxRasterImageImpl {
 public:
  static constexpr unsigned kWidth = 3, kHeight = 2;
  static constexpr unsigned kRow = 12;  // 9 bytes of pixels, aligned to 4

  unsigned pixelWidth() const override { return 10; }
  unsigned pixelHeight() const override { return 5; }
  unsigned realPixelWidth() const override { return kWidth; }
  unsigned realPixelHeight() const override { return kHeight; }
  bool usingOriRaster() const override { return false; }
  unsigned colorDepth() const override { return 24; }
  unsigned numColors() const override { return 0; }
  PixelFormatInfo pixelFormat() const override {
    PixelFormatInfo format;
    format.setBGR();
    return format;
  }
  unsigned scanLineAlignment() const override { return 4; }
  unsigned scanLineSize() const override { return 32; }
  const unsigned char* scanLinesAddr() const override { return nullptr; }
  // Row y (bottom first) holds blue, green, red = 10x + y, 100 + y, 200 + x;
  // whatever follows it in dst is left as it was.
  void scanLines(unsigned char* dst, unsigned firstLine, unsigned numLines) const override {
    if (uint64_t(firstLine) + numLines > kHeight) {
      ++asksPastTheRows;
      return;
    }
    for (unsigned y = firstLine; y < firstLine + numLines; ++y, dst += kRow) {
      for (unsigned x = 0; x < kWidth; ++x) {
        dst[3 * x] = uint8_t(10 * x + y);
        dst[3 * x + 1] = uint8_t(100 + y);
        dst[3 * x + 2] = uint8_t(200 + x);
      }
      for (unsigned i = 3 * kWidth; i < kRow; ++i) dst[i] = 0xEE;
    }
  }

  mutable int asksPastTheRows = 0;
};

TEST(RenderPreview, RendersThePreviewsPixelsFromItsOwnRows) {
  const PreviewView view;
  const kxhost::RgbaImage rgba = renderRgba(view);
  EXPECT_TRUE(rgba.preview);
  ASSERT_EQ(rgba.width, PreviewView::kWidth);
  ASSERT_EQ(rgba.height, PreviewView::kHeight);
  EXPECT_EQ(view.asksPastTheRows, 0);
  std::vector<Rgba> expected;
  for (unsigned top = 0; top < PreviewView::kHeight; ++top) {
    const unsigned y = PreviewView::kHeight - 1 - top;
    for (unsigned x = 0; x < PreviewView::kWidth; ++x)
      expected.push_back({uint8_t(200 + x), uint8_t(100 + y), uint8_t(10 * x + y), 255});
  }
  EXPECT_EQ(pixelsOf(rgba), expected);
}

}  // namespace
