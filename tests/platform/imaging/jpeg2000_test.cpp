// The JPEG 2000 decoder is the POSIX build's.
#ifndef _WIN32
#include <gtest/gtest.h>
#include <openjpeg.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>

#include "host/kxerror.h"
#include "host/kxmemory.h"
#include "platform/imaging/codecs.h"
#include "tests/platform/imaging/corpus_support.h"

namespace {

using namespace kxtest;
using Vimg::Bitmap;
using Vimg::MemorySource;

// Pillow 9.4's pictures converted to RGBA, the same as opj_decompress 2.5
// gives; for 16-bit grey, opj_decompress's samples shifted right by 8.
const Expected kExpected[] = {
    {"jp2/test-card-lossless.jp2", 24, 0x4a074ce5735224b2ull},
    {"jp2/test-card-lossy-tiled.jp2", 24, 0x1ea50b394d748bdfull},
    {"jp2/rgb_trns_ycbc.jp2", 32, 0x03ff5def18cb003dull},
    {"jp2/16bit.cropped.j2k", 8, 0x220e7cc5110ab718ull},
    {"jp2/comment.jp2", 8, 0x4d25077f9dcd5758ull},
};

std::unique_ptr<Bitmap> decode(const std::vector<uint8_t>& bytes) {
  return decodeBytes(Vimg::decodeJpeg2000, bytes);
}

std::vector<uint8_t> fixture(const char* name) { return readBytes(kTestData + name); }

TEST(Jpeg2000, CorpusFilesMatchTheReference) {
  expectCorpusPictures({"JP2", "J2K"}, Vimg::decodeJpeg2000, Vimg::readJpeg2000Info, kExpected);
}

TEST(Jpeg2000, DamagedCorpusFilesFailWithAReasonOrDecodeSafely) {
  expectDamagedFilesSafe({"JP2", "J2K"}, Vimg::decodeJpeg2000, Vimg::readJpeg2000Info);
}

TEST(Jpeg2000, ReducedDecodeLeavesOutTheFewestLevelsThatFit) {
  // opj_decompress -r LEVELS.
  const struct {
    const char* path;
    uint32_t maxSide, width, height;
    uint64_t hash;
  } cases[] = {
      {"jp2/test-card-lossless.jp2", 200, 160, 120, 0x70c4d095a2103734ull},
      {"jp2/test-card-lossless.jp2", 160, 160, 120, 0x70c4d095a2103734ull},
      {"jp2/test-card-lossy-tiled.jp2", 200, 160, 120, 0x780df1b8d49f9668ull},
      // No level is small enough: the smallest there is.
      {"jp2/test-card-lossless.jp2", 1, 20, 15, 0xef5c5c0adefefbb6ull},
      {"jp2/test-card-lossy-tiled.jp2", 1, 20, 15, 0x45f5cc94eea17d7dull},
      {"jp2/test-card-lossless.jp2", 640, 640, 480, 0x4a074ce5735224b2ull},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.path << " to " << c.maxSide);
    const std::vector<uint8_t> bytes = readBytes(kImageCorpus + c.path);
    MemorySource source(bytes.data(), bytes.size());
    auto bitmap = Vimg::decodeJpeg2000Reduced(source, c.maxSide);
    ASSERT_TRUE(bitmap);
    EXPECT_EQ(bitmap->width(), c.width);
    EXPECT_EQ(bitmap->height(), c.height);
    EXPECT_EQ(pictureHash(*bitmap), c.hash);
  }
}

// A file cut short keeps the rows of the tiles it has; openjpeg decodes the
// tile cut inside its (only) tile-part as far as it goes, and gives up on
// the tiles after it, whose rows are zero.
TEST(Jpeg2000, CutTiledFileGivesItsWholeTileRowsAndZeroRows) {
  const std::vector<uint8_t> bytes = fixture("grey-4x3-tiles.j2k");
  auto whole = decode(bytes);
  auto cut = decode(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 2000));
  ASSERT_TRUE(whole && cut);
  const uint32_t same = rowsAlike(*cut, *whole);
  uint32_t zeroFrom = cut->height();
  while (zeroFrom > 0 && rowIsZero(*cut, zeroFrom - 1)) --zeroFrom;
  // The file's tiles are 16 rows high.
  EXPECT_EQ(same % 16, 0u);
  EXPECT_EQ(zeroFrom % 16, 0u);
  EXPECT_GE(same, 16u);
  EXPECT_LE(zeroFrom, 32u);
}

// openjpeg, not strict, allocates what a tile-part's length claims however
// little of it is there: a cut file whose last tile-part claims 2 GiB still
// decodes in a process that cannot have 2 GiB more.
TEST(Jpeg2000, ATilePartClaimingMoreThanTheFileHoldsTakesNoMoreMemory) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' shadow memory needs an unlimited address space";
#else
  std::vector<uint8_t> bytes = fixture("grey-4x3-tiles.j2k");
  bytes.resize(2000);
  size_t lastTilePart = 0;
  for (size_t at = 0; at + 12 <= bytes.size(); ++at)
    if (bytes[at] == 0xFF && bytes[at + 1] == 0x90 && bytes[at + 2] == 0 && bytes[at + 3] == 10) lastTilePart = at;
  ASSERT_NE(lastTilePart, 0u);
  for (int i = 0; i < 4; ++i) bytes[lastTilePart + 6 + size_t(i)] = uint8_t(0x7FFFFFF0u >> (24 - 8 * i));
  uint64_t mapped = 0;  // the process's address space now, in KiB
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmSize:", 0) == 0) mapped = std::stoull(line.substr(7));
  ASSERT_GT(mapped, 0u);
  const pid_t child = fork();
  if (child == 0) {
    const rlimit limit{rlim_t(mapped + (512u << 10)) * 1024, rlim_t(mapped + (512u << 10)) * 1024};
    setrlimit(RLIMIT_AS, &limit);
    _exit(decode(bytes) ? 0 : 1);
  }
  int result = 0;
  ASSERT_EQ(waitpid(child, &result, 0), child);
  EXPECT_TRUE(WIFEXITED(result) && WEXITSTATUS(result) == 0) << "status " << result;
#endif
}

// openjpeg's worker threads crash now and then on a code-block whose data
// runs past what is there (a cut file, a damaged packet header): each of
// these inputs crashed some runs in ten when they were used for it.
TEST(Jpeg2000, CutAndDamagedFilesNeverCrash) {
  const std::vector<uint8_t> bytes = readBytes(kImageCorpus + "jp2/test-card-lossless.jp2");
  std::vector<std::vector<uint8_t>> inputs;
  for (size_t sixteenths = 10; sixteenths < 16; ++sixteenths)
    inputs.emplace_back(bytes.begin(), bytes.begin() + std::ptrdiff_t(bytes.size() * sixteenths / 16));
  // Whole, with every 2039th byte of the packet data changed.
  inputs.push_back(bytes);
  for (size_t at = 700, k = 0; at < bytes.size() - 2; at += 2039, ++k) inputs.back()[at] = uint8_t(k * 97 + 13);
  for (int round = 0; round < 8; ++round)
    for (const std::vector<uint8_t>& input : inputs) {
      auto bitmap = decode(input);
      if (bitmap) pictureHash(*bitmap);
    }
}

uint32_t big16(const uint8_t* p) { return uint32_t(p[0]) << 8 | p[1]; }

using SampleAt = std::function<uint8_t(uint32_t x, uint32_t y, uint32_t component)>;

// A lossless raw codestream of openjpeg's making: 8-bit components, one
// tile-part per resolution, tile by tile.
std::vector<uint8_t> encodeLossless(uint32_t width, uint32_t height, uint32_t components, uint32_t tileWidth,
                                    uint32_t tileHeight, int resolutions, const SampleAt& sample) {
  std::vector<opj_image_cmptparm_t> parameters(components);
  for (opj_image_cmptparm_t& p : parameters) p = {1, 1, width, height, 0, 0, 8, 0, 0};
  opj_image_t* image = opj_image_create(components, parameters.data(), OPJ_CLRSPC_UNSPECIFIED);
  image->x1 = width, image->y1 = height;
  for (uint32_t c = 0; c < components; ++c)
    for (uint32_t y = 0; y < height; ++y)
      for (uint32_t x = 0; x < width; ++x) image->comps[c].data[y * width + x] = sample(x, y, c);
  opj_cparameters_t settings;
  opj_set_default_encoder_parameters(&settings);
  settings.tcp_numlayers = 1, settings.tcp_rates[0] = 0, settings.cp_disto_alloc = 1;
  settings.numresolution = resolutions, settings.tcp_mct = 0;
  settings.tile_size_on = OPJ_TRUE, settings.cp_tdx = int(tileWidth), settings.cp_tdy = int(tileHeight);
  settings.tp_on = 1, settings.tp_flag = 'R';
  struct Out {
    std::vector<uint8_t> bytes;
    size_t at = 0;
  } out;
  opj_stream_t* stream = opj_stream_create(1 << 16, OPJ_FALSE);
  opj_stream_set_user_data(stream, &out, nullptr);
  opj_stream_set_write_function(stream, [](void* from, OPJ_SIZE_T count, void* user) -> OPJ_SIZE_T {
    auto* o = static_cast<Out*>(user);
    if (o->bytes.size() < o->at + count) o->bytes.resize(o->at + count);
    std::copy_n(static_cast<const uint8_t*>(from), count, o->bytes.begin() + std::ptrdiff_t(o->at));
    o->at += count;
    return count;
  });
  opj_stream_set_skip_function(stream, [](OPJ_OFF_T count, void* user) -> OPJ_OFF_T {
    static_cast<Out*>(user)->at += size_t(count);
    return count;
  });
  opj_stream_set_seek_function(stream, [](OPJ_OFF_T to, void* user) -> OPJ_BOOL {
    static_cast<Out*>(user)->at = size_t(to);
    return OPJ_TRUE;
  });
  opj_codec_t* codec = opj_create_compress(OPJ_CODEC_J2K);
  const bool made = opj_setup_encoder(codec, &settings, image) && opj_start_compress(codec, image, stream) &&
                    opj_encode(codec, stream) && opj_end_compress(codec, stream);
  opj_destroy_codec(codec);
  opj_stream_destroy(stream);
  opj_image_destroy(image);
  EXPECT_TRUE(made);
  return out.bytes;
}

// A raw codestream's main header and tile-parts, to be laid out anew.
struct TileParts {
  explicit TileParts(const std::vector<uint8_t>& codestream) {
    size_t at = 2;
    while (big16(&codestream[at]) != 0xFF90) at += 2 + big16(&codestream[at + 2]);
    header.assign(codestream.begin(), codestream.begin() + std::ptrdiff_t(at));
    while (big16(&codestream[at]) == 0xFF90) {
      const size_t length = size_t(big16(&codestream[at + 6])) << 16 | big16(&codestream[at + 8]);
      parts.emplace_back(codestream.begin() + std::ptrdiff_t(at), codestream.begin() + std::ptrdiff_t(at + length));
      at += length;
    }
  }
  static uint32_t tileOf(const std::vector<uint8_t>& part) { return big16(&part[4]); }
  static uint32_t indexOf(const std::vector<uint8_t>& part) { return part[10]; }

  // In the order `before` puts them, the number of tile-parts of each tile
  // left unsaid where `count` is false.
  template <typename Before>
  std::vector<uint8_t> join(Before before, bool count = true) const {
    std::vector<std::vector<uint8_t>> order = parts;
    std::stable_sort(order.begin(), order.end(), before);
    std::vector<uint8_t> out = header;
    for (std::vector<uint8_t> part : order) {
      if (!count) part[11] = 0;
      out.insert(out.end(), part.begin(), part.end());
    }
    out.insert(out.end(), {0xFF, 0xD9});
    return out;
  }

  std::vector<uint8_t> header;
  std::vector<std::vector<uint8_t>> parts;
};

// Every pixel of a 24-bit bitmap is the source's.
void expectSource(Bitmap& bitmap, uint32_t width, uint32_t height, const SampleAt& sample) {
  ASSERT_EQ(bitmap.width(), width);
  ASSERT_EQ(bitmap.height(), height);
  ASSERT_EQ(bitmap.bitCount(), 24u);
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width; ++x)
      ASSERT_EQ(rgbaAt(bitmap, x, y), (Rgba{sample(x, y, 0), sample(x, y, 1), sample(x, y, 2), 255})) << x << "," << y;
}

const SampleAt kPattern = [](uint32_t x, uint32_t y, uint32_t c) {
  return uint8_t(c == 0 ? x * 3 : c == 1 ? y * 5 : (x * 7) ^ (y * 3));
};

// Tile-parts may come in any order that keeps each tile's own in order, and
// may leave the number of a tile's tile-parts unsaid: openjpeg's decode of
// the whole image takes them all; its tile-by-tile reading did not.
TEST(Jpeg2000, EveryOrderOfTilePartsDecodesToTheSource) {
  const TileParts tiled(encodeLossless(64, 48, 3, 32, 24, 3, kPattern));
  ASSERT_EQ(tiled.parts.size(), 12u);  // four tiles, three resolutions
  auto tileByTile = [](const auto& a, const auto& b) { return TileParts::tileOf(a) < TileParts::tileOf(b); };
  auto byResolution = [](const auto& a, const auto& b) { return TileParts::indexOf(a) < TileParts::indexOf(b); };
  auto lastTileFirst = [](const auto& a, const auto& b) { return TileParts::tileOf(a) > TileParts::tileOf(b); };
  const struct {
    const char* what;
    std::vector<uint8_t> bytes;
  } layouts[] = {
      {"tile by tile", tiled.join(tileByTile)},
      {"tile by tile, counts unsaid", tiled.join(tileByTile, false)},
      {"a resolution of every tile, then the next", tiled.join(byResolution)},
      {"a resolution of every tile, counts unsaid", tiled.join(byResolution, false)},
      {"the last tile first, counts unsaid", tiled.join(lastTileFirst, false)},
  };
  for (const auto& layout : layouts) {
    SCOPED_TRACE(layout.what);
    auto bitmap = decode(layout.bytes);
    ASSERT_TRUE(bitmap) << failureReason();
    expectSource(*bitmap, 64, 48, kPattern);
  }
}

// A tile that openjpeg cannot decode in a codestream that is all there
// fails the image, whichever tile it is.
TEST(Jpeg2000, ATileThatCannotBeDecodedFailsTheImage) {
  const TileParts tiled(encodeLossless(64, 48, 3, 32, 24, 3, kPattern));
  for (uint32_t broken : {0u, 2u, 3u}) {
    SCOPED_TRACE(testing::Message() << "tile " << broken);
    TileParts damaged = tiled;
    for (std::vector<uint8_t>& part : damaged.parts)
      if (TileParts::tileOf(part) == broken && TileParts::indexOf(part) == 0) part[10] = 5;  // its first says 5
    EXPECT_FALSE(decode(damaged.join([](const auto&, const auto&) { return false; })));
    EXPECT_EQ(kxrxLastFailure().status, Kxcore::eInvalidImageData);
    EXPECT_NE(failureReason().find("tile part index"), std::string::npos) << failureReason();
  }
}

// Where openjpeg would hold more of the whole image than the host's ceiling
// (4 bytes a sample: 590 KB here), it decodes bands of rows: rows of tiles,
// or parts of them, as the ceiling allows.
TEST(Jpeg2000, TiledImageBeyondTheCeilingIsDecodedInBands) {
  const TileParts tiled(encodeLossless(256, 192, 3, 64, 64, 3, kPattern));
  const std::vector<uint8_t> layouts[] = {
      tiled.join([](const auto&, const auto&) { return false; }),
      tiled.join([](const auto& a, const auto& b) { return TileParts::indexOf(a) < TileParts::indexOf(b); }, false)};
  const unsigned long long saved = kxrxDecodedBytesLimit();
  for (unsigned long long ceiling : {400000ull, 600000ull, 1200000ull}) {
    for (const std::vector<uint8_t>& bytes : layouts) {
      SCOPED_TRACE(testing::Message() << "under " << ceiling << (&bytes == layouts ? "" : ", interleaved"));
      kxrxSetDecodedBytesLimit(ceiling);
      auto bitmap = decode(bytes);
      kxrxSetDecodedBytesLimit(saved);
      ASSERT_TRUE(bitmap) << failureReason();
      expectSource(*bitmap, 256, 192, kPattern);
    }
  }
}

// A single tile that openjpeg would hold in more than the host's ceiling is
// decoded in bands of rows.
TEST(Jpeg2000, SingleTileBeyondTheCeilingIsDecodedInBands) {
  const std::vector<uint8_t> bytes = readBytes(kImageCorpus + "jp2/test-card-lossless.jp2");
  const unsigned long long saved = kxrxDecodedBytesLimit();
  // The bitmap takes 921600 bytes, openjpeg's samples 4 * 640 * 480 * 3.
  kxrxSetDecodedBytesLimit(1000000);
  auto bitmap = decode(bytes);
  kxrxSetDecodedBytesLimit(saved);
  ASSERT_TRUE(bitmap);
  EXPECT_EQ(pictureHash(*bitmap), expectedFor(kExpected, "jp2/test-card-lossless.jp2")->hash);
}

// The fixtures under data/, made with opj_compress 2.5 and put in JP2 boxes
// by hand:
// - palette-2-tiles.jp2: 100 x 60, two tiles of 50 x 60, one 8-bit
//   component of indices 0 to 3 ((x / 25 + y / 30) % 4) and a palette box of
//   red, green, blue, yellow;
// - grey-4x3-tiles.j2k: 64 x 48 grey in tiles of 16 x 16, lossless;
// - ycc420.j2k: 40 x 30, 8-bit Y at full size, Cb and Cr at half size each way,
//   no colour space (a raw codestream); ycc420.jp2: the same codestream in a
//   JP2 that says sYCC.
TEST(Jpeg2000, PaletteIsAppliedInEveryTile) {
  auto bitmap = decode(fixture("palette-2-tiles.jp2"));
  ASSERT_TRUE(bitmap);
  ASSERT_EQ(bitmap->bitCount(), 24u);
  const Rgba palette[4] = {{255, 0, 0, 255}, {0, 255, 0, 255}, {0, 0, 255, 255}, {255, 255, 0, 255}};
  for (uint32_t y = 0; y < 60; ++y)
    for (uint32_t x = 0; x < 100; ++x)
      ASSERT_EQ(rgbaAt(*bitmap, x, y), palette[(x / 25 + y / 30) % 4]) << x << "," << y;
}

TEST(Jpeg2000, SubsampledYccBecomesRgb) {
  // opj_decompress's pictures of both files at these points.
  const struct {
    uint32_t x, y;
    Rgba rgba;
  } points[] = {{0, 0, {0x00, 0x57, 0x00, 255}},   {39, 0, {0x8A, 0xD2, 0xFF, 255}},
                {0, 29, {0x9C, 0x56, 0x0A, 255}},  {39, 29, {0xFF, 0xD1, 0xFF, 255}},
                {20, 15, {0x96, 0x96, 0x96, 255}}, {7, 22, {0x91, 0x6B, 0x32, 255}}};
  for (const char* name : {"ycc420.j2k", "ycc420.jp2"}) {
    SCOPED_TRACE(name);
    auto bitmap = decode(fixture(name));
    ASSERT_TRUE(bitmap);
    ASSERT_EQ(bitmap->width(), 40u);
    ASSERT_EQ(bitmap->height(), 30u);
    ASSERT_EQ(bitmap->bitCount(), 24u);
    for (const auto& p : points) {
      const Rgba got = rgbaAt(*bitmap, p.x, p.y);
      for (int channel = 0; channel < 3; ++channel)  // a rounding apart at most
        EXPECT_LE(std::abs(got[channel] - p.rgba[channel]), 2) << p.x << "," << p.y << " channel " << channel;
    }
  }
}

// The codestream in a JP2 whose colour is the enumerated colour space
// `enumerated`, with the numbers of `more` after it.
std::vector<uint8_t> inJp2(const std::vector<uint8_t>& codestream, uint32_t enumerated,
                           const std::vector<uint32_t>& more = {}) {
  auto box = [](const char* type, const std::vector<uint8_t>& contents) {
    std::vector<uint8_t> out{0, 0, 0, 0, uint8_t(type[0]), uint8_t(type[1]), uint8_t(type[2]), uint8_t(type[3])};
    const size_t length = contents.size() + 8;
    for (int i = 0; i < 4; ++i) out[size_t(i)] = uint8_t(length >> (24 - 8 * i));
    out.insert(out.end(), contents.begin(), contents.end());
    return out;
  };
  auto put32 = [](std::vector<uint8_t>& out, uint32_t v) {
    out.insert(out.end(), {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)});
  };
  // The SIZ marker's width, height and number of components.
  std::vector<uint8_t> ihdr;
  put32(ihdr, big16(&codestream[12]) << 16 | big16(&codestream[14]));
  put32(ihdr, big16(&codestream[8]) << 16 | big16(&codestream[10]));
  ihdr.insert(ihdr.end(), {codestream[40], codestream[41], 7, 7, 0, 0});
  std::vector<uint8_t> colr{1, 0, 0};
  put32(colr, enumerated);
  for (uint32_t v : more) put32(colr, v);
  std::vector<uint8_t> header = box("ihdr", ihdr), colour = box("colr", colr);
  header.insert(header.end(), colour.begin(), colour.end());
  std::vector<uint8_t> out = box("jP  ", {0x0D, 0x0A, 0x87, 0x0A});
  for (const auto& b : {box("ftyp", {'j', 'p', '2', ' ', 0, 0, 0, 0, 'j', 'p', '2', ' '}), box("jp2h", header),
                        box("jp2c", codestream)})
    out.insert(out.end(), b.begin(), b.end());
  return out;
}

// JP2s that say CIELab, e-sYCC or CMYK give the colours openjpeg's own
// decoding tool makes of them (opj_decompress 2.5, with its colour
// management for CIELab), not their samples as red, green and blue.
TEST(Jpeg2000, ColourSpacesBecomeRgb) {
  // Sixteen pixels of 4 x 4: the first three samples, a fourth and a fifth.
  const uint8_t samples[16][3] = {{0, 128, 96},    {255, 128, 96},  {128, 128, 96}, {140, 200, 60},
                                  {90, 60, 170},   {200, 150, 20},  {60, 20, 230},  {170, 255, 255},
                                  {30, 0, 0},      {220, 90, 140},  {110, 180, 200}, {250, 240, 10},
                                  {75, 128, 128},  {180, 110, 90},  {5, 250, 128},  {128, 64, 32}};
  const uint8_t fourth[16] = {0, 0, 0, 40, 80, 120, 160, 200, 255, 30, 60, 90, 10, 20, 50, 100};
  const uint8_t fifth[16] = {255, 0, 128, 255, 64, 255, 200, 255, 255, 10, 255, 255, 90, 255, 255, 1};
  using Colours = std::array<Rgba, 16>;
  const Colours lab = {{{0, 0, 0, 255},       {255, 255, 255, 255}, {120, 120, 120, 255}, {193, 96, 182, 255},
                        {0, 99, 0, 255},      {167, 189, 255, 255}, {0, 74, 0, 255},      {255, 61, 0, 255},
                        {0, 57, 142, 255},    {185, 230, 149, 255}, {165, 75, 0, 255},    {255, 191, 255, 255},
                        {79, 69, 29, 255},    {145, 180, 181, 255}, {89, 0, 0, 255},      {0, 141, 206, 255}}};
  const Colours labOwnRanges = {{{38, 0, 0, 255},    {255, 240, 239, 255}, {159, 105, 105, 255}, {242, 37, 156, 255},
                                 {42, 95, 0, 255},   {242, 168, 255, 255}, {0, 73, 0, 255},      {255, 0, 0, 255},
                                 {0, 53, 98, 255},   {220, 220, 148, 255}, {198, 29, 0, 255},    {255, 131, 255, 255},
                                 {107, 55, 26, 255}, {191, 168, 163, 255}, {119, 0, 0, 255},     {0, 134, 167, 255}}};
  const Colours esycc = {{{0, 23, 0, 255},     {210, 255, 255, 255}, {83, 151, 128, 255}, {45, 164, 255, 255},
                          {149, 83, 0, 255},   {49, 255, 239, 255},  {203, 24, 0, 255},   {255, 36, 255, 255},
                          {0, 165, 0, 255},    {237, 225, 153, 255}, {211, 41, 202, 255}, {85, 255, 255, 255},
                          {75, 75, 75, 255},   {127, 213, 148, 255}, {5, 0, 221, 255},    {0, 219, 15, 255}}};
  const Colours cmyk = {{{255, 126, 158, 255}, {0, 126, 158, 255},  {126, 126, 158, 255}, {96, 46, 164, 255},
                         {113, 133, 58, 255},  {29, 55, 124, 255},  {72, 87, 9, 255},     {18, 0, 0, 255},
                         {0, 0, 0, 255},       {30, 145, 101, 255}, {110, 57, 42, 255},   {3, 9, 158, 255},
                         {172, 122, 122, 255}, {69, 133, 152, 255}, {200, 4, 102, 255},   {77, 116, 135, 255}}};
  Colours cmykAlpha = cmyk;
  for (size_t i = 0; i < 16; ++i) cmykAlpha[i][3] = fifth[i];
  const struct {
    const char* what;
    uint32_t enumerated;
    std::vector<uint32_t> more;
    uint32_t components;
    uint32_t bitCount;
    const Colours& colours;
  } cases[] = {
      {"CIELab, the standard ranges", 14, {}, 3, 24, lab},
      {"CIELab, ranges and offsets of its own", 14, {100, 0, 200, 100, 150, 80, 0x00443530}, 3, 24, labOwnRanges},
      {"e-sYCC", 24, {}, 3, 24, esycc},
      {"CMYK", 12, {}, 4, 24, cmyk},
      {"CMYK and alpha", 12, {}, 5, 32, cmykAlpha},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<uint8_t> bytes =
        inJp2(encodeLossless(4, 4, c.components, 4, 4, 1,
                             [&](uint32_t x, uint32_t y, uint32_t component) {
                               const size_t i = y * 4 + x;
                               return component < 3 ? samples[i][component] : component == 3 ? fourth[i] : fifth[i];
                             }),
              c.enumerated, c.more);
    auto bitmap = decode(bytes);
    ASSERT_TRUE(bitmap) << failureReason();
    ASSERT_EQ(bitmap->bitCount(), c.bitCount);
    for (uint32_t i = 0; i < 16; ++i) {
      const Rgba got = rgbaAt(*bitmap, i % 4, i / 4);
      for (size_t channel = 0; channel < 4; ++channel)  // a rounding apart at most
        EXPECT_LE(std::abs(got[channel] - c.colours[i][channel]), 1) << "pixel " << i << " channel " << channel;
    }
  }
}

// A raw codestream of 8-bit components: SIZ, COD, QCD, a comment that pads
// it, then `present` tiles of one empty packet each.
struct Header {
  uint32_t width, height;
  uint32_t tileWidth = 0, tileHeight = 0;  // 0: the image's
  uint32_t components = 1;
  uint8_t levels = 5;
  uint8_t blocks = 4;  // code-blocks of 2^(blocks + 2) samples a side
  std::vector<uint8_t> precincts = {};  // PPx | PPy << 4 by resolution; none: the largest
  unsigned present = 1;
  uint32_t padding = 0;  // bytes of comments
};

std::vector<uint8_t> codestream(const Header& h) {
  std::vector<uint8_t> out;
  auto put16 = [&](uint32_t v) { out.insert(out.end(), {uint8_t(v >> 8), uint8_t(v)}); };
  auto put32 = [&](uint32_t v) { put16(v >> 16), put16(v & 0xFFFF); };
  put16(0xFF4F);
  put16(0xFF51), put16(38 + 3 * h.components), put16(0), put32(h.width), put32(h.height), put32(0), put32(0);
  put32(h.tileWidth ? h.tileWidth : h.width), put32(h.tileHeight ? h.tileHeight : h.height), put32(0), put32(0);
  put16(h.components);
  for (uint32_t c = 0; c < h.components; ++c) out.insert(out.end(), {7, 1, 1});
  put16(0xFF52), put16(uint32_t(12 + h.precincts.size()));  // one layer
  out.insert(out.end(), {uint8_t(h.precincts.empty() ? 0 : 1), 0, 0, 1, 0, h.levels, h.blocks, h.blocks, 0, 0});
  out.insert(out.end(), h.precincts.begin(), h.precincts.end());
  put16(0xFF5C), put16(3 + 3 * h.levels + 1), out.push_back(0x40);
  out.insert(out.end(), 3 * h.levels + 1, 0x48);
  for (uint32_t left = h.padding, part; left; left -= part) {
    part = std::min<uint32_t>(left, 65000);
    put16(0xFF64), put16(4 + part), put16(1);
    out.insert(out.end(), part, 'x');
  }
  for (unsigned tile = 0; tile < h.present; ++tile) {
    put16(0xFF90), put16(10), put16(tile), put32(15), out.insert(out.end(), {0, 1});
    put16(0xFF93), out.push_back(0);
  }
  put16(0xFFD9);
  return out;
}

TEST(Jpeg2000, SizesTheFileCannotHoldAreRefusedBeforeOpenjpegAllocates) {
  const unsigned long long kDefault = kxrxDecodedBytesLimit();
  const struct {
    const char* what;
    Header header;
    unsigned long long ceiling;
    Kxcore::ErrorStatus status;  // of the decode, and of a thumbnail's
    bool headerReads;            // the header alone is no threat
  } cases[] = {
      {"a 60000 x 60000 picture in a hundred bytes", {60000, 60000}, kDefault, Kxcore::eImageTooLarge,
       true},
      // openjpeg would set up some 600 MB of tile records.
      {"59925 tiles in a hundred bytes", {60000, 60000, 256, 236}, kDefault, Kxcore::eImageTooLarge,
       false},
      // openjpeg sets up every code-block and precinct of a tile at all its
      // resolutions, even for a thumbnail of a few: some 400 MB here.
      {"one tile of 65535 x 65535 in 32 levels, in 178 bytes", {.width = 65535, .height = 65535, .levels = 32},
       kDefault, Kxcore::eImageTooLarge, true},
      {"1024 x 1024 in precincts of 2 x 2 (570 MB)",
       {.width = 1024, .height = 1024, .precincts = {0x00, 0x11, 0x11, 0x11, 0x11, 0x11}}, kDefault,
       Kxcore::eImageTooLarge, true},
      // As many code-blocks of 4 x 4 as in that tile take 400 MB too; the file
      // can account for them, the ceiling not.
      {"4096 x 4096 in code-blocks of 4 x 4, in 2 MB, under 64 MiB",
       {.width = 4096, .height = 4096, .blocks = 0, .padding = 2000000}, 64ull << 20,
       Kxcore::eOverDecodedBytesLimit, true},
      // openjpeg keeps 1 KiB a tile-component, 48 MiB here, as it reads the
      // header.
      {"16384 components in three tiles, under 16 MiB",
       {.width = 96, .height = 32, .tileWidth = 32, .components = 16384, .present = 3},
       16ull << 20, Kxcore::eOverDecodedBytesLimit, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    kxrxSetDecodedBytesLimit(c.ceiling);
    const std::vector<uint8_t> bytes = codestream(c.header);
    EXPECT_FALSE(decode(bytes));
    EXPECT_EQ(kxrxLastFailure().status, c.status) << failureReason();
    MemorySource source(bytes.data(), bytes.size());
    kxrxClearLastFailure();
    EXPECT_FALSE(Vimg::decodeJpeg2000Reduced(source, 256));
    EXPECT_EQ(kxrxLastFailure().status, c.status) << failureReason();
    Vimg::HeaderInfo info;
    EXPECT_EQ(Vimg::readJpeg2000Info(source, info), c.headerReads);
    if (c.headerReads) {
      EXPECT_EQ(info.width, c.header.width);
    }
  }
  kxrxSetDecodedBytesLimit(kDefault);
  // A small picture of the same making decodes: all mid-grey.
  auto grey = decode(codestream({.width = 64, .height = 48, .tileWidth = 32, .present = 2}));
  ASSERT_TRUE(grey);
  EXPECT_EQ(rgbaAt(*grey, 63, 47), (Rgba{128, 128, 128, 255}));
}

// At most 65536 bytes of rows for each byte of the file: a blank grey page
// whose rows (4096 bytes each) just fit decodes, one row more is refused.
TEST(Jpeg2000, ExpansionBoundHoldsOnBothSides) {
  const uint64_t fileBytes = codestream({4096, 1}).size();
  const uint32_t mostRows = uint32_t(fileBytes * 65536 / 4096);
  auto within = decode(codestream({4096, mostRows}));
  ASSERT_TRUE(within) << failureReason();
  EXPECT_EQ(rgbaAt(*within, 4095, mostRows - 1), (Rgba{128, 128, 128, 255}));
  EXPECT_FALSE(decode(codestream({4096, mostRows + 1})));
  EXPECT_EQ(kxrxLastFailure().status, Kxcore::eImageTooLarge);
  EXPECT_FALSE(failureReason().empty());
}

TEST(Jpeg2000, HostCeilingHolds) {
  const std::vector<uint8_t> bytes = readBytes(kImageCorpus + "jp2/comment.jp2");
  const unsigned long long saved = kxrxDecodedBytesLimit();
  kxrxSetDecodedBytesLimit(100);
  EXPECT_FALSE(decode(bytes));
  EXPECT_EQ(kxrxLastFailure().status, Kxcore::eOverDecodedBytesLimit);
  kxrxSetDecodedBytesLimit(saved);
}

}  // namespace
#endif
