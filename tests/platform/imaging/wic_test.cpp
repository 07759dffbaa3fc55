// The decoders over the Windows Imaging Component: Windows builds only.
#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <objbase.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host/kxerror.h"
#include "platform/imaging/codecs.h"
#include "tests/platform/imaging/tiff_files.h"

namespace {

using Vimg::Bitmap;
using Vimg::ByteSource;
using Vimg::HeaderInfo;
using Vimg::MemorySource;

const std::string kCorpus = "../shared/imagecorpus/";

std::vector<uint8_t> readFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), {}};
}

struct Codec {
  const char* format;  // as MANIFEST.tsv names it
  std::unique_ptr<Bitmap> (*decode)(const ByteSource&);
  bool (*info)(const ByteSource&, HeaderInfo&);
};

const Codec kCodecs[] = {
    {"PNG", Vimg::decodePng, Vimg::readPngInfo},
    {"JPEG", Vimg::decodeJpeg, Vimg::readJpegInfo},
    {"TIFF", Vimg::decodeTiff, Vimg::readTiffInfo},
    {"GIF", Vimg::decodeGif, Vimg::readGifInfo},
};

const Codec* codecFor(const std::string& format) {
  for (const Codec& codec : kCodecs)
    if (format == codec.format) return &codec;
  return nullptr;
}

const Codec* codecOf(const std::string& path) {
  const std::string extension = std::filesystem::path(path).extension().string();
  if (extension == ".png") return codecFor("PNG");
  if (extension == ".jpg") return codecFor("JPEG");
  if (extension == ".gif") return codecFor("GIF");
  return codecFor("TIFF");
}

std::unique_ptr<Bitmap> decodeFile(const std::string& path) {
  const std::vector<uint8_t> bytes = readFile(kCorpus + path);
  return codecOf(path)->decode(MemorySource(bytes.data(), bytes.size()));
}

std::string reason() { return kxrxLastFailure().reason.toUtf8(); }

// 0xAARRGGBB at (x, y) from the top, through the colour table; opaque but
// at 32 bits.
uint32_t argbAt(Bitmap& bitmap, uint32_t x, uint32_t y) {
  const uint8_t* row = bitmap.row(y);
  uint32_t index = 0;
  switch (bitmap.bitCount()) {
    case 1: index = row[x / 8] >> (7 - x % 8) & 1; break;
    case 4: index = row[x / 2] >> (x % 2 ? 0 : 4) & 15; break;
    case 8: index = row[x]; break;
    case 24: return 0xFF000000u | row[3 * x + 2] << 16 | row[3 * x + 1] << 8 | row[3 * x];
    default: return uint32_t(row[4 * x + 3]) << 24 | row[4 * x + 2] << 16 | row[4 * x + 1] << 8 | row[4 * x];
  }
  if (index >= bitmap.paletteEntries()) return 0xDEADBEEFu;  // no such colour
  const Vimg::RgbQuad colour = bitmap.palette()[index];
  return 0xFF000000u | colour.rgbRed << 16 | colour.rgbGreen << 8 | colour.rgbBlue;
}

// Within tolerance on each channel; only alpha counts where it is 0.
bool closeTo(uint32_t got, uint32_t want, int tolerance) {
  for (int shift = 24; shift >= 0; shift -= 8) {
    if (std::abs(int(got >> shift & 0xFF) - int(want >> shift & 0xFF)) > tolerance) return false;
    if (shift == 24 && (want >> 24) == 0) return true;
  }
  return true;
}

// The files of the manifest that wine 8's WIC fails, with a reason, and why.
struct WineDifference {
  const char* path;
  const char* why;
};

const WineDifference kWineDifferences[] = {
    {"tiff/tiff_16bit_RGBa.tiff", "no converter from 64bppPRGBA (16-bit associated alpha)"},
    {"tiff/tiff_strip_planar_16bit_RGBa.tiff", "planar (separate) samples are not read"},
    {"tiff/tiff_strip_planar_lzw.tiff", "planar (separate) samples are not read"},
    {"tiff/tiff_tiled_planar_lzw.tiff", "planar (separate) samples are not read"},
    {"tiff/tiff_strip_ycbcr_jpeg_2x2_sampling.tif", "JPEG-in-TIFF with YCbCr is not read"},
    {"tiff/tiff_tiled_ycbcr_jpeg_1x1_sampling.tif", "JPEG-in-TIFF with YCbCr is not read"},
    {"tiff/child_ifd.tiff", "JPEG-in-TIFF with YCbCr is not read"},
    {"tiff/hopper_jpg.tif", "JPEG-in-TIFF opens, but its pixels do not decode"},
    {"tiff/tiff_strip_cmyk_jpeg.tif", "JPEG-in-TIFF opens, but its pixels do not decode"},
    {"tiff/tiff_gray_2_4_bpp/hopper2.tif", "2-bit grey TIFF is not read"},
    {"tiff/tiff_gray_2_4_bpp/hopper2I.tif", "2-bit grey TIFF is not read"},
    {"tiff/rdf.tif", "a palette with an extra alpha sample is not read"},
};

TEST(Wic, DecodesTheCorpusAsItsManifestSays) {
  std::ifstream manifest(kCorpus + "MANIFEST.tsv");
  ASSERT_TRUE(manifest);
  std::string line;
  std::getline(manifest, line);  // the column names
  std::set<std::string> differencesSeen;
  while (std::getline(manifest, line)) {
    std::istringstream fields(line);
    std::string path, format, outcome, width, height;
    std::getline(fields, path, '\t');
    std::getline(fields, format, '\t');
    std::getline(fields, outcome, '\t');
    std::getline(fields, width, '\t');
    std::getline(fields, height, '\t');
    const Codec* codec = codecFor(format);
    if (!codec) continue;
    SCOPED_TRACE(path);
    const std::vector<uint8_t> bytes = readFile(kCorpus + path);
    ASSERT_FALSE(bytes.empty());
    const MemorySource input(bytes.data(), bytes.size());

    kxrxClearLastFailure();
    const std::unique_ptr<Bitmap> bitmap = codec->decode(input);
    if (!bitmap) {
      EXPECT_NE(kxrxLastFailure().status, Kxcore::eOk);
      EXPECT_FALSE(kxrxLastFailure().reason.isEmpty());
    } else {
      HeaderInfo info;
      ASSERT_TRUE(codec->info(input, info)) << reason();
      EXPECT_EQ(info.width, bitmap->width());
      EXPECT_EQ(info.height, bitmap->height());
      EXPECT_EQ(info.bitCount, bitmap->bitCount());
    }
    if (outcome != "ok") continue;  // fail-or-safe: either of the above

    const auto difference = std::find_if(std::begin(kWineDifferences), std::end(kWineDifferences),
                                         [&](const WineDifference& d) { return path == d.path; });
    if (difference != std::end(kWineDifferences)) {
      differencesSeen.insert(path);
      EXPECT_FALSE(bitmap) << difference->why;
      continue;
    }
    ASSERT_TRUE(bitmap) << reason();
    EXPECT_EQ(std::to_string(bitmap->width()), width);
    EXPECT_EQ(std::to_string(bitmap->height()), height);
  }
  EXPECT_EQ(differencesSeen.size(), std::size(kWineDifferences));
}

struct Pixel {
  uint32_t x, y;
  uint32_t argb;
};

struct Sample {
  const char* path;
  uint32_t bitCount;
  int tolerance;
  Pixel pixels[3];
};

// Reference pixels from Pillow 9.4 (16-bit samples reduced to their high
// byte), at (0, 0), the middle of the top third and the pixel farthest in
// colour from (0, 0).
const Sample kSamples[] = {
    {"png/basn0g01.png", 1, 0, {{0, 0, 0xFFFFFFFF}, {16, 10, 0xFFFFFFFF}, {31, 0, 0xFF000000}}},
    {"png/basn0g02.png", 8, 0, {{0, 0, 0xFF000000}, {16, 10, 0xFFAAAAAA}, {12, 0, 0xFFFFFFFF}}},
    {"png/basn0g04.png", 8, 0, {{0, 0, 0xFF000000}, {16, 10, 0xFF666666}, {28, 28, 0xFFEEEEEE}}},
    {"png/basn0g08.png", 8, 0, {{0, 0, 0xFF000000}, {16, 10, 0xFFAEAEAE}, {31, 7, 0xFFFFFFFF}}},
    {"png/basn0g16.png", 8, 0, {{0, 0, 0xFF000000}, {16, 10, 0xFFA4A4A4}, {28, 2, 0xFFFFFFFF}}},
    {"png/basn2c08.png", 24, 0, {{0, 0, 0xFFFFFFFF}, {16, 10, 0xFFFFAFFF}, {31, 31, 0xFF000000}}},
    {"png/basn2c16.png", 24, 0, {{0, 0, 0xFFFFFF00}, {16, 10, 0xFF7BAD00}, {31, 31, 0xFF0000FF}}},
    {"png/basn3p01.png", 1, 0, {{0, 0, 0xFFEEFF22}, {16, 10, 0xFFEEFF22}, {4, 0, 0xFF2266FF}}},
    {"png/basn3p02.png", 4, 0, {{0, 0, 0xFF0000FF}, {16, 10, 0xFFFFFF00}, {8, 0, 0xFFFFFF00}}},
    {"png/basn3p04.png", 4, 0, {{0, 0, 0xFFFF0000}, {16, 10, 0xFF00FF44}, {28, 4, 0xFF00FFFF}}},
    {"png/basn3p08.png", 8, 0, {{0, 0, 0xFF010000}, {16, 10, 0xFF00AA00}, {8, 31, 0xFFFFFFFE}}},
    {"png/basn4a08.png", 32, 0, {{0, 0, 0x00FFFFFF}, {16, 10, 0x83ACACAC}, {31, 31, 0xFF000000}}},
    {"png/basn4a16.png", 32, 0, {{0, 0, 0x00000000}, {16, 10, 0xA5E8E8E8}, {15, 11, 0xB5E3E3E3}}},
    {"png/basn6a08.png", 32, 0, {{0, 0, 0x00FF0008}, {16, 10, 0x83C0FF06}, {31, 24, 0xFF02FFFF}}},
    {"png/basn6a16.png", 32, 0, {{0, 0, 0x00FFFF00}, {16, 10, 0xA574FF00}, {16, 16, 0xF70000FF}}},
    // Pillow 9.4 misses a tRNS grey of fewer than 8 bits: (0, 0) has it.
    {"png/ftbbn0g04.png", 32, 0, {{0, 0, 0x00FFFFFF}, {16, 10, 0xFF777777}, {25, 13, 0xFF000000}}},
    {"png/ftbrn2c08.png", 32, 0, {{0, 0, 0x00FFFFFF}, {16, 10, 0xFF7B7B7B}, {25, 14, 0xFF0C0C15}}},
    {"png/ftbwn0g16.png", 32, 0, {{0, 0, 0x00FFFFFF}, {16, 10, 0xFF7B7B7B}, {25, 13, 0xFF070707}}},
    {"png/ftbbn3p08.png", 32, 0, {{0, 0, 0x00FFFFFF}, {16, 10, 0xFF7B7B7B}, {25, 14, 0xFF13131C}}},
    {"png/ftp0n3p08.png", 8, 0, {{0, 0, 0xFF7F7F7F}, {16, 10, 0xFF7B7B7B}, {12, 28, 0xFFFFFFFF}}},
    {"png/interlaced/ibasn3p02.png", 4, 0, {{0, 0, 0xFF0000FF}, {16, 10, 0xFFFFFF00}, {8, 0, 0xFFFFFF00}}},
    {"png/ibasn6a16.png", 32, 0, {{0, 0, 0x00FFFF00}, {16, 10, 0xA574FF00}, {16, 16, 0xF70000FF}}},
    {"png/interlaced/iftbbn0g01.png", 32, 0, {{0, 0, 0x00000000}, {16, 10, 0x00000000}, {1, 4, 0xFFFFFFFF}}},
    {"tiff/hopper.tif", 24, 0, {{0, 0, 0xFF141543}, {64, 42, 0xFFC3713F}, {48, 8, 0xFFFFFFFF}}},
    {"tiff/hopper_lzw.tif", 24, 0, {{0, 0, 0xFF141543}, {64, 42, 0xFFC3713F}, {48, 8, 0xFFFFFFFF}}},
    {"tiff/copyleft.tiff", 24, 0, {{0, 0, 0xFFFFFFFF}, {110, 73, 0xFF000000}, {109, 0, 0xFF000000}}},
    // Not tiff/16bit.MM.deflate.tif: wine's TIFF decoder hands out the 16-bit
    // samples of a big-endian file with their bytes swapped, so their low
    // byte lands where the high byte belongs (0xE0 for Pillow's 0x01E0).
    {"tiff/16bit.cropped.tif", 8, 0, {{0, 0, 0xFF010101}, {32, 21, 0xFF010101}, {0, 8, 0xFF020202}}},
    {"tiff/16bit.r.tif", 8, 0, {{0, 0, 0xFF010101}, {32, 21, 0xFF010101}, {0, 8, 0xFF020202}}},
    {"tiff/tiff_16bit_RGB.tiff", 24, 0, {{0, 0, 0xFF000000}, {50, 13, 0xFF0A0808}, {90, 34, 0xFF9A8A74}}},
    {"tiff/hopper_g4.tif", 1, 0, {{0, 0, 0xFF000000}, {64, 42, 0xFFFFFFFF}, {29, 0, 0xFFFFFFFF}}},
    {"tiff/g4-fillorder-test.tif", 1, 0, {{0, 0, 0xFFFFFFFF}, {109, 28, 0xFFFFFFFF}, {137, 27, 0xFF000000}}},
    {"tiff/g4_orientation_1.tif", 1, 0, {{0, 0, 0xFFFFFFFF}, {295, 29, 0xFFFFFFFF}, {380, 13, 0xFF000000}}},
    {"tiff/total-pages-zero.tif", 1, 0, {{0, 0, 0xFFFFFFFF}, {864, 718, 0xFFFFFFFF}, {90, 45, 0xFF000000}}},
    {"tiff/pport_g4.tif", 1, 0, {{0, 0, 0xFF000000}, {1274, 1098, 0xFF000000}, {1, 0, 0xFFFFFFFF}}},
    {"tiff/tiff_gray_2_4_bpp/hopper4.tif", 8, 0, {{0, 0, 0xFF111111}, {64, 42, 0xFF888888}, {48, 0, 0xFFFFFFFF}}},
    {"tiff/tiff_gray_2_4_bpp/hopper4R.tif", 8, 0, {{0, 0, 0xFF111111}, {64, 42, 0xFF888888}, {48, 0, 0xFFFFFFFF}}},
    {"tiff/multipage.tiff", 1, 0, {{0, 0, 0xFF008000}, {5, 3, 0xFF008000}, {9, 9, 0xFF008000}}},
    {"tiff/multipage-mmap.tiff", 8, 0, {{0, 0, 0xFF008000}, {5, 3, 0xFF008000}, {9, 9, 0xFF008000}}},
    // Associated alpha: Pillow's own tests allow 1 for its division.
    {"tiff/pil136.tiff", 32, 1, {{0, 0, 0x00000000}, {27, 14, 0xFF323829}, {40, 10, 0xFFE5F8A1}}},
    {"tiff/hopper_bigtiff.tif", 24, 0, {{0, 0, 0xFF141543}, {64, 42, 0xFFC3713F}, {48, 8, 0xFFFFFFFF}}},
    {"tiff/tiff_wrong_bits_per_sample.tiff", 32, 0, {{0, 0, 0x00010101}, {26, 17, 0xFF242332}, {6, 4, 0xFFFFFFFF}}},
    // JPEG decoders differ a little in their inverse transforms and chroma
    // upsampling: wine's by up to 7 from Pillow's.
    {"jpeg/hopper.jpg", 24, 8, {{0, 0, 0xFF141543}, {64, 42, 0xFFC3713F}, {48, 8, 0xFFFFFFFF}}},
    {"jpeg/flower.jpg", 24, 8, {{0, 0, 0xFF947C62}, {240, 120, 0xFF9B9557}, {225, 130, 0xFFFFFFFF}}},
    {"jpeg/pil_sample_rgb.jpg", 24, 8, {{0, 0, 0xFFE72019}, {50, 33, 0xFF010000}, {18, 0, 0xFF000000}}},
    {"jpeg/hopper_gray.jpg", 8, 8, {{0, 0, 0xFF1A1A1A}, {64, 42, 0xFF848484}, {58, 5, 0xFFFFFFFF}}},
    {"jpeg/pil_sample_cmyk.jpg", 24, 8, {{0, 0, 0xFFFF0D19}, {50, 33, 0xFF010404}, {19, 0, 0xFF010404}}},
    {"jpeg/app13-multiple.jpg", 24, 8, {{0, 0, 0xFF8EB5B0}, {128, 53, 0xFF919386}, {141, 61, 0xFF000000}}},
    {"jpeg/junk_jpeg_header.jpg", 24, 8, {{0, 0, 0xFFA4CBF6}, {512, 256, 0xFFF9FAFC}, {851, 733, 0xFF000100}}},
    {"gif/hopper.gif", 8, 0, {{0, 0, 0xFF131443}, {64, 42, 0xFFCB702F}, {58, 5, 0xFFFDFCFE}}},
    {"gif/transparent.gif", 32, 0, {{0, 0, 0x00FFFFFF}, {100, 50, 0xFFD11C1C}, {120, 84, 0xFF530B0A}}},
    {"gif/hopper_resized.gif", 8, 0, {{0, 0, 0xFF10133E}, {32, 21, 0xFFC97954}, {24, 4, 0xFFFFFFFE}}},
    {"gif/test.colors.gif", 8, 0, {{0, 0, 0xFF000000}, {403, 202, 0xFFFF00FF}, {19, 1, 0xFFFFFFFF}}},
    {"gif/chi.gif", 32, 0, {{0, 0, 0xFF000100}, {160, 80, 0xFFFEFFFC}, {1, 1, 0xFFFEFFFC}}},
    // A 50x50 frame at (25, 0) of a 75x50 screen: transparent around it.
    {"gif/first_frame_transparency.gif", 32, 0, {{0, 0, 0x00FF0000}, {37, 16, 0xFF00FF00}, {25, 0, 0xFF00FF00}}},
    {"gif/missing_background.gif", 32, 0, {{0, 0, 0x00000000}, {16, 10, 0x00000000}, {9, 12, 0xFFFFFFFF}}},
    {"gif/background_outside_palette.gif", 8, 0, {{0, 0, 0xFF000000}, {0, 0, 0xFF000000}, {0, 0, 0xFF000000}}},
    {"gif/dispose_bgnd.gif", 8, 0, {{0, 0, 0xFF87CEEB}, {50, 33, 0xFF1E90FF}, {44, 7, 0xFF1E90FF}}},
};

TEST(Wic, PixelsAndDepthMatchAnIndependentDecoder) {
  for (const Sample& sample : kSamples) {
    SCOPED_TRACE(sample.path);
    const std::unique_ptr<Bitmap> bitmap = decodeFile(sample.path);
    ASSERT_TRUE(bitmap) << reason();
    EXPECT_EQ(bitmap->bitCount(), sample.bitCount);
    for (const Pixel& pixel : sample.pixels) {
      const uint32_t got = argbAt(*bitmap, pixel.x, pixel.y);
      EXPECT_TRUE(closeTo(got, pixel.argb, sample.tolerance))
          << "at " << pixel.x << "," << pixel.y << std::hex << ": 0x" << got << ", want 0x" << pixel.argb;
    }
  }
}

TEST(Wic, ResolutionOnlyWhereTheFileStatesOne) {
  struct Case {
    const char* path;
    int unit;
    double x, y;
  };
  const Case cases[] = {
      {"tiff/ref/tiff_adobe_deflate.png", 1, 71.98, 71.98},  // pHYs, 2834 per metre
      {"png/basn0g01.png", 0, 0, 0},
      {"jpeg/jfif_unit_cm.jpg", 1, 2.54, 5.08},  // JFIF, 1 and 2 per centimetre
      {"jpeg/hopper.jpg", 1, 96, 96},
      // Only Exif says 200 per centimetre, which WIC does not read: unknown
      // rather than its 96.
      {"jpeg/exif-200dpcm.jpg", 0, 0, 0},
      {"tiff/g4-fillorder-test.tif", 1, 300, 300},
      {"tiff/16bit.cropped.tif", 0, 0, 0},  // no XResolution
      {"gif/hopper.gif", 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const std::unique_ptr<Bitmap> bitmap = decodeFile(c.path);
    ASSERT_TRUE(bitmap) << reason();
    EXPECT_EQ(bitmap->resolutionUnit(), c.unit);
    EXPECT_NEAR(bitmap->record()->resolutionX, c.x, 0.01);
    EXPECT_NEAR(bitmap->record()->resolutionY, c.y, 0.01);
  }
}

// Small files of our own, made to claim sizes.
void put16(std::vector<uint8_t>& v, uint32_t x, bool big) {
  v.push_back(uint8_t(big ? x >> 8 : x));
  v.push_back(uint8_t(big ? x : x >> 8));
}
void put32(std::vector<uint8_t>& v, uint32_t x, bool big) {
  put16(v, big ? x >> 16 : x & 0xFFFF, big);
  put16(v, big ? x & 0xFFFF : x >> 16, big);
}

std::vector<uint8_t> pngClaiming(uint32_t width, uint32_t height) {
  std::vector<uint8_t> v{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
  put32(v, width, true);
  put32(v, height, true);
  v.insert(v.end(), {8, 6, 0, 0, 0, 0, 0, 0, 0});  // 8-bit RGBA, a CRC
  v.insert(v.end(), {0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82});
  return v;
}

std::vector<uint8_t> gifClaiming(uint32_t screenWidth, uint32_t screenHeight, uint32_t frameWidth, uint32_t frameHeight) {
  std::vector<uint8_t> v{'G', 'I', 'F', '8', '9', 'a'};
  put16(v, screenWidth, false);
  put16(v, screenHeight, false);
  v.insert(v.end(), {0x80, 0, 0, 0, 0, 0, 255, 255, 255, 0x2C, 0, 0, 0, 0});  // two colours
  put16(v, frameWidth, false);
  put16(v, frameHeight, false);
  v.insert(v.end(), {0, 2, 2, 0x44, 0x01, 0, 0x3B});
  return v;
}

std::vector<uint8_t> jpegClaiming(uint32_t width, uint32_t height) {
  std::vector<uint8_t> v{0xFF, 0xD8, 0xFF, 0xC0, 0, 17, 8};
  put16(v, height, true);
  put16(v, width, true);
  v.insert(v.end(), {3, 1, 0x22, 0, 2, 0x11, 1, 3, 0x11, 1, 0xFF, 0xD9});
  return v;
}

// A one-strip TIFF, white where its values are 0.
std::vector<uint8_t> tiff(uint32_t width, uint32_t height, uint16_t bits, uint16_t compression,
                          const std::vector<uint8_t>& strip, uint16_t orientation = 1) {
  std::vector<kxtest::Tag> tags = kxtest::basicTags(width, height, bits, 1, compression, 0);
  tags.push_back({274, kxtest::kShort, {orientation}});
  return kxtest::makeTiff(tags, {strip});
}

// CCITT G4 rows that are all white: one vertical-mode bit each, then the
// end-of-facsimile-block.
std::vector<uint8_t> blankG4(uint32_t rows) {
  std::vector<uint8_t> v(rows / 8, 0xFF);
  v.insert(v.end(), {0x00, 0x10, 0x01});
  return v;
}

TEST(Wic, RefusesSizesItsInputCannotHoldBeforeDecoding) {
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    const Codec* codec;
  };
  const Case cases[] = {
      {"PNG of 20000x20000 RGBA in 45 bytes", pngClaiming(20000, 20000), codecFor("PNG")},
      {"GIF screen of 30000x30000", gifClaiming(30000, 30000, 1, 1), codecFor("GIF")},
      {"GIF frame of 65535x1321 on a 1x1 screen", gifClaiming(1, 1, 65535, 1321), codecFor("GIF")},
      {"JPEG of 60000x60000", jpegClaiming(60000, 60000), codecFor("JPEG")},
      {"uncompressed TIFF of 10000x10000", tiff(10000, 10000, 8, 1, std::vector<uint8_t>(100)), codecFor("TIFF")},
      {"G4 TIFF with more rows than bits", tiff(20000, 200000, 1, 4, blankG4(20000)), codecFor("TIFF")},
      // Shown on its side, it would have as many rows as bits.
      {"G4 TIFF with more rows than bits, turned", tiff(20000, 200000, 1, 4, blankG4(20000), 6), codecFor("TIFF")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const MemorySource input(c.bytes.data(), c.bytes.size());
    kxrxClearLastFailure();
    EXPECT_FALSE(c.codec->decode(input));
    EXPECT_EQ(kxrxLastFailure().status, Kxcore::eImageTooLarge) << reason();
    HeaderInfo info;
    kxrxClearLastFailure();
    EXPECT_FALSE(c.codec->info(input, info));
    EXPECT_EQ(kxrxLastFailure().status, Kxcore::eImageTooLarge) << reason();
  }
}

TEST(Wic, OpensA20000By20000PageFromAFewKilobytes) {
  const std::vector<uint8_t> bytes = tiff(20000, 20000, 1, 4, blankG4(20000));
  const std::unique_ptr<Bitmap> bitmap = Vimg::decodeTiff(MemorySource(bytes.data(), bytes.size()));
  ASSERT_TRUE(bitmap) << reason();
  EXPECT_EQ(bitmap->width(), 20000u);
  EXPECT_EQ(bitmap->height(), 20000u);
  EXPECT_EQ(bitmap->bitCount(), 1u);
  for (uint32_t at : {0u, 9999u, 19999u}) EXPECT_EQ(argbAt(*bitmap, at, at), 0xFFFFFFFFu) << at;
}

TEST(Wic, CutFilesGiveTheirRowsOrAReason) {
  const char* paths[] = {"tiff/ref/tiff_adobe_deflate.png", "png/ibasn6a16.png", "jpeg/flower.jpg",
                         "jpeg/app13-multiple.jpg", "gif/hopper.gif", "tiff/hopper.tif",
                         "tiff/hopper_lzw.tif", "tiff/pport_g4.tif"};
  for (const char* path : paths) {
    const std::vector<uint8_t> bytes = readFile(kCorpus + path);
    const Codec* codec = codecOf(path);
    const std::unique_ptr<Bitmap> whole = codec->decode(MemorySource(bytes.data(), bytes.size()));
    ASSERT_TRUE(whole) << path;
    for (const size_t cut : {bytes.size() / 4, bytes.size() / 2, bytes.size() * 3 / 4, bytes.size() - 1}) {
      SCOPED_TRACE(std::string(path) + " cut at " + std::to_string(cut));
      kxrxClearLastFailure();
      const std::unique_ptr<Bitmap> bitmap = codec->decode(MemorySource(bytes.data(), cut));
      if (!bitmap) {
        EXPECT_NE(kxrxLastFailure().status, Kxcore::eOk);
        EXPECT_FALSE(kxrxLastFailure().reason.isEmpty());
        continue;
      }
      EXPECT_EQ(bitmap->width(), whole->width());
      EXPECT_EQ(bitmap->height(), whole->height());
      EXPECT_EQ(bitmap->bitCount(), whole->bitCount());
    }
  }
}

TEST(Wic, ReadsFilesAsItReadsMemory) {
  for (const char* path : {"png/basn3p02.png", "jpeg/hopper.jpg", "tiff/hopper_g4.tif", "gif/first_frame_transparency.gif"}) {
    SCOPED_TRACE(path);
    const std::unique_ptr<ByteSource> file = Vimg::openFileSource(std::filesystem::path(kCorpus + path).u16string());
    ASSERT_TRUE(file);
    const std::unique_ptr<Bitmap> fromFile = codecOf(path)->decode(*file);
    const std::unique_ptr<Bitmap> fromMemory = decodeFile(path);
    ASSERT_TRUE(fromFile && fromMemory) << reason();
    ASSERT_EQ(fromFile->stride() * fromFile->height(), fromMemory->stride() * fromMemory->height());
    EXPECT_EQ(std::memcmp(fromFile->bits(), fromMemory->bits(), size_t(fromFile->stride() * fromFile->height())), 0);
  }
}

TEST(Wic, LeavesTheThreadsApartmentAsItFoundIt) {
  const std::vector<uint8_t> bytes = readFile(kCorpus + "png/basn2c08.png");
  struct Case {
    const char* what;
    bool initialised;
    DWORD model;
  };
  const Case cases[] = {{"no apartment", false, COINIT_MULTITHREADED},
                        {"a single-threaded apartment", true, COINIT_APARTMENTTHREADED},
                        {"the multithreaded apartment", true, COINIT_MULTITHREADED}};
  for (const Case& c : cases) {
    bool decoded = false;
    HRESULT during = E_FAIL, afterwards = E_FAIL;
    std::thread([&] {
      const HRESULT own = c.initialised ? CoInitializeEx(nullptr, c.model) : E_FAIL;
      decoded = Vimg::decodePng(MemorySource(bytes.data(), bytes.size())) != nullptr;
      // Asking again says what the thread is in: S_FALSE the same apartment
      // still, S_OK none.
      during = CoInitializeEx(nullptr, c.model);
      if (SUCCEEDED(during)) CoUninitialize();
      if (SUCCEEDED(own)) CoUninitialize();
      // Once the thread's own count is given back, nothing of ours is left.
      afterwards = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
      if (SUCCEEDED(afterwards)) CoUninitialize();
    }).join();
    EXPECT_TRUE(decoded) << c.what;
    EXPECT_EQ(during, c.initialised ? S_FALSE : S_OK) << c.what;
    EXPECT_EQ(afterwards, S_OK) << c.what;
  }
}

TEST(Wic, Jpeg2000IsNotAvailableInThisBuild) {
  for (const char* path : {"jp2/test-card-lossless.jp2", "jp2/16bit.cropped.j2k"}) {
    const std::vector<uint8_t> bytes = readFile(kCorpus + path);
    const MemorySource input(bytes.data(), bytes.size());
    kxrxClearLastFailure();
    EXPECT_FALSE(Vimg::decodeJpeg2000(input)) << path;
    EXPECT_EQ(kxrxLastFailure().status, Kxcore::eUnknownImageFormat) << path;
    EXPECT_NE(reason().find("JPEG 2000 is not available"), std::string::npos) << reason();
    HeaderInfo info;
    EXPECT_FALSE(Vimg::readJpeg2000Info(input, info)) << path;
  }
}

}  // namespace
#endif
