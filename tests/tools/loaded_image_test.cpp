// What kxhost reads of the loaded image behind an image: the format it was
// decoded from, as the module's raster service names it, and its load state.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "host/kx_smart_ptr.h"
#include "host/raster_image.h"
#include "host/stream.h"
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

}  // namespace
