/*
 * Exercises KxRasterImageImpl, an image that owns its pixel and palette bytes. Tests fill a
 * snapshot through makeSnapshot() or copyFrom(), then read it back through the image interface, or
 * through pixelsOf() where the stored array itself matters. The cases centre on the edges: row
 * sizes that outgrow 32 bits, arrays shorter than the size promises, refused copies that must
 * leave the target as it was, and copies that must share no storage with their source.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <new>

#include "image/ex_gi_raster_image.h"
#include "image/raster_image_impl.h"
#include "tests/image/image_test_helpers.h"

namespace {

using Snapshot = KxSmartPtr<KxRasterImageImpl>;

// Nothing here checks the arrays against the size, which lets tests make images with too few pixel
// bytes. The colour count is the number of whole 4-byte entries: 7 palette bytes count as 1.
Snapshot makeSnapshot(unsigned width, unsigned height, unsigned depth, unsigned alignment,
                      const Bytes& pixels = {}, const Bytes& palette = {}) {
  Snapshot image = makeCounted<KxRasterImageImpl>();
  image->setWidth(width);
  image->setHeight(height);
  image->setBitsPerPixel(depth);
  image->setAlignment(alignment);
  image->setColorCount(unsigned(palette.size() / 4));
  setBytes(image->pixels(), pixels);
  setBytes(image->palette(), palette);
  return image;
}

// The array as stored, without the zeros that scanLines() puts in for missing bytes.
Bytes pixelsOf(const KxRasterImageImpl& image) {
  const PlainArray<uint8_t>& pixels = image.pixels();
  return pixels.isEmpty() ? Bytes{} : Bytes(pixels.data(), pixels.data() + pixels.length());
}

TEST(KxRasterImageImplTest, NewSnapshotDefaults) {
  Snapshot image = makeCounted<KxRasterImageImpl>();
  EXPECT_EQ(kxrxNumRefs(image.get()), 1);
  // A snapshot reports the class descriptor of its interface, not one of its own.
  EXPECT_EQ(image->isA(), KxGiRasterImageParam::desc());
  EXPECT_EQ(image->pixelWidth(), 0u);
  EXPECT_EQ(image->pixelHeight(), 0u);
  EXPECT_EQ(image->colorDepth(), 0u);
  EXPECT_EQ(image->numColors(), 0u);
  EXPECT_EQ(image->scanLineAlignment(), 0u);
  EXPECT_EQ(image->scanLineSize(), 0u);
  EXPECT_EQ(image->scanLinesAddr(), nullptr);
  EXPECT_EQ(image->pixelFormat(), PixelFormatInfo{});
  EXPECT_EQ(image->imageParamA(), -1);
  EXPECT_EQ(image->imageParamB(), -1);
  EXPECT_EQ(image->supportedParams(), 7u);
  EXPECT_EQ(image->transparentColor(), -1);
}

TEST(KxRasterImageImplTest, ScanLineSize) {
  struct Case {
    unsigned width, depth, alignment, expected;
  };
  // Bits are rounded up to bytes, then to the alignment: 3 pixels of 24 bits are 72 bits or 9
  // bytes, so 12 at alignment 4 and 16 at 8. The last case needs 2^33 bytes.
  const Case cases[] = {
      {3, 24, 4, 12},
      {3, 1, 4, 4},
      {3, 32, 4, 12},
      {5, 4, 1, 3},
      {5, 4, 0, 3},  // unfilled: byte aligned
      {3, 24, 0, 9},
      {3, 24, 8, 16},
      {0x10000000, 32, 4, 0x40000000},  // 2^33 bits: wider than 32 bits
      {0x80000000, 32, 4, UINT_MAX},    // does not fit: saturates
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << " x " << c.depth << " / " << c.alignment);
    EXPECT_EQ(makeSnapshot(c.width, 1, c.depth, c.alignment)->scanLineSize(), c.expected);
  }
}

TEST(KxRasterImageImplTest, ColorReadsTheEntryLittleEndian) {
  Snapshot image = makeSnapshot(1, 1, 8, 4, {}, {0x10, 0x20, 0x30, 0x40});
  EXPECT_EQ(image->color(0), 0x40302010u);
  // Times 4, the index 0x40000000 wraps to 0 in 32 bits, so a bounds check on a 32-bit byte offset
  // would take it for entry 0.
  for (unsigned index : {1u, 0x40000000u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(index);
    EXPECT_EQ(thrownStatus([&] { image->color(index); }), Kxcore::ePaletteIndexOutOfRange);
  }
  // Entry 1 needs bytes 4 to 7, and byte 7 is absent: a partial entry is not readable.
  Snapshot partial = makeSnapshot(1, 1, 8, 4, {}, {1, 2, 3, 4, 5, 6, 7});
  EXPECT_EQ(thrownStatus([&] { partial->color(1); }), Kxcore::ePaletteIndexOutOfRange);
  Snapshot empty = makeCounted<KxRasterImageImpl>();
  EXPECT_EQ(thrownStatus([&] { empty->color(0); }), Kxcore::ePaletteIndexOutOfRange);
}

TEST(KxRasterImageImplTest, ScanLinesStayInsideTheRows) {
  // Each row takes 4 bytes, so the 5 bytes held fill row 0 and one byte of row 1; the rest of row
  // 1 reads as zero.
  Snapshot image = makeSnapshot(2, 2, 8, 4, {1, 2, 3, 4, 5});
  EXPECT_EQ(rowsOf(*image, 0, 2), Bytes({1, 2, 3, 4, 5, 0, 0, 0}));
  Bytes dst(8, 0xEE);
  // Rows 1 and 2 are asked for but the height is 2: row 1 is written, and the space for row 2
  // keeps its 0xEE.
  image->scanLines(dst.data(), 1, 2);
  EXPECT_EQ(dst, Bytes({5, 0, 0, 0, 0xEE, 0xEE, 0xEE, 0xEE}));
  EXPECT_EQ(image->scanLinesAddr(), image->pixels().data());
}

TEST(KxRasterImageImplTest, CopyFromAnInMemoryImage) {
  KxSmartPtr<KxExGiRasterImage> source = makeCounted<KxExGiRasterImage>();
  source->setSizeAndDepth(3, 2, 8);
  // Values other than the defaults, so that the checks below show these two are dropped rather
  // than never set.
  source->setResolution(100.0, 200.0);
  source->setTransparentColor(5);
  source->setImageParamA(7);
  source->setSourceFileName(u"pal.bmp");
  Bytes palette(1024);
  for (size_t i = 0; i < palette.size(); ++i) palette[i] = uint8_t(i * 7);
  Bytes pixels = {1, 2, 3, 0, 4, 5, 6, 0};
  setBytes(source->palette(), palette);
  setBytes(source->pixels(), pixels);

  Snapshot image = makeCounted<KxRasterImageImpl>();
  ASSERT_EQ(image->copyFrom(source.get()), Kxcore::eOk);
  EXPECT_EQ(image->pixelWidth(), 3u);
  EXPECT_EQ(image->pixelHeight(), 2u);
  EXPECT_EQ(image->colorDepth(), 8u);
  EXPECT_EQ(image->numColors(), 256u);
  EXPECT_EQ(image->paletteDataSize(), 1024u);
  EXPECT_EQ(paletteOf(*image), palette);
  EXPECT_EQ(image->scanLineAlignment(), 4u);
  EXPECT_EQ(image->scanLineSize(), source->scanLineSize());
  EXPECT_EQ(rowsOf(*image, 0, 2), pixels);
  EXPECT_NE(image->scanLinesAddr(), source->scanLinesAddr());
  EXPECT_EQ(image->pixelFormat(), source->pixelFormat());
  EXPECT_EQ(image->supportedParams(), 7u);
  EXPECT_EQ(image->imageParamA(), 7);
  EXPECT_EQ(image->imageParamB(), -1);
  EXPECT_TRUE(image->sourceFileName() == u"pal.bmp");
  // The colour packing is the snapshot's own.
  EXPECT_EQ(image->color(1), uint32_t(palette[4] | palette[5] << 8 | palette[6] << 16 | palette[7] << 24));
  // No resolution or transparent colour is kept.
  EXPECT_EQ(image->transparentColor(), -1);
  // Starting at -1 shows that the call writes the zeros itself.
  double x = -1, y = -1;
  EXPECT_EQ(image->defaultResolution(x, y), 0);
  EXPECT_EQ(x, 0.0);
  EXPECT_EQ(y, 0.0);

  // The snapshot owns its copy.
  source->pixels().asArrayPtr()[0] = 99;
  EXPECT_EQ(rowsOf(*image, 0, 1)[0], 1);
}

TEST(KxRasterImageImplTest, CopyFromWhatItCannotTakeChangesNothing) {
  Snapshot image = makeSnapshot(2, 1, 8, 4, {1, 2, 3, 4}, {5, 6, 7, 8});
  image->setImageParamA(3);
  auto unchanged = [&] {
    EXPECT_EQ(image->pixelWidth(), 2u);
    EXPECT_EQ(image->pixelHeight(), 1u);
    EXPECT_EQ(pixelsOf(*image), Bytes({1, 2, 3, 4}));
    EXPECT_EQ(paletteOf(*image), Bytes({5, 6, 7, 8}));
    EXPECT_EQ(image->imageParamA(), 3);
  };

  KxRxObject plain;
  EXPECT_EQ(image->copyFrom(&plain), Kxcore::eNotThatKindOfClass);
  unchanged();
  EXPECT_EQ(image->copyFrom(nullptr), Kxcore::eNotThatKindOfClass);
  unchanged();

  // A row of UINT_MAX bytes times two rows does not fit the pixel array.
  Snapshot huge = makeSnapshot(0x80000000u, 2, 32, 4, {}, {1, 1, 1, 1});
  // Palette and parameter differ from the target's, so a copy that stored them before the pixel
  // allocation failed would show in unchanged().
  huge->setImageParamA(9);
  EXPECT_THROW(image->copyFrom(huge.get()), std::bad_alloc);
  unchanged();
}

TEST(KxRasterImageImplTest, CopyFromItselfKeepsTheContent) {
  // Source and target share their arrays here: clearing or resizing them before reading would lose
  // the content.
  Snapshot image = makeSnapshot(2, 1, 8, 4, {1, 2, 3, 4}, {5, 6, 7, 8});
  EXPECT_EQ(image->copyFrom(image.get()), Kxcore::eOk);
  EXPECT_EQ(pixelsOf(*image), Bytes({1, 2, 3, 4}));
  EXPECT_EQ(paletteOf(*image), Bytes({5, 6, 7, 8}));
  EXPECT_EQ(image->numColors(), 1u);
}

TEST(KxRasterImageImplTest, CloneIsADeepCopy) {
  Snapshot source = makeSnapshot(2, 2, 8, 4, {1, 2, 0, 0, 3, 4, 0, 0}, {5, 6, 7, 8});
  PixelFormatInfo format;
  format.setBGRA();
  source->setPixelFormat(format);
  source->setImageParamA(1);
  source->setImageParamB(2);
  source->setSourceFileName(u"c.png");

  Snapshot clone;
  // clone() returns an object with one reference already held for the caller; attach() adopts it,
  // and the count stays 1.
  clone.attach(static_cast<KxRasterImageImpl*>(source->clone()));
  ASSERT_TRUE(clone);
  EXPECT_EQ(kxrxNumRefs(clone.get()), 1);
  EXPECT_EQ(clone->isA(), KxGiRasterImageParam::desc());
  EXPECT_EQ(clone->pixelWidth(), 2u);
  EXPECT_EQ(clone->pixelHeight(), 2u);
  EXPECT_EQ(clone->colorDepth(), 8u);
  EXPECT_EQ(clone->numColors(), 1u);
  EXPECT_EQ(clone->scanLineAlignment(), 4u);
  EXPECT_EQ(clone->pixelFormat(), format);
  EXPECT_EQ(clone->imageParamA(), 1);
  EXPECT_EQ(clone->imageParamB(), 2);
  EXPECT_TRUE(clone->sourceFileName() == u"c.png");
  EXPECT_EQ(paletteOf(*clone), Bytes({5, 6, 7, 8}));
  EXPECT_NE(clone->scanLinesAddr(), source->scanLinesAddr());

  clone->pixels()[0] = 99;
  clone->palette()[0] = 99;
  EXPECT_EQ(pixelsOf(*source), Bytes({1, 2, 0, 0, 3, 4, 0, 0}));
  EXPECT_EQ(paletteOf(*source), Bytes({5, 6, 7, 8}));
}

}  // namespace
