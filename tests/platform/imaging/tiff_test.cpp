// The TIFF decoder over libtiff; on Windows WIC decodes TIFF instead.
#if !defined(_WIN32)
#include <gtest/gtest.h>
#include <nettle/md5.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "host/kxerror.h"
#include "host/kxmemory.h"
#include "platform/imaging/codecs.h"

namespace {

using Vimg::Bitmap;
using Vimg::MemorySource;

const std::string kCorpus = "../shared/imagecorpus/";

std::vector<uint8_t> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::vector<std::string>> readTable(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::vector<std::string>> rows;
  std::string line;
  std::getline(in, line);  // the header
  while (std::getline(in, line)) {
    std::vector<std::string> fields;
    std::stringstream cells(line);
    std::string field;
    while (std::getline(cells, field, '\t')) fields.push_back(field);
    rows.push_back(fields);
  }
  return rows;
}

// The bitmap's pixels as red, green, blue, alpha, top row first.
std::vector<uint8_t> rgbaOf(Bitmap& bitmap) {
  std::vector<uint8_t> out;
  out.reserve(size_t(bitmap.width()) * bitmap.height() * 4);
  const unsigned bits = bitmap.bitCount();
  for (uint32_t y = 0; y < bitmap.height(); ++y) {
    const uint8_t* row = bitmap.row(y);
    for (uint32_t x = 0; x < bitmap.width(); ++x) {
      if (bits <= 8) {
        const unsigned perByte = 8 / bits;
        const unsigned index = (row[x / perByte] >> (8 - bits - x % perByte * bits)) & ((1u << bits) - 1);
        const Vimg::RgbQuad colour = bitmap.palette()[index];
        out.insert(out.end(), {colour.rgbRed, colour.rgbGreen, colour.rgbBlue, 255});
      } else {
        const uint8_t* pixel = row + x * (bits / 8);
        out.insert(out.end(), {pixel[2], pixel[1], pixel[0], uint8_t(bits == 32 ? pixel[3] : 255)});
      }
    }
  }
  return out;
}

std::string md5Of(const std::vector<uint8_t>& bytes) {
  md5_ctx context;
  md5_init(&context);
  md5_update(&context, bytes.size(), bytes.data());
  uint8_t digest[MD5_DIGEST_SIZE];
  md5_digest(&context, sizeof digest, digest);
  std::string hex;
  for (uint8_t byte : digest) {
    char text[3];
    std::snprintf(text, sizeof text, "%02x", byte);
    hex += text;
  }
  return hex;
}

std::unique_ptr<Bitmap> decodeMemory(const std::vector<uint8_t>& bytes) {
  MemorySource source(bytes.data(), bytes.size());
  return Vimg::decodeTiff(source);
}

// Every TIFF of the corpus: the `ok` ones decode, from a file and from
// memory, to the size the manifest gives, the depth we keep and the pixels
// an independent decoder renders (data/tiff/expected.tsv, written by
// data/tiff/reference.py); the others fail with a reason or give a sane
// image. libtiff says nothing on stderr meanwhile.
TEST(Tiff, CorpusDecodesAsReferenceOrFailsCleanly) {
  std::map<std::string, std::vector<std::string>> expected;
  for (auto& row : readTable("tests/platform/imaging/data/tiff/expected.tsv")) expected[row[0]] = row;
  int files = 0;
  testing::internal::CaptureStderr();
  for (const auto& line : readTable(kCorpus + "MANIFEST.tsv")) {
    if (line[1] != "TIFF") continue;
    ++files;
    const std::string& path = line[0];
    SCOPED_TRACE(path);
    const std::vector<uint8_t> bytes = readFile(kCorpus + path);
    ASSERT_FALSE(bytes.empty());
    kxrxClearLastFailure();
    std::unique_ptr<Bitmap> fromMemory = decodeMemory(bytes);
    if (line[2] != "ok") {
      if (fromMemory) {
        EXPECT_GT(fromMemory->width(), 0u);
        EXPECT_GT(fromMemory->height(), 0u);
        rgbaOf(*fromMemory);  // every pixel readable
      } else {
        EXPECT_NE(kxrxLastFailure().status, Kxcore::eOk);
        EXPECT_GT(kxrxLastFailure().reason.length(), 0);
      }
      continue;
    }
    ASSERT_TRUE(fromMemory) << kxrxLastFailure().reason.toUtf8();
    ASSERT_EQ(expected.count(path), 1u) << "no expected pixels";
    const std::vector<std::string>& want = expected[path];
    EXPECT_EQ(std::to_string(fromMemory->width()), line[3]);
    EXPECT_EQ(std::to_string(fromMemory->height()), line[4]);
    EXPECT_EQ(std::to_string(fromMemory->bitCount()), want[3]);
    EXPECT_EQ(md5Of(rgbaOf(*fromMemory)), want[4]);

    std::u16string wide(path.begin(), path.end());
    std::unique_ptr<Vimg::ByteSource> file = Vimg::openFileSource(u"../shared/imagecorpus/" + wide);
    ASSERT_TRUE(file);
    std::unique_ptr<Bitmap> fromFile = Vimg::decodeTiff(*file);
    ASSERT_TRUE(fromFile);
    EXPECT_EQ(md5Of(rgbaOf(*fromFile)), want[4]);
    Vimg::HeaderInfo info;
    ASSERT_TRUE(Vimg::readTiffInfo(*file, info));
    EXPECT_EQ(info.width, fromMemory->width());
    EXPECT_EQ(info.height, fromMemory->height());
    EXPECT_EQ(info.bitCount, fromMemory->bitCount());
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_GT(files, 40);
}

// ---------------------------------------------------------------------------
// Small TIFFs made here, little-endian, the directory first

enum : uint16_t { kShort = 3, kLong = 4, kRational = 5 };

struct Tag {
  uint16_t tag;
  uint16_t type;
  std::vector<uint32_t> values;  // a rational is two: numerator, denominator
};

// The tags, then the strips or tiles. Offsets of the strips (or tiles, when
// the tags have a tile width) are filled in, and so are their byte counts
// unless the tags give them.
std::vector<uint8_t> makeTiff(std::vector<Tag> tags, const std::vector<std::vector<uint8_t>>& striles) {
  const bool tiled = std::any_of(tags.begin(), tags.end(), [](const Tag& t) { return t.tag == 322; });
  const uint16_t offsetsTag = tiled ? 324 : 273, countsTag = tiled ? 325 : 279;
  if (std::none_of(tags.begin(), tags.end(), [&](const Tag& t) { return t.tag == countsTag; })) {
    Tag counts{countsTag, kLong, {}};
    for (const auto& s : striles) counts.values.push_back(uint32_t(s.size()));
    tags.push_back(counts);
  }
  tags.push_back(Tag{offsetsTag, kLong, std::vector<uint32_t>(striles.size(), 0)});
  std::sort(tags.begin(), tags.end(), [](const Tag& a, const Tag& b) { return a.tag < b.tag; });

  auto bytesOf = [](const Tag& t) { return t.values.size() * (t.type == kShort ? 2 : 4); };
  const size_t directoryEnd = 8 + 2 + 12 * tags.size() + 4;
  size_t outside = 0;
  for (const Tag& t : tags)
    if (bytesOf(t) > 4) outside += bytesOf(t);
  uint32_t dataAt = uint32_t(directoryEnd + outside);
  for (Tag& t : tags)
    if (t.tag == offsetsTag)
      for (size_t i = 0; i < striles.size(); ++i) {
        t.values[i] = dataAt;
        dataAt += uint32_t(striles[i].size());
      }

  std::vector<uint8_t> out;
  auto put = [&out](uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(uint8_t(value >> (8 * i)));
  };
  auto putValues = [&](const Tag& t) {
    for (uint32_t v : t.values) put(v, t.type == kShort ? 2 : 4);
  };
  out = {'I', 'I', 42, 0};
  put(8, 4);
  put(uint32_t(tags.size()), 2);
  uint32_t nextOutside = uint32_t(directoryEnd);
  for (const Tag& t : tags) {
    put(t.tag, 2);
    put(t.type, 2);
    put(uint32_t(t.type == kRational ? t.values.size() / 2 : t.values.size()), 4);
    if (bytesOf(t) > 4) {
      put(nextOutside, 4);
      nextOutside += uint32_t(bytesOf(t));
    } else {
      putValues(t);
      out.resize(out.size() + 4 - bytesOf(t));
    }
  }
  put(0, 4);
  for (const Tag& t : tags)
    if (bytesOf(t) > 4) putValues(t);
  for (const auto& s : striles) out.insert(out.end(), s.begin(), s.end());
  return out;
}

// Width, height, bits and samples per pixel, compression, photometric.
std::vector<Tag> basicTags(uint32_t width, uint32_t height, uint16_t bits, uint16_t samples, uint16_t compression,
                           uint16_t photometric) {
  return {{256, kLong, {width}},
          {257, kLong, {height}},
          {258, kShort, std::vector<uint32_t>(samples, bits)},
          {259, kShort, {compression}},
          {262, kShort, {photometric}},
          {277, kShort, {samples}}};
}

std::vector<uint8_t> deflate(const std::vector<uint8_t>& data) {
  uLongf size = compressBound(uLong(data.size()));
  std::vector<uint8_t> out(size);
  EXPECT_EQ(compress2(out.data(), &size, data.data(), uLong(data.size()), 9), Z_OK);
  out.resize(size);
  return out;
}

// Literal runs only: what PackBits decoders must take.
std::vector<uint8_t> packBits(const std::vector<uint8_t>& data) {
  std::vector<uint8_t> out;
  for (size_t at = 0; at < data.size(); at += 128) {
    const size_t n = std::min<size_t>(128, data.size() - at);
    out.push_back(uint8_t(n - 1));
    out.insert(out.end(), data.begin() + long(at), data.begin() + long(at + n));
  }
  return out;
}

std::vector<uint8_t> noise(size_t bytes) {
  std::vector<uint8_t> out(bytes);
  uint32_t state = 12345;
  for (uint8_t& b : out) {
    state = state * 1103515245 + 12345;
    b = uint8_t(state >> 23 | 1);  // never zero, so that zero rows show
  }
  return out;
}

// A claim the coded bytes cannot hold is refused before the bitmap is
// allocated, whatever the host's ceiling would allow.
TEST(Tiff, RefusesClaimsPastWhatTheCodedBytesCanHold) {
  const unsigned long long ceiling = kxrxDecodedBytesLimit();
  kxrxSetDecodedBytesLimit(1ull << 42);
  const std::vector<uint8_t> zeros = deflate(std::vector<uint8_t>(100000));
  struct Case {
    const char* what;
    std::vector<Tag> tags;
    std::vector<uint8_t> data;
  };
  auto tiledTags = [](std::vector<Tag> tags) {
    tags.push_back({322, kLong, {60000}});
    tags.push_back({323, kLong, {60000}});
    return tags;
  };
  auto withCounts = [](std::vector<Tag> tags, uint32_t count) {
    tags.push_back({279, kLong, {count}});
    return tags;
  };
  const Case cases[] = {
      {"deflate", basicTags(60000, 60000, 8, 1, 8, 1), zeros},
      {"LZW", basicTags(60000, 60000, 8, 1, 5, 1), zeros},
      {"PackBits", basicTags(60000, 60000, 8, 1, 32773, 1), zeros},
      {"JPEG", basicTags(60000, 60000, 8, 1, 7, 1), zeros},
      {"deflate tile", tiledTags(basicTags(60000, 60000, 8, 1, 8, 1)), zeros},
      {"uncompressed, its strip past the end", withCounts(basicTags(60000, 60000, 8, 1, 1, 1), 3600000000u),
       std::vector<uint8_t>(1000)},
      {"G4, fewer bits than rows", basicTags(20000, 60000, 1, 1, 4, 0), std::vector<uint8_t>(2500, 0xFF)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    kxrxClearLastFailure();
    EXPECT_FALSE(decodeMemory(makeTiff(c.tags, {c.data})));
    EXPECT_EQ(kxrxLastFailure().status, Kxcore::eImageTooLarge);
  }
  kxrxSetDecodedBytesLimit(ceiling);
}

// One bit a row is all G4 needs for a blank row: a 20000 x 20000 scan in
// 2500 bytes opens, as coded (white 0 with min-is-white).
TEST(Tiff, BlankG4ScanOfTwentyThousandSquareOpens) {
  const std::vector<uint8_t> tiff = makeTiff(basicTags(20000, 20000, 1, 1, 4, 0), {std::vector<uint8_t>(2500, 0xFF)});
  std::unique_ptr<Bitmap> bitmap = decodeMemory(tiff);
  ASSERT_TRUE(bitmap) << kxrxLastFailure().reason.toUtf8();
  EXPECT_EQ(bitmap->bitCount(), 1u);
  EXPECT_EQ(bitmap->palette()[0].rgbRed, 255);
  EXPECT_EQ(bitmap->palette()[1].rgbRed, 0);
  for (uint32_t y : {0u, 12345u, 19999u}) {
    const uint8_t* row = bitmap->row(y);
    EXPECT_TRUE(std::all_of(row, row + 2500, [](uint8_t b) { return b == 0; })) << y;
  }
}

// A file cut short gives the rows its strips still hold, one cut strip
// included as far as its bytes go, and zero rows below.
TEST(Tiff, TruncatedFileKeepsTheRowsItHasAndZeroBelow) {
  constexpr uint32_t kSide = 64;
  const std::vector<uint8_t> pixels = noise(kSide * kSide);
  struct Case {
    const char* what;
    uint16_t compression;
    std::vector<uint8_t> (*encode)(const std::vector<uint8_t>&);
    uint32_t rowsPerStrip;
  };
  const Case cases[] = {
      {"deflate, 8 strips", 8, deflate, 8},
      {"deflate, one strip", 8, deflate, kSide},
      {"PackBits, 8 strips", 32773, packBits, 8},
      {"PackBits, one strip", 32773, packBits, kSide},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::vector<uint8_t>> strips;
    for (uint32_t y = 0; y < kSide; y += c.rowsPerStrip)
      strips.push_back(c.encode({pixels.begin() + y * kSide, pixels.begin() + (y + c.rowsPerStrip) * kSide}));
    std::vector<Tag> tags = basicTags(kSide, kSide, 8, 1, c.compression, 1);
    tags.push_back({278, kLong, {c.rowsPerStrip}});
    std::vector<uint8_t> tiff = makeTiff(tags, strips);
    // Cut in the middle of the pixel data.
    size_t dataBytes = 0;
    for (const auto& s : strips) dataBytes += s.size();
    tiff.resize(tiff.size() - dataBytes / 2);

    std::unique_ptr<Bitmap> bitmap = decodeMemory(tiff);
    ASSERT_TRUE(bitmap) << kxrxLastFailure().reason.toUtf8();
    for (uint32_t y = 0; y < kSide / 4; ++y)
      EXPECT_EQ(std::memcmp(bitmap->row(y), &pixels[y * kSide], kSide), 0) << "row " << y;
    for (uint32_t y = kSide * 3 / 4; y < kSide; ++y)
      EXPECT_TRUE(std::all_of(bitmap->row(y), bitmap->row(y) + kSide, [](uint8_t b) { return b == 0; }))
          << "row " << y;
  }
}

// Every orientation shows the stored rows as the tag says, in strips and in
// tiles, with the resolutions following the axes.
TEST(Tiff, OrientationTurnsTheStoredPixels) {
  const std::vector<uint8_t> stored = {1, 2, 3, 4, 5, 6};  // 3 x 2, 8-bit grey
  struct Case {
    uint16_t orientation;
    uint32_t width;
    std::vector<uint8_t> shown;  // rows from the top
  };
  const Case cases[] = {
      {1, 3, {1, 2, 3, 4, 5, 6}}, {2, 3, {3, 2, 1, 6, 5, 4}}, {3, 3, {6, 5, 4, 3, 2, 1}},
      {4, 3, {4, 5, 6, 1, 2, 3}}, {5, 2, {1, 4, 2, 5, 3, 6}}, {6, 2, {4, 1, 5, 2, 6, 3}},
      {7, 2, {6, 3, 5, 2, 4, 1}}, {8, 2, {3, 6, 2, 5, 1, 4}},
  };
  for (bool tiled : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << "orientation " << c.orientation << (tiled ? ", tiled" : ", strips"));
      std::vector<Tag> tags = basicTags(3, 2, 8, 1, 1, 1);
      tags.push_back({274, kShort, {c.orientation}});
      tags.push_back({282, kRational, {100, 1}});
      tags.push_back({283, kRational, {200, 1}});
      std::vector<uint8_t> data = stored;
      if (tiled) {
        tags.push_back({322, kLong, {16}});
        tags.push_back({323, kLong, {16}});
        data.assign(16 * 16, 0);
        std::copy(stored.begin(), stored.begin() + 3, data.begin());
        std::copy(stored.begin() + 3, stored.end(), data.begin() + 16);
      }
      std::unique_ptr<Bitmap> bitmap = decodeMemory(makeTiff(tags, {data}));
      ASSERT_TRUE(bitmap) << kxrxLastFailure().reason.toUtf8();
      ASSERT_EQ(bitmap->width(), c.width);
      ASSERT_EQ(bitmap->height(), 6 / c.width);
      std::vector<uint8_t> shown;
      for (uint32_t y = 0; y < bitmap->height(); ++y) shown.insert(shown.end(), bitmap->row(y), bitmap->row(y) + c.width);
      EXPECT_EQ(shown, c.shown);
      const bool transposed = c.orientation >= 5;
      EXPECT_EQ(bitmap->record()->resolutionX, transposed ? 200 : 100);
      EXPECT_EQ(bitmap->record()->resolutionY, transposed ? 100 : 200);
    }
  }
}

// Corpus pictures cut by libtiff's tiffcp into strips of a few rows or small
// tiles: oriented in many blocks, they still show the corpus file's pixels.
TEST(Tiff, OrientationAcrossManyStripsAndTiles) {
  std::map<std::string, std::string> expected;
  for (auto& row : readTable("tests/platform/imaging/data/tiff/expected.tsv")) expected[row[0]] = row[4];
  const char* const cases[][2] = {
      {"g4_orientation_3_rows7.tif", "tiff/g4_orientation_3.tif"},
      {"g4_orientation_5_tiles16.tif", "tiff/g4_orientation_5.tif"},
      {"g4_orientation_6_rows1.tif", "tiff/g4_orientation_6.tif"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c[0]);
    std::unique_ptr<Bitmap> bitmap = decodeMemory(readFile(std::string("tests/platform/imaging/data/tiff/") + c[0]));
    ASSERT_TRUE(bitmap) << kxrxLastFailure().reason.toUtf8();
    EXPECT_EQ(md5Of(rgbaOf(*bitmap)), expected[c[1]]);
  }
}

TEST(Tiff, ResolutionUnitInchOrCentimetreElseNone) {
  struct Case {
    std::vector<Tag> extra;
    int unit;
    double x;
  };
  const Case cases[] = {
      {{{282, kRational, {300, 1}}, {283, kRational, {300, 1}}}, 1, 300},  // the unit defaults to inch
      {{{282, kRational, {300, 1}}, {283, kRational, {300, 1}}, {296, kShort, {2}}}, 1, 300},
      {{{282, kRational, {118, 1}}, {283, kRational, {118, 1}}, {296, kShort, {3}}}, 2, 118},
      {{{282, kRational, {72, 1}}, {283, kRational, {72, 1}}, {296, kShort, {1}}}, 0, 0},
      {{}, 0, 0},
  };
  for (const Case& c : cases) {
    std::vector<Tag> tags = basicTags(1, 1, 8, 1, 1, 1);
    tags.insert(tags.end(), c.extra.begin(), c.extra.end());
    std::unique_ptr<Bitmap> bitmap = decodeMemory(makeTiff(tags, {{7}}));
    ASSERT_TRUE(bitmap);
    EXPECT_EQ(bitmap->resolutionUnit(), c.unit) << c.x;
    EXPECT_EQ(bitmap->record()->resolutionX, c.x);
  }
}

// What the file has is kept: bits as coded with a colour table that shows
// them right, palettes as palettes; colour and alpha as BGR(A), associated
// alpha un-premultiplied with rounding.
TEST(Tiff, KeepsCodedBitsAndSetsTheColours) {
  using Colours = std::vector<uint32_t>;  // 0xRRGGBB per entry, the first few
  struct Case {
    const char* what;
    std::vector<Tag> tags;
    std::vector<uint8_t> data;
    uint32_t bitCount;
    std::vector<uint8_t> row;  // the bitmap's first bytes
    Colours colours;
  };
  auto with = [](std::vector<Tag> tags, std::vector<Tag> more) {
    tags.insert(tags.end(), more.begin(), more.end());
    return tags;
  };
  std::vector<uint32_t> map8(3 * 256, 0), map16(3 * 256, 0);
  map8[1] = 200, map8[256 + 1] = 100, map8[512 + 1] = 50;  // colour 1 in 8-bit values
  map16[1] = 0xC800, map16[256 + 1] = 0x6400, map16[512 + 1] = 0x3200;
  const Case cases[] = {
      {"1-bit min-is-white", basicTags(8, 1, 1, 1, 1, 0), {0xF0}, 1, {0xF0}, {0xFFFFFF, 0x000000}},
      {"1-bit min-is-black", basicTags(8, 1, 1, 1, 1, 1), {0xF0}, 1, {0xF0}, {0x000000, 0xFFFFFF}},
      {"2-bit grey widened", basicTags(4, 1, 2, 1, 1, 1), {0x1B}, 4, {0x01, 0x23}, {0x000000, 0x555555, 0xAAAAAA, 0xFFFFFF}},
      {"8-bit min-is-white", basicTags(2, 1, 8, 1, 1, 0), {0, 200}, 8, {0, 200}, {0xFFFFFF, 0xFEFEFE}},
      {"palette, 8-bit map", with(basicTags(1, 1, 8, 1, 1, 3), {{320, kShort, map8}}), {1}, 8, {1}, {0, 0xC86432}},
      {"palette, 16-bit map", with(basicTags(1, 1, 8, 1, 1, 3), {{320, kShort, map16}}), {1}, 8, {1}, {0, 0xC86432}},
      {"16-bit grey", basicTags(1, 1, 16, 1, 1, 1), {0x34, 0x12}, 8, {0x12}, {}},
      {"RGB", basicTags(1, 1, 8, 3, 1, 2), {10, 20, 30}, 24, {30, 20, 10}, {}},
      {"CMYK", basicTags(1, 1, 8, 4, 1, 5), {0, 128, 255, 51}, 24, {0, 102, 204}, {}},
      {"RGBA, associated", with(basicTags(1, 1, 8, 4, 1, 2), {{338, kShort, {1}}}), {64, 32, 0, 128}, 32,
       {0, 64, 128, 128}, {}},
      {"RGBA, unassociated", with(basicTags(1, 1, 8, 4, 1, 2), {{338, kShort, {2}}}), {64, 32, 0, 128}, 32,
       {0, 32, 64, 128}, {}},
      {"grey and alpha", with(basicTags(1, 1, 8, 2, 1, 1), {{338, kShort, {2}}}), {90, 7}, 32, {90, 90, 90, 7}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<Bitmap> bitmap = decodeMemory(makeTiff(c.tags, {c.data}));
    ASSERT_TRUE(bitmap) << kxrxLastFailure().reason.toUtf8();
    EXPECT_EQ(bitmap->bitCount(), c.bitCount);
    EXPECT_EQ(std::vector<uint8_t>(bitmap->row(0), bitmap->row(0) + c.row.size()), c.row);
    Colours colours;
    for (size_t i = 0; i < c.colours.size(); ++i) {
      const Vimg::RgbQuad q = bitmap->palette()[i];
      colours.push_back(uint32_t(q.rgbRed) << 16 | q.rgbGreen << 8 | q.rgbBlue);
    }
    EXPECT_EQ(colours, c.colours);
  }
}

TEST(Tiff, BrokenInputFailsWithAReason) {
  const std::vector<uint8_t> inputs[] = {
      {'I', 'I', 42, 0},
      {'I', 'I', 42, 0, 200, 0, 0, 0},
      makeTiff(basicTags(0, 5, 8, 1, 1, 1), {{1}}),
      makeTiff(basicTags(8, 8, 32, 1, 1, 1), {std::vector<uint8_t>(256)}),  // 32-bit integers
  };
  for (const auto& input : inputs) {
    kxrxClearLastFailure();
    EXPECT_FALSE(decodeMemory(input)) << input.size();
    EXPECT_NE(kxrxLastFailure().status, Kxcore::eOk);
    EXPECT_GT(kxrxLastFailure().reason.length(), 0);
  }
}

}  // namespace
#endif
