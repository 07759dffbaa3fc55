#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "conversion/raster_convert_pe_impl.h"
#include "host/raster_image.h"
#include "image/raster_image_impl.h"
#include "tests/services/raster_services_fixture.h"

namespace {

using kxtest::Bytes;
namespace fs = kxtest::fs;

constexpr uint32_t kBmp = 0x20504D42u;

KxSmartPtr<KxGiRasterImage> readBmp(KxRasterModuleObject& module, KxRxStream& stream) {
  stream.seekTo(0, KxRxStream::kSeekFromStart);
  return module.imageFromStream(&stream, nullptr);
}

int32_t wholeResolution(double value) { return int32_t(value); }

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
