// What only a failing system shows: a read of a file that fails. The decode
// fails with a reason, never an image of what was had so far.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "host/kxerror.h"
#include "host/vimg.h"
#include "platform/kxbase/fault_injection.h"

namespace {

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

}  // namespace
