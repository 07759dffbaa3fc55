// Saving and converting the view of a large file the moment it is opened,
// while it shows its preview: what the module writes is the full image,
// whether its loader delivers it, says it failed or dies, and when nothing
// gives the full image the call fails with a reason.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "conversion/raster_convert_pe_impl.h"
#include "host/kxerror.h"
#include "host/loader_block.h"
#include "host/os.h"
#include "image/ex_gi_raster_image_main.h"
#include "image/raster_image_impl.h"
#include "loader/loader_objects.h"
#include "tests/services/raster_services_fixture.h"
#include "tests/support/decoded_bytes_limit.h"
#include "tests/support/large_png.h"
#include "tests/support/os_objects.h"

namespace {

namespace Block = KxLoaderBlock;
using kxtest::Bytes;
using kxtest::kLargeSide;
using namespace std::chrono_literals;

constexpr uint32_t kBmp = 0x20504D42u;
constexpr size_t kRowBytes = size_t(kLargeSide) * 3;

const KxExGiImageImpl& loadedImageOf(const KxGiRasterImage& image) {
  return dynamic_cast<const KxExGiRasterImageMain&>(image).loadedImage();
}

// How many of the 24-bit rows (bottom row first, kRowBytes apart) differ
// from the large file's picture; mirrorY: the rows come top row first.
size_t rowsNotOfTheFile(const uint8_t* rows, bool mirrorY = false) {
  size_t wrong = 0;
  for (int32_t y = 0; y < kLargeSide; ++y) {
    const uint8_t* row = rows + size_t(mirrorY ? y : kLargeSide - 1 - y) * kRowBytes;
    for (int32_t x = 0; x < kLargeSide; ++x) {
      const uint8_t* pixel = row + size_t(x) * 3;
      if (pixel[0] != kxtest::sample(x, y, 2) || pixel[1] != kxtest::sample(x, y, 1) ||
          pixel[2] != kxtest::sample(x, y, 0)) {
        ++wrong;
        break;
      }
    }
  }
  return wrong;
}

// A whole 24-bit BMP of the large file's picture.
void expectTheFilesBmp(const Bytes& bmp) {
  ASSERT_EQ(bmp.size(), 54 + kRowBytes * kLargeSide);
  EXPECT_EQ(kxtest::le32(bmp, 18), uint32_t(kLargeSide));
  EXPECT_EQ(kxtest::le32(bmp, 22), uint32_t(kLargeSide));
  EXPECT_EQ(kxtest::le16(bmp, 28), 24u);
  EXPECT_EQ(rowsNotOfTheFile(bmp.data() + 54), 0u);
}

class FullImageSave : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    s_folder = new kxtest::TempFolder("kxfullsave");
    kxtest::setCacheFolder(s_folder->file("cache"));
    kxtest::writeLargePng(s_folder->file("large.png"), kLargeSide, kLargeSide);
  }
  static void TearDownTestSuite() {
    delete s_folder;
    s_folder = nullptr;
  }

  void TearDown() override { releaseForgedBlock(); }

  static size_t runningLoaders() {
    const KxLoader::Registry::Locked held = KxLoader::registry.lock();
    size_t running = 0;
    for (const auto& loader : held.loaderProcesses) running += !loader->hasEnded();
    return running;
  }
  static unsigned long theLoader() {
    const KxLoader::Registry::Locked held = KxLoader::registry.lock();
    return held.loaderProcesses.empty() ? 0 : KxOs::processId(held.loaderProcesses.back()->process);
  }
  static KxString largeFile() { return kxtest::toKxString(s_folder->file("large.png")); }
  static kxtest::fs::path output(const std::string& name) { return s_folder->file(name); }

  // The view of the large file as imageFromFile gives it, showing its preview.
  KxSmartPtr<KxGiRasterImage> openLarge() {
    KxSmartPtr<KxGiRasterImage> image = module.imageFromFile(largeFile(), nullptr);
    EXPECT_TRUE(image);
    if (image) {
      EXPECT_FALSE(loadedImageOf(*image).isUsingFullImage());
      EXPECT_EQ(image->realPixelWidth(), 1920u);
    }
    return image;
  }

  // A block under the names the module reads that says its load failed,
  // made before the file is opened: the module's own loader finds the names
  // taken and leaves at once.
  void forgeFailedLoad() {
    const KxString prefix = Block::namePrefix(largeFile());
    const KxString idText = KxString::fromUtf8(std::to_string(KxOs::currentProcessId()));
    m_mutex.reset(KxOs::createMutex(Block::mutexName(prefix, idText)));
    m_mapping.reset(KxOs::createFileMapping(Block::mappingName(prefix, idText), Block::kSize));
    ASSERT_TRUE(m_mutex && m_mapping);
    m_view = std::make_unique<kxtest::View>(m_mapping.get(), KxOs::Access::kAll);
    Block::writeStatus(m_view->bytes(), Block::Status::kFailed);
  }
  // Once every loader is gone with its images, so that no late one finds
  // the names free.
  void releaseForgedBlock() {
    EXPECT_TRUE(kxtest::waitFor([] { return runningLoaders() == 0; }, 10s)) << "a loader outlived its images";
    m_view.reset();
    m_mapping.reset();
    m_mutex.reset();
  }

  KxSmartPtr<KxGiRasterImage> convertMirrored(const KxGiRasterImage& image) const {
    return conversion->convertRasterImage(&image, false, 50, 50, 0, 0, false, true, false, nullptr, false);
  }

  KxRasterModuleObject module{nullptr};
  KxSmartPtr<KxRasterConvertPE> conversion = kxrxCreateCounted<KxRasterConvertPE, KxRasterConvertPEImpl>();
  static kxtest::TempFolder* s_folder;

 private:
  kxtest::Mutex m_mutex;
  kxtest::Mapping m_mapping;
  std::unique_ptr<kxtest::View> m_view;
};
kxtest::TempFolder* FullImageSave::s_folder = nullptr;

// Each entry on a view of its own that shows the preview when it is called.
TEST_F(FullImageSave, SavesAndConversionsWaitForTheFullImage) {
  const KxSmartPtr<KxGiRasterImage> toFile = openLarge();
  const KxSmartPtr<KxGiRasterImage> toStream = openLarge();
  const KxSmartPtr<KxGiRasterImage> converted = openLarge();
  const KxSmartPtr<KxGiRasterImage> unchanged = openLarge();
  const KxSmartPtr<KxGiRasterImage> copied = openLarge();
  ASSERT_TRUE(toFile && toStream && converted && unchanged && copied);

  ASSERT_TRUE(module.saveImageToFile(toFile.get(), kxtest::toKxString(output("file.bmp")), kBmp, nullptr));
  expectTheFilesBmp(kxtest::readFileBytes(output("file.bmp")));
  kxtest::fs::remove(output("file.bmp"));

  KxSmartPtr<KxRxStream> stream = kxrxCreateMemoryStream();
  ASSERT_TRUE(module.saveImageToStream(toStream.get(), kBmp, stream.get()));
  expectTheFilesBmp(kxtest::streamBytes(*stream));

  const KxSmartPtr<KxGiRasterImage> mirrored = convertMirrored(*converted);
  ASSERT_TRUE(mirrored);
  ASSERT_NE(mirrored.get(), converted.get());
  ASSERT_EQ(mirrored->pixelHeight(), uint32_t(kLargeSide));
  ASSERT_EQ(mirrored->scanLineSize(), kRowBytes);
  ASSERT_NE(mirrored->scanLinesAddr(), nullptr);
  EXPECT_EQ(rowsNotOfTheFile(mirrored->scanLinesAddr(), true), 0u);

  // A request that changes nothing gives the view itself, holding the full
  // image by then.
  const KxSmartPtr<KxGiRasterImage> same =
      conversion->convertRasterImage(unchanged.get(), false, 50, 50, 0, 0, false, false, false, nullptr, false);
  EXPECT_EQ(same.get(), unchanged.get());
  EXPECT_TRUE(loadedImageOf(*unchanged).isUsingFullImage());
  EXPECT_EQ(unchanged->realPixelWidth(), uint32_t(kLargeSide));

  const KxSmartPtr<KxGiRasterImage> snapshot = kxrxCreateCounted<KxGiRasterImage, KxRasterImageImpl>();
  ASSERT_EQ(snapshot->copyFrom(copied.get()), Kxcore::eOk);
  ASSERT_EQ(snapshot->pixelHeight(), uint32_t(kLargeSide));
  ASSERT_EQ(snapshot->scanLineSize(), kRowBytes);
  EXPECT_EQ(rowsNotOfTheFile(snapshot->scanLinesAddr()), 0u);
}

// A load that failed, by the loader's word or by its death, is decoded in
// the host's process for the save.
TEST_F(FullImageSave, AFailedLoadIsDecodedHere) {
  const struct {
    const char* what;
    bool forged;
  } cases[] = {{"the loader said it failed", true}, {"the loader died", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.forged) forgeFailedLoad();
    {
      const KxSmartPtr<KxGiRasterImage> image = openLarge();
      ASSERT_TRUE(image);
      // Killed at once: most often before it has decoded anything, else its
      // pixels arrive; the full image either way.
      if (!c.forged) kxtest::killProcess(theLoader());
      ASSERT_TRUE(module.saveImageToFile(image.get(), kxtest::toKxString(output("decoded.bmp")), kBmp, nullptr));
      expectTheFilesBmp(kxtest::readFileBytes(output("decoded.bmp")));
      kxtest::fs::remove(output("decoded.bmp"));
      EXPECT_TRUE(loadedImageOf(*image).isUsingFullImage());
      EXPECT_TRUE(loadedImageOf(*image).isLoadOk());
    }
    releaseForgedBlock();
  }
}

// The loader failed and the file takes more than the host's ceiling allows:
// every entry fails with the reason, writes nothing, and the view keeps its
// preview.
TEST_F(FullImageSave, NeitherLoaderNorDecodeGivingTheFullImageFailsWithAReason) {
  forgeFailedLoad();
  const KxSmartPtr<KxGiRasterImage> image = openLarge();
  ASSERT_TRUE(image);
  const kxtest::DecodedBytesLimit ceiling(16u << 20);
  const auto expectReason = [] {
    const KxFailure failure = kxrxLastFailure();
    EXPECT_EQ(failure.status, Kxcore::eOverDecodedBytesLimit);
    EXPECT_NE(failure.reason.toUtf8().find("the full image"), std::string::npos) << failure.reason.toUtf8();
  };
  const kxtest::fs::path target = output("refused.bmp");
  const std::function<bool()> entries[] = {
      [&] { return module.saveImageToFile(image.get(), kxtest::toKxString(target), kBmp, nullptr); },
      [&] { return module.saveImageByExtension(image.get(), kxtest::toKxString(target), nullptr); },
      [&] {
        KxSmartPtr<KxRxStream> stream = kxrxCreateMemoryStream();
        const bool saved = module.saveImageToStream(image.get(), kBmp, stream.get());
        EXPECT_EQ(stream->dataLength(), 0u);
        return saved;
      },
      [&] { return bool(convertMirrored(*image)); },
  };
  for (const auto& entry : entries) {
    kxrxClearLastFailure();
    EXPECT_FALSE(entry());
    expectReason();
    EXPECT_FALSE(kxtest::fs::exists(target));
  }
  // A conversion into this view's description waits for it as well.
  kxtest::MemoryImage small = kxtest::makeMemoryImage(4, 4, 24);
  EXPECT_FALSE(conversion->convertRasterImage(small.holder.get(), false, 50, 50, 0, 0, false, false, false,
                                              image.get(), false));
  expectReason();

  EXPECT_FALSE(image->usingOriRaster());
  EXPECT_EQ(image->pixelWidth(), uint32_t(kLargeSide));
  EXPECT_EQ(image->realPixelWidth(), 1920u);
}

}  // namespace
