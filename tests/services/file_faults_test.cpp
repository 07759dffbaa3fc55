// What only a failing system shows: a read of a file that fails. It is a
// failure with a reason, never an image made of what was had so far.
#include <gtest/gtest.h>

#include <string>
#include <system_error>

#include "host/kxerror.h"
#include "platform/kxbase/fault_injection.h"
#include "tests/services/raster_services_fixture.h"
#include "tests/support/bmp_builder.h"
#include "tests/support/decoded_bytes_limit.h"

namespace {

namespace fs = std::filesystem;

class FileFaults : public kxtest::TempDirTest {
 protected:
  void TearDown() override {
    kxrxTestFailNthCall(0, 0);
    TempDirTest::TearDown();
  }
  KxRasterModuleObject module{nullptr};
};

// A 16-bit BMP of 300 x 300 holds 180000 bytes of pixels, more than the file
// stream reads at once; widened to 24 bits by the imaging library they take
// 270000. Under a ceiling between the two only the module's reader opens it.
TEST_F(FileFaults, AReadThatFailsInsideThePixelsOfABmpFailsTheOpen) {
  kxtest::BmpParts parts;
  parts.width = 300;
  parts.height = 300;
  parts.bitsPerPixel = 16;
  parts.pixels.assign(180000, 0x3C);
  const fs::path path = tempPath("sixteen.bmp");
  kxtest::writeFileBytes(path, parts.build());
  const kxtest::DecodedBytesLimit ceiling(200000);

  kxrxTestFailNthCall(UINT64_MAX, KxFaults::kRead);
  ASSERT_TRUE(module.imageFromFile(kxtest::toKxString(path), nullptr));
  const uint64_t reads = kxrxTestCountedCalls();
  kxrxTestFailNthCall(reads, KxFaults::kRead);
  EXPECT_FALSE(module.imageFromFile(kxtest::toKxString(path), nullptr));
  EXPECT_TRUE(kxrxTestFailureInjected());
  EXPECT_EQ(kxrxLastFailure().status, Kxcore::eFileReadError);
  EXPECT_EQ(kxrxLastFailure().reason.toUtf8(), std::generic_category().message(EIO));
}

}  // namespace
