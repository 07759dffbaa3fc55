// What only a failing system shows: a read of a file that fails, and the
// close and the flush to the disk of a PNG file being written. Each is a
// failure with a reason, never an image or a file of what was had so far.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "host/kxerror.h"
#include "host/vimg.h"
#include "platform/kxbase/fault_injection.h"
#include "tests/host_path.h"
#include "tests/support/temp_folder.h"

namespace {

namespace fs = std::filesystem;

bool decodes(const std::u16string& path) {
  const Vimg::StringBuffer name(path.c_str(), 2 * path.size() + 2, 2);
  const Vimg::Image image(new Vimg::FileReadDescriptor(Vimg::FileSpecifier(name, 0)),
                          Vimg::DataModel::TileSize(5));
  return image.isValid();
}

// A read that fails is no end of the file: the decode fails with a reason
// rather than handing out what it had read as a cut image.
TEST(ReadErrors, TheLastReadOfEveryFormatFailingFailsTheDecode) {
  const char16_t* const files[] = {
      u"../shared/imagecorpus/png/basn3p04.png",        u"../shared/imagecorpus/jpeg/hopper_orientation_2.jpg",
      u"../shared/imagecorpus/tiff/copyleft.tiff",      u"../shared/imagecorpus/gif/missing_background.gif",
      u"../shared/imagecorpus/tga/cross_scan_line.tga", u"../shared/imagecorpus/ico/hopper.ico",
      u"../shared/imagecorpus/bmp/rgb32bf-abgr.bmp",
#if !defined(_WIN32)
      // The Windows build decodes through the system, which has no JPEG 2000.
      u"tests/platform/imaging/data/ycc420.jp2",
#endif
  };
  for (const char16_t* file : files) {
    SCOPED_TRACE(KxString(file).toUtf8());
    // Counts the reads of a whole decode, then fails the last of them.
    kxrxTestFailNthCall(UINT64_MAX, KxFaults::kRead);
    ASSERT_TRUE(decodes(file));
    const uint64_t reads = kxrxTestCountedCalls();
    ASSERT_GT(reads, 0u);
    kxrxTestFailNthCall(reads, KxFaults::kRead);
    kxrxClearLastFailure();
    EXPECT_FALSE(decodes(file));
    EXPECT_TRUE(kxrxTestFailureInjected());
    kxrxTestFailNthCall(0, 0);
    EXPECT_EQ(kxrxLastFailure().status, Kxcore::eFileReadError);
    EXPECT_EQ(kxrxLastFailure().reason.toUtf8(), "reading the file failed");
  }
}

TEST(PngWriterFaults, AFailedCloseOrFlushLeavesTheTargetAsItWas) {
  const struct {
    const char* what;
    KxFaults::Kind kind;
    bool overAFile;
  } cases[] = {
      {"close, over a file", KxFaults::kClose, true},
      {"close, to a new name", KxFaults::kClose, false},
      {"flush to the disk, over a file", KxFaults::kSync, true},
  };
  const kxtest::TempFolder folder("kxraster_png_faults");
  const fs::path target = folder.file("out.png");
  const std::vector<uint8_t> rgba(4 * 3 * 2, 0x80);
  const std::vector<uint8_t> old{'o', 'l', 'd'};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
#if defined(_WIN32)
    // The system's encoder closes the file it wrote when it lets its stream
    // go, and says nothing of that close.
    if (c.kind == KxFaults::kClose) continue;
#endif
    std::error_code ignored;
    fs::remove(target, ignored);
    if (c.overAFile) std::ofstream(target, std::ios::binary).write("old", 3);

    kxrxTestFailNthCall(1, c.kind);
    kxrxClearLastFailure();
    EXPECT_FALSE(Vimg::ImageUtils::writeRgbaPng(kxtest::toKxString(target).kwszPtr(), 3, 2, rgba.data(), 12));
    EXPECT_TRUE(kxrxTestFailureInjected());
    kxrxTestFailNthCall(0, 0);
    EXPECT_EQ(kxrxLastFailure().status, Kxcore::eFileWriteError);
    EXPECT_FALSE(kxrxLastFailure().reason.isEmpty());

    std::set<std::string> entries;
    for (const auto& entry : fs::directory_iterator(folder.path()))
      entries.insert(entry.path().filename().string());
    if (c.overAFile) {
      EXPECT_EQ(entries, std::set<std::string>{"out.png"});
      std::ifstream in(target, std::ios::binary);
      EXPECT_EQ(std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {}), old);
    } else {
      EXPECT_TRUE(entries.empty());
    }
  }
}

// However far the file has got, a write that fails is reported in the
// system's words, and the target stays as it was.
TEST(PngWriterFaults, EveryFailedWriteGivesTheSystemsReason) {
#if defined(_WIN32)
  GTEST_SKIP() << "the system's encoder writes through a stream of its own, whose writes are not counted";
#endif
  const kxtest::TempFolder folder("kxraster_png_faults");
  const fs::path target = folder.file("out.png");
  const KxString path = kxtest::toKxString(target);
  std::vector<uint8_t> rgba(4 * 64 * 64);
  for (size_t i = 0; i < rgba.size(); ++i) rgba[i] = uint8_t(i * 7 + (i >> 8));
  kxrxTestFailNthCall(UINT64_MAX, KxFaults::kWrite);
  ASSERT_TRUE(Vimg::ImageUtils::writeRgbaPng(path.kwszPtr(), 64, 64, rgba.data(), 256));
  const uint64_t writes = kxrxTestCountedCalls();
  ASSERT_GT(writes, 2u);
  fs::remove(target);
  for (uint64_t n = 1; n <= writes; ++n) {
    SCOPED_TRACE("failing write " + std::to_string(n));
    kxrxTestFailNthCall(n, KxFaults::kWrite);
    EXPECT_FALSE(Vimg::ImageUtils::writeRgbaPng(path.kwszPtr(), 64, 64, rgba.data(), 256));
    kxrxTestFailNthCall(0, 0);
    EXPECT_EQ(kxrxLastFailure().status, Kxcore::eFileWriteError);
    EXPECT_EQ(kxrxLastFailure().reason.toUtf8(), std::generic_category().message(ENOSPC));
    EXPECT_TRUE(fs::is_empty(folder.path()));
  }
}

}  // namespace
