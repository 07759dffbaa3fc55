// The TIFF decoder over libtiff; on Windows WIC decodes TIFF instead.
#if !defined(_WIN32)
#include <gtest/gtest.h>
#include <tiffio.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "host/kxerror.h"
#include "host/kxmemory.h"
#include "host/vimg.h"
#include "platform/imaging/codecs.h"
#include "platform/imaging/thumbnail.h"
#include "tests/dirty_heap.h"
#include "tests/host_path.h"
#include "tests/platform/imaging/tiff_files.h"
#include "tests/support/decoded_bytes_limit.h"
#include "tests/support/temp_folder.h"

namespace {

using namespace kxtest;
using Vimg::Bitmap;

// Every TIFF of the corpus: the `ok` ones decode to the size the manifest
// gives, the depth we keep and their expected pictures; the others fail
// with a reason or give a sane image. libtiff says nothing on stderr
// meanwhile.
TEST(Tiff, CorpusDecodesAsReferenceOrFailsCleanly) {
  testing::internal::CaptureStderr();
  expectCorpusPictures({"TIFF"}, Vimg::decodeTiff, Vimg::readTiffInfo, kTiffPictures);
  expectDamagedFilesSafe({"TIFF"}, Vimg::decodeTiff, Vimg::readTiffInfo, kTiffsOfOtherSize);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_GT(corpusFiles({"TIFF"}).size(), 40u);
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

// Each row's pixel bytes, top row first, without the padding.
std::vector<uint8_t> shownBytes(Bitmap& bitmap) {
  std::vector<uint8_t> out;
  const size_t rowBytes = (size_t(bitmap.width()) * bitmap.bitCount() + 7) / 8;
  for (uint32_t y = 0; y < bitmap.height(); ++y) out.insert(out.end(), bitmap.row(y), bitmap.row(y) + rowBytes);
  return out;
}

template <typename T>
std::vector<uint8_t> bytesOf(std::initializer_list<T> values) {
  std::vector<uint8_t> out(values.size() * sizeof(T));
  std::memcpy(out.data(), std::data(values), out.size());
  return out;
}

std::vector<Tag> with(std::vector<Tag> tags, const std::vector<Tag>& more) {
  tags.insert(tags.end(), more.begin(), more.end());
  return tags;
}

// The size and depth from the headers, and the reduced decode, agree with
// the decoded bitmap: the reduced one is the bitmap reduced.
void expectEveryPathAgrees(const std::vector<uint8_t>& file, Bitmap& decoded) {
  const Vimg::MemorySource input(file.data(), file.size());
  Vimg::HeaderInfo info;
  ASSERT_TRUE(Vimg::readTiffInfo(input, info)) << failureReason();
  EXPECT_EQ(info.width, decoded.width());
  EXPECT_EQ(info.height, decoded.height());
  EXPECT_EQ(info.bitCount, decoded.bitCount());
  const Vimg::Extent half{std::max(1u, decoded.width() / 2), std::max(1u, decoded.height() / 2)};
  const std::unique_ptr<Bitmap> thumbnail = Vimg::decodeTiffThumbnail(input, half);
  ASSERT_TRUE(thumbnail) << failureReason();
  const std::unique_ptr<Bitmap> reduced = Vimg::reduceBitmap(decoded, half);
  ASSERT_TRUE(reduced);
  EXPECT_EQ(pixelsOf(*thumbnail), pixelsOf(*reduced));
}

// ---------------------------------------------------------------------------
// TIFFs libtiff writes, for the schemes we do not code here

// libtiff's output into memory.
struct MemoryFile {
  std::vector<uint8_t> bytes;
  uint64_t at = 0;

  static tmsize_t read(thandle_t handle, void* buffer, tmsize_t count) {
    auto* file = static_cast<MemoryFile*>(handle);
    const size_t got = file->at < file->bytes.size() ? std::min(size_t(count), size_t(file->bytes.size() - file->at)) : 0;
    if (got) std::memcpy(buffer, file->bytes.data() + file->at, got);
    file->at += got;
    return tmsize_t(got);
  }
  static tmsize_t write(thandle_t handle, void* buffer, tmsize_t count) {
    auto* file = static_cast<MemoryFile*>(handle);
    if (file->bytes.size() < file->at + size_t(count)) file->bytes.resize(size_t(file->at + count));
    if (count) std::memcpy(file->bytes.data() + file->at, buffer, size_t(count));
    file->at += uint64_t(count);
    return count;
  }
  static toff_t seek(thandle_t handle, toff_t offset, int whence) {
    auto* file = static_cast<MemoryFile*>(handle);
    const uint64_t base = whence == SEEK_CUR ? file->at : whence == SEEK_END ? file->bytes.size() : 0;
    return file->at = base + offset;
  }
  static int close(thandle_t) { return 0; }
  static toff_t size(thandle_t handle) { return static_cast<MemoryFile*>(handle)->bytes.size(); }
  static int map(thandle_t, void**, toff_t*) { return 0; }
  static void unmap(thandle_t, void*, toff_t) {}
};

// One strip of the whole image unless `more` sets other strips or tiles.
struct Written {
  uint32_t width, height;
  uint16_t bits, samples, photometric, compression;
  std::function<void(TIFF*)> more = {};  // further fields
  uint16_t sampleFormat = SAMPLEFORMAT_UINT;
  const char* mode = "w";  // "wb" for big-endian
};

// Each piece written as a strip or tile, coded by libtiff.
std::vector<uint8_t> writeWithLibtiff(const Written& w, const std::vector<std::vector<uint8_t>>& pieces) {
  MemoryFile file;
  TIFF* tif = TIFFClientOpen("memory", w.mode, &file, MemoryFile::read, MemoryFile::write, MemoryFile::seek,
                             MemoryFile::close, MemoryFile::size, MemoryFile::map, MemoryFile::unmap);
  EXPECT_TRUE(tif);
  if (!tif) return {};
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, w.width);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, w.height);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, w.bits);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, w.samples);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, w.photometric);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, w.compression);
  TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, w.sampleFormat);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, w.height);
  if (w.more) w.more(tif);
  const bool tiled = TIFFIsTiled(tif);
  for (size_t i = 0; i < pieces.size(); ++i) {
    std::vector<uint8_t> piece = pieces[i];  // libtiff may code in place
    const tmsize_t written = tiled ? TIFFWriteEncodedTile(tif, uint32_t(i), piece.data(), tmsize_t(piece.size()))
                                   : TIFFWriteEncodedStrip(tif, uint32_t(i), piece.data(), tmsize_t(piece.size()));
    EXPECT_GE(written, 0) << "piece " << i;
  }
  TIFFClose(tif);
  return file.bytes;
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
      {"ZSTD", basicTags(60000, 60000, 8, 1, 50000, 1), zeros},
      {"LogLuv runs", with(basicTags(60000, 60000, 32, 3, 34676, 32845), {{339, kShort, {3, 3, 3}}}), zeros},
      // One strip, its smallest stream a few bytes longer than what is there.
      {"WebP", basicTags(16000, 16000, 8, 3, 50001, 2), std::vector<uint8_t>(20)},
      {"LERC", with(basicTags(60000, 60000, 32, 1, 34887, 1), {{339, kShort, {3}}}), std::vector<uint8_t>(24)},
      {"JBIG", basicTags(60000, 60000, 1, 1, 34661, 0), std::vector<uint8_t>(16)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    kxrxClearLastFailure();
    EXPECT_FALSE(decodeTiffBytes(makeTiff(c.tags, {c.data})));
    EXPECT_EQ(kxrxLastFailure().status, Kxcore::eImageTooLarge);
  }
  kxrxSetDecodedBytesLimit(ceiling);
}

// One bit a row is all G4 needs for a blank row: a 20000 x 20000 scan in
// 2500 bytes opens, as coded (white 0 with min-is-white).
TEST(Tiff, BlankG4ScanOfTwentyThousandSquareOpens) {
  const std::vector<uint8_t> tiff = makeTiff(basicTags(20000, 20000, 1, 1, 4, 0), {std::vector<uint8_t>(2500, 0xFF)});
  std::unique_ptr<Bitmap> bitmap = decodeTiffBytes(tiff);
  ASSERT_TRUE(bitmap) << kxrxLastFailure().reason.toUtf8();
  EXPECT_EQ(bitmap->bitCount(), 1u);
  EXPECT_EQ(bitmap->palette()[0].rgbRed, 255);
  EXPECT_EQ(bitmap->palette()[1].rgbRed, 0);
  for (uint32_t y : {0u, 12345u, 19999u}) EXPECT_TRUE(rowIsZero(*bitmap, y)) << y;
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

    std::unique_ptr<Bitmap> bitmap = decodeTiffBytes(tiff);
    ASSERT_TRUE(bitmap) << kxrxLastFailure().reason.toUtf8();
    for (uint32_t y = 0; y < kSide / 4; ++y)
      EXPECT_EQ(std::memcmp(bitmap->row(y), &pixels[y * kSide], kSide), 0) << "row " << y;
    for (uint32_t y = kSide * 3 / 4; y < kSide; ++y) EXPECT_TRUE(rowIsZero(*bitmap, y)) << "row " << y;
  }
}

// Strips and tiles of a large image are decoded on several threads: one
// that cannot be decoded still gives what one at a time gives, the pieces
// before it and zero from it on, also where other threads decoded later
// pieces of its band.
TEST(Tiff, LargeImageIsZeroFromItsFirstBrokenPieceOn) {
  constexpr uint32_t kWidth = 4096, kHeight = 4352;  // 17 MiB of grey
  auto shade = [](uint32_t x, uint32_t y) { return uint8_t((x * 7 + y * 3) | 1); };
  struct Case {
    const char* what;
    uint32_t pieceWidth, pieceHeight;
    uint32_t broken;  // the piece, in the file's order
  };
  const Case cases[] = {{"strips of 64 rows", kWidth, 64, 20}, {"tiles of 256 x 256", 256, 256, 5 * 16 + 7}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const uint32_t across = kWidth / c.pieceWidth;
    std::vector<std::vector<uint8_t>> pieces;
    for (uint32_t top = 0; top < kHeight; top += c.pieceHeight)
      for (uint32_t left = 0; left < kWidth; left += c.pieceWidth) {
        std::vector<uint8_t> piece;
        for (uint32_t y = top; y < top + c.pieceHeight; ++y)
          for (uint32_t x = left; x < left + c.pieceWidth; ++x) piece.push_back(shade(x, y));
        pieces.push_back(pieces.size() == c.broken ? std::vector<uint8_t>{0x7F, 1} : packBits(piece));
      }
    std::vector<Tag> tags = basicTags(kWidth, kHeight, 8, 1, 32773, 1);
    if (c.pieceWidth == kWidth) {
      tags.push_back({278, kLong, {c.pieceHeight}});
    } else {
      tags.push_back({322, kLong, {c.pieceWidth}});
      tags.push_back({323, kLong, {c.pieceHeight}});
    }
    std::unique_ptr<Bitmap> bitmap = decodeTiffBytes(makeTiff(tags, pieces));
    ASSERT_TRUE(bitmap) << kxrxLastFailure().reason.toUtf8();
    const uint32_t brokenTop = c.broken / across * c.pieceHeight, brokenLeft = c.broken % across * c.pieceWidth;
    size_t wrong = 0;
    for (uint32_t y = 0; y < kHeight; ++y) {
      const uint8_t* row = bitmap->row(y);
      for (uint32_t x = 0; x < kWidth; ++x) {
        const bool before = y < brokenTop || (y < brokenTop + c.pieceHeight && x < brokenLeft);
        wrong += row[x] != (before ? shade(x, y) : 0);
      }
    }
    EXPECT_EQ(wrong, 0u);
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
    std::unique_ptr<Bitmap> bitmap = decodeTiffBytes(makeTiff(tags, {{7}}));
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
    std::unique_ptr<Bitmap> bitmap = decodeTiffBytes(makeTiff(c.tags, {c.data}));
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
      makeTiff(with(basicTags(2, 1, 24, 1, 1, 1), {{339, kShort, {3}}}), {std::vector<uint8_t>(6)}),  // 24-bit floats
      makeTiff(with(basicTags(2, 1, 32, 1, 1, 1), {{339, kShort, {6}}}), {std::vector<uint8_t>(8)}),  // complex
      makeTiff(with(basicTags(2, 1, 8, 1, 1, 3), {{339, kShort, {2}}, {320, kShort, std::vector<uint32_t>(768)}}),
               {std::vector<uint8_t>(2)}),  // signed palette indices
      // Bilevel schemes of several samples a pixel: a coded bit would be a row of them.
      makeTiff(basicTags(2000, 2000, 1, 64, 4, 0), {std::vector<uint8_t>(2500, 0xFF)}),
      makeTiff(basicTags(64, 64, 1, 3, 34661, 0), {std::vector<uint8_t>(16)}),
  };
  for (const auto& input : inputs) {
    kxrxClearLastFailure();
    EXPECT_FALSE(decodeTiffBytes(input)) << input.size();
    EXPECT_NE(kxrxLastFailure().status, Kxcore::eOk);
    EXPECT_GT(kxrxLastFailure().reason.length(), 0);
  }
}

// libtiff's fax decoder can stop at a bad line and still report the whole
// strip decoded: the rows it did not reach are cleared, not left as the
// buffer's old bytes.
TEST(Tiff, RowsADecoderLeavesUnwrittenAreZero) {
  const std::vector<uint8_t> bytes = readBytes(kImageCorpus + "bad/crash-0da013a13571cc8eb457a39fee8db18f8a3c7127.tif");
  ASSERT_FALSE(bytes.empty());
  const std::unique_ptr<Bitmap> first = decodeTiffBytes(bytes);
  ASSERT_TRUE(first);
  // The buffer is the size of its one strip: 84 rows of 28 bytes.
  dirtyHeapFor(84 * 28, 8);
  const std::unique_ptr<Bitmap> second = decodeTiffBytes(bytes);
  ASSERT_TRUE(second);
  EXPECT_EQ(kxtest::pixelsOf(*second), kxtest::pixelsOf(*first));
}

// Schemes GIS and scanning software write. Lossless ones give the samples
// written; WebP's lossy coding and LogLuv's light values (handed over as
// 8-bit RGB) come within a tolerance.
TEST(Tiff, DecodesZstdWebpLercJbigAndLogLuv) {
  const std::vector<uint8_t> grey = {0, 10, 20, 30, 40, 50, 60, 70, 7, 17, 27, 37, 47, 57, 67, 77};  // 8 x 2
  const std::vector<uint8_t> rgb = {255, 0, 0, 0, 128, 0, 1, 2, 3, 250, 251, 252};                 // 2 x 2
  const std::vector<uint8_t> bgr = {0, 0, 255, 0, 128, 0, 3, 2, 1, 252, 251, 250};
  const std::vector<uint8_t> bilevel = {0xF0, 0x0F, 0x81, 0x7E};  // 16 x 2
  // As CIE XYZ: white (libtiff's conversion takes equal energy for white),
  // black, 18% grey and a red. libtiff shows light v as 256 * sqrt(v).
  const std::vector<uint8_t> light = bytesOf<float>({1, 1, 1, 0, 0, 0, 0.18f, 0.18f, 0.18f, 0.4124f, 0.2126f, 0.0193f});
  auto logLuv = [](TIFF* tif) { TIFFSetField(tif, TIFFTAG_SGILOGDATAFMT, SGILOGDATAFMT_FLOAT); };
  struct Case {
    const char* what;
    std::vector<uint8_t> file;
    uint32_t bitCount;
    std::vector<uint8_t> shown;  // rows from the top
    int tolerance;
  };
  const Case cases[] = {
      {"ZSTD, horizontal predictor",
       writeWithLibtiff({8, 2, 8, 1, 1, COMPRESSION_ZSTD, [](TIFF* tif) {
                           TIFFSetField(tif, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
                         }},
                        {grey}),
       8, grey, 0},
      {"WebP, lossless",
       writeWithLibtiff({2, 2, 8, 3, 2, COMPRESSION_WEBP, [](TIFF* tif) {
                           TIFFSetField(tif, TIFFTAG_WEBP_LOSSLESS, 1);
                         }},
                        {rgb}),
       24, bgr, 0},
      {"WebP, lossless with alpha",
       writeWithLibtiff({1, 2, 8, 4, 2, COMPRESSION_WEBP, [](TIFF* tif) {
                           TIFFSetField(tif, TIFFTAG_WEBP_LOSSLESS, 1);
                           const uint16_t extra = EXTRASAMPLE_UNASSALPHA;
                           TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, &extra);
                         }},
                        {{10, 20, 30, 40, 50, 60, 70, 255}}),
       32, {30, 20, 10, 40, 70, 60, 50, 255}, 0},
      {"WebP, lossy", writeWithLibtiff({16, 16, 8, 3, 2, COMPRESSION_WEBP}, {std::vector<uint8_t>(16 * 16 * 3, 90)}), 24,
       std::vector<uint8_t>(16 * 16 * 3, 90), 3},
      {"LERC, 8-bit grey", writeWithLibtiff({8, 2, 8, 1, 1, COMPRESSION_LERC}, {grey}), 8, grey, 0},
      {"LERC and deflate, 16-bit grey, reduced",
       writeWithLibtiff({2, 1, 16, 1, 1, COMPRESSION_LERC, [](TIFF* tif) {
                           TIFFSetField(tif, TIFFTAG_LERC_ADD_COMPRESSION, LERC_ADD_COMPRESSION_DEFLATE);
                         }},
                        {bytesOf<uint16_t>({0x1234, 0xFF00})}),
       8, {0x12, 0xFF}, 0},
      {"LERC, floating-point, stretched",
       writeWithLibtiff({4, 1, 32, 1, 1, COMPRESSION_LERC, {}, SAMPLEFORMAT_IEEEFP}, {bytesOf<float>({0, 1, 2, 4})}),
       8, {0, 64, 128, 255}, 0},
      {"JBIG", writeWithLibtiff({16, 2, 1, 1, 0, COMPRESSION_JBIG}, {bilevel}), 1, bilevel, 0},
      {"JBIG, lsb-to-msb",
       writeWithLibtiff({16, 2, 1, 1, 0, COMPRESSION_JBIG, [](TIFF* tif) {
                           TIFFSetField(tif, TIFFTAG_FILLORDER, FILLORDER_LSB2MSB);
                         }},
                        {bilevel}),
       1, bilevel, 0},
      // The red's green and blue are 0 but for Luv's coarse colour, which the
      // square root makes a few levels.
      {"LogLuv runs", writeWithLibtiff({1, 4, 32, 3, PHOTOMETRIC_LOGLUV, COMPRESSION_SGILOG, logLuv, 3}, {light}), 24,
       {255, 255, 255, 0, 0, 0, 108, 108, 108, 0, 0, 233}, 8},
      {"LogLuv, 24 bits a pixel",
       writeWithLibtiff({1, 4, 32, 3, PHOTOMETRIC_LOGLUV, COMPRESSION_SGILOG24, logLuv, 3}, {light}), 24,
       {255, 255, 255, 0, 0, 0, 108, 108, 108, 0, 0, 233}, 8},
      {"LogL, grey",
       writeWithLibtiff({4, 1, 32, 1, PHOTOMETRIC_LOGL, COMPRESSION_SGILOG, logLuv, 3}, {bytesOf<float>({1, 0, 0.18f, 0.25f})}),
       8, {255, 0, 108, 128}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<Bitmap> bitmap = decodeTiffBytes(c.file);
    ASSERT_TRUE(bitmap) << failureReason();
    EXPECT_EQ(bitmap->bitCount(), c.bitCount);
    const std::vector<uint8_t> shown = shownBytes(*bitmap);
    ASSERT_EQ(shown.size(), c.shown.size());
    for (size_t i = 0; i < shown.size(); ++i) EXPECT_NEAR(shown[i], c.shown[i], c.tolerance) << "byte " << i;
    expectEveryPathAgrees(c.file, *bitmap);
  }
}

// Lossless WebP whose codes have one symbol each, so that its pixels take no
// bits: 32 bytes for a strip of any size (20 of RIFF and chunk headers, 12
// of image header and codes, written LSB first).
std::vector<uint8_t> oneColourWebp(uint32_t width, uint32_t height, uint8_t red, uint8_t green, uint8_t blue) {
  std::vector<uint8_t> bits;
  size_t used = 0;
  auto put = [&](uint32_t value, int count) {
    for (int i = 0; i < count; ++i, ++used) {
      if (used % 8 == 0) bits.push_back(0);
      if (value >> i & 1) bits.back() |= uint8_t(1 << used % 8);
    }
  };
  put(0x2F, 8);  // the signature
  put(width - 1, 14);
  put(height - 1, 14);
  put(0, 4);  // no alpha, version 0
  put(0, 3);  // no transform, no colour cache, no meta codes
  // Green, red, blue and alpha as one 8-bit symbol each, distance as a 1-bit one.
  for (uint8_t symbol : {green, red, blue, uint8_t(255)}) {
    put(1, 1);  // simple code
    put(0, 1);  // one symbol
    put(1, 1);  // of 8 bits
    put(symbol, 8);
  }
  put(0b0001, 4);
  std::vector<uint8_t> riff = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'E', 'B', 'P', 'V', 'P', '8', 'L'};
  for (int i = 0; i < 4; ++i) riff.push_back(uint8_t(bits.size() >> 8 * i));
  riff.insert(riff.end(), bits.begin(), bits.end());
  if (bits.size() % 2) riff.push_back(0);
  for (int i = 0; i < 4; ++i) riff[4 + i] = uint8_t((riff.size() - 8) >> 8 * i);
  return riff;
}

// Streams at or past the best their schemes' own encoders do still fit the
// bound on what coded bytes may claim: they open.
TEST(Tiff, StreamsOfTheirSchemesBestRatioOpen) {
  const std::vector<uint8_t> webp =
      makeTiff(basicTags(2048, 2048, 8, 3, 50001, 2), {oneColourWebp(2048, 2048, 200, 100, 50)});
  struct Case {
    const char* what;
    std::vector<uint8_t> file;
    uint32_t bitCount;
    uint32_t pixel;  // every pixel's value
  };
  const Case cases[] = {
      {"WebP, 32 bytes for 12 MiB", webp, 24, 0xC86432},
      {"ZSTD at its best level, 529 bytes for 16 MiB",
       writeWithLibtiff({4096, 4096, 8, 1, 1, COMPRESSION_ZSTD, [](TIFF* tif) {
                           TIFFSetField(tif, TIFFTAG_ZSTD_LEVEL, 22);
                         }},
                        {std::vector<uint8_t>(4096 * 4096)}),
       8, 0},
      // A constant image is mid-grey.
      {"LERC, 70 bytes for 16 MiB of floats",
       writeWithLibtiff({2048, 2048, 32, 1, 1, COMPRESSION_LERC, {}, SAMPLEFORMAT_IEEEFP},
                        {std::vector<uint8_t>(2048 * 2048 * 4)}),
       8, 128},
      // More than a strip read a row at a time holds; JBIG decodes whole strips.
      {"JBIG, a blank strip of 8 MiB", writeWithLibtiff({8192, 8200, 1, 1, 0, COMPRESSION_JBIG}, {std::vector<uint8_t>(1024 * 8200)}),
       1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<Bitmap> bitmap = decodeTiffBytes(c.file);
    ASSERT_TRUE(bitmap) << failureReason();
    EXPECT_EQ(bitmap->bitCount(), c.bitCount);
    for (uint32_t y : {0u, bitmap->height() / 2, bitmap->height() - 1})
      for (uint32_t x : {0u, bitmap->width() - 1}) EXPECT_EQ(pixelValue(*bitmap, x, y), c.pixel) << x << ", " << y;
  }
}

// jbigkit takes a JBIG header's size before libtiff compares it with the
// strip, and ends the process when the memory cannot be had: a header that
// claims more than the strip holds is not handed over.
TEST(Tiff, JbigHeaderClaimingMoreThanItsStripIsRefused) {
  for (uint16_t fillOrder : {FILLORDER_MSB2LSB, FILLORDER_LSB2MSB}) {
    SCOPED_TRACE(testing::Message() << "FillOrder " << fillOrder);
    const std::vector<uint8_t> tiff =
        writeWithLibtiff({64, 64, 1, 1, 0, COMPRESSION_JBIG, [fillOrder](TIFF* tif) {
                            TIFFSetField(tif, TIFFTAG_FILLORDER, fillOrder);
                          }},
                         {std::vector<uint8_t>(8 * 64, 0x55)});
    ASSERT_TRUE(decodeTiffBytes(tiff)) << failureReason();
    // The header's width and height, big-endian, as libtiff hands them
    // over: bit-reversed in the file unless lsb-to-msb. libtiff writes the
    // strip first, after the file's 8-byte header.
    const size_t sizeAt = 8 + 4;
    auto patched = [&](std::vector<uint8_t> size) {
      std::vector<uint8_t> file = tiff;
      if (fillOrder == FILLORDER_MSB2LSB) TIFFReverseBits(size.data(), tmsize_t(size.size()));
      std::copy(size.begin(), size.end(), file.begin() + long(sizeAt));
      return file;
    };
    ASSERT_EQ(patched({0, 0, 0, 64, 0, 0, 0, 64}), tiff);
    const struct {
      const char* what;
      std::vector<uint8_t> file;
    } cases[] = {
        {"a million pixels square", patched({0, 0x0F, 0x42, 0x40, 0, 0x0F, 0x42, 0x40})},
        {"four thousand million rows", patched({0, 0, 0, 64, 0xFF, 0xFF, 0xFF, 0xFF})},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      EXPECT_FALSE(decodeTiffBytes(c.file));
      EXPECT_NE(kxrxLastFailure().status, Kxcore::eOk);
    }
  }
}

// Signed and floating-point samples are stretched from the least to the
// greatest finite one, one range for the colour samples; NaN and infinities
// are 0, an image of one value is 128.
TEST(Tiff, StretchesSignedAndFloatingPointSamplesOverTheirRange) {
  auto samples = [](uint32_t width, uint32_t height, uint16_t bits, uint16_t count, uint16_t photometric,
                    uint16_t format) {
    std::vector<Tag> tags = basicTags(width, height, bits, count, 1, photometric);
    tags.push_back({339, kShort, std::vector<uint32_t>(count, format)});
    return tags;
  };
  const float nan = NAN, inf = INFINITY;
  // Half floats: 1, -2, 0.5, NaN, the least subnormal.
  const std::vector<uint8_t> halves = bytesOf<uint16_t>({0x3C00, 0xC000, 0x3800, 0x7E00, 0x0001});
  // 1024 rows, each 1 to 3 one above the other: 2 x 2 pixels of RGB, planar.
  const std::vector<std::vector<uint8_t>> planes = {bytesOf<float>({0, 4, 1, 1}), bytesOf<float>({1, 3, 1, 1}),
                                                    bytesOf<float>({2, 2, 1, 1})};
  std::vector<Tag> planar = samples(2, 2, 32, 3, 2, 3);
  planar.push_back({284, kShort, {2}});
  struct Case {
    const char* what;
    std::vector<uint8_t> file;
    uint32_t bitCount;
    std::vector<uint8_t> shown;  // rows from the top
  };
  const Case cases[] = {
      {"32-bit float, no-data values", makeTiff(samples(6, 1, 32, 1, 1, 3), {bytesOf<float>({-1.5, 0, nan, 2.5, inf, -inf})}),
       8, {0, 96, 0, 255, 0, 0}},
      {"64-bit float", makeTiff(samples(3, 1, 64, 1, 1, 3), {bytesOf<double>({1.7e308, -1.7e308, 0})}), 8, {255, 0, 128}},
      {"16-bit float", makeTiff(samples(5, 1, 16, 1, 1, 3), {halves}), 8, {255, 0, 213, 0, 170}},
      {"8-bit signed", makeTiff(samples(3, 1, 8, 1, 1, 2), {bytesOf<int8_t>({-128, 127, 0})}), 8, {0, 255, 128}},
      {"16-bit signed", makeTiff(samples(3, 1, 16, 1, 1, 2), {bytesOf<int16_t>({-300, 700, 200})}), 8, {0, 255, 128}},
      {"32-bit signed", makeTiff(samples(2, 1, 32, 1, 1, 2), {bytesOf<int32_t>({INT32_MIN, INT32_MAX})}), 8, {0, 255}},
      {"64-bit signed", makeTiff(samples(3, 1, 64, 1, 1, 2), {bytesOf<int64_t>({INT64_MIN, INT64_MAX, 0})}), 8,
       {0, 255, 128}},
      {"one value", makeTiff(samples(2, 1, 32, 1, 1, 3), {bytesOf<float>({7, 7})}), 8, {128, 128}},
      {"one value and no data", makeTiff(samples(2, 1, 32, 1, 1, 3), {bytesOf<float>({nan, -3})}), 8, {0, 128}},
      {"no data at all", makeTiff(samples(2, 1, 32, 1, 1, 3), {bytesOf<float>({nan, inf})}), 8, {0, 0}},
      {"RGB over one range", makeTiff(samples(2, 1, 32, 3, 2, 3), {bytesOf<float>({0, 1, 2, 4, 3, 2})}), 24,
       {128, 64, 0, 128, 191, 255}},
      {"RGB in planes", makeTiff(planar, planes), 24, {128, 64, 0, 128, 191, 255, 64, 64, 64, 64, 64, 64}},
      {"without a photometric",
       makeTiff({{256, kLong, {2}}, {257, kLong, {1}}, {258, kShort, {32}}, {259, kShort, {1}}, {277, kShort, {1}},
                 {339, kShort, {3}}},
                {bytesOf<float>({5, 6})}),
       8, {0, 255}},
      // libtiff makes the samples past the first extra ones.
      {"without a photometric, of three samples",
       makeTiff({{256, kLong, {2}}, {257, kLong, {1}}, {258, kShort, {32, 32, 32}}, {259, kShort, {1}},
                 {277, kShort, {3}}, {339, kShort, {3, 3, 3}}},
                {bytesOf<float>({5, 100, 100, 6, -100, -100})}),
       8, {0, 255}},
      {"64-bit float, big-endian, deflate",
       writeWithLibtiff({3, 1, 64, 1, 1, COMPRESSION_ADOBE_DEFLATE, {}, SAMPLEFORMAT_IEEEFP, "wb"},
                        {bytesOf<double>({-0.25, 0.5, 0.25})}),
       8, {0, 255, 170}},
      // As GIS software writes elevations: tiles, deflate, the floating-point
      // predictor (which libtiff 4.5 writes wrongly in big-endian files).
      {"tiled, deflate, floating-point predictor",
       writeWithLibtiff({20, 3, 32, 1, 1, COMPRESSION_ADOBE_DEFLATE,
                         [](TIFF* tif) {
                           TIFFSetField(tif, TIFFTAG_PREDICTOR, PREDICTOR_FLOATINGPOINT);
                           TIFFSetField(tif, TIFFTAG_TILEWIDTH, 16);
                           TIFFSetField(tif, TIFFTAG_TILELENGTH, 16);
                         },
                         SAMPLEFORMAT_IEEEFP},
                        [] {
                          std::vector<float> tile(16 * 16, -10.f);
                          tile[0] = 100, tile[17] = 50;
                          std::vector<float> right(16 * 16, 42.f);  // the 4 columns of the image and padding
                          right[16 * 2 + 3] = -110;
                          return std::vector<std::vector<uint8_t>>{
                              {reinterpret_cast<uint8_t*>(tile.data()), reinterpret_cast<uint8_t*>(tile.data() + 256)},
                              {reinterpret_cast<uint8_t*>(right.data()), reinterpret_cast<uint8_t*>(right.data() + 256)}};
                        }()),
       8, [] {
         // -110 .. 100: -10 is 121.4, 42 is 184.6, 50 is 194.3
         std::vector<uint8_t> rows(60, 121);
         for (int y = 0; y < 3; ++y)
           for (int x = 16; x < 20; ++x) rows[size_t(y * 20 + x)] = 185;
         rows[0] = 255, rows[21] = 194, rows[2 * 20 + 19] = 0;
         return rows;
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<Bitmap> bitmap = decodeTiffBytes(c.file);
    ASSERT_TRUE(bitmap) << failureReason();
    EXPECT_EQ(bitmap->bitCount(), c.bitCount);
    EXPECT_EQ(shownBytes(*bitmap), c.shown);
    if (c.bitCount == 8) {
      for (int i : {0, 128, 255}) EXPECT_EQ(bitmap->palette()[i].rgbGreen, i);
    }
    expectEveryPathAgrees(c.file, *bitmap);
  }
  // Min-is-white shows the stretched values through a turned palette.
  std::unique_ptr<Bitmap> white = decodeTiffBytes(makeTiff(samples(2, 1, 16, 1, 0, 2), {bytesOf<int16_t>({-5, 5})}));
  ASSERT_TRUE(white) << failureReason();
  EXPECT_EQ(shownBytes(*white), (std::vector<uint8_t>{0, 255}));
  EXPECT_EQ(white->palette()[0].rgbRed, 255);
  EXPECT_EQ(white->palette()[255].rgbRed, 0);
}

// The first pass finds the range a strip at a time: an image whose samples
// are more than the host lets one decode take, but whose bitmap is less,
// opens.
TEST(Tiff, StretchedSamplesAreReadTwiceRatherThanHeld) {
  constexpr uint32_t kSide = 1024, kRows = 64;  // 4 MiB of floats, a bitmap of 1 MiB
  std::vector<Tag> tags = basicTags(kSide, kSide, 32, 1, 1, 1);
  tags.push_back({278, kLong, {kRows}});
  tags.push_back({339, kShort, {3}});
  std::vector<std::vector<uint8_t>> strips;
  for (uint32_t top = 0; top < kSide; top += kRows) {
    std::vector<float> strip;
    for (uint32_t y = top; y < top + kRows; ++y)
      for (uint32_t x = 0; x < kSide; ++x) strip.push_back(float(x + y) - 1000);
    strips.emplace_back(reinterpret_cast<uint8_t*>(strip.data()), reinterpret_cast<uint8_t*>(strip.data() + strip.size()));
  }
  const std::vector<uint8_t> file = makeTiff(tags, strips);
  const DecodedBytesLimit limit(2u << 20);
  std::unique_ptr<Bitmap> bitmap = decodeTiffBytes(file);
  ASSERT_TRUE(bitmap) << failureReason();
  EXPECT_EQ(pixelValue(*bitmap, 0, 0), 0u);
  EXPECT_EQ(pixelValue(*bitmap, kSide - 1, kSide - 1), 255u);
  EXPECT_EQ(pixelValue(*bitmap, kSide - 1, 0), 128u);  // 1023 of 2046
  const std::unique_ptr<Bitmap> thumbnail = Vimg::decodeTiffThumbnail(Vimg::MemorySource(file.data(), file.size()), {64, 64});
  ASSERT_TRUE(thumbnail) << failureReason();
}

// Threads decode the strips of a large image band by band: the range is that
// of the strips shown, before the first broken one, not of all decoded.
TEST(Tiff, StretchedRangeIsThatOfTheStripsShown) {
  constexpr uint32_t kWidth = 2048, kHeight = 2304, kRows = 64, kBroken = 5;  // 18 MiB of floats
  std::vector<Tag> tags = basicTags(kWidth, kHeight, 32, 1, 32773, 1);
  tags.push_back({278, kLong, {kRows}});
  tags.push_back({339, kShort, {3}});
  std::vector<std::vector<uint8_t>> strips;
  for (uint32_t top = 0; top < kHeight; top += kRows) {
    std::vector<float> strip;
    for (uint32_t y = top; y < top + kRows; ++y)
      for (uint32_t x = 0; x < kWidth; ++x) strip.push_back(top / kRows < kBroken ? float(x + y) : 1e6f);
    strips.push_back(top / kRows == kBroken
                         ? std::vector<uint8_t>{0x7F, 1}
                         : packBits({reinterpret_cast<uint8_t*>(strip.data()),
                                     reinterpret_cast<uint8_t*>(strip.data() + strip.size())}));
  }
  std::unique_ptr<Bitmap> bitmap = decodeTiffBytes(makeTiff(tags, strips));
  ASSERT_TRUE(bitmap) << failureReason();
  const uint32_t last = kBroken * kRows - 1;  // x + y runs from 0 to kWidth - 1 + last
  EXPECT_EQ(pixelValue(*bitmap, 0, 0), 0u);
  EXPECT_EQ(pixelValue(*bitmap, kWidth - 1, last), 255u);
  EXPECT_EQ(pixelValue(*bitmap, (kWidth - 1 + last) / 2, 0), 128u);  // 127.5
  for (uint32_t y : {last + 1, kHeight - 1}) EXPECT_TRUE(rowIsZero(*bitmap, y)) << y;
}

// Samples of `bits` bits packed from the high bit down, each row of perRow
// samples starting on a byte.
std::vector<uint8_t> packed(unsigned bits, size_t perRow, const std::vector<uint32_t>& samples) {
  std::vector<uint8_t> out;
  size_t used = 0;
  for (size_t i = 0; i < samples.size(); ++i) {
    if (i % perRow == 0) used = (used + 7) / 8 * 8;
    for (unsigned b = bits; b-- > 0; ++used) {
      if (used % 8 == 0) out.push_back(0);
      if (samples[i] >> b & 1) out.back() |= uint8_t(0x80 >> used % 8);
    }
  }
  return out;
}

// Samples of other widths than 1, 2, 4, 8 and 16 bits, and colour ones
// below 8 bits, become bytes: v * 255 / (2^bits - 1) rounded, palette indices
// as they are. Grey is 8-bit grey, colour 24 bits, with alpha 32.
TEST(Tiff, ScalesSamplesOfOtherWidthsToBytes) {
  using Colours = std::vector<uint32_t>;  // 0xRRGGBB per entry, the first few
  std::vector<uint32_t> map5(3 * 32, 0);
  map5[3] = 0xFF00, map5[32 + 3] = 0x8000, map5[64 + 3] = 0x4000;
  std::vector<Tag> planar = basicTags(2, 1, 10, 3, 1, 2);
  planar.push_back({284, kShort, {2}});
  std::vector<Tag> tiled = basicTags(20, 1, 12, 1, 1, 1);
  tiled.push_back({322, kLong, {16}});
  tiled.push_back({323, kLong, {16}});
  std::vector<uint32_t> left(16 * 16, 0), right(16 * 16, 4095);
  left[15] = 4095;
  struct Case {
    const char* what;
    std::vector<uint8_t> file;
    uint32_t bitCount;
    std::vector<uint8_t> shown;  // rows from the top
    Colours colours = {};
  };
  const Case cases[] = {
      {"12-bit grey", makeTiff(basicTags(4, 1, 12, 1, 1, 1), {packed(12, 4, {0, 4095, 2048, 1})}), 8, {0, 255, 128, 0}},
      {"3-bit grey", makeTiff(basicTags(8, 1, 3, 1, 1, 1), {packed(3, 8, {0, 1, 2, 3, 4, 5, 6, 7})}), 8,
       {0, 36, 73, 109, 146, 182, 219, 255}},
      {"12-bit grey, each row from a byte",
       makeTiff(basicTags(3, 2, 12, 1, 1, 1), {packed(12, 3, {4095, 0, 4095, 0, 4095, 0})}), 8, {255, 0, 255, 0, 255, 0}},
      {"12-bit grey in tiles",
       makeTiff(tiled, {packed(12, 16, left), packed(12, 16, right)}), 8,
       {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 255, 255, 255, 255, 255}},
      {"12-bit grey, a second sample left out",
       makeTiff(basicTags(2, 1, 12, 2, 1, 1), {packed(12, 4, {4095, 7, 0, 9})}), 8, {255, 0}},
      {"6-bit min-is-white", makeTiff(basicTags(2, 1, 6, 1, 1, 0), {packed(6, 2, {0, 63})}), 8, {0, 255},
       {0xFFFFFF, 0xFEFEFE}},
      {"5-bit palette", makeTiff(with(basicTags(2, 1, 5, 1, 1, 3), {{320, kShort, map5}}), {packed(5, 2, {3, 31})}), 8,
       {3, 31}, {0, 0, 0, 0xFF8040}},
      {"1-bit RGB", makeTiff(basicTags(2, 1, 1, 3, 1, 2), {packed(1, 6, {1, 0, 1, 0, 1, 0})}), 24,
       {255, 0, 255, 0, 255, 0}},
      {"2-bit RGB", makeTiff(basicTags(1, 1, 2, 3, 1, 2), {packed(2, 3, {3, 1, 2})}), 24, {170, 85, 255}},
      {"4-bit RGB", makeTiff(basicTags(2, 1, 4, 3, 1, 2), {packed(4, 6, {15, 0, 8, 1, 2, 3})}), 24,
       {136, 0, 255, 51, 34, 17}},
      {"10-bit RGB in planes",
       makeTiff(planar, {packed(10, 2, {1023, 0}), packed(10, 2, {512, 1023}), packed(10, 2, {0, 1})}), 24,
       {0, 128, 255, 0, 255, 0}},
      {"4-bit RGBA, unassociated",
       makeTiff(with(basicTags(1, 1, 4, 4, 1, 2), {{338, kShort, {2}}}), {packed(4, 4, {15, 0, 0, 8})}), 32,
       {0, 0, 255, 136}},
      {"4-bit grey and alpha",
       makeTiff(with(basicTags(1, 1, 4, 2, 1, 1), {{338, kShort, {2}}}), {packed(4, 2, {5, 10})}), 32,
       {85, 85, 85, 170}},
      {"4-bit CMYK", makeTiff(basicTags(1, 1, 4, 4, 1, 5), {packed(4, 4, {0, 15, 0, 0})}), 24, {255, 0, 255}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<Bitmap> bitmap = decodeTiffBytes(c.file);
    ASSERT_TRUE(bitmap) << failureReason();
    EXPECT_EQ(bitmap->bitCount(), c.bitCount);
    EXPECT_EQ(shownBytes(*bitmap), c.shown);
    Colours colours;
    for (size_t i = 0; i < c.colours.size(); ++i) {
      const Vimg::RgbQuad q = bitmap->palette()[i];
      colours.push_back(uint32_t(q.rgbRed) << 16 | q.rgbGreen << 8 | q.rgbBlue);
    }
    EXPECT_EQ(colours, c.colours);
    expectEveryPathAgrees(c.file, *bitmap);
  }
}

// What the host and the loader see of a file: its fast information, and the
// decode into the caller's memory, agree with the decode, for an image read
// in two passes, one unpacked and one of a newer scheme.
TEST(Tiff, FileInformationAndTheLoadersDecodeAgreeWithTheDecode) {
  const TempFolder folder("kx_tiff_paths");
  struct Rows {
    static void* allocate(void* context, uint64_t bytes) {
      auto* blocks = static_cast<std::vector<std::unique_ptr<uint8_t[]>>*>(context);
      blocks->emplace_back(new uint8_t[size_t(bytes)]);
      return blocks->back().get();
    }
  };
  const struct {
    const char* name;
    std::vector<uint8_t> file;
  } cases[] = {
      {"float.tif", makeTiff(with(basicTags(3, 2, 32, 1, 1, 1), {{339, kShort, {3}}}), {bytesOf<float>({-1, 0, 1, 2, NAN, 3})})},
      {"rgb12.tif", makeTiff(basicTags(2, 1, 12, 3, 1, 2), {packed(12, 6, {4095, 0, 100, 1, 2, 3})})},
      {"webp.tif", makeTiff(basicTags(5, 3, 8, 3, 50001, 2), {oneColourWebp(5, 3, 1, 2, 3)})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::unique_ptr<Bitmap> decoded = decodeTiffBytes(c.file);
    ASSERT_TRUE(decoded) << failureReason();
    std::ofstream(folder.file(c.name), std::ios::binary)
        .write(reinterpret_cast<const char*>(c.file.data()), std::streamsize(c.file.size()));
    const std::u16string path = toKxString(folder.file(c.name)).kwszPtr();
    const Vimg::ImageInfo info = Vimg::ImageUtils::fastGetImageInfo(path.c_str());
    EXPECT_EQ(info.status, 1);
    EXPECT_EQ(info.width, decoded->width());
    EXPECT_EQ(info.height, decoded->height());
    EXPECT_EQ(uint32_t(info.bytesPerPixel), decoded->bitCount() / 8);
    std::vector<std::unique_ptr<uint8_t[]>> blocks;
    Vimg::Image image;
    ASSERT_EQ(image.getUserBuffer()->decodeFileInto(path, {Rows::allocate, &blocks}), 0) << failureReason();
    const Vimg::DibRecord& record = *image.getUserBuffer()->dibRecord(0);
    ASSERT_EQ(record.bits, blocks.at(0).get());
    EXPECT_EQ(record.bitCount, decoded->bitCount());
    ASSERT_EQ(record.stride, decoded->stride());
    EXPECT_EQ(std::memcmp(record.bits, decoded->bits(), size_t(record.stride * decoded->height())), 0);
    EXPECT_EQ(record.colorTableSize, uint64_t(decoded->paletteEntries()) * 4);
  }
}

}  // namespace
#endif
