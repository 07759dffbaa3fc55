// The imaging library's images: file naming, copies, user buffer slots,
// decodes into the caller's memory, bitmap handles and CDib.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "host/kxerror.h"
#include "host/kxstring.h"
#include "host/vimg.h"
#include "tests/host_path.h"
#include "tests/support/bmp_builder.h"
#include "tests/support/decoded_bytes_limit.h"
#include "tests/support/temp_folder.h"

namespace {

using Vimg::BitmapInfo;
using Vimg::Image;
using Vimg::RgbQuad;

// A DIB as a caller hands one in: the BITMAPINFO with its colours, and rows
// whose padding is garbage.
struct TestDib {
  // Header and colour table lie in one block, as BITMAPINFO demands; info() points into it, so a
  // resize of infoBytes makes earlier pointers stale.
  std::vector<uint8_t> infoBytes;
  std::vector<uint8_t> bits;
  BitmapInfo* info() { return reinterpret_cast<BitmapInfo*>(infoBytes.data()); }
};

// A negative height makes a top-down DIB with the same number of rows. With 0 colours the block
// still has room for one table entry.
TestDib makeDib(int32_t width, int32_t height, uint16_t bitCount, uint32_t colors) {
  TestDib dib;
  dib.infoBytes.resize(sizeof(Vimg::BitmapInfoHeader) + 4 * (colors ? colors : 1));
  Vimg::BitmapInfoHeader& header = dib.info()->bmiHeader;
  header.biSize = 40;
  header.biWidth = width;
  header.biHeight = height;
  header.biPlanes = 1;
  header.biBitCount = bitCount;
  header.biXPelsPerMeter = 11811;  // 300 dpi
  header.biYPelsPerMeter = 11811;
  header.biClrUsed = colors;
  // Entry i is blue i, green 10 + i, red 20 + i, so the tests can tell entries apart by their red:
  // entry 2 has 22, entry 15 has 35.
  for (uint32_t i = 0; i < colors; ++i) dib.info()->bmiColors[i] = RgbQuad{uint8_t(i), uint8_t(10 + i), uint8_t(20 + i), 0};
  // Rows are padded to whole 32-bit words: 3 pixels at 8 bits are 24 bits, (24 + 31) / 32 * 4 = 4
  // bytes. The division has to come before the multiplication.
  const size_t stride = (size_t(width > 0 ? width : 1) * bitCount + 31) / 32 * 4;
  // Widened before the sign is turned, since INT_MIN has no positive counterpart in 32 bits.
  dib.bits.resize(stride * size_t(height < 0 ? -int64_t(height) : height));
  // The pattern runs through the padding as well: in a 4-byte row of 3 pixels, byte 3 is 22 and
  // not zero. Tests that expect zeroed padding rely on that.
  for (size_t i = 0; i < dib.bits.size(); ++i) dib.bits[i] = uint8_t(i * 7 + 1);
  return dib;
}

// Builds an image from the DIB through a bitmap handle.
bool fromDib(Image& image, TestDib& dib) {
  // The handle is deleted before the caller looks at the image, so whatever the tests read
  // afterwards must belong to the image itself. fromBitmapHandle gives nonzero for success.
  void* handle = Vimg::createBitmapHandle(dib.info(), dib.bits.data());
  if (!handle) return false;
  const int built = image.getUserBuffer()->fromBitmapHandle(handle, nullptr, false);
  Vimg::deleteBitmapHandle(handle);
  return built != 0;
}

// Lays the units at a byte offset, so that an odd offset gives StringBuffer an unaligned address.
// byteCount is counted from that offset and must not exceed the units' own bytes, or the read
// would leave the vector.
std::u16string textOf(const std::vector<char16_t>& units, size_t byteCount, size_t offset = 0) {
  std::vector<uint8_t> bytes(offset + units.size() * 2);
  std::memcpy(bytes.data() + offset, units.data(), units.size() * 2);
  return Vimg::StringBuffer(bytes.data() + offset, byteCount, 2).text();
}

TEST(FileNaming, StringBufferReadsUtf16UpToZeroOrCount) {
  // The u'x' behind the zero shows up in the result if reading runs past the terminator; the full
  // count of 18 bytes would otherwise allow it.
  const std::vector<char16_t> name = {u'a', u'/', u'\u00e9', u'.', u'p', u'n', u'g', 0, u'x'};
  struct Case {
    size_t byteCount;
    size_t offset;
    std::u16string text;
  } const cases[] = {
      {2 * 7 + 2, 0, u"a/\u00e9.png"},  // 2 * characters + 2, with the zero
      {2 * 7 + 2, 1, u"a/\u00e9.png"},  // bytes not aligned
      {2 * 7, 0, u"a/\u00e9.png"},      // no terminator within the count
      {2 * 3 + 1, 0, u"a/\u00e9"},      // an odd last byte is half a unit
      {2, 0, u"a"},
      {1, 0, u""},
      {0, 0, u""},
      {2 * 9, 0, u"a/\u00e9.png"},  // stops at the zero, not the count
  };
  for (const Case& c : cases) EXPECT_EQ(textOf(name, c.byteCount, c.offset), c.text) << c.byteCount << "+" << c.offset;

  EXPECT_EQ(Vimg::StringBuffer(name.data(), 16, 1).text(), u"");  // not UTF-16
  EXPECT_EQ(Vimg::StringBuffer(nullptr, 16, 2).text(), u"");
}

TEST(FileNaming, SpecifierOfTypeZeroCarriesThePathToTheDescriptor) {
  // The path has 9 characters, so the byte count is 2 * 9 for the text and 2 for its zero.
  const Vimg::StringBuffer buffer(u"dir/x.png", 2 * 9 + 2, 2);
  const Vimg::FileReadDescriptor descriptor{Vimg::FileSpecifier(buffer, 0)};
  EXPECT_EQ(descriptor.path(), u"dir/x.png");
  // With type 1 the same buffer gives no path, so the type decides and not the text.
  EXPECT_EQ(Vimg::FileSpecifier(buffer, 1).path(), u"");
}

TEST(Image, FromDescriptorOfMissingFileIsInvalidWithReason) {
  kxrxClearLastFailure();
  const Vimg::StringBuffer buffer(u"no/such/file.png", 2 * 16 + 2, 2);
  // The image takes the descriptor over (a leak shows under the sanitizers).
  const Image image(new Vimg::FileReadDescriptor(Vimg::FileSpecifier(buffer, 0)), Vimg::DataModel::TileSize(5));
  // The constructor reports a failed open through the object's state: invalid, width 0, no bitmap
  // 0, and the reason in the last failure.
  EXPECT_FALSE(image.isValid());
  EXPECT_EQ(image.size().width, 0);
  EXPECT_EQ(image.getUserBuffer()->dibRecord(0), nullptr);
  EXPECT_EQ(kxrxLastFailure().status, Kxcore::eCantOpenFile);

  // Cleared again so that the reason checked below comes from the null descriptor and not from the
  // missing file.
  kxrxClearLastFailure();
  EXPECT_FALSE(Image(nullptr, Vimg::DataModel::TileSize(5)).isValid());
  EXPECT_NE(kxrxLastFailure().status, Kxcore::eOk);
}

TEST(Image, BitmapHandleRoundTripKeepsPixelsPaletteAndResolution) {
  // 2 is a bottom-up DIB and -2 a top-down one; both must come out as 2 rows in the same stored
  // order.
  for (const int32_t height : {2, -2}) {
    TestDib dib = makeDib(3, height, 8, 3);
    Image image;
    ASSERT_TRUE(fromDib(image, dib)) << height;
    ASSERT_TRUE(image.isValid());
    EXPECT_EQ(image.size().width, 3);
    EXPECT_EQ(image.size().height, 2);
    const Vimg::DibRecord* record = image.getUserBuffer()->dibRecord(0);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->rowCount, 2u);
    EXPECT_EQ(record->bitCount, 8u);
    EXPECT_EQ(record->stride, 4u);
    // GDI may keep a DIB section's whole table of 2^depth colours.
    EXPECT_GE(record->bitmapInfo->bmiHeader.biClrUsed, 3u);
    EXPECT_EQ(record->colorTableSize, 4ull * record->bitmapInfo->bmiHeader.biClrUsed);
    // makeDib gives entry 2 a red of 20 + 2.
    EXPECT_EQ(record->bitmapInfo->bmiColors[2].rgbRed, 22);
    EXPECT_EQ(image.getUserBuffer()->resolutionUnit(), 2);
    // 11811 pixels per metre over 100: the record counts pixels per centimetre.
    EXPECT_NEAR(record->resolutionX, 118.11, 1e-9);
    // Stored bottom row first whichever way the DIB ran; padding zeroed.
    const uint8_t* bottom = height > 0 ? &dib.bits[0] : &dib.bits[4];
    // Rows are 4 bytes apart. In the bottom-up DIB the top row is the second one, at byte 4; in
    // the top-down DIB it comes first, at byte 0.
    const uint8_t* top = height > 0 ? &dib.bits[4] : &dib.bits[0];
    EXPECT_EQ(std::memcmp(record->bits, bottom, 3), 0);
    EXPECT_EQ(std::memcmp(record->bits + 4, top, 3), 0);
    // Bytes 3 and 7 of the source held 22 and 50, so zeros here show that the padding was cleared
    // and not copied along.
    EXPECT_EQ(record->bits[3], 0);
    EXPECT_EQ(record->bits[7], 0);
    // Starts non-empty so that a formatNameOf that writes nothing would fail the check.
    std::string format = "x";
    image.getUserBuffer()->formatNameOf(format);
    EXPECT_EQ(format, "");  // no file format
  }
}

TEST(Image, BadBitmapHandlesAreRefused) {
  TestDib dib = makeDib(2, 2, 24, 0);
  // Made and deleted at once to get a handle value that was good before; below it is passed on
  // only as a stale handle.
  void* deleted = Vimg::createBitmapHandle(dib.info(), dib.bits.data());
  ASSERT_NE(deleted, nullptr);
  Vimg::deleteBitmapHandle(deleted);
  Image image;
  // The image starts out valid so that the first refusal has something to clear. After that
  // refusal it is already empty, so the later handles only show that it stays so.
  ASSERT_TRUE(fromDib(image, dib));
  // A failed build leaves nothing of the image before it.
  for (void* handle : {static_cast<void*>(nullptr), static_cast<void*>(dib.info()), deleted}) {
    kxrxClearLastFailure();
    EXPECT_EQ(image.getUserBuffer()->fromBitmapHandle(handle, nullptr, false), 0);
    EXPECT_FALSE(image.isValid());
    EXPECT_NE(kxrxLastFailure().status, Kxcore::eOk);
  }
}

TEST(Image, BitmapHandlesAndCDibRefuseBadHeaders) {
  // Each case spoils one aspect of a header that is otherwise good, so a refusal can be put down
  // to that aspect alone.
  struct Case {
    const char* what;
    void (*spoil)(Vimg::BitmapInfoHeader&);
  } const cases[] = {
      {"header size 12", [](Vimg::BitmapInfoHeader& h) { h.biSize = 12; }},
      {"width 0", [](Vimg::BitmapInfoHeader& h) { h.biWidth = 0; }},
      {"width -1", [](Vimg::BitmapInfoHeader& h) { h.biWidth = -1; }},
      {"height 0", [](Vimg::BitmapInfoHeader& h) { h.biHeight = 0; }},
      {"height INT_MIN", [](Vimg::BitmapInfoHeader& h) { h.biHeight = INT_MIN; }},
      {"16 bits", [](Vimg::BitmapInfoHeader& h) { h.biBitCount = 16; }},
      {"2 bits", [](Vimg::BitmapInfoHeader& h) { h.biBitCount = 2; }},
      {"run-length", [](Vimg::BitmapInfoHeader& h) { h.biCompression = 1; }},
      {"3 colours at 1 bit", [](Vimg::BitmapInfoHeader& h) { h.biBitCount = 1, h.biClrUsed = 3; }},
  };
  for (const Case& c : cases) {
    // Built anew for each case, so that one case's damage does not carry over to the next.
    TestDib dib = makeDib(4, 4, 8, 4);
    // Only the header changes; the colour table and rows keep their 4 x 4, 8-bit size. The refusal
    // has to come before anything is read by the new values: a height of INT_MIN would lead far
    // outside the 16 bytes of rows.
    c.spoil(dib.info()->bmiHeader);
    kxrxClearLastFailure();
    EXPECT_EQ(Vimg::createBitmapHandle(dib.info(), dib.bits.data()), nullptr) << c.what;
    EXPECT_EQ(kxrxLastFailure().status, Kxcore::eInvalidImageData) << c.what;
    // CDib has no return value to fail with, so a bad header leaves it empty: null pointers and
    // width 0.
    const Vimg::CDib cdib(dib.info(), dib.bits.data());
    EXPECT_EQ(cdib.GetBitmapInfo(), nullptr) << c.what;
    EXPECT_EQ(cdib.GetBits(), nullptr) << c.what;
    EXPECT_EQ(cdib.GetWidth(), 0) << c.what;
  }
  // A good DIB with one of the two pointers missing, so that only the null can be the cause of the
  // refusal.
  TestDib dib = makeDib(4, 4, 8, 4);
  EXPECT_EQ(Vimg::createBitmapHandle(nullptr, dib.bits.data()), nullptr);
  EXPECT_EQ(Vimg::createBitmapHandle(dib.info(), nullptr), nullptr);
}

TEST(CDib, OwnsCopiesAndCountsTheColoursItHas) {
  // 0 colours at 4 bits means all 16, as in any DIB.
  TestDib dib = makeDib(5, -3, 4, 16);
  // The table keeps its 16 entries; only the count is set to 0, which has to be read as 2^4.
  dib.info()->bmiHeader.biClrUsed = 0;
  const Vimg::CDib cdib(dib.info(), dib.bits.data());
  ASSERT_NE(cdib.GetBitmapInfo(), nullptr);
  // The caller's rows and one colour are wiped after the construction. If cdib still pointed at
  // them, the checks for 35 and 1 below would find 0.
  std::memset(dib.bits.data(), 0, dib.bits.size());
  dib.info()->bmiColors[15].rgbRed = 0;
  EXPECT_EQ(cdib.GetWidth(), 5);
  // The DIB's height is -3; GetHeight gives the number of rows without the sign.
  EXPECT_EQ(cdib.GetHeight(), 3);
  EXPECT_EQ(cdib.GetNumColors(), 16);
  EXPECT_EQ(cdib.GetBitmapInfo()->bmiColors[15].rgbRed, 35);
  // 1 is the first byte makeDib wrote, at the start of the first row. The last of the three rows
  // starts at byte 8 with 8 * 7 + 1 = 57, so CDib keeps the rows in the order given, whereas an
  // Image turns a top-down DIB over.
  EXPECT_EQ(cdib.GetBits()[0], 1);
  EXPECT_NE(cdib.GetBits(), dib.bits.data());
}

TEST(Image, CopySharesNothing) {
  TestDib dib = makeDib(3, 2, 8, 3);
  Image original;
  ASSERT_TRUE(fromDib(original, dib));
  const Image copy(original);
  ASSERT_TRUE(copy.isValid());
  const Vimg::DibRecord* copied = copy.getUserBuffer()->dibRecord(0);
  ASSERT_NE(copied, nullptr);
  EXPECT_NE(copied->bits, original.getUserBuffer()->dibRecord(0)->bits);
  // Taken before the original is changed, to have something to compare with once its rows, palette
  // and buffer are gone.
  const uint8_t bottom = copied->bits[0];
  const uint32_t colours = copied->bitmapInfo->bmiHeader.biClrUsed;
  original.getUserBuffer()->dibRecord(0)->bits[0] ^= 0xFF;
  const uint8_t black[4] = {};
  // 4 bytes are one entry, which turns colour 0 of the original black. The copy must keep its red
  // of 20, so the two cannot share a table.
  ASSERT_TRUE(original.getUserBuffer()->setPalette(black, 4));
  original.getUserBuffer()->clear();
  EXPECT_EQ(copied->bits[0], bottom);
  EXPECT_EQ(copied->bitmapInfo->bmiHeader.biClrUsed, colours);
  EXPECT_EQ(copied->bitmapInfo->bmiColors[0].rgbRed, 20);
  EXPECT_EQ(copy.size().width, 3);
  EXPECT_FALSE(Image(Image()).isValid());
}

TEST(UserBuffer, FailedMemoryDecodeLeavesAnEmptyImageWithReason) {
  const uint8_t garbage[] = {'n', 'o', 't', ' ', 'a', 'n', ' ', 'i', 'm', 'a', 'g', 'e', 0, 0, 0, 0, 0, 0, 0};
  struct Case {
    const void* bytes;
    uint32_t length;
  } const cases[] = {{garbage, sizeof garbage}, {nullptr, 64}, {garbage, 0}};
  for (const Case& c : cases) {
    // Each case starts from a valid image, so the empty state checked below is the work of the
    // failed decode.
    TestDib dib = makeDib(3, 2, 24, 0);
    Image image;
    ASSERT_TRUE(fromDib(image, dib));
    Vimg::UserBuffer& buffer = *image.getUserBuffer();
    EXPECT_EQ(buffer.dibRecord(1), nullptr);  // only bitmap 0 exists
    kxrxClearLastFailure();
    // decodeMemory gives 0 for success, the reverse of fromBitmapHandle, whose 0 is a failure.
    EXPECT_NE(buffer.decodeMemory(c.bytes, c.length), 0) << c.length;
    EXPECT_FALSE(image.isValid());
    EXPECT_EQ(buffer.dibRecord(0), nullptr);
    std::string format = "x";
    buffer.formatNameOf(format);
    EXPECT_EQ(format, "");
    EXPECT_EQ(buffer.resolutionUnit(), 0);
    EXPECT_NE(kxrxLastFailure().status, Kxcore::eOk) << c.length;
  }
}

TEST(UserBuffer, SetPaletteKeepsTheRecordAndTheTableInAgreement) {
  const RgbQuad given[3] = {{1, 2, 3, 0}, {4, 5, 6, 0}, {7, 8, 9, 0}};
  struct Case {
    uint16_t bitCount;
    // In bytes, 4 to an entry: 8 is two entries, and 7 is refused because it is not a multiple of
    // 4.
    uint64_t length;
    bool accepted;
  } const cases[] = {
      {8, 8, true},        // 2 entries: the other 254 black
      {1, 8, true},        // both entries
      {4, 0, true},        // none given: all black
      {1, 12, false},      // 3 entries at 1 bit
      {8, 7, false},       // not whole entries
      {24, 4, false},      // no palette at 24 bits
  };
  for (const Case& c : cases) {
    TestDib dib = makeDib(2, 2, c.bitCount, c.bitCount <= 8 ? 2 : 0);
    Image image;
    ASSERT_TRUE(fromDib(image, dib));
    // A copy of the record's fields, since the reference taken after setPalette may show new
    // values. Only the table size and the pixel address are compared with it.
    const Vimg::DibRecord before = *image.getUserBuffer()->dibRecord(0);
    kxrxClearLastFailure();
    EXPECT_EQ(image.getUserBuffer()->setPalette(given, c.length), c.accepted) << c.bitCount << "/" << c.length;
    const Vimg::DibRecord& record = *image.getUserBuffer()->dibRecord(0);
    const uint32_t used = record.bitmapInfo->bmiHeader.biClrUsed;
    EXPECT_EQ(record.colorTableSize, 4ull * used);
    if (!c.accepted) {
      EXPECT_NE(kxrxLastFailure().status, Kxcore::eOk);
      EXPECT_EQ(record.colorTableSize, before.colorTableSize);
      // The checks that follow hold for accepted palettes only; a refused one leaves the table as
      // it was.
      continue;
    }
    // An accepted palette always fills the depth's whole table, whatever its length: 256 entries
    // at 8 bits, 16 at 4, 2 at 1.
    ASSERT_EQ(used, 1u << c.bitCount);
    for (uint32_t i = 0; i < used; ++i) {
      // With 8 bytes given, entries 0 and 1 come from the caller and those from 2 on are black;
      // with 0 bytes all are black.
      const RgbQuad expected = i < c.length / 4 ? given[i] : RgbQuad{0, 0, 0, 0};
      EXPECT_EQ(std::memcmp(&record.bitmapInfo->bmiColors[i], &expected, 4), 0) << c.bitCount << ": " << i;
    }
    EXPECT_EQ(record.bits, before.bits);  // the pixels stay where they were
  }
  Image empty;
  // An image without a bitmap has no table to set, so even a well-formed entry is refused.
  EXPECT_FALSE(empty.getUserBuffer()->setPalette(given, 4));
}

// The caller's side of decodeFileInto: each request it had, and memory full
// of a byte no decoder writes, so that a row left as it came shows.
struct CallerMemory {
  // Static, with the object passed as context, because RowMemory holds a plain function pointer.
  // The request is noted before the refusal, so a refused one still counts.
  static void* allocate(void* context, uint64_t bytes) {
    auto* memory = static_cast<CallerMemory*>(context);
    memory->requests.push_back(bytes);
    if (memory->refuse) return nullptr;
    memory->blocks.emplace_back(new uint8_t[size_t(bytes)]);
    std::memset(memory->blocks.back().get(), 0xAB, size_t(bytes));
    return memory->blocks.back().get();
  }
  // The result points back at this object, which therefore has to outlive the decode and must not
  // move during it.
  Vimg::RowMemory rows() { return {allocate, this}; }

  bool refuse = false;
  std::vector<uint64_t> requests;
  // Owns the rows handed out, so they last as long as the CallerMemory and not the Image that was
  // decoded into them.
  std::vector<std::unique_ptr<uint8_t[]>> blocks;
};

class DecodeFileInto : public ::testing::Test {
 protected:
  std::u16string writeBmp(const std::string& name, const kxtest::BmpParts& parts) {
    const kxtest::Bytes bytes = parts.build();
    return writeFile(name, bytes);
  }
  std::u16string writeFile(const std::string& name, const kxtest::Bytes& bytes) {
    const auto path = m_folder.file(name);
    // The stream is a temporary: it closes, and so flushes, at the end of the statement, before a
    // decoder opens the file.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return kxtest::toKxString(path).kwszPtr();
  }

  kxtest::TempFolder m_folder{"kx_decode_into"};
};

// The rows land in the caller's memory, padding and rows a cut file lacks
// made zero there, and are what a plain decode gives; the memory stays the
// caller's after the image has gone.
TEST_F(DecodeFileInto, RowsGoIntoTheCallersMemoryAsAPlainDecodeGivesThem) {
  kxtest::BmpParts padded;  // 5 pixels of 24 bits: a row of 15 bytes and 1 of padding
  padded.width = 5;
  padded.height = 4;
  // i % 16 is the place within a 16-byte row: places 0 to 14 hold pixels and place 15 the zero
  // padding.
  for (size_t i = 0; i < 4 * 16; ++i) padded.pixels.push_back(i % 16 < 15 ? uint8_t(i * 7 + 3) : 0);
  kxtest::BmpParts cut = padded;  // the top row's bytes missing
  // 48 of the 64 bytes remain. The rows are stored bottom first, so it is the top one that is
  // lost.
  cut.pixels.resize(3 * 16);
  std::vector<uint8_t> rgba(6 * 3 * 4);
  // The pattern reaches the alpha bytes too; the first pixel has an alpha of 3 * 11 = 33, so the
  // picture is not opaque.
  for (size_t i = 0; i < rgba.size(); ++i) rgba[i] = uint8_t(i * 11);
  const std::u16string png = kxtest::toKxString(m_folder.file("alpha.png")).kwszPtr();
  ASSERT_TRUE(Vimg::ImageUtils::writeRgbaPng(png.c_str(), 6, 3, rgba.data(), 6 * 4));
  kxtest::BmpParts indexed;  // 1 bit: spare bits in each row's last byte
  // 11 pixels fill one byte and 3 bits of the next, which leaves 5 spare bits and 2 bytes of
  // padding in a 4-byte row.
  indexed.width = 11;
  indexed.height = 3;
  indexed.bitsPerPixel = 1;
  indexed.colorsUsed = 2;
  indexed.gap = {0, 0, 0, 0, 255, 255, 255, 0};
  // All bits are set, the spare and padding ones included, so a difference in how the two decodes
  // treat them shows in the comparison.
  indexed.pixels = kxtest::Bytes(3 * 4, 0xFF);
  const struct {
    const char* what;
    std::u16string path;
  } cases[] = {
      {"24 bits with padding", writeBmp("padded.bmp", padded)},
      {"cut short", writeBmp("cut.bmp", cut)},
      {"1 bit", writeBmp("indexed.bmp", indexed)},
      {"PNG with alpha", png},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Image plain;
    // The decode into the library's own memory sets the standard that the second one is measured
    // against.
    ASSERT_EQ(plain.getUserBuffer()->decodeFile(c.path), 0);
    const Vimg::DibRecord& expected = *plain.getUserBuffer()->dibRecord(0);
    const uint64_t bytes = expected.stride * expected.rowCount;
    // Declared outside the inner block so that it outlives the image; the final comparison reads
    // the rows after the image is destroyed.
    CallerMemory memory;
    {
      Image image;
      ASSERT_EQ(image.getUserBuffer()->decodeFileInto(c.path, memory.rows()), 0)
          << KxString(kxrxLastFailure().reason).toUtf8();
      // Exactly one request for the whole picture: the 24-bit case asks once for 16 * 4 = 64
      // bytes.
      ASSERT_EQ(memory.requests, std::vector<uint64_t>{bytes});
      const Vimg::DibRecord& record = *image.getUserBuffer()->dibRecord(0);
      // The record points at the caller's block itself, so the rows were not decoded elsewhere and
      // left there.
      EXPECT_EQ(record.bits, memory.blocks[0].get());
      EXPECT_EQ(record.stride, expected.stride);
      EXPECT_EQ(record.colorTableSize, expected.colorTableSize);
      EXPECT_EQ(std::memcmp(record.bitmapInfo->bmiColors, expected.bitmapInfo->bmiColors,
                            size_t(expected.colorTableSize)),
                0);
      std::string format;
      image.getUserBuffer()->formatNameOf(format);
      EXPECT_EQ(format, c.path == png ? "PNG" : "BMP");
    }
    // The block began as 0xAB throughout, so a row or a padding byte the decoder left alone makes
    // this comparison fail.
    EXPECT_EQ(std::memcmp(memory.blocks[0].get(), expected.bits, size_t(bytes)), 0);
  }
}

// Memory the caller cannot give fails the decode with a reason and no image;
// what the checks refuse never reaches the caller; and the next decode on
// the thread takes its rows from the library again.
TEST_F(DecodeFileInto, FailsCleanlyWithoutTheCallersMemory) {
  kxtest::BmpParts parts;
  // 64 pixels of 3 bytes make 192, already a multiple of 4, so the picture takes exactly 64 * 64 *
  // 3 = 12288 bytes. The limit of one byte less is just too small.
  parts.width = 64;
  parts.height = 64;
  parts.pixels = kxtest::Bytes(64 * 64 * 3, 9);
  const std::u16string file = writeBmp("image.bmp", parts);
  const struct {
    const char* what;
    std::u16string path;
    bool refuse;
    unsigned long long limit;
    size_t requests;
    Kxcore::ErrorStatus status;
  } cases[] = {
      {"the caller has no memory", file, true, kDefaultDecodedBytesLimit, 1, Kxcore::eOutOfMemory},
      {"over the host's ceiling", file, false, 64 * 64 * 3 - 1, 0, Kxcore::eOverDecodedBytesLimit},
      {"no such file", file + u"-missing", false, kDefaultDecodedBytesLimit, 0, Kxcore::eCantOpenFile},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CallerMemory memory;
    memory.refuse = c.refuse;
    Image image;
    kxrxClearLastFailure();
    {
      // Lives only in this block, so the plain decode further down does not run under the case's
      // limit.
      const kxtest::DecodedBytesLimit limit(c.limit);
      EXPECT_NE(image.getUserBuffer()->decodeFileInto(c.path, memory.rows()), 0);
    }
    EXPECT_FALSE(image.isValid());
    EXPECT_EQ(image.getUserBuffer()->dibRecord(0), nullptr);
    EXPECT_EQ(kxrxLastFailure().status, c.status);
    EXPECT_EQ(memory.requests.size(), c.requests);
    // Decodes the good file even when the case named a missing one. An unchanged request count
    // then shows that the thread no longer holds the caller's allocator.
    ASSERT_EQ(image.getUserBuffer()->decodeFile(file), 0);
    EXPECT_EQ(memory.requests.size(), c.requests);
  }
  Image image;
  kxrxClearLastFailure();
  // Without an allocate function the decode must fail with a reason and not fall back on the
  // library's memory.
  EXPECT_NE(image.getUserBuffer()->decodeFileInto(file, Vimg::RowMemory{nullptr, nullptr}), 0);
  EXPECT_NE(kxrxLastFailure().status, Kxcore::eOk);
}

}  // namespace
