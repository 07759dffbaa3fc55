#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "host/kxerror.h"
#include "platform/imaging/codecs.h"
#include "tests/dirty_heap.h"
#include "tests/platform/imaging/corpus_support.h"
#include "tests/support/bmp_builder.h"

namespace {

using kxtest::Bytes;
using kxtest::put16;
using kxtest::put32;
using Vimg::Bitmap;
using kxtest::Pixels;
using kxtest::pixelsOf;

// An icon's DIB: the 40-byte header (its height counting the mask too), the
// colour table, the image rows and the mask rows, bottom row first.
Bytes dib(int32_t width, int32_t height, uint16_t bits, const Bytes& palette, const Bytes& image, const Bytes& mask) {
  Bytes out;
  put32(out, 40);
  put32(out, uint32_t(width));
  put32(out, uint32_t(height * 2));
  put16(out, 1);
  put16(out, bits);
  for (uint32_t field : {0u, 0u, 0u, 0u, uint32_t(palette.size() / 4), 0u}) put32(out, field);
  for (const Bytes* part : {&palette, &image, &mask}) out.insert(out.end(), part->begin(), part->end());
  return out;
}

struct IconImage {
  uint8_t width, height;  // as the directory gives them: 0 for 256
  Bytes data;
  bool outsideFile = false;  // the entry points past the end of the file
};

Bytes icon(const std::vector<IconImage>& images) {
  Bytes file;
  put16(file, 0);
  put16(file, 1);
  put16(file, uint16_t(images.size()));
  uint32_t offset = uint32_t(6 + 16 * images.size());
  for (const IconImage& image : images) {
    file.insert(file.end(), {image.width, image.height, 0, 0});
    put16(file, 1);
    put16(file, 32);
    put32(file, uint32_t(image.data.size()));
    put32(file, image.outsideFile ? 0x7FFFFFF0u : offset);
    if (!image.outsideFile) offset += uint32_t(image.data.size());
  }
  for (const IconImage& image : images) file.insert(file.end(), image.data.begin(), image.data.end());
  return file;
}

std::unique_ptr<Bitmap> decode(const Bytes& bytes) { return kxtest::decodeBytes(Vimg::decodeIco, bytes); }

TEST(IcoDecoder, ImageCorpusFiles) {
  // Checksums of ico/ref/hopper_mask.png, of Pillow's decode for the other
  // icons and deerstalker.cur, and of the pixels the corpus expects of
  // mask_1.cur and mask_L.cur: black, white, transparent, transparent.
  // pillow.ico's largest image and hopper_draw.ico's only one are PNG: they
  // decode once the PNG decoder is there.
  static const kxtest::Expected kExpected[] = {
      {"ico/hopper.ico", 32, 0xfe6f627b37d5d3adull},
      {"ico/hopper_mask.ico", 32, 0x62d55f3ddd470784ull},
      {"ico/pillow.ico", 32, 0x0ff9bdb3497eb412ull},
      {"ico/hopper_draw.ico", 32, 0x6c91051533da7579ull},
      {"ico/deerstalker.cur", 32, 0x9875786e12b45670ull},
      {"ico/mask_1.cur", 32, 0xf15f9c13ed3bbcb4ull},
      {"ico/mask_L.cur", 32, 0xf15f9c13ed3bbcb4ull},
  };
  kxtest::expectCorpusPictures({"ICO"}, Vimg::decodeIco, Vimg::readIcoInfo, kExpected);
  kxtest::expectDamagedFilesSafe({"ICO"}, Vimg::decodeIco, Vimg::readIcoInfo);
}

// The largest image by the directory's sizes (0 standing for 256), of equal
// ones the deepest by the image's own header; an entry whose data lies
// outside the file does not count.
TEST(IcoDecoder, ChoosesTheLargestThenDeepestImage) {
  const Bytes red8 = dib(2, 2, 8, {0, 0, 255, 0}, Bytes(8, 0), Bytes(8, 0));
  const Bytes green32 = dib(2, 2, 32, {}, {0, 255, 0, 255, 0, 255, 0, 255, 0, 255, 0, 255, 0, 255, 0, 255}, Bytes(8, 0));
  const Bytes blue32 = dib(1, 1, 32, {}, {255, 0, 0, 255}, Bytes(4, 0));
  const Bytes black1 = dib(256, 256, 1, {0, 0, 0, 0, 255, 255, 255, 0}, Bytes(32 * 256, 0), Bytes(32 * 256, 0));
  struct Case {
    const char* what;
    std::vector<IconImage> images;
    uint32_t width;
    std::array<uint8_t, 4> topLeft;
  };
  const Case cases[] = {
      {"deeper of two", {{2, 2, red8}, {2, 2, green32}, {1, 1, blue32}, {0, 0, blue32, true}}, 2, {0, 255, 0, 255}},
      {"0 is 256", {{16, 16, blue32}, {0, 0, black1}}, 256, {0, 0, 0, 255}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes file = icon(c.images);
    std::unique_ptr<Bitmap> bitmap = decode(file);
    ASSERT_TRUE(bitmap) << kxtest::failureReason();
    EXPECT_EQ(bitmap->width(), c.width);
    EXPECT_EQ(kxtest::rgbaAt(*bitmap, 0, 0), c.topLeft);
    Vimg::HeaderInfo info;
    ASSERT_TRUE(Vimg::readIcoInfo(Vimg::MemorySource(file.data(), file.size()), info));
    EXPECT_EQ(info.width, c.width);
  }
}

// Every DIB image becomes BGRA; a set mask bit makes its pixel transparent.
// 32-bit images with any alpha of their own keep it and ignore the mask.
TEST(IcoDecoder, MaskBecomesAlpha) {
  struct Case {
    const char* what;
    Bytes data;
    Pixels pixels;  // top row first
  };
  const Case cases[] = {
      {"1-bit",
       dib(2, 2, 1, {0, 0, 0, 0, 255, 255, 255, 0}, {0x80, 0, 0, 0, 0x40, 0, 0, 0}, {0x40, 0, 0, 0, 0, 0, 0, 0}),
       {{0, 0, 0, 255}, {255, 255, 255, 255}, {255, 255, 255, 255}, {0, 0, 0, 0}}},
      {"24-bit", dib(2, 1, 24, {}, {0, 0, 255, 255, 0, 0, 0, 0}, {0x80, 0, 0, 0}),
       {{255, 0, 0, 0}, {0, 0, 255, 255}}},
      {"32-bit with alpha", dib(2, 1, 32, {}, {1, 2, 3, 10, 4, 5, 6, 0}, {0xC0, 0, 0, 0}),
       {{3, 2, 1, 10}, {6, 5, 4, 0}}},
      {"32-bit without alpha", dib(2, 1, 32, {}, {1, 2, 3, 0, 4, 5, 6, 0}, {0x40, 0, 0, 0}),
       {{3, 2, 1, 255}, {6, 5, 4, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<Bitmap> bitmap = decode(icon({{2, 2, c.data}}));
    ASSERT_TRUE(bitmap) << kxtest::failureReason();
    EXPECT_EQ(bitmap->bitCount(), 32u);
    EXPECT_EQ(pixelsOf(*bitmap), c.pixels);
  }
}

// The image rows the entry holds are decoded, the rest is zero; an image its
// bytes cannot hold is refused before anything is allocated.
TEST(IcoDecoder, CutShortAndOversizedImages) {
  // Rows of two 24-bit pixels and 2 bytes of padding; the bottom row, then
  // one pixel and a byte of the middle row; no mask.
  Bytes cut = dib(2, 3, 24, {}, {10, 20, 30, 40, 50, 60, 0, 0, 70, 80, 90, 1}, {});
  kxtest::dirtyHeapFor(2 * 3 * 4, 4);
  std::unique_ptr<Bitmap> bitmap = decode(icon({{2, 3, cut}}));
  ASSERT_TRUE(bitmap) << kxtest::failureReason();
  const Pixels expected{{0, 0, 0, 0}, {0, 0, 0, 0}, {90, 80, 70, 255}, {0, 0, 0, 0}, {30, 20, 10, 255}, {60, 50, 40, 255}};
  EXPECT_EQ(pixelsOf(*bitmap), expected);

  EXPECT_FALSE(decode(icon({{0, 0, dib(10000, 10000, 32, {}, Bytes(64, 1), {})}})));
  EXPECT_EQ(kxrxLastFailure().status, Kxcore::eImageTooLarge);

  EXPECT_FALSE(decode(icon({{0, 0, dib(0, 2, 32, {}, Bytes(64, 1), {})}})));
  EXPECT_EQ(kxrxLastFailure().status, Kxcore::eInvalidImageData);

  // An image whose entry ends with its colour table has none of its pixels.
  EXPECT_FALSE(decode(icon({{2, 2, dib(2, 2, 1, {0, 0, 0, 0, 255, 255, 255, 0}, {}, {})}})));
  EXPECT_EQ(kxrxLastFailure().status, Kxcore::eEndOfFile);
  EXPECT_EQ(kxtest::failureReason(), "the file ends before its pixel data");
}

// Every image becomes 32 bits a pixel, so a 1-bit image's stored rows take a
// 32nd of what it decodes to: the rows the entry lacks are bounded by what
// they decode to (as many as the rows it has, or 16 MiB of them), not by
// their stored bytes.
TEST(IcoDecoder, MissingRowsAreBoundedByTheBytesTheyDecodeTo) {
  const Bytes blackWhite{0, 0, 0, 0, 255, 255, 255, 0};
  struct Case {
    const char* what;
    int32_t width, height;
    size_t present;  // bytes of image rows in the entry
    bool decodes;
  };
  const Case cases[] = {
      {"134 bytes claiming 16796994 x 6", 16796994, 6, 64, false},  // 403 MB
      {"80 bytes claiming 1024 x 30000", 1024, 30000, 10, false},   // 123 MB
      {"10 bytes of 1024 x 4097", 1024, 4097, 10, true},            // a row there, 16 MiB not
      {"10 bytes of 1024 x 4098", 1024, 4098, 10, false},
      {"half of 1024 x 10000", 1024, 10000, 128 * 5000, true},
      {"a row less than half of 1024 x 10000", 1024, 10000, 128 * 4999, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes file = icon({{0, 0, dib(c.width, c.height, 1, blackWhite, Bytes(c.present, 0x55), {})}});
    std::unique_ptr<Bitmap> bitmap = decode(file);
    EXPECT_EQ(bool(bitmap), c.decodes) << kxtest::failureReason();
    if (!bitmap) {
      EXPECT_EQ(kxrxLastFailure().status, Kxcore::eImageTooLarge);
      EXPECT_EQ(kxtest::failureReason(), "the image claims more pixels than its file can hold");
      continue;
    }
    // The bottom row came (its first 80 pixels for 10 bytes), the top one did not.
    EXPECT_EQ(kxtest::rgbaAt(*bitmap, 1, uint32_t(c.height) - 1), (kxtest::Rgba{255, 255, 255, 255}));
    EXPECT_TRUE(kxtest::rowIsZero(*bitmap, 0));
  }
}

}  // namespace
