/*
 * Checks how the raster module names image types, recognises them from a name, a stream or a file,
 * and tells whether a file can be decoded. Type answers are 32-bit codes, with kNone for no match.
 * Detection from a file goes through the virtual typeFromStream, so one test overrides that method
 * to watch the call. Decodability answers a bool and leaves its cause in the host's last-failure
 * record, which the size tests read back. The corpus paths are relative, so the tests have to run
 * from a folder that has ../shared/imagecorpus beside it.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <string>

#include "host/kxerror.h"
#include "services/raster_types.h"
#include "tests/services/raster_services_fixture.h"
#include "tests/support/bmp_builder.h"
#include "tests/support/decoded_bytes_limit.h"

namespace {

using kxtest::Bytes;

// The characters "BMP " with the first in the lowest byte: 'B' is 0x42, 'M' 0x4D, 'P' 0x50 and the
// space 0x20.
constexpr uint32_t kBmp = 0x20504D42u;
// No match is all ones, not zero: zero is the key that ends a request chain in the RequestedType
// test.
constexpr uint32_t kNone = 0xFFFFFFFFu;

TEST(SupportedImageTypes, ListsOnlyBmp) {
  KxRasterModuleObject module(nullptr);
  const PlainArray<uint32_t> types = module.supportedImageTypes();
  ASSERT_EQ(types.length(), 1);
  EXPECT_EQ(types[0], kBmp);
  // The array is expected to have room for eight entries though it holds one, so a change in how
  // it is allocated fails here even when the list is right.
  EXPECT_EQ(types.capacity(), 8);
  EXPECT_EQ(types.growStep(), 8);
}

struct ExtensionCase {
  uint32_t type;
  std::u16string extension;
  std::u16string filter;
};

TEST(TypeExtension, AnswersEveryKnownTypeAndNothingElse) {
  // Codes are padded to four characters with a space and the case of their letters counts. Unknown
  // codes, kNone among them, give an empty extension and an empty filter, not an error.
  const ExtensionCase cases[] = {
      {0x20504D42u, u".bmp", u"Bitmap (*.bmp)"},
      {0x4745504Au, u".jpg", u"JPEG (*.jpg;*.jpeg)"},
      {0x20414754u, u".tga", u"Targa (*.tga)"},
      {0x20464947u, u".gif", u"GIF (*.gif)"},
      {0x20474E50u, u".png", u"PNG (*.png)"},
      {0x204F4349u, u".ico", u"ICO (*.ico)"},
      {0x46464954u, u".tif", u"TIFF (*.tif;*tiff)"},
      {0x20706D62u, u"", u""},  // "bmp " in lower case is not a known type
      {0u, u"", u""},
      {kNone, u"", u""},
  };
  KxRasterModuleObject module(nullptr);
  for (const ExtensionCase& c : cases) {
    SCOPED_TRACE(c.type);
    // Starts non-empty so that an unknown type has to clear the caller's string; a method that
    // left it untouched would fail the cases with an empty filter.
    KxString filter(u"left over from an earlier call");
    EXPECT_TRUE(module.typeExtension(c.type, &filter) == c.extension.c_str());
    EXPECT_TRUE(filter == c.filter.c_str());
    // The filter is optional: a null pointer must give the same extension.
    EXPECT_TRUE(module.typeExtension(c.type, nullptr) == c.extension.c_str());
  }
}

// Letter case is ignored. A bare "bmp" matches although it has only three characters, while "a.b",
// just as long, does not. Anything after the extension, even a space, breaks the match.
TEST(TypeFromFileName, LooksAtTheLastFourCharactersOnly) {
  const struct {
    const char16_t* name;
    uint32_t type;
  } cases[] = {
      {u"picture.bmp", kBmp},
      {u"PICTURE.BMP", kBmp},
      {u"Picture.Bmp", kBmp},
      {u"bmp", kBmp},   // a bare extension is taken as a file name with it
      {u"BMP", kBmp},
      {u".bmp", kBmp},
      {u"scan.dib.bmp", kBmp},
      {u"dir.d/file.bmp", kBmp},
      {u"scan.dib", kNone},
      {u"scan.png", kNone},
      {u"bmp.png", kNone},
      {u"bmpfile", kNone},  // no dot: "a.bmpfile" does not end in .bmp
      {u"a.b", kNone},      // shorter than four characters
      {u".", kNone},
      {u"", kNone},
      {u"picture.bmp ", kNone},
      {u"picture.bmpx", kNone},
  };
  KxRasterModuleObject module(nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(KxString(c.name).toUtf8());
    EXPECT_EQ(module.typeFromFileName(KxString(c.name)), c.type);
  }
}

TEST(TypeFromStream, TellsBmpFromItsSignatureAndKeepsThePosition) {
  // Two bytes are enough to decide, as the "MB" and "bm" cases show by giving kNone without an
  // error. Starting "BMxyz" at position 1 reads 'M' and 'x', so the signature before the position
  // is not seen.
  const struct {
    Bytes bytes;
    uint64_t position;
    uint32_t type;
  } cases[] = {
      {{'B', 'M', 0x36, 0, 0, 0}, 0, kBmp},
      {{'x', 'y', 'z', 'B', 'M'}, 3, kBmp},  // the signature counts from the position
      {{'B', 'M', 'x', 'y', 'z'}, 1, kNone},
      {{0x89, 'P', 'N', 'G'}, 0, kNone},
      {{'M', 'B'}, 0, kNone},
      {{'b', 'm'}, 0, kNone},
  };
  KxRasterModuleObject module(nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.position);
    KxSmartPtr<KxRxStream> stream = kxrxCreateMemoryStream(c.bytes.data(), c.bytes.size());
    stream->seekTo(int64_t(c.position), KxRxStream::kSeekFromStart);
    EXPECT_EQ(module.typeFromStream(stream.get()), c.type);
    // Detection has to put the position back, so that a caller can hand the same stream on to a
    // decoder.
    EXPECT_EQ(stream->position(), c.position);
  }
}

TEST(TypeFromStream, StreamTooShortPassesTheStreamErrorOnAndKeepsThePosition) {
  const Bytes bytes{'x', 'B'};
  KxSmartPtr<KxRxStream> stream = kxrxCreateMemoryStream(bytes.data(), bytes.size());
  // Leaves only the 'B' to read, one byte less than the signature needs. Too little data is an
  // error here, unlike a wrong signature, which gives kNone.
  stream->seekTo(1, KxRxStream::kSeekFromStart);
  KxRasterModuleObject module(nullptr);
  try {
    module.typeFromStream(stream.get());
    ADD_FAILURE() << "a one-byte remainder was typed";
  } catch (const KxError_FileException& error) {
    EXPECT_EQ(error.code(), Kxcore::eEndOfFile);
  }
  // The position has to be restored on the error path as well, not just after a normal return.
  EXPECT_EQ(stream->position(), 1u);
}

// Answers a fixed type from slot 33, to show which slot typeFromFile uses.
class FixedStreamTypeModule : public KxRasterModuleObject {
 public:
  FixedStreamTypeModule() : KxRasterModuleObject(nullptr) {}
  uint32_t typeFromStream(KxRxStream* stream) const override {
    ++calls;
    seenStreamPosition = stream->position();
    return 0x12345678u;
  }
  // Mutable because the overridden method is const.
  mutable int calls = 0;
  // Starts at a value other than the expected 0, so a call that never arrives cannot pass for one
  // at the start of the file.
  mutable uint64_t seenStreamPosition = 99;
};

// An empty subclass gives these tests their own suite name, which also goes into the name of the
// temporary folder.
class TypeFromFile : public kxtest::TempDirTest {};

TEST_F(TypeFromFile, ReadsTheSignatureOfTheFile) {
  const auto bmp = tempPath("real.png");  // the name plays no part
  const auto png = tempPath("fake.bmp");
  kxtest::writeFileBytes(bmp, {'B', 'M', 1, 2, 3});
  kxtest::writeFileBytes(png, {0x89, 'P', 'N', 'G', 13, 10});
  KxRasterModuleObject module(nullptr);
  EXPECT_EQ(module.typeFromFile(kxtest::toKxString(bmp)), kBmp);
  EXPECT_EQ(module.typeFromFile(kxtest::toKxString(png)), kNone);
}

// A file that cannot be opened gives kNone, and an exception escaping from the call would fail the
// test. This differs from typeFromStream, which lets a read error through.
TEST_F(TypeFromFile, MissingOrUnopenableFileGivesNoType) {
  KxRasterModuleObject module(nullptr);
  EXPECT_EQ(module.typeFromFile(kxtest::toKxString(tempPath("missing.bmp"))), kNone);
  EXPECT_EQ(module.typeFromFile(kxtest::toKxString(tempPath("no/such/folder/a.bmp"))), kNone);
  EXPECT_EQ(module.typeFromFile(KxString()), kNone);
}

TEST_F(TypeFromFile, DetectsThroughTheModulesOwnStreamSlot) {
  const auto path = tempPath("any.bin");
  kxtest::writeFileBytes(path, {'B', 'M'});
  FixedStreamTypeModule module;
  // The file holds a real BMP signature, so getting the override's value instead of kBmp proves
  // that the call was dispatched to it.
  EXPECT_EQ(module.typeFromFile(kxtest::toKxString(path)), 0x12345678u);
  EXPECT_EQ(module.calls, 1);
  EXPECT_EQ(module.seenStreamPosition, 0u);
}

class IsFileDecodable : public kxtest::TempDirTest {};

TEST_F(IsFileDecodable, AsksTheImagingLibrary) {
  kxtest::BmpParts bmp;
  bmp.pixels = kxtest::Bytes(24, 0);
  kxtest::writeFileBytes(tempPath("image.bmp"), bmp.build());
  kxtest::writeFileBytes(tempPath("notes.bmp"), {'h', 'e', 'l', 'l', 'o'});
  const struct {
    KxString path;
    bool decodable;
  } cases[] = {
      {kxtest::toKxString(tempPath("image.bmp")), true},
      {kxtest::toKxString("../shared/imagecorpus/tiff/hopper.tif"), true},
      {kxtest::toKxString(tempPath("notes.bmp")), false},
      {kxtest::toKxString(tempPath("missing.bmp")), false},
      {KxString(), false},
  };
  KxRasterModuleObject module(nullptr);
  for (const auto& c : cases) EXPECT_EQ(module.isFileDecodable(c.path.kwszPtr()), c.decodable) << c.path.toUtf8();
  // The method takes a raw character pointer, so null is a separate case from the empty string in
  // the table.
  EXPECT_FALSE(module.isFileDecodable(nullptr));
}

// An icon directory with one entry: a 1-bit DIB of width x height whose
// image rows the file holds `present` bytes of.
Bytes oneBitIcon(uint32_t width, uint32_t height, size_t present) {
  // The layout is a 6-byte directory header, one 16-byte entry, the 40-byte DIB header, a palette
  // of two 4-byte colours, then the rows. Hence the data offset 22 (6 + 16) and the data size 48 +
  // present (40 + 8 + present).
  Bytes file;
  for (const uint32_t field : {0u, 1u, 1u}) kxtest::put16(file, field);
  file.insert(file.end(), {0, 0, 0, 0});
  kxtest::put16(file, 1);
  kxtest::put16(file, 1);
  kxtest::put32(file, uint32_t(48 + present));
  kxtest::put32(file, 22);
  // An icon's DIB header counts the image and its mask together, so the height is stored doubled.
  for (const uint32_t field : {40u, width, 2 * height}) kxtest::put32(file, field);
  kxtest::put16(file, 1);
  kxtest::put16(file, 1);
  // The last six fields of the DIB header; these 24 bytes bring it to the 40 it declares.
  for (int i = 0; i < 6; ++i) kxtest::put32(file, 0);
  file.insert(file.end(), {0, 0, 0, 0, 255, 255, 255, 0});
  file.insert(file.end(), present, 0x55);
  return file;
}

// The decoders' own checks of what a file's bytes can hold, and the host's
// ceiling, apply to the answer: a file they refuse is not decodable, with
// the decoder's reason; a cut file that opens (its missing rows zero) is.
TEST_F(IsFileDecodable, AppliesTheDecodersSizeChecksAndTheHostsCeiling) {
  // A full image takes 100 rows of 300 bytes, 30000 in all, which is why the ceiling cases use
  // 30000 and 29999: a size equal to the ceiling is still allowed. The 12000 bytes present do not
  // lower the size that is counted.
  kxtest::BmpParts cut;
  cut.width = 100;
  cut.height = 100;
  cut.pixels = kxtest::Bytes(12000, 0x40);  // 40 of 100 rows
  kxtest::BmpParts noPixels = cut;
  // Puts the start of the pixels far beyond the end of the file, so not even one row can be read.
  noPixels.pixelOffset = 0xFFFFFFF0u;
  kxtest::writeFileBytes(tempPath("cut.bmp"), cut.build());
  kxtest::writeFileBytes(tempPath("no-pixels.bmp"), noPixels.build());
  // At four bytes a pixel, 16796994 x 6 comes to 403127856 bytes, against 64 bytes of rows in the
  // file. The expected status is eImageTooLarge, not the ceiling's own eOverDecodedBytesLimit.
  kxtest::writeFileBytes(tempPath("bomb.ico"), oneBitIcon(16796994, 6, 64));  // 403 MB decoded
  // Decodes to 1024 x 1024 x 4 bytes, exactly 4 << 20, the ceiling that still passes below; one
  // byte less is refused.
  kxtest::writeFileBytes(tempPath("cut.ico"), oneBitIcon(1024, 1024, 64));
  const struct {
    std::string file;
    unsigned long long ceiling;
    Kxcore::ErrorStatus status;  // eOk: decodable
  } cases[] = {
      {tempPath("cut.bmp").string(), kDefaultDecodedBytesLimit, Kxcore::eOk},
      {tempPath("cut.bmp").string(), 30000, Kxcore::eOk},
      {tempPath("cut.bmp").string(), 29999, Kxcore::eOverDecodedBytesLimit},
      {tempPath("no-pixels.bmp").string(), kDefaultDecodedBytesLimit, Kxcore::eEndOfFile},
      {tempPath("bomb.ico").string(), kDefaultDecodedBytesLimit, Kxcore::eImageTooLarge},
      {tempPath("cut.ico").string(), kDefaultDecodedBytesLimit, Kxcore::eOk},
      {tempPath("cut.ico").string(), 4ull << 20, Kxcore::eOk},
      {tempPath("cut.ico").string(), (4ull << 20) - 1, Kxcore::eOverDecodedBytesLimit},
  };
  KxRasterModuleObject module(nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file + " under " + std::to_string(c.ceiling));
    const kxtest::DecodedBytesLimit ceiling(c.ceiling);
    // Plants an old failure so that a success has to reset the record to eOk, and a refusal has to
    // replace it with its own status.
    kxrxSetLastFailure(Kxcore::eInvalidImageData, u"stale");
    EXPECT_EQ(module.isFileDecodable(kxtest::toKxString(c.file).kwszPtr()), c.status == Kxcore::eOk);
    EXPECT_EQ(kxrxLastFailure().status, c.status);
    if (c.status != Kxcore::eOk) {
      EXPECT_FALSE(kxrxLastFailure().reason.isEmpty());
    }
  }
}

// Over the image corpus the answer is whether the file opens (the decoders'
// size checks refuse the same files in both), but for the files whose pixel
// data only decoding finds it cannot decode.
TEST(IsFileDecodableOverTheCorpus, AnswersWhetherTheFileOpens) {
  // Files expected to be reported decodable although opening them fails. The list depends on the
  // platform because the decoders do.
  const std::set<std::string> onlyDecodingTells = {
#if defined(_WIN32)
      // wine's TIFF decoder reads their headers, not their pixels.
      "tiff/hopper_jpg.tif",
      "tiff/hopper_lzma.tif",
      "tiff/tiff_strip_cmyk_jpeg.tif",
#else
      "bad/crash-2020-10-test.tif",          // a tag libtiff refuses when it reads the pixels
      "bad/ultrahdr.jpg",                    // its scan ends before the first row
      "bad/cut-tiff_tiled_planar_lzw.tiff",  // tiles cut inside their LZW codes
      "bad/cut-test-card-lossless.jp2",      // a codestream cut short
#endif
  };
  std::ifstream index("../shared/imagecorpus/MANIFEST.tsv");
  ASSERT_TRUE(index);
  std::string line;
  std::getline(index, line);  // the column names
  KxRasterModuleObject module(nullptr);
  size_t files = 0;
  while (std::getline(index, line)) {
    const std::string file = line.substr(0, line.find('\t'));
    SCOPED_TRACE(file);
    const KxString path = kxtest::toKxString("../shared/imagecorpus/" + file);
    const bool decodable = module.isFileDecodable(path.kwszPtr());
    const bool opens = bool(module.imageFromFile(path, nullptr));
    const bool undecodedDamage = onlyDecodingTells.count(file) != 0;
    // A listed file must be reported decodable; any other must agree with imageFromFile.
    EXPECT_EQ(decodable, opens || undecodedDamage) << kxrxLastFailure().reason.toUtf8();
    if (undecodedDamage) {
      // Keeps the list honest: an entry that starts to open fails here until it is removed.
      EXPECT_FALSE(opens);
    }
    ++files;
  }
  // Guards against a cut or nearly empty manifest, with which the loop would pass after checking
  // little.
  EXPECT_GT(files, 200u);
}

// The chain is read as key and value pairs up to a zero key, and the value of the first pair with
// key 0x20544D46 is the answer. A null chain counts as empty.
TEST(RequestedType, FirstFormatPairOfTheChainOrNone) {
  const uint32_t none[] = {0};
  // The BMP code is here the value of key 7, so it must not be taken for a requested format.
  const uint32_t other[] = {7, 0x20504D42u, 0};
  // Two format pairs follow the pair (7, 1); the first, PNG, wins over the later BMP.
  const uint32_t png[] = {7, 1, 0x20544D46u, 0x20474E50u, 0x20544D46u, 0x20504D42u, 0};
  // The zero key after (7, 1) ends the chain, so the format pair behind it is never reached.
  const uint32_t endsBeforeFormat[] = {7, 1, 0, 0, 0x20544D46u, 0x20504D42u, 0};
  EXPECT_EQ(RasterType::requestedType(nullptr), kNone);
  EXPECT_EQ(RasterType::requestedType(none), kNone);
  EXPECT_EQ(RasterType::requestedType(other), kNone);
  EXPECT_EQ(RasterType::requestedType(png), 0x20474E50u);
  EXPECT_EQ(RasterType::requestedType(endsBeforeFormat), kNone);
}

}  // namespace
