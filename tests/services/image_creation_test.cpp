/*
 * Checks how the raster module makes images from files, memory, imaging images and bitmap handles,
 * and what it leaves behind when it cannot. A file the imaging library decodes becomes a
 * KxExGiRasterImageMain view; a BMP that the library does not open goes through the virtual
 * imageFromStream to the module's own reader. The tests force that second path by lowering the
 * limit on decoded bytes, and watch it with subclasses that override imageFromStream. Failure
 * shows as a null image plus the status and reason in kxrxLastFailure(), which a later success
 * sets back to eOk.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "host/kxerror.h"
#include "host/vimg.h"
#include "image/ex_gi_raster_image_main.h"
#include "module/processing_services.h"
#include "tests/services/raster_services_fixture.h"
#include "tests/support/bmp_builder.h"
#include "tests/support/decoded_bytes_limit.h"

namespace {

using kxtest::Bytes;

// Flags are a chain of key and value pairs closed by a 0. This key is followed by the requested
// type, such as one of the three values below.
constexpr uint32_t kFormatKey = 0x20544D46u;
constexpr uint32_t kBmp = 0x20504D42u;
constexpr uint32_t kPng = 0x20474E50u;
constexpr uint32_t kJpeg = 0x4745504Au;

// A 2 x 2 24-bit BMP with 6-byte rows padded to 8, 2835 pixels per metre.
const Bytes kSmallBmp{
    'B', 'M', 70, 0, 0, 0, 0, 0, 0, 0, 54, 0, 0, 0,           // file header
    40, 0, 0, 0, 2, 0, 0, 0, 2, 0, 0, 0, 1, 0, 24, 0,          // size, width, height, depth
    0, 0, 0, 0, 16, 0, 0, 0, 0x13, 0x0B, 0, 0, 0x13, 0x0B, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0,
    1, 2, 3, 4, 5, 6, 0, 0,                                    // bottom row
    7, 8, 9, 10, 11, 12, 0, 0,                                 // top row
};

// A 16-bit 100 x 100 BMP: 20000 bytes of pixels as the module's reader keeps
// them, 30000 once the imaging library has widened them to 24 bits. Under a
// ceiling between the two, only the module's reader opens it.
Bytes sixteenBitBmp() {
  // A row is 100 * 2 = 200 bytes, already a multiple of four, so 100 rows need no padding and come
  // to exactly 20000 bytes. At 24 bits a row takes 300 bytes, which gives the 30000.
  kxtest::BmpParts parts;
  parts.width = 100;
  parts.height = 100;
  parts.bitsPerPixel = 16;
  parts.pixels.resize(20000);
  for (size_t i = 0; i < parts.pixels.size(); ++i) parts.pixels[i] = uint8_t(i * 7);
  return parts.build();
}
constexpr unsigned long long kCeilingForTheReaderOnly = 25000;

// Records what reaches slot 22, to show that files are read through it.
class RecordingStreamModule : public KxRasterModuleObject {
 public:
  RecordingStreamModule() : KxRasterModuleObject(nullptr) {}
  // Notes the call and then hands it to the real reader, so a test can check both the path taken
  // and the image that results.
  KxSmartPtr<KxGiRasterImage> imageFromStream(KxRxStream* stream, KxRxFlagsChain flags) override {
    ++calls;
    seenFlags = flags;
    return KxRasterModuleObject::imageFromStream(stream, flags);
  }
  int calls = 0;
  // Only the pointer is kept, so it may be compared while the caller's array is alive.
  KxRxFlagsChain seenFlags = nullptr;
};

class ImageFromFile : public kxtest::TempDirTest {
 protected:
  // Writes the 16-bit BMP and lowers the ceiling so that only the module's
  // reader opens it.
  KxString readerOnlyFile(const std::string& name) {
    // Calling this again within a test destroys the earlier limit before the new one is made, so
    // the table tests can call it for each row.
    m_ceiling.emplace(kCeilingForTheReaderOnly);
    return file(name, sixteenBitBmp());
  }
  KxString file(const std::string& name, const Bytes& contents) {
    const auto path = tempPath(name);
    kxtest::writeFileBytes(path, contents);
    return kxtest::toKxString(path);
  }

 private:
  // Empty until readerOnlyFile is called, so tests that use only file() run under the usual
  // ceiling. A set limit lasts as long as the fixture object, which is made anew for each test.
  std::optional<kxtest::DecodedBytesLimit> m_ceiling;
};

// The library's path: the result is the view type and imageFromStream is not called at all.
TEST_F(ImageFromFile, AFileTheLibraryDecodesIsAView) {
  const KxString path = file("small.bmp", kSmallBmp);
  RecordingStreamModule module;
  KxSmartPtr<KxGiRasterImage> image = module.imageFromFile(path, nullptr);
  ASSERT_TRUE(image);
  EXPECT_NE(dynamic_cast<const KxExGiRasterImageMain*>(image.get()), nullptr);
  EXPECT_EQ(module.calls, 0);
  EXPECT_EQ(image->pixelWidth(), 2u);
  EXPECT_EQ(image->pixelHeight(), 2u);
  EXPECT_EQ(image->colorDepth(), 24u);
  // The pixels start at 14 + 40 = 54. The comparison takes in the padding bytes and expects the
  // rows in file order, bottom row first.
  EXPECT_EQ(kxtest::imageRows(*image), Bytes(kSmallBmp.begin() + 54, kSmallBmp.end()));
  // The caller's smart pointer must hold the only reference; a higher count would keep the image
  // alive after the caller lets go.
  EXPECT_EQ(kxrxNumRefs(image.get()), 1);
  EXPECT_EQ(kxrxLastFailure().status, Kxcore::eOk);
}

TEST_F(ImageFromFile, FilesOfOtherTypesAreViewsNamedByTheirFormat) {
  const struct {
    const char* path;
    unsigned width;
    std::u16string format;
  } cases[] = {
      {"../shared/imagecorpus/png/basn2c08.png", 32, u"PNG"},
      {"../shared/imagecorpus/tiff/hopper.tif", 128, u"TIFF"},
  };
  KxRasterModuleObject module(nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const KxSmartPtr<KxGiRasterImage> image = module.imageFromFile(kxtest::toKxString(c.path), nullptr);
    ASSERT_TRUE(image);
    EXPECT_NE(dynamic_cast<const KxExGiRasterImageMain*>(image.get()), nullptr);
    EXPECT_EQ(image->pixelWidth(), c.width);
    // This cast is not checked at run time; it relies on the image being the view type tested
    // above.
    auto* loaded = static_cast<KxExGiImage*>(image->internalData());
    EXPECT_EQ(std::u16string(KxRxRasterSvrImpl().imageFormatName(loaded)), c.format);
  }
}

// The reader's path: one call to imageFromStream, and a depth still at 16, which shows that the
// pixels were not widened to 24 bits. The image must also carry the path it was opened from,
// although the reader itself is given just a stream.
TEST_F(ImageFromFile, ABmpFileOnlyTheModulesReaderReadsKnowsItsSource) {
  const KxString path = readerOnlyFile("sixteen.bmp");
  RecordingStreamModule module;
  KxSmartPtr<KxGiRasterImage> image = module.imageFromFile(path, nullptr);
  ASSERT_TRUE(image);
  EXPECT_EQ(module.calls, 1);
  EXPECT_NE(dynamic_cast<const KxExGiRasterImage*>(image.get()), nullptr);
  EXPECT_EQ(image->colorDepth(), 16u);
  EXPECT_TRUE(image->sourceFileName() == path);
  EXPECT_EQ(kxrxNumRefs(image.get()), 1);
  EXPECT_EQ(kxrxLastFailure().status, Kxcore::eOk);
}

// Case does not matter, and neither does a dot: "gbmp" ends in "bmp" and is read. "h.bmpx" ends in
// "mpx" and "j.bm" in ".bm", so neither reaches the reader. All names hold the same valid BMP, so
// the name alone decides.
TEST_F(ImageFromFile, OnlyTheLastThreeCharactersChooseTheBmpReader) {
  const struct {
    const char* name;
    bool read;
  } cases[] = {
      {"a.bmp", true},  {"b.BMP", true},    {"c.dib", true},   {"d.DIB", true},
      {"e.rle", true},  {"f.Rle", true},    {"gbmp", true},    {"h.bmpx", false},
      {"i.png", false}, {"j.bm", false},    {"k.jpg", false},  {"l.dib.txt", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingStreamModule module;
    KxSmartPtr<KxGiRasterImage> image = module.imageFromFile(readerOnlyFile(c.name), nullptr);
    EXPECT_EQ(bool(image), c.read);
    EXPECT_EQ(module.calls, c.read ? 1 : 0);
  }
}

// The value 0xFFFFFFFF lets the BMP reader run just as an explicit BMP request does, while another
// type keeps it from being called even for a .bmp name.
TEST_F(ImageFromFile, RequestedTypeOtherThanBmpKeepsTheFileUnread) {
  const KxString path = readerOnlyFile("typed.bmp");
  const struct {
    uint32_t requested;
    bool read;
  } cases[] = {{kBmp, true}, {0xFFFFFFFFu, true}, {kPng, false}, {kJpeg, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.requested);
    // An unrelated pair comes first, so the key is found only if the chain is walked pair by pair.
    const uint32_t flags[] = {1, 2, kFormatKey, c.requested, 0};
    RecordingStreamModule module;
    KxSmartPtr<KxGiRasterImage> image = module.imageFromFile(path, flags);
    EXPECT_EQ(bool(image), c.read);
    EXPECT_EQ(module.calls, c.read ? 1 : 0);
    if (c.read) {
      // Compares addresses: the reader must get the caller's own chain, not a copy.
      EXPECT_EQ(module.seenFlags, flags);
    }
  }
}

// Covers a path with no file behind it and an empty path. Neither may throw or get as far as the
// stream reader.
TEST_F(ImageFromFile, MissingFileGivesNothingWithoutAnError) {
  RecordingStreamModule module;
  KxSmartPtr<KxGiRasterImage> image;
  EXPECT_NO_THROW(image = module.imageFromFile(kxtest::toKxString(tempPath("gone.bmp")), nullptr));
  EXPECT_FALSE(image);
  EXPECT_NO_THROW(image = module.imageFromFile(KxString(), nullptr));
  EXPECT_FALSE(image);
  EXPECT_EQ(module.calls, 0);
}

// A reader that keeps a reference to the stream it is given and throws.
class ThrowingStreamModule : public KxRasterModuleObject {
 public:
  ThrowingStreamModule() : KxRasterModuleObject(nullptr) {}
  KxSmartPtr<KxGiRasterImage> imageFromStream(KxRxStream* stream, KxRxFlagsChain) override {
    seen = stream;
    throw KxError_FileException(Kxcore::eEndOfFile, KxString());
  }
  KxSmartPtr<KxRxStream> seen;
};

// The exception must end inside imageFromFile and turn into a null image with the exception's
// status. A count of 1 afterwards means that the module's member is the last holder of the stream,
// so imageFromFile gave up its own reference during unwinding too.
TEST_F(ImageFromFile, TheFileIsLetGoAlsoWhenTheReaderThrows) {
  ThrowingStreamModule module;
  KxSmartPtr<KxGiRasterImage> image;
  ASSERT_NO_THROW(image = module.imageFromFile(readerOnlyFile("thrown.bmp"), nullptr));
  EXPECT_FALSE(image);
  EXPECT_EQ(kxrxLastFailure().status, Kxcore::eEndOfFile);
  ASSERT_TRUE(module.seen);
  EXPECT_EQ(kxrxNumRefs(module.seen.get()), 1);
}

// Writes the lowest byte first, as BMP headers store numbers: 77 becomes 77, 0, 0, 0. The four
// bytes from offset on must already exist.
void setLe32(Bytes& bytes, size_t offset, uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[offset + i] = uint8_t(value >> (8 * i));
}

TEST_F(ImageFromFile, EveryFileThatDoesNotOpenLeavesItsReason) {
  // Ends 24 bytes short of the full 54 bytes of headers.
  Bytes cut(kSmallBmp.begin(), kSmallBmp.begin() + 30);
  Bytes badHeader = kSmallBmp;
  // Offset 14 holds the size of the info header, 40 in the sample.
  setLe32(badHeader, 14, 77);
  // 46340 x 46340 at 8 bits over 8 bytes of pixels, and a file size that
  // claims room for them.
  Bytes bomb(kSmallBmp.begin(), kSmallBmp.begin() + 62);
  setLe32(bomb, 2, 0xFFFFFFFFu);
  // Offsets 18 and 22 are width and height. 46340 is the largest side whose square stays below
  // 2^31: 2147395600 bytes at one byte a pixel, which the message rounds to 2.0 GiB.
  setLe32(bomb, 18, 46340);
  setLe32(bomb, 22, 46340);
  // Changes the low byte of the two-byte depth from 24 to 8; the high byte is already 0.
  bomb[28] = 8;
  // Longer than the 54 bytes of BMP headers, so it is turned away for what it holds and not for
  // being short.
  const Bytes notes(64, 'x');
  const uint32_t askPng[] = {kFormatKey, kPng, 0};
  const struct {
    const char* name;
    const Bytes* contents;  // null: no such file
    const uint32_t* flags;
    Kxcore::ErrorStatus status;
    std::string reason;  // "": any words
  } cases[] = {
      {"a.png", &notes, nullptr, Kxcore::eUnknownImageFormat, ""},
      {"b.bmp", &notes, askPng, Kxcore::eUnknownImageFormat, ""},
      {"gone.bmp", nullptr, nullptr, Kxcore::eCantOpenFile, ""},
      {"notes.bmp", &notes, nullptr, Kxcore::eUnknownImageFormat, ""},
      {"cut.bmp", &cut, nullptr, Kxcore::eEndOfFile, "the file ends inside its headers"},
      {"header.bmp", &badHeader, nullptr, Kxcore::eInvalidImageData, "header size 77 is not a BMP header"},
      {"bomb.bmp", &bomb, nullptr, Kxcore::eImageTooLarge,
       "the header claims 46340 \u00d7 46340 at 8 bits (2.0 GiB of pixels) but the file holds 8 bytes of them"},
  };
  // One module serves all the rows, so each failure has to replace the one before it.
  KxRasterModuleObject module(nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = tempPath(c.name);
    if (c.contents) kxtest::writeFileBytes(path, *c.contents);
    KxSmartPtr<KxGiRasterImage> image;
    ASSERT_NO_THROW(image = module.imageFromFile(kxtest::toKxString(path), c.flags));
    EXPECT_FALSE(image);
    const KxFailure failure = kxrxLastFailure();
    EXPECT_EQ(failure.status, c.status);
    // Without fixed words in the table, a reason must still be there; otherwise the text must
    // match exactly.
    if (c.reason.empty()) {
      EXPECT_FALSE(failure.reason.isEmpty());
    } else {
      EXPECT_EQ(failure.reason.toUtf8(), c.reason);
    }
  }
  // A file that opens leaves no reason behind.
  EXPECT_TRUE(module.imageFromFile(file("good.bmp", kSmallBmp), nullptr));
  EXPECT_EQ(kxrxLastFailure().status, Kxcore::eOk);
}

TEST(ImageFromMemory, AnImageTheLibraryDecodesIsAView) {
  KxRasterModuleObject module(nullptr);
  const KxSmartPtr<KxGiRasterImage> image = module.imageFromMemory(kSmallBmp.data(), uint32_t(kSmallBmp.size()));
  ASSERT_TRUE(image);
  EXPECT_NE(dynamic_cast<const KxExGiRasterImageMain*>(image.get()), nullptr);
  EXPECT_EQ(kxrxNumRefs(image.get()), 1);
  EXPECT_EQ(kxtest::imageRows(*image), Bytes(kSmallBmp.begin() + 54, kSmallBmp.end()));
}

TEST(ImageFromMemory, UndecodableBytesGiveNothingAndTheReason) {
  KxRasterModuleObject module(nullptr);
  const Bytes garbage{1, 2, 3, 4, 5, 6, 7, 8};
  // The second round passes a null pointer with length 0. The cast gives both list elements the
  // same type, which the loop's braced list needs.
  for (const Bytes* bytes : {&garbage, static_cast<const Bytes*>(nullptr)}) {
    EXPECT_FALSE(module.imageFromMemory(bytes ? bytes->data() : nullptr, bytes ? uint32_t(bytes->size()) : 0));
    EXPECT_NE(kxrxLastFailure().status, Kxcore::eOk);
    EXPECT_FALSE(kxrxLastFailure().reason.isEmpty());
  }
}

TEST(ImageFromImagingImage, AViewOverACopyOfTheImage) {
  KxRasterModuleObject module(nullptr);
  // A null source gives a null image and its own status, not a crash.
  EXPECT_FALSE(module.imageFromImagingImage(nullptr));
  EXPECT_EQ(kxrxLastFailure().status, Kxcore::eNotApplicable);

  KxSmartPtr<KxGiRasterImage> image;
  {
    const KxSmartPtr<KxGiRasterImage> source = module.imageFromMemory(kSmallBmp.data(), uint32_t(kSmallBmp.size()));
    ASSERT_TRUE(source);
    // currentImage() is reached through the implementation class, so the pointer goes to the
    // interface first and then down to that class.
    const auto* held = static_cast<KxExGiImageImpl*>(static_cast<KxExGiImage*>(source->internalData()));
    image = module.imageFromImagingImage(held->currentImage());
    ASSERT_TRUE(image);
    // Compared while both images are alive, since different addresses prove separate pixels only
    // then. The source is released at the end of this block, and the rows checked below must still
    // be intact.
    EXPECT_NE(image->scanLinesAddr(), source->scanLinesAddr());
  }
  EXPECT_NE(dynamic_cast<const KxExGiRasterImageMain*>(image.get()), nullptr);
  EXPECT_EQ(kxrxNumRefs(image.get()), 1);
  EXPECT_EQ(kxtest::imageRows(*image), Bytes(kSmallBmp.begin() + 54, kSmallBmp.end()));
}

TEST(ImageFromBitmapHandle, AViewOverTheBitmapsPixels) {
  KxRasterModuleObject module(nullptr);
  // Describes the sample's own layout: a 40-byte header, 2 x 2 pixels, one plane, 24 bits,
  // uncompressed, 16 bytes of pixels. The sample's bytes from offset 54 can therefore serve as the
  // bitmap's pixels.
  const Vimg::BitmapInfo info{{40, 2, 2, 1, 24, 0, 16, 0, 0, 0, 0}, {}};
  void* bitmap = Vimg::createBitmapHandle(&info, kSmallBmp.data() + 54);
  ASSERT_NE(bitmap, nullptr);
  const KxSmartPtr<KxGiRasterImage> image = module.imageFromBitmapHandle(bitmap, nullptr, 0);
  // The handle is deleted before the image is looked at, so the rows must stay readable without
  // it.
  Vimg::deleteBitmapHandle(bitmap);
  ASSERT_TRUE(image);
  EXPECT_EQ(kxrxNumRefs(image.get()), 1);
  EXPECT_EQ(kxtest::imageRows(*image), Bytes(kSmallBmp.begin() + 54, kSmallBmp.end()));

  // A null handle gives a null image and some reason; the status is left open here.
  EXPECT_FALSE(module.imageFromBitmapHandle(nullptr, nullptr, 0));
  EXPECT_FALSE(kxrxLastFailure().reason.isEmpty());
}

}  // namespace
