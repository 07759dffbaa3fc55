// What kxhost reads of the loaded image behind an image: the format it was
// decoded from, as the module's raster service names it, and its load state.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "host/kx_smart_ptr.h"
#include "host/raster_image.h"
#include "host/stream.h"
#include "image/raster_image_impl.h"
#include "loader/ex_gi_image_impl.h"
#include "tests/support/bmp_builder.h"
#include "tests/tools/module_in_process.h"
#include "tools/kxhost/loaded_image.h"

namespace {

using LoadedImage = kxtest::ModuleInProcess;

TEST_F(LoadedImage, FormatAsTheRasterServiceNamesIt) {
  kxtest::BmpParts parts;
  parts.pixels = kxtest::Bytes(24, 0);
  const kxtest::Bytes bmp = parts.build();
  const KxSmartPtr<KxRxStream> stream = kxrxCreateMemoryStream(bmp.data(), bmp.size());
  const struct {
    const char* name;
    KxSmartPtr<KxGiRasterImage> image;
    bool fileBacked;
    std::string format;
  } cases[] = {
      // The BMP reader's image has no loaded image behind it.
      {"BMP stream", services().imageFromStream(stream.get(), nullptr), false, "BMP"},
      {"BMP file", services().imageFromFile(u"../shared/bmpsuite/g/pal8.bmp", nullptr), true, "BMP"},
      {"PNG file", services().imageFromFile(u"../shared/imagecorpus/png/basn3p08.png", nullptr), true, "PNG"},
      {"TIFF file", services().imageFromFile(u"../shared/imagecorpus/tiff/hopper.tif", nullptr), true, "TIFF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.image);
    EXPECT_EQ(c.image->internalData() != nullptr, c.fileBacked);
    const kxhost::LoadState state = kxhost::loadStateOf(*c.image);
    EXPECT_EQ(state.formatName, std::optional<std::string>(c.format));
    EXPECT_TRUE(state.loadOk);
  }
}

// A loaded image whose background load has failed or not.
class Loaded : public KxExGiImageImpl {
 public:
  explicit Loaded(bool ok) : m_ok(ok) {}
  bool isLoadOk() const override { return m_ok; }

 private:
  bool m_ok;
};

// An image that shows a preview until it has been asked previewAnswers times
// whether it holds the full image.
class Preview : public KxRasterImageImpl {
 public:
  Preview(Loaded* loaded, int previewAnswers) : m_loaded(loaded), m_previewAnswers(previewAnswers) {}
  bool usingOriRaster() const override {
    ++asked;
    return asked > m_previewAnswers;
  }
  void* internalData() const override { return m_loaded; }

  mutable int asked = 0;

 private:
  Loaded* m_loaded;
  int m_previewAnswers;
};

TEST(AwaitFullImage, AsksUntilTheFullImageIsThereItsLoadFailedOrTheTimeIsUp) {
  using std::chrono::milliseconds;
  using kxhost::WaitOutcome;
  Loaded ok(true);
  Loaded failed(false);
  const struct {
    const char* name;
    Loaded* loaded;
    int previewAnswers;
    milliseconds timeLimit;
    WaitOutcome outcome;
    int asked;
  } cases[] = {
      {"full at once", &ok, 0, milliseconds(60'000), WaitOutcome::fullImage, 1},
      {"full after three asks", &ok, 3, milliseconds(60'000), WaitOutcome::fullImage, 4},
      {"the BMP reader's image", nullptr, 0, milliseconds(60'000), WaitOutcome::fullImage, 1},
      {"the load failed", &failed, 1000, milliseconds(60'000), WaitOutcome::loadFailed, 1},
      {"no time to wait", &ok, 1000, milliseconds(0), WaitOutcome::timeUp, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Preview image(c.loaded, c.previewAnswers);
    int pauses = 0;
    int resumed = 0;
    EXPECT_EQ(kxhost::awaitFullImage(image, c.timeLimit, milliseconds(0),
                                     {[&](milliseconds) { ++pauses; }, [&] { ++resumed; }}),
              c.outcome);
    EXPECT_EQ(image.asked, c.asked);
    EXPECT_EQ(pauses, c.asked - 1) << "a pause between two asks";
    EXPECT_EQ(resumed, pauses);
  }

  // The time limit ends a wait that never sees the full image, not long
  // after it has passed: pauses of 5 ms over 50 ms.
  const Preview never(&ok, 1'000'000);
  const auto start = std::chrono::steady_clock::now();
  milliseconds lastWaited{-1};
  EXPECT_EQ(kxhost::awaitFullImage(never, milliseconds(50), milliseconds(5),
                                   {[&](milliseconds waited) {
                                      EXPECT_GE(waited, lastWaited);
                                      lastWaited = waited;
                                    },
                                    [] {}}),
            WaitOutcome::timeUp);
  EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(50));
  EXPECT_GE(never.asked, 2);
  EXPECT_LT(lastWaited, milliseconds(50));
}

}  // namespace
