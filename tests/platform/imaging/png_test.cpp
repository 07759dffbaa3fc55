// The decoder over libspng is built on POSIX only; Windows decodes through WIC.
#if !defined(_WIN32)

#include <gtest/gtest.h>
#include <spng.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#if defined(__linux__)
#include <malloc.h>
#endif

#include "host/kxerror.h"
#include "platform/imaging/codecs.h"
#include "platform/imaging/thumbnail.h"
#include "tests/platform/imaging/corpus_support.h"
#include "tests/support/peak_memory.h"

namespace {

using Vimg::Bitmap;

// The depth and picture of every `ok` PNG of the corpus, made with this
// decoder and checked equal to Pillow's RGBA rendering, except where Pillow
// is wrong: 16-bit grey (the reference took the high byte of Pillow's 16-bit
// values) and 4-bit grey with tRNS (Pillow compares the tRNS level, 15, with
// samples scaled to 8 bits and finds none transparent).
const kxtest::Expected kExpected[] = {
    {"png/basn0g01.png", 1, 0xf76ab9c2cc275b5dull},
    {"png/basn0g02.png", 4, 0x100bbcf53d1fd325ull},
    {"png/basn0g04.png", 4, 0xca83a263da76ab25ull},
    {"png/basn0g08.png", 8, 0x11ed8979ce4d7b4dull},
    {"png/basn0g16.png", 8, 0x565667f6b6f01665ull},
    {"png/basn2c08.png", 24, 0x6d0a594462868f25ull},
    {"png/basn2c16.png", 24, 0x016a07c086368525ull},
    {"png/basn3p01.png", 1, 0x83e9607069333725ull},
    {"png/basn3p02.png", 4, 0xe1b97808c557cb25ull},
    {"png/basn3p04.png", 4, 0x817fff880b5d72c5ull},
    {"png/basn3p08.png", 8, 0x3733a8885d80db25ull},
    {"png/basn4a08.png", 32, 0x8b810a2c0c7ded2eull},
    {"png/basn4a16.png", 32, 0xdccbda8afacdf245ull},
    {"png/basn6a08.png", 32, 0x4a3d561b8254af79ull},
    {"png/basn6a16.png", 32, 0xda52a358bb15bcc6ull},
    {"png/ftbbn0g01.png", 32, 0x375832c5d544f7a1ull},
    {"png/ftbbn0g02.png", 32, 0xa515a0f40cc67686ull},
    {"png/ftbbn0g04.png", 32, 0xb7510d89a3abc474ull},
    {"png/ftbbn2c16.png", 32, 0x1d4bfd9ee78d00adull},
    {"png/ftbbn3p08.png", 32, 0x6619db5c58d822f7ull},
    {"png/ftbgn2c16.png", 32, 0x1d4bfd9ee78d00adull},
    {"png/ftbgn3p08.png", 32, 0x6619db5c58d822f7ull},
    {"png/ftbrn2c08.png", 32, 0x1d4bfd9ee78d00adull},
    {"png/ftbwn0g16.png", 32, 0x489c2bdadb36b63bull},
    {"png/ftbwn3p08.png", 32, 0x6619db5c58d822f7ull},
    {"png/ftbyn3p08.png", 32, 0x6619db5c58d822f7ull},
    {"png/ftp0n0g08.png", 8, 0x162fa510b7ff822eull},
    {"png/ftp0n2c08.png", 24, 0xcca7d2a511030be9ull},
    {"png/ftp0n3p08.png", 8, 0xfd1fa2a0c996ef7full},
    {"png/ftp1n3p08.png", 32, 0x6619db5c58d822f7ull},
    {"png/ibasn0g08.png", 8, 0x11ed8979ce4d7b4dull},
    {"png/ibasn0g16.png", 8, 0x565667f6b6f01665ull},
    {"png/ibasn2c08.png", 24, 0x6d0a594462868f25ull},
    {"png/ibasn2c16.png", 24, 0x016a07c086368525ull},
    {"png/ibasn3p08.png", 8, 0x3733a8885d80db25ull},
    {"png/ibasn4a08.png", 32, 0x8b810a2c0c7ded2eull},
    {"png/ibasn4a16.png", 32, 0xdccbda8afacdf245ull},
    {"png/ibasn6a08.png", 32, 0x4a3d561b8254af79ull},
    {"png/ibasn6a16.png", 32, 0xda52a358bb15bcc6ull},
    {"png/iftbbn2c16.png", 32, 0x1d4bfd9ee78d00adull},
    {"png/iftbbn3p08.png", 32, 0x6619db5c58d822f7ull},
    {"png/iftbgn2c16.png", 32, 0x1d4bfd9ee78d00adull},
    {"png/iftbgn3p08.png", 32, 0x6619db5c58d822f7ull},
    {"png/iftbrn2c08.png", 32, 0x1d4bfd9ee78d00adull},
    {"png/iftbwn0g16.png", 32, 0x489c2bdadb36b63bull},
    {"png/iftbwn3p08.png", 32, 0x6619db5c58d822f7ull},
    {"png/iftbyn3p08.png", 32, 0x6619db5c58d822f7ull},
    {"png/iftp0n0g08.png", 8, 0x162fa510b7ff822eull},
    {"png/iftp0n2c08.png", 24, 0xcca7d2a511030be9ull},
    {"png/iftp0n3p08.png", 8, 0xfd1fa2a0c996ef7full},
    {"png/iftp1n3p08.png", 32, 0x6619db5c58d822f7ull},
    {"png/interlaced/ibasn0g01.png", 1, 0xf76ab9c2cc275b5dull},
    {"png/interlaced/ibasn0g02.png", 4, 0x100bbcf53d1fd325ull},
    {"png/interlaced/ibasn0g04.png", 4, 0xca83a263da76ab25ull},
    {"png/interlaced/ibasn3p01.png", 1, 0x83e9607069333725ull},
    {"png/interlaced/ibasn3p02.png", 4, 0xe1b97808c557cb25ull},
    {"png/interlaced/ibasn3p04.png", 4, 0x817fff880b5d72c5ull},
    {"png/interlaced/iftbbn0g01.png", 32, 0x375832c5d544f7a1ull},
    {"png/interlaced/iftbbn0g02.png", 32, 0xa515a0f40cc67686ull},
    {"png/interlaced/iftbbn0g04.png", 32, 0xb7510d89a3abc474ull},
    {"tiff/ref/tiff_16bit_RGB_target.png", 24, 0x852be9b41d7c1019ull},
    {"tiff/ref/tiff_16bit_RGBa_target.png", 32, 0xc179aa737d942ee0ull},
    {"tiff/ref/tiff_adobe_deflate.png", 24, 0xebc872a2815d775bull},
    {"tiff/ref/g4-fillorder-test.png", 1, 0x278cb64b2f37e414ull},
    {"tiff/ref/pil136.png", 32, 0xae69fd9220cfc901ull},
    {"tiff/ref/copyleft.png", 8, 0xbb8b741eed9d8db0ull},
    {"ico/ref/hopper_mask.png", 32, 0x62d55f3ddd470784ull},
    {"tga/common/1x1_l.png", 8, 0x9d868bad2b3b13d8ull},
    {"tga/common/200x32_l.png", 8, 0x8bf5c6d3e3d576e0ull},
    {"tga/common/200x32_la.png", 32, 0xbc12e2b7c7162f33ull},
    {"tga/common/200x32_p.png", 8, 0xe79dbfcd7f6e779full},
    {"tga/common/200x32_rgb.png", 24, 0xca3f4c08ba3607c5ull},
    {"tga/common/200x32_rgba.png", 32, 0xd3d8659d50f4f6d7ull},
    {"tga/ref/p_16.png", 32, 0x582c4abaf6104325ull},
    {"tga/ref/cross_scan_line.png", 8, 0xd7fd3f5d608d8c0dull},
    {"bmp/ref/bw_gradient.png", 8, 0xe71ce16cd9f30f25ull},
    {"bmp/ref/clipboard_target.png", 24, 0xde30a1fcfe68e595ull},
};

// The decoder and the header reader go into the same check, each PNG marked `ok` being held
// against its depth and picture hash in the table above. A deliberate change to the depth the
// decoder picks or to its pixels therefore needs new entries there.
TEST(PngDecoder, CorpusFilesGiveTheirReferencePixels) {
  kxtest::expectCorpusPictures({"PNG"}, Vimg::decodePng, Vimg::readPngInfo, kExpected);
}

TEST(PngDecoder, DamagedFilesFailWithAReasonOrGiveASaneImage) {
  kxtest::expectDamagedFilesSafe({"PNG"}, Vimg::decodePng, Vimg::readPngInfo);
  // Kept, as Pillow keeps it, without its signature's first byte: its tRNS is
  // longer than its palette.
  for (const kxtest::CorpusFile& file : kxtest::corpusFiles({"PNG"})) {
    if (file.path != "bad/pngtest_bad.png.bin") continue;
    std::vector<uint8_t> bytes = kxtest::readBytes(kxtest::kImageCorpus + file.path);
    // A PNG signature starts with 0x89. With that byte back in front, the decoder gets past the
    // signature and reaches the palette and tRNS chunks, which are the point of this case.
    bytes.insert(bytes.begin(), 0x89);
    kxtest::decodeCleanly(Vimg::decodePng, Vimg::readPngInfo, Vimg::MemorySource(bytes.data(), bytes.size()), file);
  }
}

// libspng's own rows of a non-interlaced PNG as 8-bit RGBA, a row at a time
// until its data ends or fails; none when it cannot start. It reads from a
// stream, as the decoder has it read: given a buffer, it refuses a cut file
// before its first row.
std::vector<kxtest::Pixels> spngRows(const std::vector<uint8_t>& bytes) {
  // The callback gets this struct through a bare pointer, and the struct only refers to the
  // caller's bytes. It is declared before the context, so it is destroyed after it and outlives
  // every read.
  struct Stream {
    const std::vector<uint8_t>& bytes;
    size_t at = 0;
    static int read(spng_ctx*, void* user, void* dst, size_t length) {
      auto& s = *static_cast<Stream*>(user);
      // `at` moves only after this check passes, so it never exceeds the size and the subtraction
      // cannot wrap. A request longer than what is left gets nothing at all: with 10 bytes left, a
      // read of 16 copies none and leaves `at` where it was.
      if (s.bytes.size() - s.at < length) return SPNG_IO_EOF;
      std::memcpy(dst, s.bytes.data() + s.at, length);
      s.at += length;
      return 0;
    }
  } stream{bytes};
  std::vector<kxtest::Pixels> rows;
  const std::unique_ptr<spng_ctx, decltype(&spng_ctx_free)> ctx(spng_ctx_new(0), spng_ctx_free);
  spng_ihdr ihdr{};
  size_t size = 0;
  // The order matters: the stream has to be set before the header can be read, and the header
  // gives the size. With a null buffer and the progressive flag the last call decodes no pixels,
  // it only prepares the row calls below. The first nonzero result stops the chain and leaves the
  // list empty. SPNG_DECODE_TRNS makes tRNS count in the alphas.
  if (spng_set_png_stream(ctx.get(), Stream::read, &stream) || spng_get_ihdr(ctx.get(), &ihdr) ||
      spng_decoded_image_size(ctx.get(), SPNG_FMT_RGBA8, &size) ||
      spng_decode_image(ctx.get(), nullptr, 0, SPNG_FMT_RGBA8, SPNG_DECODE_PROGRESSIVE | SPNG_DECODE_TRNS))
    return rows;
  kxtest::Pixels row(ihdr.width);
  int error = 0;
  do {
    error = spng_decode_row(ctx.get(), row.data(), 4 * row.size());
    // libspng returns SPNG_EOI together with the last row, so that row counts although the code is
    // not zero. After any other error the buffer is not a finished row and is dropped. Both cases
    // end the loop.
    if (!error || error == SPNG_EOI) rows.push_back(row);
  } while (!error);
  return rows;
}

// The interlace method is the last byte of IHDR's data: 8 bytes of signature, 8 of length and
// type, then 12 bytes of size, depth, colour type, compression and filter put it at 28. A file too
// short to have it counts as not interlaced and is still compared.
bool isInterlaced(const std::vector<uint8_t>& png) { return png.size() > 28 && png[28] != 0; }

// Whole and cut short, from a file and from memory: the rows libspng gives,
// then zero rows; no image where libspng gives no row. libspng reads a cut
// chunk's data in blocks and loses the last one: a cut file may give more of
// the whole file's rows than libspng does, never fewer, never others.
TEST(PngDecoder, EveryCorpusFileGivesLibspngsRows) {
  kxtest::TempFolder folder("kx_png_spng");
  unsigned compared = 0;
  for (const kxtest::CorpusFile& file : kxtest::corpusFiles({"PNG"})) {
    const std::vector<uint8_t> png = kxtest::readBytes(kxtest::kImageCorpus + file.path);
    // An interlaced file gives its rows pass by pass, so the row list of spngRows would not line
    // up with picture rows.
    if (isInterlaced(png)) continue;
    const std::vector<kxtest::Pixels> whole = spngRows(png);
    for (const double fraction : {1.0, 0.75, 0.4}) {
      const kxtest::FileAndMemory copies(folder, png, size_t(double(png.size()) * fraction));
      // The uncut copy has the same bytes as the corpus file, so its rows are reused and not
      // decoded again.
      const std::vector<kxtest::Pixels> expected = fraction == 1.0 ? whole : spngRows(copies.bytes());
      for (const Vimg::ByteSource* input : copies.inputs()) {
        SCOPED_TRACE(testing::Message() << file.path << " cut at " << fraction
                                        << (input == copies.inputs()[0] ? " from a file" : " from memory"));
        ASSERT_TRUE(input);
        // Cleared before each decode, so that a reason printed below belongs to this input and not
        // to an earlier one.
        kxrxClearLastFailure();
        const std::unique_ptr<Bitmap> ours = Vimg::decodePng(*input);
        if (expected.empty()) {
          EXPECT_FALSE(ours);
          continue;
        }
        ASSERT_TRUE(ours) << kxtest::failureReason();
        ++compared;
        // This must hold before rows are compared: rowIs reads our bitmap at every row libspng
        // gave, and a shorter bitmap would be read past its end.
        ASSERT_LE(expected.size(), ours->height());
        const auto rowIs = [&ours](uint32_t y, const kxtest::Pixels& row) {
          for (uint32_t x = 0; x < ours->width(); ++x)
            if (kxtest::rgbaAt(*ours, x, y) != row[x]) return false;
          return true;
        };
        uint32_t y = 0;
        // One `y` runs through all the loops from here on. If the whole file has 32 rows, libspng
        // gives 20 of the cut one and our decoder 22, this loop takes rows 0 to 19, the next
        // accepts 20 and 21 as rows of the whole file, and the last requires 22 to 31 to be zero.
        for (; y < expected.size(); ++y) ASSERT_TRUE(rowIs(y, expected[y])) << "row " << y;
        while (y < whole.size() && y < ours->height() && !kxtest::rowIsZero(*ours, y) && rowIs(y, whole[y])) ++y;
        // A damaged file of the corpus cut in itself has no whole to show its
        // last rows: those must at least end in zero rows.
        if (fraction == 1.0 && file.outcome == "fail-or-safe")
          while (y < ours->height() && !kxtest::rowIsZero(*ours, y)) ++y;
        for (; y < ours->height(); ++y) ASSERT_TRUE(kxtest::rowIsZero(*ours, y)) << "row " << y;
      }
    }
  }
  // Without a minimum the test would also pass if the corpus were empty or if nearly every file
  // gave no rows.
  EXPECT_GT(compared, 100u);
}

// A wrong CRC in the first, a middle or the last IDAT chunk: the rows
// libspng gives before it stops there, then zero rows.
TEST(PngDecoder, IdatWithAWrongCrcEndsTheRowsWhereLibspngEndsThem) {
  const std::vector<uint8_t> png = kxtest::readBytes(kxtest::kImageCorpus + "tiff/ref/tiff_adobe_deflate.png");
  ASSERT_FALSE(png.empty());
  std::vector<size_t> idatCrcs;  // where each IDAT chunk's CRC is
  // A chunk is a 4-byte big-endian length, a 4-byte type, the data and a 4-byte CRC, so it takes
  // 12 bytes more than its length says. The first one follows the 8-byte signature: IHDR at 8 with
  // 13 bytes of data has its CRC at 29, and the next chunk starts at 33. The loop condition keeps
  // the length and type reads inside the file.
  for (size_t at = 8; at + 12 <= png.size();) {
    const size_t length = size_t(png[at]) << 24 | size_t(png[at + 1]) << 16 | size_t(png[at + 2]) << 8 | png[at + 3];
    if (std::memcmp(&png[at + 4], "IDAT", 4) == 0) idatCrcs.push_back(at + 8 + length);
    at += 12 + length;
  }
  // With exactly three IDAT chunks the loop below covers a first, a middle and a last one. Another
  // reference file would need the same layout.
  ASSERT_EQ(idatCrcs.size(), 3u);
  for (const size_t crcAt : idatCrcs) {
    SCOPED_TRACE(testing::Message() << "CRC at " << crcAt);
    std::vector<uint8_t> bad = png;
    // One flipped bit in the stored CRC is enough for a mismatch, and the compressed data stays
    // intact, so lost rows can only come from the CRC check.
    bad[crcAt] ^= 0x40;
    const std::vector<kxtest::Pixels> expected = spngRows(bad);
    kxrxClearLastFailure();
    const std::unique_ptr<Bitmap> ours = Vimg::decodePng(Vimg::MemorySource(bad.data(), bad.size()));
    // No row from libspng means that our decoder must refuse the file too, and with the status for
    // invalid data, not merely return null.
    if (expected.empty()) {
      EXPECT_FALSE(ours);
      EXPECT_EQ(kxrxLastFailure().status, Kxcore::eInvalidImageData);
      continue;
    }
    ASSERT_TRUE(ours) << kxtest::failureReason();
    for (uint32_t y = 0; y < ours->height(); ++y) {
      if (y >= expected.size()) {
        ASSERT_TRUE(kxtest::rowIsZero(*ours, y)) << "row " << y;
        continue;
      }
      for (uint32_t x = 0; x < ours->width(); ++x)
        ASSERT_EQ(kxtest::rgbaAt(*ours, x, y), expected[y][x]) << x << "," << y;
    }
  }
}

// A PNG made by spng's encoder from rows of packed samples.
struct PngShape {
  uint32_t width, height;
  // The values are those IHDR stores. The depth is bits per sample, not per pixel: truecolour at
  // depth 8 takes 24 bits a pixel.
  uint8_t colourType, depth;
  bool interlaced;
};

// `samples` must hold sampleBytes(shape) bytes, with each row filled up to a whole byte. The
// result is empty when the encoder fails, which is what the callers' checks for an empty vector
// catch.
std::vector<uint8_t> encodePng(const PngShape& shape, const std::vector<uint8_t>& samples,
                               const spng_phys* phys = nullptr, const spng_trns* trns = nullptr) {
  spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
  spng_set_option(ctx, SPNG_ENCODE_TO_BUFFER, 1);
  spng_set_option(ctx, SPNG_IMG_COMPRESSION_LEVEL, 9);
  spng_ihdr ihdr{shape.width, shape.height, shape.depth, shape.colourType, 0, 0, uint8_t(shape.interlaced)};
  spng_set_ihdr(ctx, &ihdr);
  if (shape.colourType == SPNG_COLOR_TYPE_INDEXED) {
    spng_plte plte{};
    plte.n_entries = 1u << shape.depth;
    // Red wraps at 256, so entry 7 has 280 - 256 = 24. Green differs for every index, which keeps
    // all entries distinct. The palette test computes its expected colours with the same formula,
    // so the two must change together.
    for (uint32_t i = 0; i < plte.n_entries; ++i) plte.entries[i] = {uint8_t(i * 40), uint8_t(255 - i), 7, 255};
    spng_set_plte(ctx, &plte);
  }
  if (phys) spng_set_phys(ctx, const_cast<spng_phys*>(phys));
  if (trns) spng_set_trns(ctx, const_cast<spng_trns*>(trns));
  // SPNG_FMT_PNG takes the samples in the layout the header describes, and SPNG_ENCODE_FINALIZE
  // writes the closing IEND chunk.
  const int error = spng_encode_image(ctx, samples.data(), samples.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE);
  size_t length = 0;
  int ignored = 0;
  // This call passes the buffer's ownership to the caller. It therefore survives spng_ctx_free and
  // must be released with std::free, also when the encoding failed; freeing null does nothing.
  auto* png = static_cast<uint8_t*>(spng_get_png_buffer(ctx, &length, &ignored));
  spng_ctx_free(ctx);
  std::vector<uint8_t> bytes;
  if (!error && png) bytes.assign(png, png + length);
  std::free(png);
  return bytes;
}

// The fixed seed gives the same bytes on every run. Noise hardly compresses, so the file grows
// evenly with the rows and a cut at 40% of its bytes falls near 40% of its pixel data.
std::vector<uint8_t> noise(size_t count) {
  std::vector<uint8_t> bytes(count);
  uint32_t state = 12345;
  for (uint8_t& b : bytes) {
    state = state * 1103515245u + 12345u;
    // The top byte is taken because the low bits of such a generator repeat after very short
    // periods.
    b = uint8_t(state >> 24);
  }
  return bytes;
}

size_t sampleBytes(const PngShape& shape) {
  // Indexed by PNG colour type: 0 grey, 2 truecolour, 3 indexed, 4 grey with alpha, 6 truecolour
  // with alpha. Types 1 and 5 do not exist and have 0.
  static constexpr unsigned kChannels[7] = {1, 0, 3, 1, 2, 0, 4};
  // Each row is rounded up to a whole byte before it is multiplied by the height: 1024 two-bit
  // samples make 256 bytes a row, 65536 bytes for 256 rows.
  return (size_t(shape.width) * kChannels[shape.colourType] * shape.depth + 7) / 8 * shape.height;
}

TEST(PngDecoder, CutFileGivesTheRowsItHadAndZeroBelow) {
  const PngShape shapes[] = {
      {256, 256, SPNG_COLOR_TYPE_TRUECOLOR, 8, false},
      {256, 256, SPNG_COLOR_TYPE_TRUECOLOR, 8, true},
      {1024, 256, SPNG_COLOR_TYPE_INDEXED, 2, true},
      {256, 256, SPNG_COLOR_TYPE_GRAYSCALE, 16, true},
  };
  kxtest::TempFolder folder("kx_png_cut");
  for (const PngShape& shape : shapes) {
    const std::vector<uint8_t> png = encodePng(shape, noise(sampleBytes(shape)));
    ASSERT_FALSE(png.empty());
    const Vimg::MemorySource whole(png.data(), png.size());
    std::unique_ptr<Bitmap> full = Vimg::decodePng(whole);
    ASSERT_TRUE(full);
    // Cut inside the fifth of seven passes, and inside the seventh.
    for (const double fraction : {0.4, 0.75}) {
      const kxtest::FileAndMemory copies(folder, png, size_t(double(png.size()) * fraction));
      for (const Vimg::ByteSource* input : copies.inputs()) {
        SCOPED_TRACE(testing::Message() << "type " << int(shape.colourType) << " depth " << int(shape.depth)
                                        << (shape.interlaced ? " interlaced" : "") << ", cut at " << fraction
                                        << (input == copies.inputs()[0] ? " of a file" : " in memory"));
        ASSERT_TRUE(input);
        std::unique_ptr<Bitmap> part = Vimg::decodePng(*input);
        ASSERT_TRUE(part) << kxrxLastFailure().reason.toUtf8();
        // The comparisons below use raw pixel values, which mean the same only if the cut file
        // gets the same depth as the whole one.
        ASSERT_EQ(part->bitCount(), full->bitCount());
        if (!shape.interlaced) {
          const uint32_t rows = kxtest::rowsAlike(*part, *full);
          // The 0.8 leaves room for the headers and for data lost at the cut. At 0.4 of 256 rows
          // the bound is 81.92, so at least 82 rows must match; at 0.75 it is 153.6, so at least
          // 154.
          EXPECT_GT(rows, shape.height * fraction * 0.8);
          EXPECT_LT(rows, shape.height);
          for (uint32_t y = rows; y < shape.height; ++y) ASSERT_TRUE(kxtest::rowIsZero(*part, y)) << "row " << y;
          continue;
        }
        // The passes so far: each pixel as in the whole file, or zero.
        uint32_t decoded = 0, missing = 0;
        for (uint32_t y = 0; y < shape.height; ++y) {
          for (uint32_t x = 0; x < shape.width; ++x) {
            const uint32_t value = kxtest::pixelValue(*part, x, y), expected = kxtest::pixelValue(*full, x, y);
            // A pixel that is zero in the whole file too cannot be told from one that never
            // arrived, so it counts neither as decoded nor as missing.
            if (value == expected && value) ++decoded;
            if (value != expected) {
              ASSERT_EQ(value, 0u) << "pixel " << x << "," << y;
              ++missing;
            }
          }
        }
        // A quarter is what the first five Adam7 passes hold together: 1/64 + 1/64 + 1/32 + 1/16 +
        // 1/8. Each shape here is compared with 16384 pixels or, for the wide one, 65536.
        EXPECT_GT(decoded, shape.width * shape.height / 4);
        EXPECT_GT(missing, 0u);
      }
    }
  }
}

// The cuts leave an empty input, part of the signature, part of IHDR's data, part of the chunk
// after IHDR, and three of the four length bytes of the first IDAT. IHDR is complete in the last
// two, yet the header reader has to fail there as well: a readable size alone is not enough for
// it.
TEST(PngDecoder, CutInsideTheHeadersFailsWithAReason) {
  const std::vector<uint8_t> png = kxtest::readBytes(kxtest::kImageCorpus + "png/basn2c08.png");
  // Its IHDR ends at 33, its first IDAT starts at 49.
  for (const size_t cut : {size_t(0), size_t(7), size_t(20), size_t(40), size_t(52)}) {
    kxrxClearLastFailure();
    const Vimg::MemorySource input(png.data(), cut);
    EXPECT_FALSE(Vimg::decodePng(input)) << cut;
    EXPECT_EQ(kxrxLastFailure().status, Kxcore::eInvalidImageData) << cut;
    Vimg::HeaderInfo info;
    EXPECT_FALSE(Vimg::readPngInfo(input, info)) << cut;
  }
}

// The PNG with its IHDR's size replaced and its CRC made right again.
std::vector<uint8_t> withSize(std::vector<uint8_t> png, uint32_t width, uint32_t height) {
  // PNG stores its integers big-endian, so the bytes are written out one by one and do not depend
  // on the machine's byte order.
  const uint8_t size[8] = {uint8_t(width >> 24), uint8_t(width >> 16), uint8_t(width >> 8), uint8_t(width),
                           uint8_t(height >> 24), uint8_t(height >> 16), uint8_t(height >> 8), uint8_t(height)};
  // The width is at 16 and the height at 20, behind the signature and IHDR's length and type. The
  // CRC covers the type and the 13 bytes of data, 17 bytes from offset 12, and is stored at 29.
  // The file must be at least 33 bytes long and start with IHDR. It is passed by value, so the
  // caller's copy stays as it was.
  std::memcpy(&png[16], size, 8);
  const uLong crc = crc32(0, &png[12], 17);
  const uint8_t crcBytes[4] = {uint8_t(crc >> 24), uint8_t(crc >> 16), uint8_t(crc >> 8), uint8_t(crc)};
  std::memcpy(&png[29], crcBytes, 4);
  return png;
}

TEST(PngDecoder, RefusesASizeItsDataCannotHoldBeforeAllocating) {
  struct Case {
    PngShape shape;
    uint32_t claimedWidth, claimedHeight;
  };
  // Deflate expands at most about 1032 to 1, so a file under 200 bytes can hold some 200 KB of
  // rows. These sizes claim about 3.6 GB, 2.7 GB and, for a single row of the greatest width PNG
  // permits, 268 MB.
  const Case cases[] = {
      {{1, 1, SPNG_COLOR_TYPE_GRAYSCALE, 8, false}, 60000, 60000},
      {{1, 1, SPNG_COLOR_TYPE_TRUECOLOR, 8, false}, 30000, 30000},
      {{1, 1, SPNG_COLOR_TYPE_INDEXED, 1, true}, 0x7FFFFFFF, 1},
  };
  for (const Case& c : cases) {
    const std::vector<uint8_t> png = withSize(encodePng(c.shape, std::vector<uint8_t>(sampleBytes(c.shape))),
                                              c.claimedWidth, c.claimedHeight);
    ASSERT_LT(png.size(), 200u);
    const Vimg::MemorySource input(png.data(), png.size());
    Vimg::HeaderInfo info;
    // The header reader still has to report the claimed size. The refusal belongs to the decoder,
    // and its status is that of a too large image, not of invalid data, although the CRC and the
    // header are in order.
    ASSERT_TRUE(Vimg::readPngInfo(input, info));
    EXPECT_EQ(info.width, c.claimedWidth);
    kxrxClearLastFailure();
    EXPECT_FALSE(Vimg::decodePng(input));
    EXPECT_EQ(kxrxLastFailure().status, Kxcore::eImageTooLarge) << c.claimedWidth;
  }
}

// The counterpart of the test before it: 2500 bytes a row by 20000 rows make 50 MB of zeros, which
// shrink to nearly the greatest ratio deflate can reach. A size limit set any tighter than that
// ratio would wrongly refuse this valid picture.
TEST(PngDecoder, LargeImageAsCompressedAsDeflateAllowsStillOpens) {
  const PngShape shape{20000, 20000, SPNG_COLOR_TYPE_GRAYSCALE, 1, false};
  const std::vector<uint8_t> png = encodePng(shape, std::vector<uint8_t>(sampleBytes(shape)));
  ASSERT_FALSE(png.empty());
  const Vimg::MemorySource input(png.data(), png.size());
  std::unique_ptr<Bitmap> bitmap = Vimg::decodePng(input);
  ASSERT_TRUE(bitmap) << kxrxLastFailure().reason.toUtf8();
  EXPECT_EQ(bitmap->bitCount(), 1u);
  EXPECT_TRUE(kxtest::rowIsZero(*bitmap, 19999));
}

// The DIB colour table has no alpha: any palette entry less than opaque,
// not only a fully transparent one, makes the image BGRA with the entry's
// alpha; entries past the tRNS ones are opaque.
TEST(PngDecoder, PaletteWithTransparencyBecomesBgraWithItsAlphas) {
  struct Case {
    const char* name;
    std::vector<uint8_t> alphas;
    uint32_t bitCount;
  };
  const Case cases[] = {
      {"partial alphas only", {128, 200, 1}, 32},
      {"transparent and opaque", {255, 0}, 32},
      {"all opaque", {255, 255, 255}, 4},
  };
  // Indices 0 to 15 along a row.
  const PngShape shape{16, 2, SPNG_COLOR_TYPE_INDEXED, 4, false};
  std::vector<uint8_t> samples;
  // Two 4-bit indices share a byte, the left pixel in the high half: i = 0 gives 0x01 and i = 7
  // gives 0xEF. At i = 8 the remainder starts again at 0, so the second row repeats the first.
  for (uint32_t i = 0; i < 2 * 8; ++i) samples.push_back(uint8_t((2 * i % 16) << 4 | (2 * i + 1) % 16));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    spng_trns trns{};
    trns.n_type3_entries = uint32_t(c.alphas.size());
    std::copy(c.alphas.begin(), c.alphas.end(), trns.type3_alpha);
    const std::vector<uint8_t> png = encodePng(shape, samples, nullptr, &trns);
    ASSERT_FALSE(png.empty());
    const Vimg::MemorySource input(png.data(), png.size());
    std::unique_ptr<Bitmap> bitmap = Vimg::decodePng(input);
    // Asking for the picture's own size leaves nothing to scale, so the thumbnail can be compared
    // pixel by pixel with the same expected colours.
    std::optional<std::unique_ptr<Bitmap>> thumbnail = Vimg::decodePngThumbnail(input, {shape.width, shape.height});
    // The optional and the pointer inside it can each be empty, so both are tested, in this order,
    // before the double dereference below.
    ASSERT_TRUE(bitmap && thumbnail && *thumbnail) << kxtest::failureReason();
    EXPECT_EQ(bitmap->bitCount(), c.bitCount);
    for (uint32_t x = 0; x < 16; ++x) {
      // In the first case indices 0 to 2 have alphas 128, 200 and 1, and indices 3 to 15, which
      // tRNS does not mention, have 255.
      const uint8_t alpha = x < c.alphas.size() ? c.alphas[x] : 255;
      const kxtest::Rgba expected = {uint8_t(x * 40), uint8_t(255 - x), 7, alpha};
      EXPECT_EQ(kxtest::rgbaAt(*bitmap, x, 1), expected) << "index " << x;
      EXPECT_EQ(kxtest::rgbaAt(**thumbnail, x, 1), expected) << "index " << x << " of the thumbnail";
    }
  }
}

// `type` must point to at least four characters. The length field counts the data alone, while the
// CRC covers type and data, so its start is noted after the length is written and it is computed
// once the data is in place.
void appendChunk(std::vector<uint8_t>& png, const char* type, const std::vector<uint8_t>& data) {
  const auto length = uint32_t(data.size());
  png.insert(png.end(), {uint8_t(length >> 24), uint8_t(length >> 16), uint8_t(length >> 8), uint8_t(length)});
  const size_t crcFrom = png.size();
  png.insert(png.end(), type, type + 4);
  png.insert(png.end(), data.begin(), data.end());
  const uLong crc = crc32(0, &png[crcFrom], uInt(png.size() - crcFrom));
  png.insert(png.end(), {uint8_t(crc >> 24), uint8_t(crc >> 16), uint8_t(crc >> 8), uint8_t(crc)});
}

// The zlib stream of `count` zero bytes, made a block at a time.
std::vector<uint8_t> deflatedZeros(size_t count) {
  z_stream z{};
  EXPECT_EQ(deflateInit(&z, 9), Z_OK);
  std::vector<uint8_t> zeros(1 << 16), out;
  uint8_t block[1 << 16];
  for (size_t left = count;;) {
    z.next_in = zeros.data();
    z.avail_in = uInt(std::min(left, zeros.size()));
    // The count goes down before the flush mode is chosen, so the block that uses up the last
    // zeros is also the one that finishes the stream. 100 MiB takes 1600 blocks of 64 KiB, and the
    // 1600th carries Z_FINISH. A count of 0 still runs once and gives a valid empty stream.
    left -= z.avail_in;
    const int flush = left ? Z_NO_FLUSH : Z_FINISH;
    // A completely filled output block may mean that deflate holds more, so it is called again
    // until it leaves room. Only then is the input used up and, with Z_FINISH, the stream
    // complete.
    do {
      z.next_out = block;
      z.avail_out = sizeof block;
      deflate(&z, flush);
      out.insert(out.end(), block, block + (sizeof block - z.avail_out));
    } while (z.avail_out == 0);
    if (flush == Z_FINISH) break;
  }
  deflateEnd(&z);
  return out;
}

// A keyword, its terminating zero and compression method 0, then the
// deflated zeros: an iCCP or zTXt chunk's data.
std::vector<uint8_t> compressedChunkData(const std::string& keyword, size_t inflatedBytes) {
  std::vector<uint8_t> data(keyword.begin(), keyword.end());
  data.insert(data.end(), {0, 0});
  const std::vector<uint8_t> deflated = deflatedZeros(inflatedBytes);
  data.insert(data.end(), deflated.begin(), deflated.end());
  return data;
}

#if defined(__linux__)
// Text, a colour profile and more text that inflate to 100 MiB each, before
// and after the pixels: the decoder keeps none of them, and spends no memory
// on them. The picture still opens.
TEST(PngDecoder, AncillaryChunksCostNoMemoryWhateverTheyInflateTo) {
  const PngShape shape{16, 16, SPNG_COLOR_TYPE_TRUECOLOR, 8, false};
  const std::vector<uint8_t> plain = encodePng(shape, noise(sampleBytes(shape)));
  ASSERT_FALSE(plain.empty());
  constexpr size_t kInflated = size_t(100) << 20;
  // The signature and the 25 bytes of the IHDR chunk end at 33, and the empty IEND chunk is the
  // last 12 bytes. PNG wants iCCP before the palette and the pixels, so it goes in right after
  // IHDR; the last text goes between the pixels and IEND.
  const size_t ihdrEnd = 33, iendStart = plain.size() - 12;
  std::vector<uint8_t> bomb(plain.begin(), plain.begin() + ihdrEnd);
  appendChunk(bomb, "iCCP", compressedChunkData("profile", kInflated));
  appendChunk(bomb, "zTXt", compressedChunkData("Comment", kInflated));
  bomb.insert(bomb.end(), plain.begin() + ihdrEnd, plain.begin() + std::ptrdiff_t(iendStart));
  appendChunk(bomb, "zTXt", compressedChunkData("Description", kInflated));
  bomb.insert(bomb.end(), plain.begin() + std::ptrdiff_t(iendStart), plain.end());
  // The limit is 409600 bytes for chunks that inflate to 300 MiB together, so the memory bound
  // below is tested against data that really expands.
  ASSERT_LT(bomb.size(), kInflated / 256);

  const Vimg::MemorySource plainInput(plain.data(), plain.size());
  std::unique_ptr<Bitmap> expected = Vimg::decodePng(plainInput);
  ASSERT_TRUE(expected);
  kxtest::TempFolder folder("kx_png_ancillary");
  const kxtest::FileAndMemory copies(folder, bomb, bomb.size());
  for (const Vimg::ByteSource* input : copies.inputs()) {
    SCOPED_TRACE(input == copies.inputs()[0] ? "from a file" : "in memory");
    ASSERT_TRUE(input);
    malloc_trim(0);  // what later blocks take shows as new resident memory
    const uint64_t before = kxtest::statusBytes("VmRSS");
    ASSERT_TRUE(kxtest::resetPeak());
    kxrxClearLastFailure();
    std::unique_ptr<Bitmap> bitmap = Vimg::decodePng(*input);
    // The peak resident size less the size before the decode. Taking the smaller value keeps the
    // unsigned difference from wrapping to a huge number when the peak reads below the earlier
    // size.
    const uint64_t peak = kxtest::statusBytes("VmHWM") - std::min(before, kxtest::statusBytes("VmHWM"));
    ASSERT_TRUE(bitmap) << kxtest::failureReason();
    EXPECT_EQ(kxtest::pixelsOf(*bitmap), kxtest::pixelsOf(*expected));
    // Inflating even one of the chunks into memory would take 100 MiB, far over these 4 MiB, which
    // leave room for the small picture and the decoder's own buffers.
    EXPECT_LT(peak, uint64_t(4) << 20) << "the decode took " << peak << " bytes more";
    Vimg::HeaderInfo info;
    // The header reader and the thumbnail decoder must get past the same chunks. The peak was read
    // before them, so the memory bound covers the full decode only.
    EXPECT_TRUE(Vimg::readPngInfo(*input, info)) << kxtest::failureReason();
    const std::optional<std::unique_ptr<Bitmap>> thumbnail = Vimg::decodePngThumbnail(*input, {4, 4});
    EXPECT_TRUE(thumbnail && *thumbnail) << kxtest::failureReason();
  }
}
#endif

TEST(PngDecoder, ResolutionComesFromPhysInPixelsPerMetreOnly) {
  struct Case {
    spng_phys phys;
    double x, y;
    int unit;
  };
  // With pHYs unit 1 the values are pixels per metre, and a hundredth of them is expected: 11811
  // gives 118.11 pixels per centimetre, with unit 2. With unit 0 the pair 3 and 2 is only an
  // aspect ratio, so both resolutions and the unit stay 0.
  const Case cases[] = {{{11811, 5906, 1}, 118.11, 59.06, 2}, {{3, 2, 0}, 0, 0, 0}};
  const PngShape shape{4, 4, SPNG_COLOR_TYPE_GRAYSCALE, 8, false};
  for (const Case& c : cases) {
    const std::vector<uint8_t> png = encodePng(shape, std::vector<uint8_t>(sampleBytes(shape)), &c.phys);
    const Vimg::MemorySource input(png.data(), png.size());
    std::unique_ptr<Bitmap> bitmap = Vimg::decodePng(input);
    ASSERT_TRUE(bitmap);
    EXPECT_DOUBLE_EQ(bitmap->record()->resolutionX, c.x);
    EXPECT_DOUBLE_EQ(bitmap->record()->resolutionY, c.y);
    EXPECT_EQ(bitmap->resolutionUnit(), c.unit);
  }
}

}  // namespace

#endif  // !defined(_WIN32)
