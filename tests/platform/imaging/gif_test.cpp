// The GIF decoder is the POSIX build's; on Windows WIC decodes GIF.
#ifndef _WIN32
#include <gif_lib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "host/kxerror.h"
#include "host/kxmemory.h"
#include "platform/imaging/codecs.h"
#include "platform/imaging/thumbnail.h"
#include "tests/platform/imaging/corpus_support.h"

namespace {

using namespace kxtest;
using Vimg::Bitmap;
using Vimg::MemorySource;

// Pillow 9.4's first frame converted to RGBA; ImageMagick 6.9 (convert
// 'FILE[0]' -background none -coalesce rgba:-) gives the same.
const Expected kExpected[] = {
    {"gif/hopper.gif", 8, 0x9a380550d106f3ebull},
    {"gif/transparent.gif", 32, 0x526639748af1997aull},
    {"gif/hopper_resized.gif", 8, 0x3b23117812afde9full},
    {"gif/test.colors.gif", 4, 0xcc7621fd3f9953e3ull},
    {"gif/dispose_bgnd.gif", 1, 0x4c187b7e1c59742eull},
    {"gif/chi.gif", 32, 0x97b4b5d706aea06dull},
    {"gif/first_frame_transparency.gif", 32, 0xb914c238f38a1375ull},
    {"gif/missing_background.gif", 32, 0x49dac092215b2affull},
    {"gif/background_outside_palette.gif", 1, 0x4d25077f9dcd5758ull},
    // fail-or-safe files that decode
    {"gif/no_palette.gif", 8, 0x4d25077f9dcd5758ull},
    {"bad/decompression_bomb_extents.gif", 1, 0x907ed5a491f72d05ull},
};

// Gives null when the decoder refuses the bytes; the tests then read the status of that failure
// from kxrxLastFailure.
std::unique_ptr<Bitmap> decode(const std::vector<uint8_t>& bytes) {
  return decodeBytes(Vimg::decodeGif, bytes);
}

TEST(Gif, CorpusFilesMatchTheReferenceFirstFrame) {
  expectCorpusPictures({"GIF"}, Vimg::decodeGif, Vimg::readGifInfo, kExpected);
}

TEST(Gif, DamagedCorpusFilesFailWithAReasonOrDecodeSafely) {
  expectDamagedFilesSafe({"GIF"}, Vimg::decodeGif, Vimg::readGifInfo);
}

// The count of rows that match the whole file also marks where the zero rows must begin. A row
// decoded only in part and left in the picture would therefore fail the test.
TEST(Gif, CutFileGivesTheRowsItHasAndZeroRows) {
  auto whole = decode(readBytes(kImageCorpus + "gif/hopper.gif"));
  auto cut = decode(readBytes(kImageCorpus + "bad/cut-hopper.gif"));
  ASSERT_TRUE(whole && cut);
  uint32_t y = rowsAlike(*cut, *whole);
  EXPECT_GT(y, 32u);
  EXPECT_LT(y, cut->height());
  for (; y < cut->height(); ++y) EXPECT_TRUE(rowIsZero(*cut, y)) << "row " << y;
}

// A GIF made with giflib's encoder: one frame, its pixels row by row.
struct GifShape {
  uint32_t screenWidth = 0, screenHeight = 0;
  // giflib's GifMakeMapObject accepts only powers of two up to 256, so a shape must keep to those.
  int tableEntries = 256;
  // An index into the colour table. It may lie beyond the table, as the test with 200 in an
  // 8-entry table needs.
  int background = 0;
  // With the default, encode writes no graphic control extension at all.
  int transparent = NO_TRANSPARENT_COLOR;
  // The frame's place on the screen. Nothing here limits it to the screen, so a frame may hang
  // over the edge or miss the screen altogether.
  uint32_t left = 0, top = 0, width = 0, height = 0;
  bool interlaced = false;
  // Holds width * height indices, top row first even for an interlaced shape; encode puts the rows
  // into stream order.
  std::vector<uint8_t> pixels;
};

// Colour table entry i of the made GIFs.
Vimg::RgbQuad colourOf(int i) { return {uint8_t(i * 7), uint8_t(255 - i), uint8_t(i), 0}; }

// Each index from 0 to 255 gives a different colour, because colourOf stores i itself in one
// channel, even where i * 7 wraps (37 gives 259, stored as 3). An alpha of 0 keeps the colour, as
// the decoder is expected to do for transparent pixels.
Rgba rgbaOf(int i, uint8_t alpha = 0xFF) {
  const Vimg::RgbQuad c = colourOf(i);
  return {c.rgbRed, c.rgbGreen, c.rgbBlue, alpha};
}

// giflib's write callback. UserData is the first argument of EGifOpen, here the vector encode
// fills, and giflib takes a return value other than count as a failed write.
int appendBytes(GifFileType* gif, const GifByteType* bytes, int count) {
  auto* out = static_cast<std::vector<uint8_t>*>(gif->UserData);
  out->insert(out->end(), bytes, bytes + count);
  return count;
}

// By value: giflib's encoder masks the pixels in place.
std::vector<uint8_t> encode(GifShape shape) {
  std::vector<uint8_t> out;
  int error = 0;
  GifFileType* gif = EGifOpen(&out, appendBytes, &error);
  EXPECT_TRUE(gif);
  // EXPECT leaves the function running, and ASSERT cannot be used in a function that returns a
  // value, so the null case returns an empty file by hand.
  if (!gif) return out;
  std::vector<GifColorType> colours(size_t(shape.tableEntries));
  for (int i = 0; i < shape.tableEntries; ++i)
    colours[size_t(i)] = {colourOf(i).rgbRed, colourOf(i).rgbGreen, colourOf(i).rgbBlue};
  // giflib copies the map when it writes the screen descriptor, so this one stays ours and is
  // freed at the end.
  ColorMapObject* table = GifMakeMapObject(shape.tableEntries, colours.data());
  // Has to come before the screen descriptor, since that call writes the signature. The graphic
  // control extension below belongs to GIF89a.
  EGifSetGifVersion(gif, true);
  EXPECT_EQ(EGifPutScreenDesc(gif, int(shape.screenWidth), int(shape.screenHeight), 8, shape.background, table), GIF_OK);
  // The extension applies to the image that follows it, so it must be written before the image
  // descriptor. In the file it takes 8 bytes: introducer, label, size, four data bytes and a
  // terminator. The offsets in the cut tests count on that.
  if (shape.transparent != NO_TRANSPARENT_COLOR) {
    GraphicsControlBlock control{DISPOSAL_UNSPECIFIED, false, 0, shape.transparent};
    GifByteType extension[4];
    EGifGCBToExtension(&control, extension);
    EXPECT_EQ(EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, 4, extension), GIF_OK);
  }
  // The null colour map leaves the frame without a table of its own, so it uses the screen's table
  // and the descriptor is just 10 bytes long.
  EXPECT_EQ(EGifPutImageDesc(gif, int(shape.left), int(shape.top), int(shape.width), int(shape.height),
                             shape.interlaced, nullptr),
            GIF_OK);
  std::vector<uint32_t> order;
  if (shape.interlaced) {
    // giflib writes lines in the order it is given them, so the caller has to interlace. For 19
    // rows the passes are 0 8 16, then 4 12, then 2 6 10 14 18, then the odd rows 1 to 17.
    const uint32_t start[4] = {0, 4, 2, 1}, step[4] = {8, 8, 4, 2};
    for (int pass = 0; pass < 4; ++pass)
      for (uint32_t y = start[pass]; y < shape.height; y += step[pass]) order.push_back(y);
  } else {
    for (uint32_t y = 0; y < shape.height; ++y) order.push_back(y);
  }
  for (uint32_t y : order) EXPECT_EQ(EGifPutLine(gif, shape.pixels.data() + y * shape.width, int(shape.width)), GIF_OK);
  // Closing writes the trailer through appendBytes and frees gif, so out is complete only after
  // this call.
  EXPECT_EQ(EGifCloseFile(gif, &error), GIF_OK);
  GifFreeMapObject(table);
  return out;
}

// A frame whose pixel (x, y) is (x + y * width) % entries.
GifShape counting(uint32_t width, uint32_t height, int entries) {
  GifShape shape;
  // The frame covers the whole screen, so no background shows unless the caller changes the screen
  // or the position.
  shape.screenWidth = shape.width = width;
  shape.screenHeight = shape.height = height;
  shape.tableEntries = entries;
  for (uint32_t i = 0; i < width * height; ++i) shape.pixels.push_back(uint8_t(i % uint32_t(entries)));
  return shape;
}

// The expected depth is the smallest of 1, 4 and 8 bits that can hold every index: 4 entries would
// fit in 2 bits but get 4, and 32 entries need 5 and get 8. The palette still keeps the file's own
// entry count and is not padded to fill the depth.
TEST(Gif, PaletteKeepsTheTableAtTheDepthItNeeds) {
  const struct {
    int entries;
    uint32_t bitCount;
  } cases[] = {{2, 1}, {4, 4}, {16, 4}, {32, 8}, {256, 8}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entries);
    // 13 pixels a row: the packed depths end mid-byte.
    auto bitmap = decode(encode(counting(13, 21, c.entries)));
    ASSERT_TRUE(bitmap);
    EXPECT_EQ(bitmap->bitCount(), c.bitCount);
    EXPECT_EQ(bitmap->paletteEntries(), uint32_t(c.entries));
    for (uint32_t y = 0; y < 21; ++y)
      for (uint32_t x = 0; x < 13; ++x)
        ASSERT_EQ(rgbaAt(*bitmap, x, y), rgbaOf(int((x + y * 13) % uint32_t(c.entries)))) << x << "," << y;
  }
}

TEST(Gif, InterlacedRowsLandWhereTheyBelong) {
  GifShape shape = counting(3, 19, 256);
  shape.interlaced = true;
  // The indices run up to 18 * 10 + 2 = 182, within the 256 entries, and no two pixels share one,
  // so a row stored in the wrong place cannot pass.
  for (uint32_t y = 0; y < 19; ++y)
    for (uint32_t x = 0; x < 3; ++x) shape.pixels[y * 3 + x] = uint8_t(y * 10 + x);
  auto bitmap = decode(encode(shape));
  ASSERT_TRUE(bitmap);
  for (uint32_t y = 0; y < 19; ++y)
    for (uint32_t x = 0; x < 3; ++x) EXPECT_EQ(rgbaAt(*bitmap, x, y), rgbaOf(int(y * 10 + x))) << x << "," << y;
}

// A 4 x 3 frame at (left, top) of a 6 x 5 screen.
GifShape smallFrame(uint32_t left, uint32_t top, int transparent) {
  GifShape shape;
  shape.screenWidth = 6;
  shape.screenHeight = 5;
  shape.tableEntries = 8;
  // No frame pixel uses index 5, so the background cannot be mistaken for part of the frame.
  shape.background = 5;
  shape.transparent = transparent;
  shape.left = left;
  shape.top = top;
  shape.width = 4;
  shape.height = 3;
  // Every row is the same, so the index depends on the column alone; the clipping test computes it
  // as (x - left) % 4 + 1.
  shape.pixels = {1, 2, 3, 4, 1, 2, 3, 4, 1, 2, 3, 4};
  return shape;
}

// The bitmap always has the size of the screen, 6 x 5. At (4, 3) only frame columns 0 and 1 and
// rows 0 and 1 are on it, showing indices 1 and 2. With a transparent index, the screen around the
// frame takes that index's colour at alpha 0 instead of the background colour, and the bitmap
// becomes 32-bit.
TEST(Gif, FirstFrameIsDrawnOnTheScreenAndClippedToIt) {
  const struct {
    uint32_t left, top;
    int transparent;
    uint32_t bitCount;
    Rgba uncovered;  // what the screen shows around the frame
    Rgba pixel3;     // what frame pixels of index 3 show
  } cases[] = {
      {1, 1, NO_TRANSPARENT_COLOR, 4, rgbaOf(5), rgbaOf(3)},  // background index
      {1, 2, 3, 32, rgbaOf(3, 0), rgbaOf(3, 0)},              // transparent, colour kept
      {4, 3, 2, 32, rgbaOf(2, 0), rgbaOf(3)},                 // frame runs off the screen
      {9, 9, NO_TRANSPARENT_COLOR, 4, rgbaOf(5), rgbaOf(3)},  // frame entirely off it
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.left << "," << c.top << " transparent " << c.transparent);
    auto bitmap = decode(encode(smallFrame(c.left, c.top, c.transparent)));
    ASSERT_TRUE(bitmap);
    ASSERT_EQ(bitmap->width(), 6u);
    ASSERT_EQ(bitmap->height(), 5u);
    EXPECT_EQ(bitmap->bitCount(), c.bitCount);
    for (uint32_t y = 0; y < 5; ++y)
      for (uint32_t x = 0; x < 6; ++x) {
        const bool inFrame = x >= c.left && x < c.left + 4 && y >= c.top && y < c.top + 3;
        // Left of the frame x - left wraps around and the index means nothing, which is harmless
        // because inFrame is tested first below.
        const int index = int(x - c.left) % 4 + 1;
        const Rgba expected = !inFrame ? c.uncovered
                                  : index == 3 ? c.pixel3
                                  : rgbaOf(index, index == c.transparent ? 0 : 0xFF);
        EXPECT_EQ(rgbaAt(*bitmap, x, y), expected) << x << "," << y;
      }
  }
}

TEST(Gif, BackgroundOutsideTheTableIsIndexZero) {
  GifShape shape = smallFrame(1, 1, NO_TRANSPARENT_COLOR);
  shape.background = 200;
  auto bitmap = decode(encode(shape));
  ASSERT_TRUE(bitmap);
  // The frame starts at (1, 1), so this corner shows only background.
  EXPECT_EQ(rgbaAt(*bitmap, 0, 0), rgbaOf(0));
}

TEST(Gif, IndexBeyondTheTableReadsAsIndexZero) {
  // A 2 x 1 frame, 2-entry table, whose 3-bit LZW codes (clear, 3, 2, end)
  // give the indices 3 and 2.
  const std::vector<uint8_t> bytes = {
      'G', 'I', 'F', '8', '9', 'a', 2, 0, 1, 0, 0x80, 0, 0,  // screen, 2-entry table
      10, 20, 30, 40, 50, 60,                                 // the table
      ',', 0, 0, 0, 0, 2, 0, 1, 0, 0,                         // the frame
      2, 2, 0x9C, 0x0A, 0, ';'};
  for (uint32_t bitCount : {1u, 32u}) {
    std::vector<uint8_t> file = bytes;
    // Offset 19 is 13 bytes of header and screen plus 6 of colour table, which puts the extension
    // directly before the image descriptor.
    if (bitCount == 32)  // a graphic control extension with transparent index 3
      file.insert(file.begin() + 19, {'!', 0xF9, 4, 1, 0, 0, 3, 0});
    auto bitmap = decode(file);
    ASSERT_TRUE(bitmap);
    ASSERT_EQ(bitmap->bitCount(), bitCount);
    // Index 3 takes the colour of entry 0 but is still compared with the transparent index as
    // stored, so it turns transparent. Index 2 falls back to the same colour and stays opaque.
    EXPECT_EQ(rgbaAt(*bitmap, 0, 0), (Rgba{10, 20, 30, uint8_t(bitCount == 32 ? 0 : 255)}));
    EXPECT_EQ(rgbaAt(*bitmap, 1, 0), (Rgba{10, 20, 30, 255}));
  }
}

TEST(Gif, CutInterlacedFrameKeepsTheRowsOfItsEarlyPasses) {
  GifShape shape = counting(40, 16, 256);
  shape.interlaced = true;
  const std::vector<uint8_t> whole = encode(shape);
  const std::vector<uint8_t> cut(whole.begin(), whole.end() - 260);
  auto full = decode(whole);
  auto part = decode(cut);
  ASSERT_TRUE(full && part);
  // Rows 0 and 8 come first, the odd rows last.
  for (uint32_t y : {0u, 8u}) EXPECT_EQ(std::memcmp(part->row(y), full->row(y), full->stride()), 0) << y;
  // Rows 13 and 15 are the last two in the stream. Rows nearer the cut are left unchecked.
  for (uint32_t y : {13u, 15u}) EXPECT_TRUE(rowIsZero(*part, y)) << y;
}

TEST(Gif, SizesTheFileCannotHoldAreRefusedBeforeAllocating) {
  GifShape bigScreen = counting(2, 2, 2);
  bigScreen.screenWidth = bigScreen.screenHeight = 65535;
  GifShape bigFrame = counting(2, 2, 2);
  std::vector<uint8_t> frameFile = encode(bigFrame);
  // The image descriptor, after the header, the screen and its 2-entry
  // table, claims 65535 x 65535; its data stays that of 2 x 2.
  const size_t descriptor = 6 + 7 + 6;
  ASSERT_EQ(frameFile[descriptor], ',');
  // Bytes 5 to 8 of the descriptor are the width and height, two bytes each, after the comma, left
  // and top. The screen itself stays 2 x 2.
  for (size_t i : {5u, 6u, 7u, 8u}) frameFile[descriptor + i] = 0xFF;
  for (const std::vector<uint8_t>& file : {encode(bigScreen), frameFile}) {
    kxrxClearLastFailure();
    EXPECT_FALSE(decode(file));
    EXPECT_EQ(kxrxLastFailure().status, Kxcore::eImageTooLarge);
    // The reduced decoding too, rather than reducing every row of the screen.
    kxrxClearLastFailure();
    EXPECT_FALSE(Vimg::decodeGifThumbnail(MemorySource(file.data(), file.size()), {64, 64}));
    EXPECT_EQ(kxrxLastFailure().status, Kxcore::eImageTooLarge);
  }
}

TEST(Gif, HostCeilingHolds) {
  const std::vector<uint8_t> file = encode(counting(100, 100, 256));
  const unsigned long long saved = kxrxDecodedBytesLimit();
  // 100 x 100 pixels at 8 bits take 10000 bytes, one more than this limit.
  kxrxSetDecodedBytesLimit(9999);
  EXPECT_FALSE(decode(file));
  EXPECT_EQ(kxrxLastFailure().status, Kxcore::eOverDecodedBytesLimit);
  // The limit outlasts the test, so it must be put back. The checks before this are EXPECTs
  // because a failed ASSERT would return with the low limit still set.
  kxrxSetDecodedBytesLimit(saved);
  EXPECT_TRUE(decode(file));
}

// Every cut through the records before the pixels, and the first 43 bytes of
// a corpus file after whose failed extension read giflib reports error 0, a
// code it has no text for.
TEST(Gif, CutInsideTheRecordsFailsWithAReason) {
  const std::vector<uint8_t> bomb = readBytes(kImageCorpus + "bad/decompression_bomb.gif");
  ASSERT_GT(bomb.size(), 43u);
  std::vector<std::vector<uint8_t>> cuts = {{bomb.begin(), bomb.begin() + 43}};
  const std::vector<uint8_t> made = encode(smallFrame(1, 1, 3));
  // This adds up to 55, the offset of the first byte after the descriptor, which itself starts at
  // 45.
  const size_t pixels = 13 + 3 * 8 + 8 + 10;  // header, screen, table, extension, descriptor
  ASSERT_EQ(made[pixels - 10], ',');
  // The cuts run from the bare 6-byte signature to 54 bytes, one short of a complete descriptor.
  for (size_t length = 6; length < pixels; ++length) cuts.emplace_back(made.begin(), made.begin() + length);
  for (const std::vector<uint8_t>& bytes : cuts) {
    SCOPED_TRACE(testing::Message() << bytes.size() << " bytes");
    const MemorySource source(bytes.data(), bytes.size());
    Vimg::HeaderInfo info;
    kxrxClearLastFailure();
    EXPECT_FALSE(Vimg::readGifInfo(source, info));
    EXPECT_EQ(kxrxLastFailure().status, Kxcore::eInvalidImageData);
    EXPECT_NE(failureReason().find("the GIF cannot be read: "), std::string::npos) << failureReason();
    EXPECT_FALSE(decode(bytes));
    EXPECT_EQ(kxrxLastFailure().status, Kxcore::eInvalidImageData);
  }
}

TEST(Gif, FilesWithoutAnImageFail) {
  GifShape shape = counting(2, 2, 2);
  const std::vector<uint8_t> file = encode(shape);
  const size_t screenEnd = 13 + 6;  // header, screen and its 2-entry table
  std::vector<uint8_t> noImage(file.begin(), file.begin() + screenEnd);
  noImage.push_back(';');
  // Nine bytes hold the signature and three of the screen descriptor's seven bytes.
  const std::vector<uint8_t> cutHeader(file.begin(), file.begin() + 9);
  for (const std::vector<uint8_t>& bytes : {noImage, cutHeader}) {
    kxrxClearLastFailure();
    EXPECT_FALSE(decode(bytes));
    EXPECT_EQ(kxrxLastFailure().status, Kxcore::eInvalidImageData);
    Vimg::HeaderInfo info;
    MemorySource source(bytes.data(), bytes.size());
    EXPECT_FALSE(Vimg::readGifInfo(source, info));
  }
}

// The reduced decoding reads the rows as they come (an interlaced frame pass
// by pass) and must give what reducing the whole decoding gives: corpus
// files, and made frames interlaced or not, off the screen's edges, with
// transparency, whole and cut inside each interlace pass.
TEST(Gif, ReducedDecodingIsTheWholeDecodingReduced) {
  std::vector<std::pair<std::string, std::vector<uint8_t>>> inputs;
  for (const CorpusFile& file : corpusFiles({"GIF"}))
    inputs.emplace_back(file.path, readBytes(kImageCorpus + file.path));
  for (const bool interlaced : {false, true}) {
    GifShape placed = counting(37, 29, 256);
    // The frame spans columns 20 to 56 of a 50-column screen, so its last 7 columns are clipped,
    // and background shows to its left, above it and below it.
    placed.screenWidth = 50;
    placed.screenHeight = 40;
    placed.left = 20;
    placed.top = 5;
    placed.background = 3;
    placed.interlaced = interlaced;
    GifShape transparent = counting(33, 41, 16);
    transparent.transparent = 5;
    transparent.interlaced = interlaced;
    for (const GifShape& shape : {placed, transparent}) {
      const std::vector<uint8_t> whole = encode(shape);
      const std::string name = std::string(interlaced ? "interlaced " : "") + std::to_string(shape.width) + "x" +
                               std::to_string(shape.height);
      inputs.emplace_back(name, whole);
      for (const double fraction : {0.2, 0.45, 0.7, 0.9})
        inputs.emplace_back(name + " cut at " + std::to_string(fraction),
                            std::vector<uint8_t>(whole.begin(),
                                                 whole.begin() + std::ptrdiff_t(double(whole.size()) * fraction)));
    }
  }
  for (const auto& [name, bytes] : inputs) {
    SCOPED_TRACE(name);
    const MemorySource input(bytes.data(), bytes.size());
    kxrxClearLastFailure();
    const std::unique_ptr<Bitmap> full = Vimg::decodeGif(input);
    // Some cuts end before any pixels: a fifth of the placed file falls inside its 768-byte colour
    // table. The thumbnail must then fail with the same status, which is saved first because the
    // next call can record its own.
    if (!full) {
      const Kxcore::ErrorStatus status = kxrxLastFailure().status;
      EXPECT_FALSE(Vimg::decodeGifThumbnail(input, {7, 5}));
      EXPECT_EQ(kxrxLastFailure().status, status);
      continue;
    }
    // The first target shrinks width and height by different ratios, 50 x 40 giving 16 x 20, and
    // max keeps a tiny picture from asking for a zero side. The second is larger than the picture,
    // 53 x 41, where both paths must still agree.
    for (const Vimg::Extent target : {Vimg::Extent{std::max(1u, full->width() / 3), std::max(1u, full->height() / 2)},
                                      Vimg::Extent{full->width() + 3, full->height() + 1}}) {
      const std::unique_ptr<Bitmap> expected = Vimg::reduceBitmap(*full, target);
      const std::unique_ptr<Bitmap> reduced = Vimg::decodeGifThumbnail(input, target);
      ASSERT_TRUE(expected && reduced);
      EXPECT_EQ(reduced->bitCount(), expected->bitCount());
      EXPECT_EQ(pixelsOf(*reduced), pixelsOf(*expected));
    }
  }
}

}  // namespace
#endif
