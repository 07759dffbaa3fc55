// What only a failing system shows: a read of a file that fails, the close
// of a save's temporary file and its flush to the disk, memory that cannot be
// had. Each is a failure with a reason, never an image or a file made of what
// was had so far.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <system_error>

#include "host/kxerror.h"
#include "platform/kxbase/fault_injection.h"
#include "tests/services/raster_services_fixture.h"
#include "tests/support/bmp_builder.h"
#include "tests/support/decoded_bytes_limit.h"

namespace {

namespace fs = std::filesystem;
using kxtest::Bytes;

constexpr uint32_t kBmp = 0x20504D42u;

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

TEST_F(FileFaults, AFailedCloseOrFlushOfTheTemporaryFileFailsTheSave) {
  const struct {
    const char* what;
    KxFaults::Kind kind;
    bool overAFile;
  } cases[] = {
      {"close, over a file", KxFaults::kClose, true},
      {"close, to a new name", KxFaults::kClose, false},
      {"flush to the disk, over a file", KxFaults::kSync, true},
  };
  const kxtest::MemoryImage image = kxtest::makeMemoryImage(7, 5, 24);
  const Bytes old{'o', 'l', 'd'};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path target = tempPath("target.bmp");
    std::error_code ignored;
    fs::remove(target, ignored);
    if (c.overAFile) kxtest::writeFileBytes(target, old);

    kxrxTestFailNthCall(1, c.kind);
    try {
      module.saveImageToFile(image.holder.get(), kxtest::toKxString(target), kBmp, nullptr);
      ADD_FAILURE() << "the save succeeded";
    } catch (const KxError_FileException& error) {
      EXPECT_EQ(error.code(), Kxcore::eFileWriteError);
      EXPECT_TRUE(error.fileName() == kxtest::toKxString(target));
      EXPECT_FALSE(error.reason().isEmpty());
    }
    EXPECT_TRUE(kxrxTestFailureInjected());
    kxrxTestFailNthCall(0, 0);

    std::set<std::string> entries;
    for (const auto& entry : fs::directory_iterator(target.parent_path()))
      entries.insert(entry.path().filename().string());
    if (c.overAFile) {
      EXPECT_EQ(kxtest::readFileBytes(target), old);
      EXPECT_EQ(entries, std::set<std::string>{"target.bmp"});
    } else {
      EXPECT_TRUE(entries.empty());
    }
  }
}

// Memory for a save's buffers that cannot be had fails the save with the
// host's error, as every host array does, and leaves no file.
TEST_F(FileFaults, ASaveWithoutMemoryForItsBuffersFailsWithTheHostsError) {
  kxtest::ScriptedImage image;
  image.shape(5, 3, 8);
  image.palette = Bytes(4 * 4, 0x40);
  const fs::path target = tempPath("target.bmp");
  kxrxTestFailNthCall(1, KxFaults::kMemory);
  try {
    module.saveImageToFile(&image, kxtest::toKxString(target), kBmp, nullptr);
    ADD_FAILURE() << "the save succeeded";
  } catch (const KxError& error) {
    EXPECT_EQ(error.code(), Kxcore::eOutOfMemory);
  }
  EXPECT_TRUE(kxrxTestFailureInjected());
  EXPECT_TRUE(fs::is_empty(target.parent_path()));
}

}  // namespace
