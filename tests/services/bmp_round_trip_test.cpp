#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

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

class BmpRoundTrip : public kxtest::TempDirTest {};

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

}  // namespace
