// The GIF decoder is the POSIX build's; on Windows WIC decodes GIF.
#ifndef _WIN32
#include <gif_lib.h>
#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include "host/kxerror.h"
#include "host/kxmemory.h"
#include "platform/imaging/codecs.h"
#include "tests/platform/imaging/corpus.h"

namespace {

using Vimg::Bitmap;
using Vimg::MemorySource;

struct Expected {
  uint32_t bitCount;
  const char* digest;  // corpus::digest of the reference decoder's first frame
};

// Digests of Pillow 9.4's first frame converted to RGBA; ImageMagick 6.9
// (convert 'FILE[0]' -background none -coalesce rgba:-) gives the same.
const std::map<std::string, Expected> kReference = {
    {"gif/hopper.gif", {8, "f95a7c52ba2f88ab4ca639a68386c57c"}},
    {"gif/transparent.gif", {32, "2188bd281a3266c3412ca7200620970e"}},
    {"gif/hopper_resized.gif", {8, "b228e011fe061464f1c921e2f40613bd"}},
    {"gif/test.colors.gif", {4, "5561321f85afd9123210b982b29de113"}},
    {"gif/dispose_bgnd.gif", {1, "e6a3a8c7b4459e75cf00585fe92207a0"}},
    {"gif/chi.gif", {32, "0a172f766ba881c73377763dd4472c48"}},
    {"gif/first_frame_transparency.gif", {32, "9f418a379b84d84de66bf512e46fe32a"}},
    {"gif/missing_background.gif", {32, "be198187bf4abaffc173864740fb9353"}},
    {"gif/background_outside_palette.gif", {1, "bbd822615535efc59c0719b820e06fd9"}},
    // fail-or-safe files that decode
    {"gif/no_palette.gif", {8, "bbd822615535efc59c0719b820e06fd9"}},
    {"bad/decompression_bomb_extents.gif", {1, "f2f10412dbea1bad0fd41fff4d6ebc7b"}},
};

std::unique_ptr<Bitmap> decode(const std::vector<uint8_t>& bytes) {
  MemorySource source(bytes.data(), bytes.size());
  return Vimg::decodeGif(source);
}

TEST(Gif, CorpusFilesMatchTheReferenceFirstFrame) {
  for (const corpus::Entry& entry : corpus::entries({"GIF"})) {
    SCOPED_TRACE(entry.path);
    const auto reference = kReference.find(entry.path);
    if (entry.outcome == "ok") {
      ASSERT_NE(reference, kReference.end()) << "no reference for this file";
    }
    if (reference == kReference.end()) continue;
    const std::vector<uint8_t> bytes = corpus::bytes(entry.path);
    auto bitmap = decode(bytes);
    ASSERT_TRUE(bitmap);
    EXPECT_EQ(bitmap->width(), entry.width);
    EXPECT_EQ(bitmap->height(), entry.height);
    EXPECT_EQ(bitmap->bitCount(), reference->second.bitCount);
    EXPECT_EQ(corpus::digest(*bitmap), reference->second.digest);

    Vimg::HeaderInfo info;
    MemorySource source(bytes.data(), bytes.size());
    ASSERT_TRUE(Vimg::readGifInfo(source, info));
    EXPECT_EQ(info.width, entry.width);
    EXPECT_EQ(info.height, entry.height);
    EXPECT_EQ(info.bitCount, reference->second.bitCount);
  }
}

TEST(Gif, DamagedCorpusFilesFailWithAReasonOrDecodeSafely) {
  for (const corpus::Entry& entry : corpus::entries({"GIF"})) {
    if (entry.outcome != "fail-or-safe") continue;
    SCOPED_TRACE(entry.path);
    kxrxClearLastFailure();
    auto bitmap = decode(corpus::bytes(entry.path));
    if (!bitmap) {
      EXPECT_NE(kxrxLastFailure().status, Kxcore::eOk);
      EXPECT_FALSE(kxrxLastFailure().reason.isEmpty());
    } else if (entry.width) {
      EXPECT_EQ(bitmap->width(), entry.width);
      EXPECT_EQ(bitmap->height(), entry.height);
    }
  }
}

TEST(Gif, CutFileGivesTheRowsItHasAndZeroRows) {
  auto whole = decode(corpus::bytes("gif/hopper.gif"));
  auto cut = decode(corpus::bytes("bad/cut-hopper.gif"));
  ASSERT_TRUE(whole && cut);
  const size_t rowBytes = whole->stride();
  uint32_t y = 0;
  while (y < cut->height() && std::memcmp(cut->row(y), whole->row(y), rowBytes) == 0) ++y;
  EXPECT_GT(y, 32u);
  EXPECT_LT(y, cut->height());
  const std::vector<uint8_t> zero(rowBytes);
  for (; y < cut->height(); ++y) EXPECT_EQ(std::memcmp(cut->row(y), zero.data(), rowBytes), 0) << "row " << y;
}

// A GIF made with giflib's encoder: one frame, its pixels row by row.
struct GifSpec {
  uint32_t screenWidth = 0, screenHeight = 0;
  int tableEntries = 256;
  int background = 0;
  int transparent = NO_TRANSPARENT_COLOR;
  uint32_t left = 0, top = 0, width = 0, height = 0;
  bool interlaced = false;
  std::vector<uint8_t> pixels;
};

// Colour table entry i of the made GIFs.
Vimg::RgbQuad colourOf(int i) { return {uint8_t(i * 7), uint8_t(255 - i), uint8_t(i), 0}; }

uint32_t rgbaOf(int i, uint8_t alpha = 0xFF) {
  const Vimg::RgbQuad c = colourOf(i);
  return uint32_t(c.rgbRed) << 24 | uint32_t(c.rgbGreen) << 16 | uint32_t(c.rgbBlue) << 8 | alpha;
}

int appendBytes(GifFileType* gif, const GifByteType* bytes, int count) {
  auto* out = static_cast<std::vector<uint8_t>*>(gif->UserData);
  out->insert(out->end(), bytes, bytes + count);
  return count;
}

// By value: giflib's encoder masks the pixels in place.
std::vector<uint8_t> encode(GifSpec spec) {
  std::vector<uint8_t> out;
  int error = 0;
  GifFileType* gif = EGifOpen(&out, appendBytes, &error);
  EXPECT_TRUE(gif);
  if (!gif) return out;
  std::vector<GifColorType> colours(size_t(spec.tableEntries));
  for (int i = 0; i < spec.tableEntries; ++i)
    colours[size_t(i)] = {colourOf(i).rgbRed, colourOf(i).rgbGreen, colourOf(i).rgbBlue};
  ColorMapObject* table = GifMakeMapObject(spec.tableEntries, colours.data());
  EGifSetGifVersion(gif, true);
  EXPECT_EQ(EGifPutScreenDesc(gif, int(spec.screenWidth), int(spec.screenHeight), 8, spec.background, table), GIF_OK);
  if (spec.transparent != NO_TRANSPARENT_COLOR) {
    GraphicsControlBlock control{DISPOSAL_UNSPECIFIED, false, 0, spec.transparent};
    GifByteType extension[4];
    EGifGCBToExtension(&control, extension);
    EXPECT_EQ(EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, 4, extension), GIF_OK);
  }
  EXPECT_EQ(EGifPutImageDesc(gif, int(spec.left), int(spec.top), int(spec.width), int(spec.height),
                             spec.interlaced, nullptr),
            GIF_OK);
  std::vector<uint32_t> order;
  if (spec.interlaced) {
    const uint32_t start[4] = {0, 4, 2, 1}, step[4] = {8, 8, 4, 2};
    for (int pass = 0; pass < 4; ++pass)
      for (uint32_t y = start[pass]; y < spec.height; y += step[pass]) order.push_back(y);
  } else {
    for (uint32_t y = 0; y < spec.height; ++y) order.push_back(y);
  }
  for (uint32_t y : order) EXPECT_EQ(EGifPutLine(gif, spec.pixels.data() + y * spec.width, int(spec.width)), GIF_OK);
  EXPECT_EQ(EGifCloseFile(gif, &error), GIF_OK);
  GifFreeMapObject(table);
  return out;
}

// A frame whose pixel (x, y) is (x + y * width) % entries.
GifSpec counting(uint32_t width, uint32_t height, int entries) {
  GifSpec spec;
  spec.screenWidth = spec.width = width;
  spec.screenHeight = spec.height = height;
  spec.tableEntries = entries;
  for (uint32_t i = 0; i < width * height; ++i) spec.pixels.push_back(uint8_t(i % uint32_t(entries)));
  return spec;
}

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
        ASSERT_EQ(corpus::rgba(*bitmap, x, y), rgbaOf(int((x + y * 13) % uint32_t(c.entries)))) << x << "," << y;
  }
}

TEST(Gif, InterlacedRowsLandWhereTheyBelong) {
  GifSpec spec = counting(3, 19, 256);
  spec.interlaced = true;
  for (uint32_t y = 0; y < 19; ++y)
    for (uint32_t x = 0; x < 3; ++x) spec.pixels[y * 3 + x] = uint8_t(y * 10 + x);
  auto bitmap = decode(encode(spec));
  ASSERT_TRUE(bitmap);
  for (uint32_t y = 0; y < 19; ++y)
    for (uint32_t x = 0; x < 3; ++x) EXPECT_EQ(corpus::rgba(*bitmap, x, y), rgbaOf(int(y * 10 + x))) << x << "," << y;
}

// A 4 x 3 frame at (left, top) of a 6 x 5 screen.
GifSpec smallFrame(uint32_t left, uint32_t top, int transparent) {
  GifSpec spec;
  spec.screenWidth = 6;
  spec.screenHeight = 5;
  spec.tableEntries = 8;
  spec.background = 5;
  spec.transparent = transparent;
  spec.left = left;
  spec.top = top;
  spec.width = 4;
  spec.height = 3;
  spec.pixels = {1, 2, 3, 4, 1, 2, 3, 4, 1, 2, 3, 4};
  return spec;
}

TEST(Gif, FirstFrameIsDrawnOnTheScreenAndClippedToIt) {
  const struct {
    uint32_t left, top;
    int transparent;
    uint32_t bitCount;
    uint32_t uncovered;  // what the screen shows around the frame
    uint32_t pixel3;     // what frame pixels of index 3 show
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
        const int index = int(x - c.left) % 4 + 1;
        const uint32_t expected = !inFrame ? c.uncovered
                                  : index == 3 ? c.pixel3
                                  : rgbaOf(index, index == c.transparent ? 0 : 0xFF);
        EXPECT_EQ(corpus::rgba(*bitmap, x, y), expected) << x << "," << y;
      }
  }
}

TEST(Gif, BackgroundOutsideTheTableIsIndexZero) {
  GifSpec spec = smallFrame(1, 1, NO_TRANSPARENT_COLOR);
  spec.background = 200;
  auto bitmap = decode(encode(spec));
  ASSERT_TRUE(bitmap);
  EXPECT_EQ(corpus::rgba(*bitmap, 0, 0), rgbaOf(0));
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
    if (bitCount == 32)  // a graphic control extension with transparent index 3
      file.insert(file.begin() + 19, {'!', 0xF9, 4, 1, 0, 0, 3, 0});
    auto bitmap = decode(file);
    ASSERT_TRUE(bitmap);
    ASSERT_EQ(bitmap->bitCount(), bitCount);
    EXPECT_EQ(corpus::rgba(*bitmap, 0, 0), bitCount == 32 ? 0x0A141E00u : 0x0A141EFFu);
    EXPECT_EQ(corpus::rgba(*bitmap, 1, 0), 0x0A141EFFu);
  }
}

TEST(Gif, CutInterlacedFrameKeepsTheRowsOfItsEarlyPasses) {
  GifSpec spec = counting(40, 16, 256);
  spec.interlaced = true;
  const std::vector<uint8_t> whole = encode(spec);
  const std::vector<uint8_t> cut(whole.begin(), whole.end() - 260);
  auto full = decode(whole);
  auto part = decode(cut);
  ASSERT_TRUE(full && part);
  const std::vector<uint8_t> zero(full->stride());
  // Rows 0 and 8 come first, the odd rows last.
  for (uint32_t y : {0u, 8u}) EXPECT_EQ(std::memcmp(part->row(y), full->row(y), zero.size()), 0) << y;
  for (uint32_t y : {13u, 15u}) EXPECT_EQ(std::memcmp(part->row(y), zero.data(), zero.size()), 0) << y;
}

TEST(Gif, SizesTheFileCannotHoldAreRefusedBeforeAllocating) {
  GifSpec bigScreen = counting(2, 2, 2);
  bigScreen.screenWidth = bigScreen.screenHeight = 65535;
  GifSpec bigFrame = counting(2, 2, 2);
  std::vector<uint8_t> frameFile = encode(bigFrame);
  // The image descriptor, after the header, the screen and its 2-entry
  // table, claims 65535 x 65535; its data stays that of 2 x 2.
  const size_t descriptor = 6 + 7 + 6;
  ASSERT_EQ(frameFile[descriptor], ',');
  for (size_t i : {5u, 6u, 7u, 8u}) frameFile[descriptor + i] = 0xFF;
  for (const std::vector<uint8_t>& file : {encode(bigScreen), frameFile}) {
    kxrxClearLastFailure();
    EXPECT_FALSE(decode(file));
    EXPECT_EQ(kxrxLastFailure().status, Kxcore::eImageTooLarge);
  }
}

TEST(Gif, HostCeilingHolds) {
  const std::vector<uint8_t> file = encode(counting(100, 100, 256));
  const unsigned long long saved = kxrxDecodedBytesLimit();
  kxrxSetDecodedBytesLimit(9999);
  EXPECT_FALSE(decode(file));
  EXPECT_EQ(kxrxLastFailure().status, Kxcore::eOverDecodedBytesLimit);
  kxrxSetDecodedBytesLimit(saved);
  EXPECT_TRUE(decode(file));
}

TEST(Gif, FilesWithoutAnImageFail) {
  GifSpec spec = counting(2, 2, 2);
  const std::vector<uint8_t> file = encode(spec);
  const size_t screenEnd = 13 + 6;  // header, screen and its 2-entry table
  std::vector<uint8_t> noImage(file.begin(), file.begin() + screenEnd);
  noImage.push_back(';');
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

}  // namespace
#endif
