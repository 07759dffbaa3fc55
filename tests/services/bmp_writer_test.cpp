/*
 * Checks, byte by byte, what writeBmp and the module's save calls put into a BMP file. Images come
 * from makeMemoryImage, which holds real pixels, or from ScriptedImage, whose reported sizes can
 * contradict its data and which counts the calls for rows and palette. Expected values are read at
 * fixed header offsets: 2 for the file size, 10 for the pixel offset, 38 and 42 for the
 * resolution. The later tests cover refusals and failures, where it matters whether a call returns
 * false or throws and whether the destination was touched.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>

#include "host/kxerror.h"
#include "image/raster_image_impl.h"
#include "services/bmp_writer.h"
#include "tests/dirty_heap.h"
#include "tests/services/raster_services_fixture.h"

namespace {

using kxtest::Bytes;
using kxtest::le16;
using kxtest::le32;
using kxtest::ScriptedImage;

constexpr uint32_t kBmp = 0x20504D42u;
constexpr uint32_t kJpeg = 0x4745504Au;
constexpr uint32_t kPng = 0x20474E50u;

// Calls writeBmp directly, without the module, so a KxError reaches the test as an exception
// instead of being turned into a false result.
Bytes writtenToStream(const KxGiRasterImage& image) {
  KxSmartPtr<KxRxStream> stream = kxrxCreateMemoryStream();
  writeBmp(image, *stream);
  return kxtest::streamBytes(*stream);
}

// The range is not checked: offset + count must not exceed the size, or the iterators run past the
// end. Tests therefore mostly assert the file size before they slice.
Bytes slice(const Bytes& bytes, size_t offset, size_t count) {
  return Bytes(bytes.begin() + ptrdiff_t(offset), bytes.begin() + ptrdiff_t(offset + count));
}

class BmpWriter : public kxtest::TempDirTest {
 protected:
  // GoogleTest builds a new fixture for each test, so no module state carries over. The record
  // behind kxrxLastFailure lies outside the module and has to be cleared separately.
  KxRasterModuleObject module{nullptr};
};

TEST_F(BmpWriter, SmallTrueColourImageGivesTheExactFile) {
  kxtest::MemoryImage made = kxtest::makeMemoryImage(3, 2, 24);
  made.image->setResolution(2835.0, 3780.0);
  const Bytes expectedHeader{
      'B', 'M', 78, 0, 0, 0,  // file size 54 + 2 rows of 12 bytes
      0, 0, 0, 0,             // reserved
      54, 0, 0, 0,            // pixel data offset
      40, 0, 0, 0,            // header size
      3, 0, 0, 0,             // width
      2, 0, 0, 0,             // height, positive: bottom row first
      1, 0,                   // planes
      24, 0,                  // bits per pixel
      0, 0, 0, 0,             // compression
      0, 0, 0, 0,             // image size
      0x13, 0x0B, 0, 0,       // 2835 pixels per metre
      0xC4, 0x0E, 0, 0,       // 3780
      0, 0, 0, 0,             // colours used
      0, 0, 0, 0,             // important colours
  };
  // Three pixels of 3 bytes are 9 bytes, padded to a multiple of four: 12 per row, 24 for both
  // rows, and 78 with the 54 header bytes.
  const Bytes rows = kxtest::imageRows(*made.holder);
  ASSERT_EQ(rows.size(), 24u);

  KxSmartPtr<KxRxStream> stream = kxrxCreateMemoryStream();
  ASSERT_TRUE(module.saveImageToStream(made.holder.get(), kBmp, stream.get()));
  const Bytes written = kxtest::streamBytes(*stream);
  ASSERT_EQ(written.size(), 78u);
  EXPECT_EQ(slice(written, 0, 54), expectedHeader);
  // The rows are compared in the image's own order, padding included: the positive height already
  // declares them bottom row first, so the writer has nothing to flip.
  EXPECT_EQ(slice(written, 54, 24), rows);

  // A blue-first image goes to a file unchanged.
  const auto path = tempPath("small.bmp");
  ASSERT_TRUE(module.saveImageToFile(made.holder.get(), kxtest::toKxString(path), kBmp, nullptr));
  EXPECT_EQ(kxtest::readFileBytes(path), written);
}

TEST_F(BmpWriter, PaletteImagePutsThePaletteBeforeThePixels) {
  kxtest::MemoryImage made = kxtest::makeMemoryImage(5, 3, 8, 256);
  const Bytes written = writtenToStream(*made.holder);
  // Five 8-bit pixels take 5 bytes, padded to 8. The pixels start at 1078, which is 54 header
  // bytes plus 256 palette entries of 4 bytes, so the whole file has 1102 bytes.
  const uint32_t row = 8;
  ASSERT_EQ(written.size(), row * 3 + 1078);
  EXPECT_EQ(le32(written, 2), row * 3 + 1078);
  EXPECT_EQ(le32(written, 10), 1078u);
  EXPECT_EQ(le16(written, 28), 8u);
  EXPECT_EQ(slice(written, 54, 1024), kxtest::imagePalette(*made.holder));
  EXPECT_EQ(slice(written, 1078, row * 3), kxtest::imageRows(*made.holder));
}

// The header field is a signed 32-bit integer, and converting a double outside that range is
// undefined in C++, so the range has to be tested before the cast. 2147483647.9 still fits because
// the fraction is cut off first; 2147483648.0 does not and gives 0. NaN fails every ordered
// comparison, so a check written as "reject if too small or too large" would let it through.
TEST_F(BmpWriter, ResolutionIsCutTowardZeroAndUnrepresentableValuesBecomeZero) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    double value;
    int32_t field;
  } cases[] = {
      {11.8, 11},
      {11.2, 11},
      {-11.8, -11},
      {0.99, 0},
      {2147483647.9, 2147483647},
      {-2147483648.0, std::numeric_limits<int32_t>::min()},
      {2147483648.0, 0},
      {-2147483649.0, 0},
      {1e300, 0},
      {inf, 0},
      {-inf, 0},
      {nan, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    ScriptedImage image;
    image.shape(1, 1, 24);
    image.resolutionX = c.value;
    // The vertical value stays ordinary in each case, which shows that an unrepresentable
    // horizontal resolution does not spoil its neighbour: 100.5 is still written as 100.
    image.resolutionY = 100.5;
    const Bytes written = writtenToStream(image);
    EXPECT_EQ(int32_t(le32(written, 38)), c.field);
    EXPECT_EQ(int32_t(le32(written, 42)), 100);
  }
}

// Exposed rows can be written directly when their distance equals the BMP row size. In the other
// cases the writer has to ask scanLines for each row and fit the result into 24 bytes.
TEST_F(BmpWriter, RowsComeFromMemoryOnlyWhenTheyHaveTheBmpRowSize) {
  // 8 pixels of 24 bits: a BMP row of 24 bytes.
  const struct {
    bool exposeRows;
    unsigned lineSize;
    bool fromMemory;
  } cases[] = {
      {true, 24, true},
      {false, 24, false},
      {true, 40, false},   // rows in memory, but not at the BMP row distance
      {false, 40, false},  // scanLines fills more than a BMP row
      {false, 20, false},  // shorter rows: the rest of the BMP row is padding
      {true, 20, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "expose " << c.exposeRows << " line " << c.lineSize);
    ScriptedImage image;
    image.shape(8, 4, 24, c.lineSize);
    image.exposeRows = c.exposeRows;
    // Padding after rows shorter than the BMP row stays zero.
    kxtest::dirtyHeapFor(std::max(24u, c.lineSize), 4);
    const Bytes written = writtenToStream(image);
    ASSERT_EQ(written.size(), 54u + 4 * 24);
    EXPECT_EQ(le32(written, 2), 54u + 4 * 24);
    for (unsigned y = 0; y < 4; ++y) {
      Bytes expected(24, 0);
      const unsigned copied = std::min(24u, c.lineSize);
      // The source advances by the image's line size, the file by 24. With a line size of 40, row
      // 1 starts at byte 40 of the image but at 54 + 24 in the file, and the last 16 bytes of each
      // source row are dropped. With 20, four zero bytes fill up each file row.
      std::copy_n(image.rows.begin() + y * c.lineSize, copied, expected.begin());
      EXPECT_EQ(slice(written, 54 + y * 24, 24), expected) << "row " << y;
    }
    // The call count tells the two paths apart, since the bytes alone could be equal: none when
    // the rows are taken from memory, otherwise one for each of the four rows.
    EXPECT_EQ(image.scanLinesCalls, c.fromMemory ? 0 : 4);
  }
}

// Both sizes have the top bit set, so they would be negative as signed 32-bit numbers. The file
// must look as if there were no palette: pixels at 54 and two rows of 4 bytes, 62 bytes in all.
TEST_F(BmpWriter, PaletteSizeThatCannotBeAPaletteCountsAsNone) {
  for (unsigned size : {0x80000000u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(size);
    ScriptedImage image;
    image.shape(2, 2, 8);
    image.overridePaletteSize = true;
    image.paletteSize = size;
    const Bytes written = writtenToStream(image);
    EXPECT_EQ(le32(written, 10), 54u);
    EXPECT_EQ(le32(written, 2), 54u + 2 * 4);
    EXPECT_EQ(written.size(), 54u + 2 * 4);
    // The palette must not even be requested, because a buffer of the announced size would be 2
    // GiB or more.
    EXPECT_EQ(image.paletteDataCalls, 0);
  }
}

TEST_F(BmpWriter, PaletteBytesAnnouncedButNotDeliveredAreZero) {
  ScriptedImage image;
  image.shape(2, 1, 8);
  image.palette = {1, 2, 3, 4, 5, 6, 7, 8};
  image.overridePaletteSize = true;
  // The image announces 40 bytes but holds 8. The pixel offset follows the announced size, so it
  // is 94, and the 32 bytes that were not delivered have to be zero rather than leftover heap
  // contents.
  image.paletteSize = 40;
  kxtest::dirtyHeapFor(40, 4);
  const Bytes written = writtenToStream(image);
  ASSERT_EQ(le32(written, 10), 54u + 40);
  Bytes expected = image.palette;
  expected.resize(40, 0);
  EXPECT_EQ(slice(written, 54, 40), expected);
}

// Entries of 3 bytes, as conversions to a 24-bit layout make them, become
// BMP entries; the rows go as they are.
TEST_F(BmpWriter, ThreeBytePaletteEntriesAreWrittenAsBmpEntries) {
  const struct {
    const char* name;
    void (PixelFormatInfo::*setFormat)();
  } cases[] = {{"RGB", &PixelFormatInfo::setRGB}, {"BGR", &PixelFormatInfo::setBGR}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto* snapshot = KxRxObjectImpl<KxRasterImageImpl>::createObject();
    KxSmartPtr<KxGiRasterImage> image;
    // The smart pointer takes over the object here; snapshot remains a plain pointer for the
    // setters and is valid only while image holds the object.
    image.attach(snapshot);
    snapshot->setWidth(3);
    snapshot->setHeight(1);
    snapshot->setBitsPerPixel(8);
    snapshot->setAlignment(4);
    PixelFormatInfo format;
    (format.*c.setFormat)();
    snapshot->setPixelFormat(format);
    snapshot->setColorCount(2);
    const Bytes entries = {10, 20, 30, 40, 50, 60};
    snapshot->palette().resize(6);
    std::copy(entries.begin(), entries.end(), snapshot->palette().data());
    // Three 8-bit pixels aligned to 4 bytes make a 4-byte row, so the last of the four values
    // below is padding.
    snapshot->pixels().resize(4);
    // The temporary Bytes lives until the end of the full expression, which is long enough for the
    // copy.
    std::copy_n(Bytes{1, 0, 1, 0}.begin(), 4, snapshot->pixels().data());
    const bool redFirst = format.isRGB();
    // Each 3-byte entry gains a zero fourth byte, and a red-first one is also reversed: 10, 20, 30
    // becomes 30, 20, 10, 0. Two entries thus grow from 6 to 8 bytes, and the pixels start at 62.
    const Bytes expected = redFirst ? Bytes{30, 20, 10, 0, 60, 50, 40, 0} : Bytes{10, 20, 30, 0, 40, 50, 60, 0};

    KxSmartPtr<KxRxStream> stream = kxrxCreateMemoryStream();
    ASSERT_TRUE(module.saveImageToStream(image.get(), kBmp, stream.get()));
    const auto path = tempPath(std::string(c.name) + ".bmp");
    ASSERT_TRUE(module.saveImageToFile(image.get(), kxtest::toKxString(path), kBmp, nullptr));
    // Stream and file must agree here. Palette entries are put into blue-first order for both,
    // unlike red-first pixels, which are swapped for files but not for streams.
    for (const Bytes& file : {kxtest::streamBytes(*stream), kxtest::readFileBytes(path)}) {
      ASSERT_EQ(file.size(), 54u + 8 + 4);
      EXPECT_EQ(le32(file, 2), 54u + 8 + 4);
      EXPECT_EQ(le32(file, 10), 54u + 8);
      EXPECT_EQ(slice(file, 54, 8), expected);
      EXPECT_EQ(slice(file, 62, 4), (Bytes{1, 0, 1, 0}));
      // Reading the result back confirms that the offsets and the entry layout also make sense to
      // the module's reader, not just to the byte comparison above.
      KxSmartPtr<KxRxStream> reread = kxrxCreateMemoryStream(file.data(), file.size());
      KxSmartPtr<KxGiRasterImage> copy = module.imageFromStream(reread.get(), nullptr);
      ASSERT_TRUE(copy);
      EXPECT_EQ(kxtest::imagePalette(*copy), expected);
    }
  }
}

// The file size field is 32-bit: 2^32 - 1 bytes fit (2^32 are refused,
// below). A row of 4294966216
// bytes (1073741554 pixels of 32 bits) with 54 header and 1025 palette bytes
// reaches that size.
TEST_F(BmpWriter, FileOfOneByteLessThan4GiBFitsTheSizeField) {
  ScriptedImage image;  // no rows: none may be asked for
  image.width = 1073741554;
  image.height = 1;
  image.depth = 32;
  image.lineSize = 4294966216u;
  image.overridePaletteSize = true;
  image.paletteSize = 1025;
  // The layout is computed from the reported dimensions alone, so the limit can be tested without
  // 4 GiB of pixels. The row has 1073741554 * 32 bits, which already overflows 32-bit arithmetic,
  // so the sum needs a wider type.
  const BmpFileLayout largest = bmpLayoutOf(image);
  EXPECT_EQ(largest.fileSize, 0xFFFFFFFFu);
  EXPECT_EQ(largest.pixelOffset, 54u + 1025);
}

TEST_F(BmpWriter, ImageWhoseFileWouldNotFitTheSizeFieldsIsRefusedBeforeAnythingIsWritten) {
  // Several entries isolate one limit: a height of 0 leaves no rows, so just the width can be at
  // fault, and a 1 x 1 image of depth 0x10000 would be small enough but its depth does not fit 16
  // bits.
  const struct {
    unsigned width, height, depth;
    unsigned paletteSize = 0;
  } cases[] = {
      {70000, 70000, 24},     // 14.7 GB of rows
      {1073741554, 1, 32, 1026},  // exactly 2^32 bytes
      {0x7FFFFFFF, 2, 32},    // one row alone exceeds 4 GiB
      {0xFFFFFFFF, 1, 32},
      {0x80000000u, 0, 24},   // the width field is signed
      {1, 0x80000000u, 1},    // so is the height
      {1, 1, 0x10000},        // the depth field is 16-bit
      {1000, 1000, 0xFFFFFFFF},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << "x" << c.depth);
    ScriptedImage image;  // no rows: none may be asked for
    image.width = c.width;
    image.height = c.height;
    image.depth = c.depth;
    // This line size deliberately disagrees with width and depth. Judged by it, 70000 rows would
    // take 840000 bytes and be accepted, so the check has to use the BMP row size.
    image.lineSize = 12;
    image.overridePaletteSize = true;
    image.paletteSize = c.paletteSize;
    KxSmartPtr<KxRxStream> stream = kxrxCreateMemoryStream();
    EXPECT_THROW(writeBmp(image, *stream), KxError);
    // Clearing the record first ensures that the status and reason checked below come from the
    // module call and not from an earlier failure.
    kxrxClearLastFailure();
    EXPECT_FALSE(module.saveImageToStream(&image, kBmp, stream.get()));
    EXPECT_NE(kxrxLastFailure().status, Kxcore::eOk);
    EXPECT_FALSE(kxrxLastFailure().reason.isEmpty());
    // Still empty after both attempts: the size check has to precede the first header byte, or a
    // refused image would leave a partial file behind.
    EXPECT_EQ(stream->dataLength(), 0u);
    EXPECT_EQ(image.paletteDataCalls, 0);
    EXPECT_EQ(image.scanLinesCalls, 0);
  }
}

// With a width of 0 each row has 0 bytes, so the file size stays 54 and the largest signed height
// is accepted. The writer must not ask for rows in this case, or it would loop about two billion
// times for nothing.
TEST_F(BmpWriter, RowlessImageOfHugeHeightWritesOnlyTheHeader) {
  ScriptedImage image;
  image.width = 0;
  image.height = 0x7FFFFFFF;
  image.depth = 24;
  const Bytes written = writtenToStream(image);
  ASSERT_EQ(written.size(), 54u);
  EXPECT_EQ(le32(written, 22), 0x7FFFFFFFu);
  EXPECT_EQ(image.scanLinesCalls, 0);
}

TEST_F(BmpWriter, RefusedImageLeavesAnExistingFileAsItWas) {
  const auto path = tempPath("keep.bmp");
  kxtest::writeFileBytes(path, {'o', 'l', 'd'});
  ScriptedImage image;
  image.width = 70000;
  image.height = 70000;
  image.depth = 24;
  // Unlike the stream save, which returns false, the file save lets the KxError out. The layout
  // has to be checked before the file is opened for writing, because opening it would already
  // discard the old contents.
  EXPECT_THROW(module.saveImageToFile(&image, kxtest::toKxString(path), kBmp, nullptr), KxError);
  EXPECT_EQ(kxtest::readFileBytes(path), (Bytes{'o', 'l', 'd'}));
}

// One pixel layout with its input and expected output. The row is given at full BMP size, so the
// 24-bit cases hold 6 colour bytes and 2 of padding.
struct SwapCase {
  const char* name;
  void (PixelFormatInfo::*setFormat)();
  unsigned depth;
  Bytes row;       // one row of two pixels, BMP row size
  Bytes toFile;    // what saveImageToFile writes for it
};

// For files the first and third byte of a red-first pixel change places and alpha stays fourth: 1,
// 2, 3, 4 becomes 3, 2, 1, 4. A stream receives the row as it is, so its red-first pixels stay red
// first.
TEST_F(BmpWriter, RedFirstImagesAreSwappedForFilesButNotForStreams) {
  const SwapCase cases[] = {
      {"RGB", &PixelFormatInfo::setRGB, 24, {1, 2, 3, 4, 5, 6, 0, 0}, {3, 2, 1, 6, 5, 4, 0, 0}},
      {"RGBA", &PixelFormatInfo::setRGBA, 32, {1, 2, 3, 4, 5, 6, 7, 8}, {3, 2, 1, 4, 7, 6, 5, 8}},
      {"BGR", &PixelFormatInfo::setBGR, 24, {1, 2, 3, 4, 5, 6, 0xA1, 0xA2}, {1, 2, 3, 4, 5, 6, 0xA1, 0xA2}},
      {"BGRA", &PixelFormatInfo::setBGRA, 32, {1, 2, 3, 4, 5, 6, 7, 8}, {1, 2, 3, 4, 5, 6, 7, 8}},
  };
  for (const SwapCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedImage image;
    image.shape(2, 1, c.depth);
    image.rows = c.row;
    // Exposed rows of the BMP row size are written whole, which is why the non-zero padding 0xA1,
    // 0xA2 of the BGR case is expected in the file as well.
    image.exposeRows = true;
    (image.format.*c.setFormat)();

    const auto path = tempPath(std::string(c.name) + ".bmp");
    ASSERT_TRUE(module.saveImageToFile(&image, kxtest::toKxString(path), kBmp, nullptr));
    const Bytes file = kxtest::readFileBytes(path);
    ASSERT_EQ(file.size(), 54u + 8);
    EXPECT_EQ(slice(file, 54, 8), c.toFile);
    EXPECT_EQ(le16(file, 28), c.depth);

    KxSmartPtr<KxRxStream> stream = kxrxCreateMemoryStream();
    ASSERT_TRUE(module.saveImageToStream(&image, kBmp, stream.get()));
    EXPECT_EQ(slice(kxtest::streamBytes(*stream), 54, 8), c.row);
  }
}

// The type has to be checked before the destination is opened; otherwise an unsupported type would
// leave an empty file behind.
TEST_F(BmpWriter, OnlyBmpIsWrittenAndOtherTypesTouchNothing) {
  kxtest::MemoryImage made = kxtest::makeMemoryImage(2, 2, 24);
  for (uint32_t type : {kPng, kJpeg, 0u, 0xFFFFFFFFu, 0x20706D62u}) {
    SCOPED_TRACE(type);
    const auto path = tempPath("other.img");
    EXPECT_FALSE(module.saveImageToFile(made.holder.get(), kxtest::toKxString(path), type, nullptr));
    EXPECT_FALSE(kxtest::fs::exists(path));
    KxSmartPtr<KxRxStream> stream = kxrxCreateMemoryStream();
    EXPECT_FALSE(module.saveImageToStream(made.holder.get(), type, stream.get()));
    EXPECT_EQ(stream->dataLength(), 0u);
  }
}

TEST_F(BmpWriter, MissingImageOrStreamIsNotSaved) {
  kxtest::MemoryImage made = kxtest::makeMemoryImage(2, 2, 24);
  const auto path = tempPath("none.bmp");
  KxSmartPtr<KxRxStream> stream = kxrxCreateMemoryStream();
  // Null arguments give false instead of an exception, and the path is not created either.
  EXPECT_FALSE(module.saveImageToFile(nullptr, kxtest::toKxString(path), kBmp, nullptr));
  EXPECT_FALSE(module.saveImageByExtension(nullptr, kxtest::toKxString(path), nullptr));
  EXPECT_FALSE(module.saveImageToStream(nullptr, kBmp, stream.get()));
  EXPECT_FALSE(module.saveImageToStream(made.holder.get(), kBmp, nullptr));
  EXPECT_FALSE(kxtest::fs::exists(path));
  EXPECT_EQ(stream->dataLength(), 0u);
}

// A failure to open the file is not turned into false; callers of saveImageToFile have to expect
// the exception as well as the result.
TEST_F(BmpWriter, FileThatCannotBeCreatedReachesTheCaller) {
  kxtest::MemoryImage made = kxtest::makeMemoryImage(2, 2, 24);
  const auto path = tempPath("no/such/folder/x.bmp");
  EXPECT_THROW(module.saveImageToFile(made.holder.get(), kxtest::toKxString(path), kBmp, nullptr),
               KxError_FileException);
}

TEST_F(BmpWriter, WriteFailureOfTheLastBufferedBytesIsNotReportedAsSuccess) {
  // A device that takes no bytes: a small file stays in the stream's buffer
  // until the end.
  const kxtest::fs::path full("/dev/full");
  if (!kxtest::fs::exists(full)) GTEST_SKIP() << "no device that refuses writes";
  kxtest::MemoryImage made = kxtest::makeMemoryImage(2, 2, 24);
  // The 2 x 2 image makes a file of 70 bytes, so the error may first appear when the buffer is
  // flushed. That flush has to happen where an exception can still leave the call, not in a
  // destructor that swallows it.
  EXPECT_THROW(module.saveImageToFile(made.holder.get(), kxtest::toKxString(full), kBmp, nullptr),
               KxError_FileException);
}

// Records what reaches slot 25, to show which slot saveImageByExtension uses.
class RecordingSaveModule : public KxRasterModuleObject {
 public:
  RecordingSaveModule() : KxRasterModuleObject(nullptr) {}
  bool saveImageToFile(const KxGiRasterImage* image, const KxString& fileName, uint32_t type,
                       KxRxFlagsChain flags) override {
    ++calls;
    seenType = type;
    seenFlags = flags;
    // Forwarding to the base class keeps the real save working, so the test can check the written
    // file as well as the recorded arguments.
    return KxRasterModuleObject::saveImageToFile(image, fileName, type, flags);
  }
  int calls = 0;
  uint32_t seenType = 0;
  KxRxFlagsChain seenFlags = nullptr;
};

TEST_F(BmpWriter, SaveByExtensionWritesOnlyNamesEndingInBmp) {
  kxtest::MemoryImage made = kxtest::makeMemoryImage(3, 2, 24);
  const Bytes expected = writtenToStream(*made.holder);
  const uint32_t flags[] = {0x20544D46u, kPng, 0};
  const struct {
    const char* name;
    bool written;
  } cases[] = {
      {"upper.BMP", true}, {"lower.bmp", true}, {"mixed.bMp", true}, {"photo.jpg", false},
      {"photo.bmpx", false}, {"bmp", false}, {"photo.dib", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingSaveModule recording;
    const auto path = tempPath(c.name);
    EXPECT_EQ(recording.saveImageByExtension(made.holder.get(), kxtest::toKxString(path), flags),
              c.written);
    EXPECT_EQ(kxtest::fs::exists(path), c.written);
    // A refused name must not reach saveImageToFile at all. An accepted one goes through the
    // virtual call exactly once, so an override in a derived module also takes effect for saves by
    // extension.
    EXPECT_EQ(recording.calls, c.written ? 1 : 0);
    if (c.written) {
      EXPECT_EQ(kxtest::readFileBytes(path), expected);
      EXPECT_EQ(recording.seenType, kBmp);
      EXPECT_EQ(recording.seenFlags, flags);
    }
  }
}

// A stream on which every write fails, with a host error or another one.
class FailingStream : public KxRxStream {
 public:
  explicit FailingStream(bool hostError) : m_hostError(hostError) {}
  KxString fileName() const override { return KxString(); }
  bool atEnd() const override { return true; }
  uint64_t position() const override { return 0; }
  uint64_t dataLength() const override { return 0; }
  void truncate() override {}
  void flush() override {}
  uint64_t seekTo(int64_t, int) override { return 0; }
  uint8_t readByte() override { throw KxError_FileException(Kxcore::eEndOfFile, KxString()); }
  void readBytes(void*, uint64_t) override {
    throw KxError_FileException(Kxcore::eEndOfFile, KxString());
  }
  // Both write methods fail, so the test does not depend on which one the writer calls first.
  void writeByte(uint8_t) override { fail(); }
  void writeBytes(const void*, uint64_t) override { fail(); }

 private:
  // The flag selects whether the exception belongs to the KxError family, which is the distinction
  // the stream save has to make.
  [[noreturn]] void fail() {
    if (m_hostError) throw KxError_FileException(Kxcore::eFileWriteError, KxString());
    throw std::runtime_error("not a host error");
  }
  bool m_hostError;
};

// The module's stream save may catch host errors and report false, but a std::runtime_error has to
// pass through; a catch-all handler there would hide it and break the second half.
TEST_F(BmpWriter, StreamSaveTurnsOnlyHostErrorsIntoFalse) {
  kxtest::MemoryImage made = kxtest::makeMemoryImage(2, 2, 24);
  FailingStream hostFailure(true);
  EXPECT_FALSE(module.saveImageToStream(made.holder.get(), kBmp, &hostFailure));
  FailingStream otherFailure(false);
  EXPECT_THROW(module.saveImageToStream(made.holder.get(), kBmp, &otherFailure),
               std::runtime_error);
}

}  // namespace
