/*
 * Checks a raster image that keeps its size, depth, pixel bytes and palette bytes in memory, from
 * its defaults and setters through lookups to copying. The byte arrays need not match the reported
 * size, and many tests use that to probe the bounds. Missing data is answered in two ways:
 * scanLines writes zeros for bytes that are not held, while color, paletteEntryBytes and
 * pixelColor throw a status. clone and copyFrom share the array buffers by reference count, so
 * those tests compare buffer addresses and counts as well as values.
 */
#include <gtest/gtest.h>

#include <cstdint>

#include "image/ex_gi_raster_image.h"
#include "image/raster_image_impl.h"
#include "tests/image/image_test_helpers.h"

namespace {

using Image = KxSmartPtr<KxExGiRasterImage>;

// Stores both byte arrays exactly as given, with no padding and no match against the size, so a
// caller can describe more pixels than it supplies. A depth of 32 also sets image parameter B to
// 2, through setSizeAndDepth.
Image makeImage(unsigned width, unsigned height, unsigned depth, const Bytes& pixels = {},
                const Bytes& palette = {}) {
  Image image = makeCounted<KxExGiRasterImage>();
  image->setSizeAndDepth(width, height, depth);
  setBytes(image->pixels(), pixels);
  setBytes(image->palette(), palette);
  return image;
}

// Arrays without elements share one global buffer header, and their elements would begin right
// behind it, hence the + 1. The address is therefore not null, although there is nothing to read
// at it.
const unsigned char* emptyElements() {
  return reinterpret_cast<const unsigned char*>(&KxArrayBuffer::g_empty_array_buffer + 1);
}

TEST(KxExGiRasterImageTest, NewImageDefaults) {
  Image image = makeCounted<KxExGiRasterImage>();
  EXPECT_EQ(kxrxNumRefs(image.get()), 1);
  EXPECT_EQ(image->isA(), KxGiRasterImageParam::desc());
  EXPECT_EQ(image->pixelWidth(), 0u);
  EXPECT_EQ(image->pixelHeight(), 0u);
  EXPECT_EQ(image->colorDepth(), 0u);
  EXPECT_EQ(image->numColors(), 0u);
  EXPECT_EQ(image->paletteDataSize(), 0u);
  EXPECT_EQ(image->pixelFormat(), PixelFormatInfo{});
  EXPECT_EQ(image->imageParamA(), -1);
  EXPECT_EQ(image->imageParamB(), -1);
  EXPECT_EQ(image->transparentColor(), -1);
  EXPECT_EQ(image->supportedParams(), 7u);
  EXPECT_EQ(image->scanLineAlignment(), 4u);
  EXPECT_TRUE(image->sourceFileName().isEmpty());
  EXPECT_EQ(image->scanLinesAddr(), emptyElements());
  // Starting from -1 shows that the call writes both outputs even when it returns 0 because no
  // resolution was set.
  double x = -1, y = -1;
  EXPECT_EQ(image->defaultResolution(x, y), 0);
  EXPECT_EQ(x, 0.0);
  EXPECT_EQ(y, 0.0);
}

TEST(KxExGiRasterImageTest, FillingOperations) {
  Image sized = makeCounted<KxExGiRasterImage>(3u, 2u, uint8_t(24));
  EXPECT_EQ(sized->pixelWidth(), 3u);
  EXPECT_EQ(sized->pixelHeight(), 2u);
  EXPECT_EQ(sized->colorDepth(), 24u);
  EXPECT_EQ(sized->imageParamB(), -1);

  // setSizeAndDepth returns the parameter B it leaves behind: 2 at depth 32, still the default -1
  // at the others. Depth 31 tests just below that boundary and is stored as given.
  for (auto [depth, paramB] : {std::pair{1u, -1}, {24u, -1}, {31u, -1}, {32u, 2}}) {
    SCOPED_TRACE(depth);
    Image image = makeCounted<KxExGiRasterImage>();
    EXPECT_EQ(image->setSizeAndDepth(5, 6, depth), paramB);
    EXPECT_EQ(image->imageParamB(), paramB);
    EXPECT_EQ(image->colorDepth(), depth);
  }

  Image image = makeCounted<KxExGiRasterImage>();
  image->setResolution(2835.0, 1417.5);
  double x = 0, y = 0;
  EXPECT_EQ(image->defaultResolution(x, y), 3);
  EXPECT_EQ(x, 2835.0);
  EXPECT_EQ(y, 1417.5);
}

TEST(KxExGiRasterImageTest, ParametersAndFileName) {
  Image image = makeCounted<KxExGiRasterImage>();
  image->setImageParamA(11);
  image->setImageParamB(22);
  image->setSourceFileName(u"a/b.bmp");
  image->setTransparentColor(0x123456);
  EXPECT_EQ(image->imageParamA(), 11);
  EXPECT_EQ(image->imageParamB(), 22);
  EXPECT_TRUE(image->sourceFileName() == u"a/b.bmp");
  EXPECT_EQ(image->transparentColor(), 0x123456);
}

TEST(KxExGiRasterImageTest, NumColorsCountsPartialEntries) {
  // The colour count rounds up to whole entries of four bytes, so 5 bytes count as 2 colours,
  // while paletteDataSize stays at the exact 5.
  for (auto [bytes, colors] : {std::pair{0, 0u}, {1, 1u}, {4, 1u}, {5, 2u}, {8, 2u}, {1024, 256u}}) {
    SCOPED_TRACE(bytes);
    Image image = makeImage(1, 1, 8, {}, Bytes(size_t(bytes), 0));
    EXPECT_EQ(image->numColors(), colors);
    EXPECT_EQ(image->paletteDataSize(), unsigned(bytes));
  }
}

TEST(KxExGiRasterImageTest, ColorPacksRedInTheLowByte) {
  Image image = makeImage(1, 1, 8, {}, {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08});
  // The fourth byte of an entry lands in the top byte and the first three follow downwards: 01 02
  // 03 04 becomes 0x04010203.
  EXPECT_EQ(image->color(0), 0x04010203u);
  EXPECT_EQ(image->color(1), 0x08050607u);
  EXPECT_EQ(paletteOf(*image), Bytes({0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08}));
}

TEST(KxExGiRasterImageTest, PaletteReadsStayInsideThePalette) {
  // Seven bytes make one full entry and three bytes of a second. numColors counts both, so an
  // index below numColors can still be refused.
  Image image = makeImage(1, 1, 8, {}, {0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70});
  EXPECT_EQ(image->numColors(), 2u);
  EXPECT_EQ(image->color(0), 0x40102030u);
  uint8_t b = 0, g = 0, r = 0, reserved = 0;
  // Entry 1 has only its three colour bytes.
  image->paletteEntryBytes(1, b, g, r);
  EXPECT_EQ(Bytes({b, g, r}), Bytes({0x50, 0x60, 0x70}));
  // Asking for the reserved byte as well needs the eighth palette byte, which is not held.
  EXPECT_EQ(thrownStatus([&] { image->paletteEntryBytes(1, b, g, r, &reserved); }), Kxcore::eInvalidIndex);
  // 0x40000000 * 4 wraps to 0 in 32 bits.
  for (unsigned index : {1u, 2u, 0x40000000u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(index);
    EXPECT_EQ(thrownStatus([&] { image->color(index); }), Kxcore::eInvalidIndex);
  }
  Image empty = makeCounted<KxExGiRasterImage>();
  EXPECT_EQ(thrownStatus([&] { empty->color(0); }), Kxcore::eInvalidIndex);
}

TEST(KxExGiRasterImageTest, PixelFormatByPaletteAndDepth) {
  PixelFormatInfo bgra, bgr, p555, none;
  bgra.setBGRA();
  bgr.setBGR();
  p555.set555();
  struct Case {
    unsigned depth;
    int paletteBytes;
    PixelFormatInfo expected;
  };
  const Case cases[] = {
      {8, 1024, bgra},  // a palette record describes one entry, whatever the depth
      {1, 8, bgra},     {24, 4, bgra}, {16, 0, p555}, {24, 0, bgr}, {32, 0, bgra},
      {1, 0, none},     {4, 0, none},  {8, 0, none},  {0, 0, none},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.depth << " bits, palette " << c.paletteBytes);
    // The palette is all zeros because only its length matters to the format.
    Image image = makeImage(2, 2, c.depth, {}, Bytes(size_t(c.paletteBytes), 0));
    EXPECT_EQ(image->pixelFormat(), c.expected);
  }
}

TEST(KxExGiRasterImageTest, ScanLinesUseTheBmpRowSize) {
  // Three pixels of 24 bits take 9 bytes, padded to 12 per row. The padding gets distinct nonzero
  // values too, so the comparison shows it is copied and not cleared.
  Bytes pixels(24);
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = uint8_t(i + 1);
  Image image = makeImage(3, 2, 24, pixels);
  ASSERT_EQ(image->scanLineSize(), 12u);
  EXPECT_EQ(rowsOf(*image, 0, 2), pixels);
  EXPECT_EQ(rowsOf(*image, 1, 1), Bytes(pixels.begin() + 12, pixels.end()));
  EXPECT_EQ(image->scanLinesAddr(), image->pixels().getPtr());

  EXPECT_EQ(makeImage(3, 2, 1)->scanLineSize(), 4u);
}

TEST(KxExGiRasterImageTest, ScanLinesNeverReadBeyondThePixels) {
  // Two rows of 4 bytes reported, five bytes held.
  Image image = makeImage(3, 2, 8, {1, 2, 3, 4, 5});
  EXPECT_EQ(rowsOf(*image, 0, 2), Bytes({1, 2, 3, 4, 5, 0, 0, 0}));
  // Rows past the height are left alone.
  Bytes dst(12, 0xEE);
  // Three rows are requested from row 1 of a two-row image, so one row is written: the fifth byte
  // and three zeros.
  image->scanLines(dst.data(), 1, 3);
  EXPECT_EQ(dst, Bytes({5, 0, 0, 0, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}));
  // Starting at the height writes nothing, so the 5 from the previous call remains.
  image->scanLines(dst.data(), 2, 1);
  EXPECT_EQ(dst[0], 5);
}

TEST(KxExGiRasterImageTest, PixelColor) {
  const Bytes palette = {0x10, 0x11, 0x12, 0, 0x20, 0x21, 0x22, 0, 0x30, 0x31, 0x32, 0};
  struct Case {
    unsigned depth;
    Bytes row;  // one 4-byte row
    unsigned x;
    Bytes expected;
  };
  // At 24 and 32 bits the stored bytes come back in order and the palette is ignored; at lower
  // depths the pixel value selects a palette entry. 0x40 is 01000000 in binary, so at 1 bit x 1
  // selects entry 1 and x 7 entry 0.
  const Case cases[] = {
      {24, {1, 2, 3, 4}, 0, {1, 2, 3}},
      {32, {1, 2, 3, 4}, 0, {1, 2, 3}},
      {8, {2, 1, 0, 0}, 1, {0x20, 0x21, 0x22}},
      {4, {0x21, 0, 0, 0}, 0, {0x30, 0x31, 0x32}},  // leftmost pixel in the high nibble
      {4, {0x21, 0, 0, 0}, 1, {0x20, 0x21, 0x22}},
      {1, {0x40, 0, 0, 0}, 1, {0x20, 0x21, 0x22}},
      {1, {0x40, 0, 0, 0}, 7, {0x10, 0x11, 0x12}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.depth << " bits, x " << c.x);
    // Four bytes are too few for eight pixels at 24 or 32 bits, yet x 0 is readable: only the
    // requested pixel's own bytes must be held.
    Image image = makeImage(8, 1, c.depth, c.row, palette);
    uint8_t first = 0, second = 0, third = 0;
    image->pixelColor(c.x, 0, first, second, third);
    EXPECT_EQ(Bytes({first, second, third}), c.expected);
  }
}

TEST(KxExGiRasterImageTest, PixelColorRejectsPixelsItCannotRead) {
  uint8_t a, b, c;
  // Outside the image, beyond the pixel bytes, beyond the palette.
  Image image = makeImage(4, 2, 8, {0, 1, 2, 3, 9}, {1, 2, 3, 4, 5, 6, 7, 8});
  // In order: past the width, past the height, byte 5 of five held, a held pixel of value 9 with
  // only two palette entries, and a row number near the 32-bit limit.
  for (auto [x, y] : {std::pair{4u, 0u}, {0u, 2u}, {1u, 1u}, {0u, 1u}, {1u, 0xFFFFFFFFu}}) {
    SCOPED_TRACE(testing::Message() << x << ", " << y);
    EXPECT_EQ(thrownStatus([&] { image->pixelColor(x, y, a, b, c); }), Kxcore::eInvalidIndex);
  }
  image->pixelColor(1, 0, a, b, c);
  EXPECT_EQ(Bytes({a, b, c}), Bytes({5, 6, 7}));

  // Pixel 1 needs bytes 3 to 5, and byte 5 is missing.
  Image truncated = makeImage(2, 1, 24, {1, 2, 3, 4, 5});
  EXPECT_EQ(thrownStatus([&] { truncated->pixelColor(1, 0, a, b, c); }), Kxcore::eInvalidIndex);
  // All four bytes of the row are present, so the depth alone causes the refusal, and it has a
  // status of its own.
  Image unsupported = makeImage(2, 1, 16, {1, 2, 3, 4});
  EXPECT_EQ(thrownStatus([&] { unsupported->pixelColor(0, 0, a, b, c); }),
            Kxcore::ePixelFormatNotConvertible);
}

TEST(KxExGiRasterImageTest, CloneSharesBuffersUntilWritten) {
  Image source = makeImage(3, 2, 24, Bytes(24, 7), {1, 2, 3, 4});
  source->setResolution(10.0, 20.0);
  source->setImageParamA(5);
  source->setImageParamB(6);
  source->setSourceFileName(u"x.bmp");
  source->setTransparentColor(9);

  Image clone;
  // clone returns an object that already carries one reference; attach takes it over without
  // adding another, which the count of 1 confirms.
  clone.attach(static_cast<KxExGiRasterImage*>(source->clone()));
  ASSERT_TRUE(clone);
  EXPECT_EQ(kxrxNumRefs(clone.get()), 1);
  EXPECT_EQ(clone->isA(), KxGiRasterImageParam::desc());
  EXPECT_EQ(clone->scanLinesAddr(), source->scanLinesAddr());
  EXPECT_EQ(clone->palette().buffer(), source->palette().buffer());
  EXPECT_EQ(source->pixels().buffer()->refCount, 2);
  EXPECT_EQ(clone->pixelWidth(), 3u);
  EXPECT_EQ(clone->pixelHeight(), 2u);
  EXPECT_EQ(clone->colorDepth(), 24u);
  double x = 0, y = 0;
  EXPECT_EQ(clone->defaultResolution(x, y), 3);
  EXPECT_EQ(x, 10.0);
  EXPECT_EQ(y, 20.0);
  EXPECT_EQ(clone->imageParamA(), 5);
  EXPECT_EQ(clone->imageParamB(), 6);
  EXPECT_TRUE(clone->sourceFileName() == u"x.bmp");
  EXPECT_EQ(clone->transparentColor(), 9);

  // Changing the clone's array first gives it a buffer of its own, so the source keeps its 24
  // original bytes.
  clone->pixels().resize(12);
  clone->pixels().asArrayPtr()[0] = 1;
  EXPECT_NE(clone->scanLinesAddr(), source->scanLinesAddr());
  EXPECT_EQ(bytesOf(source->pixels()), Bytes(24, 7));

  // Releasing the last reference destroys the image and lets go of its buffers.
  const KxArray<uint8_t> palette = source->palette();
  // The holders are the source, the clone and this local array, which keeps the buffer alive so
  // the count can still be read after both images are gone.
  EXPECT_EQ(palette.buffer()->refCount, 3);
  clone.release();
  EXPECT_EQ(palette.buffer()->refCount, 2);
  source.release();
  EXPECT_EQ(palette.buffer()->refCount, 1);
}

TEST(KxExGiRasterImageTest, CopyFromSharesAnotherInMemoryImage) {
  Image source = makeImage(2, 1, 32, {1, 2, 3, 4, 5, 6, 7, 8});
  source->setResolution(1.5, 2.5);
  source->setImageParamA(3);
  source->setSourceFileName(u"s.bmp");
  source->setTransparentColor(4);
  // The target starts with another size, depth and a palette, so anything copyFrom failed to
  // replace would show. The source has no palette, and the target must lose its own.
  Image target = makeImage(1, 1, 8, {9, 9, 9, 9}, {1, 1, 1, 1});

  EXPECT_EQ(target->copyFrom(source.get()), Kxcore::eOk);
  EXPECT_EQ(target->scanLinesAddr(), source->scanLinesAddr());
  EXPECT_EQ(target->palette().buffer(), source->palette().buffer());
  EXPECT_EQ(target->pixelWidth(), 2u);
  EXPECT_EQ(target->colorDepth(), 32u);
  EXPECT_EQ(target->numColors(), 0u);
  double x = 0, y = 0;
  EXPECT_EQ(target->defaultResolution(x, y), 3);
  EXPECT_EQ(x, 1.5);
  EXPECT_EQ(target->imageParamA(), 3);
  // The 2 was never set explicitly: the source got it from its depth of 32.
  EXPECT_EQ(target->imageParamB(), 2);
  EXPECT_TRUE(target->sourceFileName() == u"s.bmp");
  EXPECT_EQ(target->transparentColor(), 4);
  // The target shares the source's buffers but holds no reference to the source object itself.
  EXPECT_EQ(kxrxNumRefs(source.get()), 1);
}

TEST(KxExGiRasterImageTest, CopyFromAnotherKindChangesNothing) {
  Image target = makeImage(1, 1, 8, {9, 9, 9, 9}, {1, 2, 3, 4});
  const Bytes pixelsBefore = bytesOf(target->pixels());
  KxSmartPtr<KxRasterImageImpl> snapshot = makeCounted<KxRasterImageImpl>();
  // A width different from the target's would reveal a partial copy.
  snapshot->setWidth(5);
  KxRxObject plain;
  // Another raster image class, a plain object and null are all refused with the same status,
  // before any field of the target changes.
  const KxRxObject* others[] = {snapshot.get(), &plain, nullptr};
  for (const KxRxObject* other : others) {
    EXPECT_EQ(target->copyFrom(other), Kxcore::eNotThatKindOfClass);
    EXPECT_EQ(target->pixelWidth(), 1u);
    EXPECT_EQ(bytesOf(target->pixels()), pixelsBefore);
    EXPECT_EQ(target->numColors(), 1u);
  }
}

}  // namespace
