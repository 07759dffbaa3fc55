/*
 * Checks what the raster image and raster service base classes do by themselves, through small
 * derived classes that supply little more than storage. RowsImage keeps a patterned block of rows
 * and counts the lines read from it, and the crop tests compare the cropped rows with that block,
 * pixel by pixel at 1 and 4 bits. DefaultServices answers its image loaders with null, so the
 * images in the service tests come from the base class's createRasterImage. An object from
 * newImage starts with one reference that belongs to the test, which therefore calls kxrxRelease
 * itself, even when a smart pointer also holds the object.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <vector>

#include "host/kx_object_impl.h"
#include "host/plain_array.h"
#include "host/raster_image.h"
#include "host/rx_module.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A raster image over test-made rows; rows reach callers only through
// scanLines.
class RowsImage : public KxGiRasterImageParam {
 public:
  // The last argument is what supportedParams() reports. All three bits are set by default; a test
  // leaves one out to see the matching value refused.
  RowsImage(unsigned width, unsigned height, unsigned depth, unsigned params = kParamA | kParamB | kSourceFileName)
      : m_width(width), m_height(height), m_depth(depth), m_params(params),
        m_rows(size_t(calcBMPScanLineSize(width, depth)) * height) {
    // Neighbouring bytes differ, as 37 is odd the values repeat only after 256 bytes: byte 0 is
    // 11, byte 1 is 48, byte 7 is 270 - 256 = 14. The padding at the end of each row gets the
    // pattern too, so zero padding in a crop has to come from the crop itself.
    for (size_t i = 0; i < m_rows.size(); ++i) m_rows[i] = uint8_t(i * 37 + 11);
  }

  Bytes& rows() { return m_rows; }
  Bytes& palette() { return m_palette; }
  // Lines handed out by scanLines so far, so that a test can tell how much of the image an
  // operation really read.
  int linesRead = 0;

  unsigned pixelWidth() const override { return m_width; }
  unsigned pixelHeight() const override { return m_height; }
  unsigned colorDepth() const override { return m_depth; }
  unsigned numColors() const override { return unsigned(m_palette.size() / 4); }
  // Needs index < numColors(), as the four bytes are copied without a range check. On a
  // little-endian host the entry FF FE FD 00 reads as 0x00FDFEFF and comes back as 0x01FDFEFF, so
  // colours rebuilt from the palette bytes alone would not match.
  unsigned color(unsigned index) const override {
    uint32_t value;
    std::memcpy(&value, m_palette.data() + size_t(index) * 4, 4);
    return value ^ 0x01000000u;  // a class-specific packing, to see it kept
  }
  unsigned paletteDataSize() const override { return unsigned(m_palette.size()); }
  void paletteData(unsigned char* dst) const override { std::memcpy(dst, m_palette.data(), m_palette.size()); }
  // Copies whole rows, padding included, so dst needs numLines * scanLineSize() bytes. The
  // override has to be const, hence the cast to bump the counter; this is valid because the images
  // are not created as const objects.
  void scanLines(unsigned char* dst, unsigned firstLine, unsigned numLines) const override {
    const size_t line = scanLineSize();
    std::memcpy(dst, m_rows.data() + firstLine * line, numLines * line);
    const_cast<RowsImage*>(this)->linesRead += int(numLines);
  }
  // With no direct address to the rows, a reader has to go through scanLines, which keeps
  // linesRead meaningful.
  const unsigned char* scanLinesAddr() const override { return nullptr; }
  PixelFormatInfo pixelFormat() const override {
    PixelFormatInfo format;
    if (!m_palette.empty() || m_depth == 32) {
      format.setBGRA();
    } else if (m_depth == 24) {
      // RGB rather than the BGR used for the 24-bit service image, so the crop test can tell a
      // copied format from an assumed one.
      format.setRGB();
    }
    return format;
  }
  unsigned scanLineAlignment() const override { return 4; }
  int imageParamA() const override { return m_paramA; }
  const KxString& sourceFileName() const override { return m_name; }
  int imageParamB() const override { return m_paramB; }
  unsigned supportedParams() const override { return m_params; }
  // The setters store without looking at m_params, so a value that stays unset shows that the base
  // class consulted supportedParams() before calling.
  void setImageParamA(int value) override { m_paramA = value; }
  void setSourceFileName(const KxString& name) override { m_name = name; }
  void setImageParamB(int value) override { m_paramB = value; }

 private:
  unsigned m_width, m_height, m_depth, m_params;
  Bytes m_rows;
  Bytes m_palette;
  int m_paramA = -1;
  int m_paramB = -1;
  KxString m_name;
};

// The caller owns the one reference the new object starts with and must release it.
RowsImage* newImage(unsigned width, unsigned height, unsigned depth) {
  return KxRxObjectImpl<RowsImage>::createObject(width, height, depth);
}

// The depth-bit value of pixel x in a row, leftmost pixel in the high bits.
unsigned pixelBits(const uint8_t* row, unsigned x, unsigned depth) {
  // Collects the bits from high to low. For x = 3 and depth 4 they are bits 12 to 15 of the row,
  // which is the low half of byte 1.
  unsigned value = 0;
  for (unsigned b = 0; b < depth; ++b) {
    const size_t bit = size_t(x) * depth + b;
    value = (value << 1) | ((row[bit / 8] >> (7 - bit % 8)) & 1);
  }
  return value;
}

// Returns the rows with their padding, so tests can check the bytes past the width as well as the
// pixels.
Bytes rowsOf(const KxGiRasterImage& image) {
  Bytes rows(size_t(image.scanLineSize()) * image.pixelHeight());
  image.scanLines(rows.data(), 0, image.pixelHeight());
  return rows;
}

// kxrxBmpRowBytes in 64 bits, and calcBMPScanLineSize saturating it.
TEST(RasterImageDefaults, CalcBMPScanLineSize) {
  struct Case {
    // The size expected from the 32-bit function, which stops at UINT_MAX when the true size is
    // larger.
    unsigned width, depth, bytes;
    uint64_t fullBytes = 0;  // 0: bytes
  };
  // A row is width * depth bits rounded up to whole 32-bit words: 33 x 1 needs two words, so 8
  // bytes. UINT_MAX / 4 at 32 bits gives UINT_MAX - 3, the largest multiple of four that still
  // fits, while UINT_MAX at 24 bits needs 12884901888 bytes and is clamped. At UINT_MAX x 1 the
  // rounding itself would wrap in 32 bits.
  const Case cases[] = {{0, 24, 0},   {1, 1, 4},     {32, 1, 4},      {33, 1, 8},       {3, 24, 12},
                        {1, 24, 4},   {5, 4, 4},     {9, 4, 8},       {3, 8, 4},        {4, 32, 16},
                        {7, 16, 16},  {1000, 24, 3000}, {UINT_MAX, 1, 0x20000000u},
                        {UINT_MAX / 4, 32, UINT_MAX - 3}, {UINT_MAX, 24, UINT_MAX, 12884901888u},
                        {UINT_MAX, UINT_MAX, UINT_MAX, 2305843008139952132u}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << " x " << c.depth);
    EXPECT_EQ(KxGiRasterImage::calcBMPScanLineSize(c.width, c.depth), c.bytes);
    EXPECT_EQ(kxrxBmpRowBytes(c.width, c.depth), c.fullBytes ? c.fullBytes : c.bytes);
  }
}

TEST(RasterImageDefaults, InheritedSlots) {
  KxSmartPtr<KxGiRasterImage> image(newImage(3, 2, 24));
  // The smart pointer added its own reference, so dropping the creation reference leaves it as the
  // sole owner.
  kxrxRelease(image.get());
  // Starting from 5 shows that defaultResolution writes zeros even though it returns 0.
  double x = 5, y = 5;
  EXPECT_EQ(image->defaultResolution(x, y), 0);
  EXPECT_EQ(x, 0.0);
  EXPECT_EQ(y, 0.0);
  EXPECT_EQ(image->realPixelWidth(), 3u);
  EXPECT_EQ(image->realPixelHeight(), 2u);
  EXPECT_TRUE(image->usingOriRaster());
  EXPECT_EQ(image->transparentColor(), -1);
  EXPECT_EQ(image->scanLineSize(), 12u);
  EXPECT_EQ(image->imp(), nullptr);
  EXPECT_EQ(image->internalData(), nullptr);
  EXPECT_EQ(image->isA(), KxGiRasterImageParam::desc());
  EXPECT_EQ(KxGiRasterImage::cast(image.get()), image.get());
  // The qualified call skips the override in RowsImage and runs the base class version.
  EXPECT_TRUE(image->KxGiRasterImage::sourceFileName().isEmpty());
}

TEST(RasterImageCrop, OneBitColumnsAreCopiedBitExactly) {
  // 45 one-bit pixels take 8 bytes per row. Cropping from column 3 makes the bits shift, so an
  // output byte is put together from two source bytes.
  RowsImage* source = newImage(45, 5, 1);
  source->palette() = {0, 0, 0, 0, 0xFF, 0xFE, 0xFD, 0};
  source->setImageParamA(17);
  source->setImageParamB(3);
  KxSmartPtr<KxGiRasterImage> crop = source->crop(3, 1, 30, 3);
  ASSERT_FALSE(crop.isNull());
  EXPECT_EQ(kxrxNumRefs(crop.get()), 1);
  EXPECT_EQ(crop->pixelWidth(), 30u);
  EXPECT_EQ(crop->pixelHeight(), 3u);
  EXPECT_EQ(crop->colorDepth(), 1u);
  EXPECT_EQ(crop->scanLineSize(), 4u);
  EXPECT_EQ(crop->scanLineAlignment(), 4u);
  // Only the three cropped rows were fetched, not all five.
  EXPECT_EQ(source->linesRead, 3);
  const Bytes rows = rowsOf(*crop);
  const size_t srcLine = source->scanLineSize();
  for (unsigned r = 0; r < 3; ++r) {
    for (unsigned c = 0; c < 30; ++c)
      ASSERT_EQ(pixelBits(rows.data() + r * 4, c, 1), pixelBits(source->rows().data() + (r + 1) * srcLine, c + 3, 1))
          << "row " << r << " column " << c;
    // Pixels 24 to 29 fill the top six bits of the fourth byte, which leaves the mask 0x03 for the
    // two unused ones.
    EXPECT_EQ(rows[r * 4 + 3] & 0x03, 0) << "bits past the width are clear";
  }
  EXPECT_EQ(crop->numColors(), 2u);
  Bytes palette(crop->paletteDataSize());
  crop->paletteData(palette.data());
  EXPECT_EQ(palette, source->palette());
  EXPECT_EQ(crop->color(1), source->color(1));
  EXPECT_EQ(crop->pixelFormat(), source->pixelFormat());
  EXPECT_EQ(crop->imageParamA(), 17);
  EXPECT_EQ(crop->imageParamB(), 3);
  // The palette has entries 0 and 1, so 2 is the first index out of range.
  EXPECT_THROW(crop->color(2), KxError);
  kxrxRelease(source);
}

TEST(RasterImageCrop, FourBitCropAtAnOddColumn) {
  // Eleven 4-bit pixels are 44 bits, so a source row has 8 bytes; five pixels are 20 bits, so a
  // cropped row has 4. Column 3 is the low half of a byte, and the crop has to move it to the high
  // half.
  RowsImage* source = newImage(11, 2, 4);
  KxSmartPtr<KxGiRasterImage> crop = source->crop(3, 0, 5, 2);
  ASSERT_FALSE(crop.isNull());
  const Bytes rows = rowsOf(*crop);
  for (unsigned r = 0; r < 2; ++r) {
    for (unsigned c = 0; c < 5; ++c)
      EXPECT_EQ(pixelBits(rows.data() + r * 4, c, 4), pixelBits(source->rows().data() + r * 8, c + 3, 4));
    // The fifth pixel ends in the high half of byte 2; the rest of the row is padding.
    EXPECT_EQ(rows[r * 4 + 2] & 0x0F, 0);
    EXPECT_EQ(rows[r * 4 + 3], 0);
  }
  kxrxRelease(source);
}

TEST(RasterImageCrop, TwentyFourBitRectangleIsClippedToTheImage) {
  RowsImage* source = newImage(7, 6, 24);
  // From (5, 4) a 7 x 6 image has 2 columns and 2 rows left. Two pixels are 6 bytes, padded to 8.
  KxSmartPtr<KxGiRasterImage> crop = source->crop(5, 4, 100, 100);
  ASSERT_FALSE(crop.isNull());
  EXPECT_EQ(crop->pixelWidth(), 2u);
  EXPECT_EQ(crop->pixelHeight(), 2u);
  EXPECT_EQ(crop->scanLineSize(), 8u);
  EXPECT_TRUE(crop->pixelFormat().isRGB());
  EXPECT_EQ(crop->numColors(), 0u);
  ASSERT_NE(crop->scanLinesAddr(), nullptr);
  const Bytes rows = rowsOf(*crop);
  const size_t srcLine = source->scanLineSize();
  for (unsigned r = 0; r < 2; ++r) {
    const uint8_t* from = source->rows().data() + (r + 4) * srcLine + 5 * 3;
    EXPECT_EQ(Bytes(rows.begin() + r * 8, rows.begin() + r * 8 + 6), Bytes(from, from + 6));
    EXPECT_EQ(Bytes(rows.begin() + r * 8 + 6, rows.begin() + r * 8 + 8), Bytes(2, 0));
  }
  // A crop of a crop reads the host image through its own rows.
  KxSmartPtr<KxGiRasterImage> inner = crop->crop(1, 1, 1, 1);
  ASSERT_FALSE(inner.isNull());
  // Pixel (1, 1) of the first crop starts at 1 * 8 + 1 * 3 = 11 and takes three bytes.
  EXPECT_EQ(Bytes(inner->scanLinesAddr(), inner->scanLinesAddr() + 3), Bytes(rows.begin() + 11, rows.begin() + 14));
  kxrxRelease(source);
}

TEST(RasterImageCrop, NothingLeftGivesAnEmptyResult) {
  RowsImage* source = newImage(4, 4, 8);
  // Starting exactly at the width or height is already outside, and a zero width or height also
  // gives null rather than an image without pixels.
  EXPECT_TRUE(source->crop(4, 0, 1, 1).isNull());
  EXPECT_TRUE(source->crop(0, 4, 1, 1).isNull());
  EXPECT_TRUE(source->crop(1, 1, 0, 2).isNull());
  EXPECT_TRUE(source->crop(1, 1, 2, 0).isNull());
  EXPECT_TRUE(source->crop(UINT_MAX, UINT_MAX, UINT_MAX, UINT_MAX).isNull());
  // One pixel is left here. Adding 3 to UINT_MAX in 32 bits would wrap to 2, so the clipping must
  // not depend on that sum.
  EXPECT_FALSE(source->crop(3, 3, UINT_MAX, UINT_MAX).isNull());
  kxrxRelease(source);
  RowsImage* noDepth = newImage(4, 4, 0);
  EXPECT_TRUE(noDepth->crop(0, 0, 4, 4).isNull());
  kxrxRelease(noDepth);
}

TEST(RasterImageSource, ChangeImageSourceSetsTheNameWhereKept) {
  RowsImage* keeps = newImage(1, 1, 8);
  {
    // The result is the same object with one more reference, not a copy. The inner scope drops
    // that reference before the count is checked again.
    KxSmartPtr<KxGiRasterImage> same = keeps->changeImageSource(0, u"/data/a.bmp");
    EXPECT_EQ(same.get(), keeps);
    EXPECT_EQ(kxrxNumRefs(keeps), 2);
  }
  EXPECT_EQ(kxrxNumRefs(keeps), 1);
  EXPECT_TRUE(keeps->sourceFileName() == u"/data/a.bmp");
  kxrxRelease(keeps);

  // Without kSourceFileName the name must stay empty, although RowsImage would store one if its
  // setter were called.
  RowsImage* ignores = KxRxObjectImpl<RowsImage>::createObject(1u, 1u, 8u, unsigned(KxGiRasterImageParam::kParamA |
                                                                                     KxGiRasterImageParam::kParamB));
  EXPECT_EQ(ignores->changeImageSource(0, u"/data/b.bmp").get(), ignores);
  EXPECT_TRUE(ignores->sourceFileName().isEmpty());
  // Calls the base class setter directly, past the override; the name the image reports does not
  // change.
  ignores->KxGiRasterImageParam::setSourceFileName(KxString(u"x"));
  EXPECT_TRUE(ignores->sourceFileName().isEmpty());
  kxrxRelease(ignores);
}

// Raster services with only the host's defaults doing anything.
class DefaultServices : public KxRxRasterServices {
 public:
  void* moduleInstance() const override { return nullptr; }
  void destroyModule() override {}
  KxString moduleFileName() const override { return {}; }
  KxSmartPtr<KxGiRasterImage> imageFromMemory(const void*, uint32_t) override { return {}; }
  KxSmartPtr<KxGiRasterImage> imageFromStream(KxRxStream*, KxRxFlagsChain) override { return {}; }
  KxSmartPtr<KxGiRasterImage> imageFromFile(const KxString&, KxRxFlagsChain) override { return {}; }
  bool saveImageToFile(const KxGiRasterImage*, const KxString&, uint32_t, KxRxFlagsChain) override { return false; }
  bool saveImageByExtension(const KxGiRasterImage*, const KxString&, KxRxFlagsChain) override { return false; }
  bool reservedQuery(uint32_t, void*) override { return false; }
  bool saveImageToStream(const KxGiRasterImage*, uint32_t, KxRxStream*) override { return false; }
  // The list that isRasterImageTypeSupported is checked against below.
  PlainArray<uint32_t> supportedImageTypes() const override {
    PlainArray<uint32_t> types;
    types.append(0x20504D42);  // "BMP "
    types.append(0x20474E50);  // "PNG "
    return types;
  }
  KxString typeExtension(uint32_t, KxString*) const override { return {}; }
  uint32_t typeFromFileName(const KxString&) const override { return 0xFFFFFFFF; }
  uint32_t typeFromStream(KxRxStream*) const override { return 0xFFFFFFFF; }
  uint32_t typeFromFile(const KxString&) const override { return 0xFFFFFFFF; }
  bool isFileDecodable(const char16_t*) const override { return false; }
  KxSmartPtr<KxGiRasterImage> imageFromBitmapHandle(void*, void*, unsigned char) override { return {}; }
  KxSmartPtr<KxGiRasterImage> imageFromImagingImage(const Vimg::Image*) override { return {}; }
};

TEST(RasterServicesDefaults, CreateRasterImageGivesClearedRows) {
  DefaultServices services;
  struct Case {
    unsigned depth;
    PixelFormatInfo format;
  };
  // The 1, 4 and 8-bit cases expect a default PixelFormatInfo; the deeper ones expect a format
  // that createRasterImage picks from the depth alone.
  PixelFormatInfo f555, bgr, bgra;
  f555.set555();
  bgr.setBGR();
  bgra.setBGRA();
  const Case cases[] = {{1, {}}, {4, {}}, {8, {}}, {16, f555}, {24, bgr}, {32, bgra}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.depth);
    KxSmartPtr<KxGiRasterImage> image = services.createRasterImage(5, 3, c.depth);
    ASSERT_FALSE(image.isNull());
    EXPECT_EQ(kxrxNumRefs(image.get()), 1);
    EXPECT_EQ(image->pixelWidth(), 5u);
    EXPECT_EQ(image->pixelHeight(), 3u);
    EXPECT_EQ(image->colorDepth(), c.depth);
    EXPECT_EQ(image->numColors(), 0u);
    EXPECT_EQ(image->pixelFormat(), c.format);
    EXPECT_EQ(image->scanLineSize(), KxGiRasterImage::calcBMPScanLineSize(5, c.depth));
    // At 24 bits five pixels take 15 bytes, padded to 16, so three rows are 48 zero bytes.
    EXPECT_EQ(rowsOf(*image), Bytes(size_t(image->scanLineSize()) * 3, 0));
    EXPECT_EQ(image->imageParamA(), -1);
    EXPECT_EQ(image->imageParamB(), -1);
    EXPECT_EQ(image->isA(), KxGiRasterImageParam::desc());
    KxSmartPtr<KxGiRasterImage> named = image->changeImageSource(0, u"n.bmp");
    EXPECT_TRUE(image->sourceFileName() == u"n.bmp");
  }
  // Null is the answer to a depth that is not among those above, to a zero width, and to a size
  // too large to allocate.
  EXPECT_TRUE(services.createRasterImage(5, 3, 7).isNull());
  EXPECT_TRUE(services.createRasterImage(0, 3, 8).isNull());
  EXPECT_TRUE(services.createRasterImage(UINT_MAX, UINT_MAX, 32).isNull());
}

TEST(RasterServicesDefaults, CloneOfAHostImageIsIndependent) {
  DefaultServices services;
  KxSmartPtr<KxGiRasterImage> image = services.createRasterImage(2, 2, 8);
  KxSmartPtr<KxGiRasterImage> copy;
  // attach takes over the reference that clone() returned, so the count stays at one.
  copy.attach(static_cast<KxGiRasterImage*>(image->clone()));
  ASSERT_FALSE(copy.isNull());
  EXPECT_EQ(kxrxNumRefs(copy.get()), 1);
  // Different addresses mean the copy has rows of its own.
  EXPECT_NE(copy->scanLinesAddr(), image->scanLinesAddr());
  EXPECT_EQ(rowsOf(*copy), rowsOf(*image));
}

TEST(RasterServicesDefaults, TypeSupportAndModuleSlots) {
  DefaultServices services;
  EXPECT_TRUE(services.isRasterImageTypeSupported(0x20504D42));
  EXPECT_TRUE(services.isRasterImageTypeSupported(0x20474E50));
  EXPECT_FALSE(services.isRasterImageTypeSupported(0x46464954));
  EXPECT_FALSE(services.isRasterImageTypeSupported(0xFFFFFFFF));

  EXPECT_EQ(services.isA(), KxRxRasterServices::desc());
  EXPECT_EQ(KxRxModule::cast(&services), &services);
  EXPECT_EQ(services.status(), 0);
  EXPECT_FALSE(services.isKrxExtend());
  EXPECT_EQ(services.loadReference(), 0);
  services.addLoadReference();
  services.addLoadReference();
  EXPECT_EQ(services.loadReference(), 2);
  services.releaseLoadReference();
  services.releaseLoadReference();
  // One release more than was added: the count stops at 0 and does not go negative.
  services.releaseLoadReference();
  EXPECT_EQ(services.loadReference(), 0);
  EXPECT_FALSE(services.isApplicationLocked());
  services.setApplicationLock(true);
  EXPECT_TRUE(services.isApplicationLocked());
}

}  // namespace
