#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "conversion/raster_convert_pe_impl.h"
#include "host/raster_image.h"
#include "host/vimg.h"
#include "image/raster_image_impl.h"
#include "tests/services/raster_services_fixture.h"
#include "tests/support/bmp_builder.h"

namespace {

using kxtest::Bytes;
namespace fs = kxtest::fs;

constexpr uint32_t kBmp = 0x20504D42u;

KxSmartPtr<KxGiRasterImage> readBmp(KxRasterModuleObject& module, KxRxStream& stream) {
  stream.seekTo(0, KxRxStream::kSeekFromStart);
  return module.imageFromStream(&stream, nullptr);
}

int32_t wholeResolution(double value) { return int32_t(value); }

void putBig32(Bytes& out, uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(uint8_t(value >> shift));
}

uint32_t crc32(const uint8_t* bytes, size_t length) {
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < length; ++i) {
    crc ^= bytes[i];
    for (int bit = 0; bit < 8; ++bit) crc = crc >> 1 ^ (crc & 1 ? 0xEDB88320u : 0);
  }
  return ~crc;
}

// A 2 x 2 PNG as the imaging library writes it, with a pHYs chunk of the
// given pixels per unit (1: per metre, 0: an aspect ratio only) after its
// header, or none.
Bytes pngWithPhys(const kxtest::fs::path& scratch, std::optional<std::array<uint32_t, 3>> phys) {
  Vimg::BitmapInfo info{};
  info.bmiHeader = {40, 2, 2, 1, 24, 0, 0, 0, 0, 0, 0};
  const uint8_t rows[16] = {1, 2, 3, 4, 5, 6, 0, 0, 7, 8, 9, 10, 11, 12, 0, 0};
  EXPECT_TRUE(Vimg::ImageUtils::writeDibPng(kxtest::toKxString(scratch).kwszPtr(), &info, rows));
  Bytes png = kxtest::readFileBytes(scratch);
  kxtest::fs::remove(scratch);
  if (!phys) return png;
  Bytes chunk;
  putBig32(chunk, 9);
  chunk.insert(chunk.end(), {'p', 'H', 'Y', 's'});
  putBig32(chunk, (*phys)[0]);
  putBig32(chunk, (*phys)[1]);
  chunk.push_back(uint8_t((*phys)[2]));
  putBig32(chunk, crc32(chunk.data() + 4, chunk.size() - 4));
  constexpr size_t kAfterHeader = 8 + 8 + 13 + 4;  // signature, IHDR
  png.insert(png.begin() + kAfterHeader, chunk.begin(), chunk.end());
  return png;
}

// The corpus's JFIF JPEG with the density of its JFIF segment set.
Bytes jpegWithDensity(uint8_t unit, uint16_t x, uint16_t y) {
  Bytes jpeg = kxtest::readFileBytes("../shared/imagecorpus/jpeg/hopper.jpg");
  EXPECT_TRUE(jpeg.size() > 20 && std::equal(jpeg.begin() + 6, jpeg.begin() + 11, "JFIF"));
  if (jpeg.size() <= 20) return {};
  jpeg[13] = unit;
  jpeg[14] = uint8_t(x >> 8);
  jpeg[15] = uint8_t(x);
  jpeg[16] = uint8_t(y >> 8);
  jpeg[17] = uint8_t(y);
  return jpeg;
}

// A 2 x 1 RGB TIFF, uncompressed, with the resolution as rationals in the
// given unit (2: per inch, 3: per centimetre).
Bytes tiffWithResolution(uint32_t xNumerator, uint32_t xDenominator, uint32_t yNumerator, uint32_t yDenominator,
                         uint16_t unit) {
  constexpr uint16_t kShort = 3, kLong = 4, kRational = 5;
  constexpr uint32_t kEntries = 12;
  constexpr uint32_t kBits = 8 + 2 + 12 * kEntries + 4;
  constexpr uint32_t kX = kBits + 6, kY = kX + 8, kPixels = kY + 8;
  const struct {
    uint16_t tag, type;
    uint32_t count, value;
  } entries[kEntries] = {
      {256, kShort, 1, 2},       {257, kShort, 1, 1},     {258, kShort, 3, kBits},    {259, kShort, 1, 1},
      {262, kShort, 1, 2},       {273, kLong, 1, kPixels}, {277, kShort, 1, 3},       {278, kShort, 1, 1},
      {279, kLong, 1, 6},        {282, kRational, 1, kX}, {283, kRational, 1, kY},   {296, kShort, 1, unit},
  };
  Bytes tiff{'I', 'I', 42, 0};
  kxtest::put32(tiff, 8);
  kxtest::put16(tiff, kEntries);
  for (const auto& entry : entries) {
    kxtest::put16(tiff, entry.tag);
    kxtest::put16(tiff, entry.type);
    kxtest::put32(tiff, entry.count);
    kxtest::put32(tiff, entry.value);
  }
  kxtest::put32(tiff, 0);
  for (int sample = 0; sample < 3; ++sample) kxtest::put16(tiff, 8);
  for (const uint32_t value : {xNumerator, xDenominator, yNumerator, yDenominator}) kxtest::put32(tiff, value);
  tiff.insert(tiff.end(), {10, 20, 30, 40, 50, 60});
  return tiff;
}

class BmpRoundTrip : public kxtest::TempDirTest {
 protected:
  KxSmartPtr<KxGiRasterImage> readFile(const fs::path& file) {
    const Bytes bytes = kxtest::readFileBytes(file);
    KxSmartPtr<KxRxStream> stream = kxrxCreateMemoryStream(bytes.data(), bytes.size());
    return readBmp(module, *stream);
  }
  // Saved to a stream and read back.
  KxSmartPtr<KxGiRasterImage> throughStream(const KxGiRasterImage& image) {
    KxSmartPtr<KxRxStream> stream = kxrxCreateMemoryStream();
    EXPECT_TRUE(module.saveImageToStream(&image, kBmp, stream.get()));
    return readBmp(module, *stream);
  }
  // Saved to a file and read back.
  KxSmartPtr<KxGiRasterImage> throughFile(const KxGiRasterImage& image, const std::string& name) {
    const fs::path path = tempPath(name);
    EXPECT_TRUE(module.saveImageToFile(&image, kxtest::toKxString(path), kBmp, nullptr));
    return readFile(path);
  }

  KxRasterModuleObject module{nullptr};
  KxSmartPtr<KxRasterConvertPE> conversion = kxrxCreateCounted<KxRasterConvertPE, KxRasterConvertPEImpl>();
};

// Every good file of the corpus, read by the module, written and read again,
// is the same image: size, depth, palette bytes, rows and whole-number
// resolution. The file save and the stream save write the same bytes.
TEST_F(BmpRoundTrip, GoodCorpusFilesComeBackUnchanged) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator("../shared/bmpsuite/g"))
    if (entry.path().extension() == ".bmp") files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  ASSERT_FALSE(files.empty());

  KxRasterModuleObject module(nullptr);
  for (const fs::path& file : files) {
    SCOPED_TRACE(file.filename().string());
    const Bytes fileBytes = kxtest::readFileBytes(file);
    ASSERT_GE(fileBytes.size(), 18u);
    const uint32_t headerSize = kxtest::le32(fileBytes, 14);
    KxSmartPtr<KxRxStream> source = kxrxCreateMemoryStream(fileBytes.data(), fileBytes.size());
    KxSmartPtr<KxGiRasterImage> original = readBmp(module, *source);
    // The reader knows the 12-, 40- and 56-byte headers; what it makes of the
    // larger ones is its own affair, and whatever it makes must round-trip.
    if (headerSize == 12 || headerSize == 40 || headerSize == 56) {
      ASSERT_TRUE(original);
    }
    if (!original) continue;

    KxSmartPtr<KxRxStream> written = kxrxCreateMemoryStream();
    ASSERT_TRUE(module.saveImageToStream(original.get(), kBmp, written.get()));
    const Bytes writtenBytes = kxtest::streamBytes(*written);
    KxSmartPtr<KxGiRasterImage> copy = readBmp(module, *written);
    ASSERT_TRUE(copy);

    EXPECT_EQ(copy->pixelWidth(), original->pixelWidth());
    EXPECT_EQ(copy->pixelHeight(), original->pixelHeight());
    EXPECT_EQ(copy->colorDepth(), original->colorDepth());
    EXPECT_EQ(kxtest::imagePalette(*copy), kxtest::imagePalette(*original));
    EXPECT_EQ(kxtest::imageRows(*copy), kxtest::imageRows(*original));
    double originalX = 0, originalY = 0, copyX = 0, copyY = 0;
    original->defaultResolution(originalX, originalY);
    copy->defaultResolution(copyX, copyY);
    EXPECT_EQ(copyX, wholeResolution(originalX));
    EXPECT_EQ(copyY, wholeResolution(originalY));

    const fs::path saved = tempPath(file.filename().string());
    ASSERT_TRUE(module.saveImageToFile(original.get(), kxtest::toKxString(saved), kBmp, nullptr));
    EXPECT_EQ(kxtest::readFileBytes(saved), writtenBytes);
  }
}

// A file's resolution, as its decoder reports it per centimetre or per inch,
// is saved in pixels per metre, rounded to the nearest; a file that gives
// only an aspect ratio has none.
TEST_F(BmpRoundTrip, ResolutionOfEveryFormatComesBackInPixelsPerMetre) {
  const auto bmp = [](int32_t x, int32_t y) {
    kxtest::BmpParts parts;
    parts.width = 2;
    parts.height = 2;
    parts.pixelsPerMetreX = x;
    parts.pixelsPerMetreY = y;
    parts.pixels.assign(16, 0x40);
    return parts.build();
  };
  const fs::path scratch = tempPath("scratch.png");
  const struct {
    const char* what;
    const char* extension;
    Bytes file;
    int32_t x, y;
  } cases[] = {
      {"BMP", ".bmp", bmp(2835, 3780), 2835, 3780},
      {"PNG pHYs per metre", ".png", pngWithPhys(scratch, std::array<uint32_t, 3>{11811, 5906, 1}), 11811, 5906},
      {"PNG pHYs as an aspect ratio", ".png", pngWithPhys(scratch, std::array<uint32_t, 3>{1, 2, 0}), 0, 0},
      {"JPEG per inch", ".jpg", jpegWithDensity(1, 72, 300), 2835, 11811},
      {"JPEG per centimetre", ".jpg", jpegWithDensity(2, 118, 40), 11800, 4000},
      {"JPEG as an aspect ratio", ".jpg", jpegWithDensity(0, 1, 2), 0, 0},
      {"TIFF per inch", ".tif", tiffWithResolution(300, 1, 150, 1, 2), 11811, 5906},
      {"TIFF per centimetre", ".tif", tiffWithResolution(1181, 10, 40, 1, 3), 11810, 4000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path source = tempPath(std::string("source") + c.extension);
    kxtest::writeFileBytes(source, c.file);
    const KxSmartPtr<KxGiRasterImage> image = module.imageFromFile(kxtest::toKxString(source), nullptr);
    ASSERT_TRUE(image);
    const fs::path saved = tempPath("saved.bmp");
    ASSERT_TRUE(module.saveImageToFile(image.get(), kxtest::toKxString(saved), kBmp, nullptr));
    const Bytes written = kxtest::readFileBytes(saved);
    EXPECT_EQ(int32_t(kxtest::le32(written, 38)), c.x);
    EXPECT_EQ(int32_t(kxtest::le32(written, 42)), c.y);
  }
}

// Rows of 32-bit pixels from rows of 24-bit ones: alpha 255, optionally in
// the reverse order of columns.
Bytes widenedRows(const Bytes& rows, unsigned width, unsigned height, bool mirrorX) {
  const size_t inRow = kxrxBmpRowBytes(width, 24);
  Bytes out;
  for (size_t y = 0; y < height; ++y) {
    for (size_t j = 0; j < width; ++j) {
      const size_t x = mirrorX ? width - 1 - j : j;
      const uint8_t* pixel = &rows[y * inRow + 3 * x];
      out.insert(out.end(), {pixel[0], pixel[1], pixel[2], 255});
    }
  }
  return out;
}

// A 24-bit file with a colour table is the same picture as the one without:
// its pixels are colours, whatever it is asked to become.
TEST_F(BmpRoundTrip, TrueColourFileWithAColourTableConvertsAsTrueColour) {
  const KxSmartPtr<KxGiRasterImage> withTable = readFile("../shared/bmpsuite/g/rgb24pal.bmp");
  const KxSmartPtr<KxGiRasterImage> plain = readFile("../shared/bmpsuite/g/rgb24.bmp");
  ASSERT_TRUE(withTable);
  ASSERT_TRUE(plain);
  ASSERT_EQ(withTable->colorDepth(), 24u);
  ASSERT_NE(withTable->numColors(), 0u);
  const unsigned width = plain->pixelWidth(), height = plain->pixelHeight();
  const Bytes plainRows = kxtest::imageRows(*plain);
  const struct {
    const char* name;
    bool toTrueColor;
    bool mirrorX;
  } cases[] = {{"true colour", true, false}, {"mirrored", false, true}, {"both", true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const KxSmartPtr<KxGiRasterImage> converted = conversion->convertRasterImage(
        withTable.get(), c.toTrueColor, 50, 50, 0, 0, c.mirrorX, false, false, nullptr, false);
    ASSERT_TRUE(converted);
    ASSERT_NE(converted.get(), withTable.get());
    EXPECT_EQ(converted->numColors(), 0u);
    const KxSmartPtr<KxGiRasterImage> copy = throughStream(*converted);
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->colorDepth(), 32u);
    EXPECT_EQ(kxtest::imageRows(*copy), widenedRows(plainRows, width, height, c.mirrorX));
  }
  // A colour change is no longer refused either: brightness 0 is black.
  const KxSmartPtr<KxGiRasterImage> black =
      conversion->convertRasterImage(withTable.get(), false, 0, 50, 0, 0, false, false, false, nullptr, false);
  ASSERT_TRUE(black);
  Bytes expected = widenedRows(Bytes(plainRows.size(), 0), width, height, false);
  EXPECT_EQ(kxtest::imageRows(*black), expected);
}

// Indices kept with a palette in a 3-byte layout: saved to a stream as they
// are and to a file through the red/blue view, both read back with the
// source's colours.
TEST_F(BmpRoundTrip, ThreeBytePalettesOfConversionsReadBackWithTheirColours) {
  kxtest::MemoryImage source = kxtest::makeMemoryImage(5, 3, 8, 4);
  const Bytes sourcePalette = kxtest::imagePalette(*source.holder);
  Bytes bmpEntries = sourcePalette;
  for (size_t k = 3; k < bmpEntries.size(); k += 4) bmpEntries[k] = 0;
  for (void (PixelFormatInfo::*setFormat)() : {&PixelFormatInfo::setRGB, &PixelFormatInfo::setBGR}) {
    auto* description = KxRxObjectImpl<KxRasterImageImpl>::createObject();
    KxSmartPtr<KxGiRasterImage> layoutTemplate;
    layoutTemplate.attach(description);
    description->setWidth(5);
    description->setHeight(3);
    description->setBitsPerPixel(8);
    description->setAlignment(4);
    PixelFormatInfo format;
    (format.*setFormat)();
    description->setPixelFormat(format);
    SCOPED_TRACE(format.isRGB() ? "RGB" : "BGR");

    const KxSmartPtr<KxGiRasterImage> converted = conversion->convertRasterImage(
        source.holder.get(), false, 50, 50, 0, 0, false, false, false, layoutTemplate.get(), false);
    ASSERT_TRUE(converted);
    ASSERT_EQ(converted->paletteDataSize(), 4u * 3);
    for (const KxSmartPtr<KxGiRasterImage>& copy :
         {throughStream(*converted), throughFile(*converted, format.isRGB() ? "rgb.bmp" : "bgr.bmp")}) {
      ASSERT_TRUE(copy);
      EXPECT_EQ(kxtest::imagePalette(*copy), bmpEntries);
      EXPECT_EQ(kxtest::imageRows(*copy), kxtest::imageRows(*source.holder));
    }
  }
}

}  // namespace
