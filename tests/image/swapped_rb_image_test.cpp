/*
 * Tests KxGiSwappedRBImage, a view that presents another image with red and blue exchanged. Above
 * 8 bits the exchange happens in the rows as they are copied out; at 8 bits the rows are palette
 * indexes and pass through, and the palette is exchanged instead. The pixel format reported
 * changes to match, while sizes, single colours and the file name come from the wrapped image. The
 * view does not count a reference to that image, so each test declares the wrapped image first and
 * it outlives the view.
 */
#include <gtest/gtest.h>

#include <cstdint>

#include "image/ex_gi_raster_image.h"
#include "image/raster_image_impl.h"
#include "image/swapped_rb_image.h"
#include "tests/image/image_test_helpers.h"

namespace {

using Swapped = KxSmartPtr<KxGiSwappedRBImage>;

PixelFormatInfo format(void (PixelFormatInfo::*set)()) {
  PixelFormatInfo f;
  (f.*set)();
  return f;
}

// Rows are aligned to 4 bytes. The colour count assumes 4-byte palette entries, so tests with
// 3-byte entries or a short palette set it again afterwards.
KxSmartPtr<KxRasterImageImpl> makeSnapshot(unsigned width, unsigned height, unsigned depth,
                                           const PixelFormatInfo& pixelFormat, const Bytes& pixels,
                                           const Bytes& palette = {}) {
  KxSmartPtr<KxRasterImageImpl> image = makeCounted<KxRasterImageImpl>();
  image->setWidth(width);
  image->setHeight(height);
  image->setBitsPerPixel(depth);
  image->setAlignment(4);
  image->setPixelFormat(pixelFormat);
  image->setColorCount(unsigned(palette.size() / 4));
  setBytes(image->pixels(), pixels);
  setBytes(image->palette(), palette);
  return image;
}

// Only size and depth are given: this class works out its pixel format and colour count itself.
KxSmartPtr<KxExGiRasterImage> makeInMemory(unsigned width, unsigned height, unsigned depth,
                                           const Bytes& pixels, const Bytes& palette = {}) {
  KxSmartPtr<KxExGiRasterImage> image = makeCounted<KxExGiRasterImage>();
  image->setSizeAndDepth(width, height, depth);
  setBytes(image->pixels(), pixels);
  setBytes(image->palette(), palette);
  return image;
}

TEST(KxGiSwappedRBImageTest, ExchangesRedAndBlueAboveEightBits) {
  struct Case {
    const char* name;
    unsigned depth;
    PixelFormatInfo wrapped;
    Bytes row;  // one pixel row of two pixels, with the wrapped image's padding
    Bytes expected;
    // Follows from the wrapped record alone, whatever the depth: one of the four named layouts
    // gives its counterpart, the others here a cleared record.
    PixelFormatInfo reported;
  };
  // The channel offsets pick the bytes, as offset / 8. BGRA has red at 16 and blue at 0, so bytes
  // 0 and 2 of each pixel change places; 555 has red at 10, so bytes 0 and 1 do. The row's
  // padding, 0xA1 and 0xA2, is copied as it is.
  const Case cases[] = {
      {"RGB", 24, format(&PixelFormatInfo::setRGB), {1, 2, 3, 4, 5, 6, 0xA1, 0xA2},
       {3, 2, 1, 6, 5, 4, 0xA1, 0xA2}, format(&PixelFormatInfo::setBGR)},
      {"BGR", 24, format(&PixelFormatInfo::setBGR), {1, 2, 3, 4, 5, 6, 0xA1, 0xA2},
       {3, 2, 1, 6, 5, 4, 0xA1, 0xA2}, format(&PixelFormatInfo::setRGB)},
      {"BGRA", 32, format(&PixelFormatInfo::setBGRA), {1, 2, 3, 4, 5, 6, 7, 8},
       {3, 2, 1, 4, 7, 6, 5, 8}, format(&PixelFormatInfo::setRGBA)},
      {"RGBA", 32, format(&PixelFormatInfo::setRGBA), {1, 2, 3, 4, 5, 6, 7, 8},
       {3, 2, 1, 4, 7, 6, 5, 8}, format(&PixelFormatInfo::setBGRA)},
      // Red is byte 1 and blue byte 0: the bytes of each pixel change places,
      // but no layout is reported.
      {"555", 16, format(&PixelFormatInfo::set555), {1, 2, 3, 4}, {2, 1, 4, 3}, {}},
      // Both channels in one byte: copied unchanged.
      {"same byte", 16, PixelFormatInfo{0, 4, 4, 4, 0, 4, 0, 0, 16}, {1, 2, 3, 4}, {1, 2, 3, 4}, {}},
      // A record whose red byte lies beyond a 16-bit pixel: copied unchanged.
      {"BGRA at 16 bits", 16, format(&PixelFormatInfo::setBGRA), {1, 2, 3, 4}, {1, 2, 3, 4},
       format(&PixelFormatInfo::setRGBA)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto wrapped = makeSnapshot(2, 1, c.depth, c.wrapped, c.row);
    ASSERT_EQ(wrapped->scanLineSize(), c.row.size());
    Swapped view = makeCounted<KxGiSwappedRBImage>(wrapped.get());
    EXPECT_EQ(rowsOf(*view, 0, 1), c.expected);
    EXPECT_EQ(view->pixelFormat(), c.reported);
    // The exchanged rows exist only in the caller's buffer, so there is no address to give.
    EXPECT_EQ(view->scanLinesAddr(), nullptr);
    EXPECT_EQ(rowsOf(*wrapped, 0, 1), c.row);
  }
}

TEST(KxGiSwappedRBImageTest, ManyRowsAtOnceEqualOneAtATime) {
  // Two 3-byte pixels take 6 bytes, padded to 8. A loop running through all rows as one stretch
  // would take the padding for pixels and go wrong from row 1 on.
  Bytes pixels(3 * 8);
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = uint8_t(i + 1);
  auto wrapped = makeInMemory(2, 3, 24, pixels);
  Swapped view = makeCounted<KxGiSwappedRBImage>(wrapped.get());
  Bytes oneByOne;
  for (unsigned line = 0; line < 3; ++line) {
    const Bytes row = rowsOf(*view, line, 1);
    oneByOne.insert(oneByOne.end(), row.begin(), row.end());
  }
  EXPECT_EQ(rowsOf(*view, 0, 3), oneByOne);
  // Row 1 holds 9 to 16: the pixels 9, 10, 11 and 12, 13, 14 are turned round, and the padding 15,
  // 16 stays.
  EXPECT_EQ(Bytes(oneByOne.begin() + 8, oneByOne.begin() + 16), Bytes({11, 10, 9, 14, 13, 12, 15, 16}));
}

TEST(KxGiSwappedRBImageTest, WritesNoMoreThanOneWrappedRowPerLine) {
  // Rows shorter than width times pixel size: only whole pixels inside the
  // row are exchanged.
  struct ShortRows : KxExGiRasterImage {
    unsigned scanLineSize() const override { return 4; }
  };
  auto wrapped = makeCounted<ShortRows>();
  wrapped->setSizeAndDepth(3, 2, 24);
  setBytes(wrapped->pixels(), {1, 2, 3, 4, 5, 6, 7, 8});
  Swapped view = makeCounted<KxGiSwappedRBImage>(wrapped.get());
  // Two rows of 4 bytes and 4 guard bytes. Three pixels would need 9 bytes per row; just the first
  // fits, so byte 3 of each row is copied unchanged.
  Bytes dst(12, 0xEE);
  view->scanLines(dst.data(), 0, 2);
  EXPECT_EQ(dst, Bytes({3, 2, 1, 4, 7, 6, 5, 8, 0xEE, 0xEE, 0xEE, 0xEE}));
}

TEST(KxGiSwappedRBImageTest, PaletteImagesKeepTheirRows) {
  const Bytes pixels = {0, 1, 2, 3, 3, 2, 1, 0};
  auto wrapped = makeInMemory(4, 2, 8, pixels, {0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80});
  Swapped view = makeCounted<KxGiSwappedRBImage>(wrapped.get());
  EXPECT_EQ(rowsOf(*view, 0, 2), pixels);
  // Unchanged rows can be read in place, so the wrapped address is passed on.
  EXPECT_EQ(view->scanLinesAddr(), wrapped->scanLinesAddr());
  EXPECT_EQ(view->pixelFormat(), format(&PixelFormatInfo::setRGBA));
  EXPECT_EQ(view->numColors(), 2u);
  EXPECT_EQ(view->paletteDataSize(), 8u);
  // color() of the in-memory image puts red low, so the rebuilt entries are red first.
  EXPECT_EQ(paletteOf(*view), Bytes({0x10, 0x20, 0x30, 0, 0x50, 0x60, 0x70, 0}));
  // color() is forwarded without an exchange; paletteData() is where the bytes are reordered.
  EXPECT_EQ(view->color(1), wrapped->color(1));
}

TEST(KxGiSwappedRBImageTest, SnapshotPaletteComesOutRedFirst) {
  auto wrapped = makeSnapshot(1, 1, 8, format(&PixelFormatInfo::setBGRA), {0, 0, 0, 0},
                              {0x10, 0x20, 0x30, 0x40});
  Swapped view = makeCounted<KxGiSwappedRBImage>(wrapped.get());
  // Stored blue first, the entry comes out with 0x30, its red, in front; the fourth byte is
  // written as 0 and 0x40 is lost.
  EXPECT_EQ(paletteOf(*view), Bytes({0x30, 0x20, 0x10, 0}));
}

TEST(KxGiSwappedRBImageTest, ThreeBytePaletteEntriesHaveTheirOuterBytesExchanged) {
  const struct {
    const char* name;
    void (PixelFormatInfo::*wrapped)();
    void (PixelFormatInfo::*reported)();
  } cases[] = {
      {"RGB", &PixelFormatInfo::setRGB, &PixelFormatInfo::setBGR},
      {"BGR", &PixelFormatInfo::setBGR, &PixelFormatInfo::setRGB},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto wrapped = makeSnapshot(2, 1, 8, format(c.wrapped), {0, 2, 0, 0}, {10, 20, 30, 40, 50, 60, 70, 80, 90});
    // makeSnapshot() counted 9 / 4 = 2 entries; at 3 bytes each there are 3.
    wrapped->setColorCount(3);
    Swapped view = makeCounted<KxGiSwappedRBImage>(wrapped.get());
    EXPECT_EQ(view->pixelFormat(), format(c.reported));
    EXPECT_EQ(view->paletteDataSize(), 9u);
    EXPECT_EQ(paletteOf(*view), Bytes({30, 20, 10, 60, 50, 40, 90, 80, 70}));
  }
}

TEST(KxGiSwappedRBImageTest, EntriesBeyondTheWrappedPaletteAreZero) {
  // Three colours counted, two entries held: the third is never asked for.
  auto wrapped = makeSnapshot(1, 1, 8, format(&PixelFormatInfo::setBGRA), {0, 0, 0, 0},
                              {0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80});
  wrapped->setColorCount(3);
  Swapped view = makeCounted<KxGiSwappedRBImage>(wrapped.get());
  // The size follows the colour count, 3 * 4, and not the 8 bytes held. Asking the snapshot for
  // color(2) would throw.
  EXPECT_EQ(view->paletteDataSize(), 12u);
  EXPECT_EQ(paletteOf(*view), Bytes({0x30, 0x20, 0x10, 0, 0x70, 0x60, 0x50, 0, 0, 0, 0, 0}));
  // Likewise for 3-byte entries: 7 bytes hold two whole entries.
  auto threeByte = makeSnapshot(1, 1, 8, format(&PixelFormatInfo::setRGB), {0, 0, 0, 0}, {1, 2, 3, 4, 5, 6, 7});
  threeByte->setColorCount(3);
  Swapped threeByteView = makeCounted<KxGiSwappedRBImage>(threeByte.get());
  EXPECT_EQ(paletteOf(*threeByteView), Bytes({3, 2, 1, 6, 5, 4, 0, 0, 0}));
}

TEST(KxGiSwappedRBImageTest, ForwardsTheRestAndKeepsHostDefaults) {
  // Five palette bytes: the in-memory image counts 2 colours, the second one incomplete, so the
  // view announces 2 * 4 bytes and color(1) throws.
  auto wrapped = makeInMemory(3, 2, 24, Bytes(24, 1), {1, 2, 3, 4, 5});
  wrapped->setResolution(11.0, 12.0);
  wrapped->setTransparentColor(0x00FF00);
  wrapped->setImageParamA(21);
  wrapped->setSourceFileName(u"w.bmp");
  Swapped view = makeCounted<KxGiSwappedRBImage>(wrapped.get());

  EXPECT_EQ(view->wrappedImage(), wrapped.get());
  EXPECT_EQ(view->pixelWidth(), 3u);
  EXPECT_EQ(view->pixelHeight(), 2u);
  EXPECT_EQ(view->colorDepth(), 24u);
  EXPECT_EQ(view->numColors(), 2u);
  EXPECT_EQ(view->paletteDataSize(), 8u);
  EXPECT_EQ(view->transparentColor(), 0x00FF00);
  EXPECT_EQ(view->scanLineSize(), 12u);
  EXPECT_EQ(view->scanLineAlignment(), 4u);
  EXPECT_EQ(view->imageParamA(), 21);
  EXPECT_EQ(view->imageParamB(), -1);
  // The addresses match: the view hands on the wrapped image's string and keeps no copy.
  EXPECT_EQ(&view->sourceFileName(), &wrapped->sourceFileName());
  double x = 0, y = 0;
  EXPECT_EQ(view->defaultResolution(x, y), 3);
  EXPECT_EQ(x, 11.0);
  EXPECT_EQ(y, 12.0);
  // Errors of the wrapped image pass through.
  EXPECT_EQ(thrownStatus([&] { view->color(1); }), Kxcore::eInvalidIndex);

  EXPECT_EQ(view->isA(), KxGiRasterImage::desc());
  EXPECT_FALSE(view->isKindOf(KxGiRasterImageParam::desc()));
  EXPECT_EQ(view->clone(), nullptr);
  EXPECT_EQ(view->copyFrom(wrapped.get()), Kxcore::eNotApplicable);
  EXPECT_EQ(view->internalData(), nullptr);
  EXPECT_EQ(view->imp(), nullptr);
  EXPECT_TRUE(view->usingOriRaster());

  // The wrapped image is not counted.
  EXPECT_EQ(kxrxNumRefs(wrapped.get()), 1);
  EXPECT_EQ(kxrxNumRefs(view.get()), 1);
  // A view that released what it never counted would take the wrapped image's last reference here.
  view.release();
  EXPECT_EQ(kxrxNumRefs(wrapped.get()), 1);
}

}  // namespace
