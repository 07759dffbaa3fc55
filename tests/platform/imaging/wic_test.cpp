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
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "host/kxerror.h"
#include "platform/imaging/codecs.h"
#include "tests/platform/imaging/tiff_files.h"

namespace {

using namespace kxtest;
using Vimg::Bitmap;
using Vimg::ByteSource;
using Vimg::HeaderInfo;
using Vimg::MemorySource;

// Runs the PNG, JPEG, TIFF and GIF decoders over a corpus of image files and over small byte
// arrays built here, and checks pixels, depth, resolution, refusals and COM state. A table pairs a
// format name with its decode and header functions, and lookups by format or file extension pick
// the row that a test drives. Expected values sit in tables beside their tests. Failures are read
// from a last-failure record that outlives a call, so tests that examine its status clear it
// before the call under test.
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

// Compares by content, since one side is a std::string. An unknown name gives nullptr, which the
// callers dereference unchecked, so a format passed in here must have a row in kCodecs.
const Codec* codecFor(const std::string& format) {
  for (const Codec& codec : kCodecs)
    if (format == codec.format) return &codec;
  return nullptr;
}

// The extension decides, case included, and whatever is not .png, .jpg or .gif counts as TIFF.
// That covers both .tif and .tiff, but a file named .jpeg or .PNG would go to the TIFF decoder as
// well.
const Codec* codecOf(const std::string& path) {
  const std::string extension = std::filesystem::path(path).extension().string();
  if (extension == ".png") return codecFor("PNG");
  if (extension == ".jpg") return codecFor("JPEG");
  if (extension == ".gif") return codecFor("GIF");
  return codecFor("TIFF");
}

// The path is relative to kImageCorpus and keeps its folder, as in "png/basn0g01.png"; the codec
// follows from the extension, not from the file's content.
std::unique_ptr<Bitmap> decodeFile(const std::string& path) {
  return decodeBytes(codecOf(path)->decode, readBytes(kImageCorpus + path));
}

std::string reason() { return failureReason(); }

// Within tolerance on each channel; only alpha counts where it is 0.
bool closeTo(const Rgba& got, const Rgba& want, int tolerance) {
  // Alpha (index 3) goes first so that the early return below can skip the colour of a transparent
  // pixel. Wanting {255, 0, 0, 0}, a decoder that gives {0, 0, 0, 0} still passes at tolerance 0.
  for (int channel : {3, 0, 1, 2}) {
    if (std::abs(got[channel] - want[channel]) > tolerance) return false;
    // It is the wanted alpha that counts, not the one received, and the tolerance check on alpha
    // has already passed here. An opaque pixel where a transparent one is wanted has therefore
    // failed before this line.
    if (channel == 3 && want[3] == 0) return true;
  }
  return true;
}

// The files of the manifest that wine 8's WIC fails, with a reason, and why.
struct WineDifference {
  // Must be spelled exactly as in the manifest, folder included, because it is matched with ==. A
  // path entered twice would break the count at the end of the corpus test.
  const char* path;
  // Printed when the listed file decodes after all, to say which limitation no longer holds.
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
  // The damaged files are handled per codec, before the walk over the good ones; the list of TIFFs
  // of another size is passed for each format alike.
  for (const Codec& codec : kCodecs)
    expectDamagedFilesSafe({codec.format}, codec.decode, codec.info, kTiffsOfOtherSize);
  std::set<std::string> differencesSeen;
  // Taken by value, because the width and height of one entry are swapped below before the
  // decoder's result is held against them.
  for (CorpusFile file : corpusFiles({"PNG", "JPEG", "TIFF", "GIF"})) {
    if (file.outcome != "ok") continue;
    SCOPED_TRACE(file.path);
    // The manifest's size is Pillow's before the Exif orientation 8.
    if (file.path == "jpeg/orientation_rectangle.jpg") std::swap(file.width, file.height);
    // Not null here: corpusFiles was asked for the same four formats that kCodecs holds.
    const Codec* codec = codecFor(file.format);
    const std::vector<uint8_t> bytes = readBytes(kImageCorpus + file.path);
    // An ASSERT leaves the whole test, so one unreadable file ends the walk, whereas the EXPECTs
    // below let it go on to the next file.
    ASSERT_FALSE(bytes.empty());
    const std::unique_ptr<Bitmap> bitmap =
        decodeCleanly(codec->decode, codec->info, MemorySource(bytes.data(), bytes.size()), file);
    const auto difference = std::find_if(std::begin(kWineDifferences), std::end(kWineDifferences),
                                         [&](const WineDifference& d) { return file.path == d.path; });
    // A listed file has to fail. If WIC does read it, the EXPECT_FALSE reports that, and the entry
    // no longer describes the platform the test runs on.
    if (difference != std::end(kWineDifferences)) {
      differencesSeen.insert(file.path);
      EXPECT_FALSE(bitmap) << difference->why;
      continue;
    }
    EXPECT_TRUE(bitmap) << reason();
  }
  // Guards the table against stale entries: a path that the manifest has dropped, or no longer
  // marks "ok", is never inserted, and the set stays smaller than the table.
  EXPECT_EQ(differencesSeen.size(), std::size(kWineDifferences));
}

// A position counted from the top left corner, and the colour wanted there.
struct Pixel {
  uint32_t x, y;
  Rgba rgba;
};

struct Sample {
  const char* path;
  // The depth of the decoded bitmap, not of the file. A 2-bit grey PNG is wanted as 8 bits, a
  // 2-bit palette PNG as 4, and 16-bit RGB as 24.
  uint32_t bitCount;
  // The largest difference allowed per channel: 0 for most lossless files, 1 where associated
  // alpha was divided out, 8 for JPEG.
  int tolerance;
  // Give all three. An entry left out would be zero-filled and checked as a transparent pixel at
  // (0, 0), which an opaque image fails; an image of one colour may repeat a pixel instead.
  Pixel pixels[3];
};

// Reference pixels from Pillow 9.4 (16-bit samples reduced to their high
// byte), at (0, 0), the middle of the top third and the pixel farthest in
// colour from (0, 0).
const Sample kSamples[] = {
    {"png/basn0g01.png", 1, 0,
     {{0, 0, {255, 255, 255, 255}}, {16, 10, {255, 255, 255, 255}}, {31, 0, {0, 0, 0, 255}}}},
    {"png/basn0g02.png", 8, 0,
     {{0, 0, {0, 0, 0, 255}}, {16, 10, {170, 170, 170, 255}}, {12, 0, {255, 255, 255, 255}}}},
    {"png/basn0g04.png", 8, 0,
     {{0, 0, {0, 0, 0, 255}}, {16, 10, {102, 102, 102, 255}}, {28, 28, {238, 238, 238, 255}}}},
    {"png/basn0g08.png", 8, 0,
     {{0, 0, {0, 0, 0, 255}}, {16, 10, {174, 174, 174, 255}}, {31, 7, {255, 255, 255, 255}}}},
    {"png/basn0g16.png", 8, 0,
     {{0, 0, {0, 0, 0, 255}}, {16, 10, {164, 164, 164, 255}}, {28, 2, {255, 255, 255, 255}}}},
    {"png/basn2c08.png", 24, 0,
     {{0, 0, {255, 255, 255, 255}}, {16, 10, {255, 175, 255, 255}}, {31, 31, {0, 0, 0, 255}}}},
    {"png/basn2c16.png", 24, 0,
     {{0, 0, {255, 255, 0, 255}}, {16, 10, {123, 173, 0, 255}}, {31, 31, {0, 0, 255, 255}}}},
    {"png/basn3p01.png", 1, 0,
     {{0, 0, {238, 255, 34, 255}}, {16, 10, {238, 255, 34, 255}}, {4, 0, {34, 102, 255, 255}}}},
    {"png/basn3p02.png", 4, 0,
     {{0, 0, {0, 0, 255, 255}}, {16, 10, {255, 255, 0, 255}}, {8, 0, {255, 255, 0, 255}}}},
    {"png/basn3p04.png", 4, 0,
     {{0, 0, {255, 0, 0, 255}}, {16, 10, {0, 255, 68, 255}}, {28, 4, {0, 255, 255, 255}}}},
    {"png/basn3p08.png", 8, 0,
     {{0, 0, {1, 0, 0, 255}}, {16, 10, {0, 170, 0, 255}}, {8, 31, {255, 255, 254, 255}}}},
    {"png/basn4a08.png", 32, 0,
     {{0, 0, {255, 255, 255, 0}}, {16, 10, {172, 172, 172, 131}}, {31, 31, {0, 0, 0, 255}}}},
    {"png/basn4a16.png", 32, 0,
     {{0, 0, {0, 0, 0, 0}}, {16, 10, {232, 232, 232, 165}}, {15, 11, {227, 227, 227, 181}}}},
    {"png/basn6a08.png", 32, 0,
     {{0, 0, {255, 0, 8, 0}}, {16, 10, {192, 255, 6, 131}}, {31, 24, {2, 255, 255, 255}}}},
    {"png/basn6a16.png", 32, 0,
     {{0, 0, {255, 255, 0, 0}}, {16, 10, {116, 255, 0, 165}}, {16, 16, {0, 0, 255, 247}}}},
    // Pillow 9.4 misses a tRNS grey of fewer than 8 bits: (0, 0) has it.
    {"png/ftbbn0g04.png", 32, 0,
     {{0, 0, {255, 255, 255, 0}}, {16, 10, {119, 119, 119, 255}}, {25, 13, {0, 0, 0, 255}}}},
    {"png/ftbrn2c08.png", 32, 0,
     {{0, 0, {255, 255, 255, 0}}, {16, 10, {123, 123, 123, 255}}, {25, 14, {12, 12, 21, 255}}}},
    {"png/ftbwn0g16.png", 32, 0,
     {{0, 0, {255, 255, 255, 0}}, {16, 10, {123, 123, 123, 255}}, {25, 13, {7, 7, 7, 255}}}},
    {"png/ftbbn3p08.png", 32, 0,
     {{0, 0, {255, 255, 255, 0}}, {16, 10, {123, 123, 123, 255}}, {25, 14, {19, 19, 28, 255}}}},
    {"png/ftp0n3p08.png", 8, 0,
     {{0, 0, {127, 127, 127, 255}}, {16, 10, {123, 123, 123, 255}}, {12, 28, {255, 255, 255, 255}}}},
    {"png/interlaced/ibasn3p02.png", 4, 0,
     {{0, 0, {0, 0, 255, 255}}, {16, 10, {255, 255, 0, 255}}, {8, 0, {255, 255, 0, 255}}}},
    {"png/ibasn6a16.png", 32, 0,
     {{0, 0, {255, 255, 0, 0}}, {16, 10, {116, 255, 0, 165}}, {16, 16, {0, 0, 255, 247}}}},
    {"png/interlaced/iftbbn0g01.png", 32, 0,
     {{0, 0, {0, 0, 0, 0}}, {16, 10, {0, 0, 0, 0}}, {1, 4, {255, 255, 255, 255}}}},
    {"tiff/hopper.tif", 24, 0,
     {{0, 0, {20, 21, 67, 255}}, {64, 42, {195, 113, 63, 255}}, {48, 8, {255, 255, 255, 255}}}},
    {"tiff/hopper_lzw.tif", 24, 0,
     {{0, 0, {20, 21, 67, 255}}, {64, 42, {195, 113, 63, 255}}, {48, 8, {255, 255, 255, 255}}}},
    {"tiff/copyleft.tiff", 24, 0,
     {{0, 0, {255, 255, 255, 255}}, {110, 73, {0, 0, 0, 255}}, {109, 0, {0, 0, 0, 255}}}},
    // Not tiff/16bit.MM.deflate.tif: wine's TIFF decoder hands out the 16-bit
    // samples of a big-endian file with their bytes swapped, so their low
    // byte lands where the high byte belongs (0xE0 for Pillow's 0x01E0).
    {"tiff/16bit.cropped.tif", 8, 0,
     {{0, 0, {1, 1, 1, 255}}, {32, 21, {1, 1, 1, 255}}, {0, 8, {2, 2, 2, 255}}}},
    {"tiff/16bit.r.tif", 8, 0,
     {{0, 0, {1, 1, 1, 255}}, {32, 21, {1, 1, 1, 255}}, {0, 8, {2, 2, 2, 255}}}},
    {"tiff/tiff_16bit_RGB.tiff", 24, 0,
     {{0, 0, {0, 0, 0, 255}}, {50, 13, {10, 8, 8, 255}}, {90, 34, {154, 138, 116, 255}}}},
    {"tiff/hopper_g4.tif", 1, 0,
     {{0, 0, {0, 0, 0, 255}}, {64, 42, {255, 255, 255, 255}}, {29, 0, {255, 255, 255, 255}}}},
    {"tiff/g4-fillorder-test.tif", 1, 0,
     {{0, 0, {255, 255, 255, 255}}, {109, 28, {255, 255, 255, 255}}, {137, 27, {0, 0, 0, 255}}}},
    {"tiff/g4_orientation_1.tif", 1, 0,
     {{0, 0, {255, 255, 255, 255}}, {295, 29, {255, 255, 255, 255}}, {380, 13, {0, 0, 0, 255}}}},
    {"tiff/total-pages-zero.tif", 1, 0,
     {{0, 0, {255, 255, 255, 255}}, {864, 718, {255, 255, 255, 255}}, {90, 45, {0, 0, 0, 255}}}},
    {"tiff/pport_g4.tif", 1, 0,
     {{0, 0, {0, 0, 0, 255}}, {1274, 1098, {0, 0, 0, 255}}, {1, 0, {255, 255, 255, 255}}}},
    {"tiff/tiff_gray_2_4_bpp/hopper4.tif", 8, 0,
     {{0, 0, {17, 17, 17, 255}}, {64, 42, {136, 136, 136, 255}}, {48, 0, {255, 255, 255, 255}}}},
    {"tiff/tiff_gray_2_4_bpp/hopper4R.tif", 8, 0,
     {{0, 0, {17, 17, 17, 255}}, {64, 42, {136, 136, 136, 255}}, {48, 0, {255, 255, 255, 255}}}},
    {"tiff/multipage.tiff", 1, 0,
     {{0, 0, {0, 128, 0, 255}}, {5, 3, {0, 128, 0, 255}}, {9, 9, {0, 128, 0, 255}}}},
    {"tiff/multipage-mmap.tiff", 8, 0,
     {{0, 0, {0, 128, 0, 255}}, {5, 3, {0, 128, 0, 255}}, {9, 9, {0, 128, 0, 255}}}},
    // Associated alpha: Pillow's own tests allow 1 for its division.
    {"tiff/pil136.tiff", 32, 1,
     {{0, 0, {0, 0, 0, 0}}, {27, 14, {50, 56, 41, 255}}, {40, 10, {229, 248, 161, 255}}}},
    {"tiff/hopper_bigtiff.tif", 24, 0,
     {{0, 0, {20, 21, 67, 255}}, {64, 42, {195, 113, 63, 255}}, {48, 8, {255, 255, 255, 255}}}},
    {"tiff/tiff_wrong_bits_per_sample.tiff", 32, 0,
     {{0, 0, {1, 1, 1, 0}}, {26, 17, {36, 35, 50, 255}}, {6, 4, {255, 255, 255, 255}}}},
    // JPEG decoders differ a little in their inverse transforms and chroma
    // upsampling: wine's by up to 7 from Pillow's.
    {"jpeg/hopper.jpg", 24, 8,
     {{0, 0, {20, 21, 67, 255}}, {64, 42, {195, 113, 63, 255}}, {48, 8, {255, 255, 255, 255}}}},
    {"jpeg/flower.jpg", 24, 8,
     {{0, 0, {148, 124, 98, 255}}, {240, 120, {155, 149, 87, 255}}, {225, 130, {255, 255, 255, 255}}}},
    {"jpeg/pil_sample_rgb.jpg", 24, 8,
     {{0, 0, {231, 32, 25, 255}}, {50, 33, {1, 0, 0, 255}}, {18, 0, {0, 0, 0, 255}}}},
    {"jpeg/hopper_gray.jpg", 8, 8,
     {{0, 0, {26, 26, 26, 255}}, {64, 42, {132, 132, 132, 255}}, {58, 5, {255, 255, 255, 255}}}},
    {"jpeg/pil_sample_cmyk.jpg", 24, 8,
     {{0, 0, {255, 13, 25, 255}}, {50, 33, {1, 4, 4, 255}}, {19, 0, {1, 4, 4, 255}}}},
    {"jpeg/app13-multiple.jpg", 24, 8,
     {{0, 0, {142, 181, 176, 255}}, {128, 53, {145, 147, 134, 255}}, {141, 61, {0, 0, 0, 255}}}},
    {"jpeg/junk_jpeg_header.jpg", 24, 8,
     {{0, 0, {164, 203, 246, 255}}, {512, 256, {249, 250, 252, 255}}, {851, 733, {0, 1, 0, 255}}}},
    {"gif/hopper.gif", 8, 0,
     {{0, 0, {19, 20, 67, 255}}, {64, 42, {203, 112, 47, 255}}, {58, 5, {253, 252, 254, 255}}}},
    {"gif/transparent.gif", 32, 0,
     {{0, 0, {255, 255, 255, 0}}, {100, 50, {209, 28, 28, 255}}, {120, 84, {83, 11, 10, 255}}}},
    {"gif/hopper_resized.gif", 8, 0,
     {{0, 0, {16, 19, 62, 255}}, {32, 21, {201, 121, 84, 255}}, {24, 4, {255, 255, 254, 255}}}},
    {"gif/test.colors.gif", 8, 0,
     {{0, 0, {0, 0, 0, 255}}, {403, 202, {255, 0, 255, 255}}, {19, 1, {255, 255, 255, 255}}}},
    {"gif/chi.gif", 32, 0,
     {{0, 0, {0, 1, 0, 255}}, {160, 80, {254, 255, 252, 255}}, {1, 1, {254, 255, 252, 255}}}},
    // A 50x50 frame at (25, 0) of a 75x50 screen: transparent around it.
    {"gif/first_frame_transparency.gif", 32, 0,
     {{0, 0, {255, 0, 0, 0}}, {37, 16, {0, 255, 0, 255}}, {25, 0, {0, 255, 0, 255}}}},
    {"gif/missing_background.gif", 32, 0,
     {{0, 0, {0, 0, 0, 0}}, {16, 10, {0, 0, 0, 0}}, {9, 12, {255, 255, 255, 255}}}},
    {"gif/background_outside_palette.gif", 8, 0,
     {{0, 0, {0, 0, 0, 255}}, {0, 0, {0, 0, 0, 255}}, {0, 0, {0, 0, 0, 255}}}},
    {"gif/dispose_bgnd.gif", 8, 0,
     {{0, 0, {135, 206, 235, 255}}, {50, 33, {30, 144, 255, 255}}, {44, 7, {30, 144, 255, 255}}}},
};

TEST(Wic, PixelsAndDepthMatchAnIndependentDecoder) {
  for (const Sample& sample : kSamples) {
    SCOPED_TRACE(sample.path);
    const std::unique_ptr<Bitmap> bitmap = decodeFile(sample.path);
    // Stops at the first file that does not decode, since everything below dereferences the
    // bitmap.
    ASSERT_TRUE(bitmap) << reason();
    EXPECT_EQ(bitmap->bitCount(), sample.bitCount);
    for (const Pixel& pixel : sample.pixels) {
      SCOPED_TRACE(testing::Message() << "at " << pixel.x << "," << pixel.y);
      // Up to 8 bits a pixel is an index into the palette, so it must lie below the number of
      // entries: with 2 entries, only 0 and 1 will do. A bad index is reported here as such, apart
      // from the colour mismatch it may cause below.
      if (bitmap->bitCount() <= 8) {
        EXPECT_LT(pixelValue(*bitmap, pixel.x, pixel.y), bitmap->paletteEntries()) << "no such colour";
      }
      const Rgba got = rgbaAt(*bitmap, pixel.x, pixel.y);
      EXPECT_TRUE(closeTo(got, pixel.rgba, sample.tolerance))
          << testing::PrintToString(got) << ", want " << testing::PrintToString(pixel.rgba);
    }
  }
}

TEST(Wic, ResolutionOnlyWhereTheFileStatesOne) {
  struct Case {
    const char* path;
    // 0 where the file states no resolution, 1 for pixels per inch, 2 for pixels per centimetre.
    int unit;
    // In the unit above, and 0 where there is none.
    double x, y;
  };
  // Metric values from pHYs and JFIF are expected in inches: 2834 per metre x 0.0254 = 71.98, and
  // 1 and 2 per centimetre become 2.54 and 5.08. The Exif value keeps its centimetres. The two
  // axes differ in the JFIF case, so a swap of x and y would show.
  const Case cases[] = {
      {"tiff/ref/tiff_adobe_deflate.png", 1, 71.98, 71.98},  // pHYs, 2834 per metre
      {"png/basn0g01.png", 0, 0, 0},
      {"jpeg/jfif_unit_cm.jpg", 1, 2.54, 5.08},  // JFIF, 1 and 2 per centimetre
      {"jpeg/hopper.jpg", 1, 96, 96},
      // Only Exif says 200 per centimetre, which WIC does not read: read
      // from the Exif segment, not WIC's 96.
      {"jpeg/exif-200dpcm.jpg", 2, 200, 200},
      {"tiff/g4-fillorder-test.tif", 1, 300, 300},
      {"tiff/16bit.cropped.tif", 0, 0, 0},  // no XResolution
      {"gif/hopper.gif", 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const std::unique_ptr<Bitmap> bitmap = decodeFile(c.path);
    ASSERT_TRUE(bitmap) << reason();
    EXPECT_EQ(bitmap->resolutionUnit(), c.unit);
    // The margin absorbs the rounding in the table: 2834 x 0.0254 is 71.9836, against 71.98
    // wanted.
    EXPECT_NEAR(bitmap->record()->resolutionX, c.x, 0.01);
    EXPECT_NEAR(bitmap->record()->resolutionY, c.y, 0.01);
  }
}

// Small files of our own, made to claim sizes.
void put16(std::vector<uint8_t>& v, uint32_t x, bool big) {
  // The cast keeps the low byte, so only the low 16 bits of x are written: 0x1234 gives 12 34 when
  // big and 34 12 when not. A larger value loses its upper half silently.
  v.push_back(uint8_t(big ? x >> 8 : x));
  v.push_back(uint8_t(big ? x : x >> 8));
}
void put32(std::vector<uint8_t>& v, uint32_t x, bool big) {
  // The order of the halves has to follow the same flag as the order of bytes within them. 20000
  // is 0x00004E20 and comes out as 00 00 4E 20 when big, 20 4E 00 00 when not.
  put16(v, big ? x >> 16 : x & 0xFFFF, big);
  put16(v, big ? x & 0xFFFF : x >> 16, big);
}

// Builds a PNG of a header and an end chunk with no image data between them: 16 + 8 + 9 + 12 = 45
// bytes, whatever size it claims. PNG numbers are big-endian, hence the true.
std::vector<uint8_t> pngClaiming(uint32_t width, uint32_t height) {
  std::vector<uint8_t> v{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
  put32(v, width, true);
  put32(v, height, true);
  // The first five bytes complete the 13 that the chunk's length announces (4 + 4 + 5); the four
  // zeros after them fill the CRC's place and do not depend on the size.
  v.insert(v.end(), {8, 6, 0, 0, 0, 0, 0, 0, 0});  // 8-bit RGBA, a CRC
  v.insert(v.end(), {0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82});
  return v;
}

// The screen and the frame claim their sizes separately, so that either can be the oversized one.
// The data holds a single pixel regardless, and GIF numbers are little-endian.
std::vector<uint8_t> gifClaiming(uint32_t screenWidth, uint32_t screenHeight, uint32_t frameWidth, uint32_t frameHeight) {
  std::vector<uint8_t> v{'G', 'I', 'F', '8', '9', 'a'};
  put16(v, screenWidth, false);
  put16(v, screenHeight, false);
  // The flags announce a global table of two colours, black and white; 0x2C then opens the frame,
  // placed at (0, 0).
  v.insert(v.end(), {0x80, 0, 0, 0, 0, 0, 255, 255, 255, 0x2C, 0, 0, 0, 0});  // two colours
  put16(v, frameWidth, false);
  put16(v, frameHeight, false);
  // A minimum code size of 2 makes the codes 3 bits wide. Read from the low bit up, 0x44 0x01
  // holds 4 (clear), 0 (one pixel) and 5 (end); an empty block and the trailer follow.
  v.insert(v.end(), {0, 2, 2, 0x44, 0x01, 0, 0x3B});
  return v;
}

std::vector<uint8_t> jpegClaiming(uint32_t width, uint32_t height) {
  // The frame header's length of 17 is 8 fixed bytes plus 3 for each of the three components, so
  // it must change along with their number.
  std::vector<uint8_t> v{0xFF, 0xD8, 0xFF, 0xC0, 0, 17, 8};
  // JPEG stores the height before the width, the reverse of the PNG and GIF headers above.
  put16(v, height, true);
  put16(v, width, true);
  // Three components, the first sampled 2x2, and then straight to the end marker: there is no
  // scan, so no pixel could be decoded.
  v.insert(v.end(), {3, 1, 0x22, 0, 2, 0x11, 1, 3, 0x11, 1, 0xFF, 0xD9});
  return v;
}

// A one-strip TIFF, white where its values are 0.
std::vector<uint8_t> tiff(uint32_t width, uint32_t height, uint16_t bits, uint16_t compression,
                          const std::vector<uint8_t>& strip, uint16_t orientation = 1) {
  // The strip is passed on as given, whatever the tags claim, which is how a 100-byte strip can
  // belong to a 10000x10000 image.
  std::vector<Tag> tags = basicTags(width, height, bits, 1, compression, 0);
  tags.push_back({274, kShort, {orientation}});
  return makeTiff(tags, {strip});
}

// CCITT G4 rows that are all white: one vertical-mode bit each, then the
// end-of-facsimile-block.
std::vector<uint8_t> blankG4(uint32_t rows) {
  // Eight rows to a byte, so rows should be a multiple of 8; a remainder is dropped. 20000 rows
  // take 2500 bytes, and the end block brings the strip to 2503.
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
  // Each claim far exceeds its data: the PNG would need 1.6 GB of pixels, the plain TIFF 100 MB
  // out of 100 bytes. The wide GIF frame shows that checking the screen alone is not enough. A G4
  // row takes at least one bit, and 2503 bytes hold 20024 bits for 200000 rows. In the turned case
  // the stored rows must be counted, not the 20000 shown after orientation 6.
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
    // The record keeps the last failure, so without clearing it the status checked below could
    // come from the case before.
    kxrxClearLastFailure();
    EXPECT_FALSE(c.codec->decode(input));
    // These files lack usable pixels and could fail for other reasons too. Only this status shows
    // that the size was what refused them.
    EXPECT_EQ(kxrxLastFailure().status, Kxcore::eImageTooLarge) << reason();
    HeaderInfo info;
    // Cleared again, or the decoder's own refusal just above would satisfy the check on the header
    // reader.
    kxrxClearLastFailure();
    EXPECT_FALSE(c.codec->info(input, info));
    EXPECT_EQ(kxrxLastFailure().status, Kxcore::eImageTooLarge) << reason();
  }
}

TEST(Wic, OpensA20000By20000PageFromAFewKilobytes) {
  // The counterpart of the refused G4 files: 20000 rows fit in the strip's 20024 bits, so the size
  // check must let this one through.
  const std::vector<uint8_t> bytes = tiff(20000, 20000, 1, 4, blankG4(20000));
  const std::unique_ptr<Bitmap> bitmap = Vimg::decodeTiff(MemorySource(bytes.data(), bytes.size()));
  ASSERT_TRUE(bitmap) << reason();
  EXPECT_EQ(bitmap->width(), 20000u);
  EXPECT_EQ(bitmap->height(), 20000u);
  // At 1 bit a pixel the page takes about 50 MB; expanded to 32 bits it would take 1.6 GB.
  EXPECT_EQ(bitmap->bitCount(), 1u);
  // The first, a middle and the last pixel of the diagonal, so the last row and column are
  // covered. The parentheses around Rgba keep the macro from splitting its arguments at the commas
  // inside the braces.
  for (uint32_t at : {0u, 9999u, 19999u}) EXPECT_EQ(rgbaAt(*bitmap, at, at), (Rgba{255, 255, 255, 255})) << at;
}

TEST(Wic, CutFilesGiveTheirRowsOrAReason) {
  const char* paths[] = {"tiff/ref/tiff_adobe_deflate.png", "png/ibasn6a16.png", "jpeg/flower.jpg",
                         "jpeg/app13-multiple.jpg", "gif/hopper.gif", "tiff/hopper.tif",
                         "tiff/hopper_lzw.tif", "tiff/pport_g4.tif"};
  for (const char* path : paths) {
    const std::vector<uint8_t> bytes = readBytes(kImageCorpus + path);
    const Codec* codec = codecOf(path);
    // The complete file is decoded first to give the size and depth that the cut copies are held
    // to.
    const std::unique_ptr<Bitmap> whole = codec->decode(MemorySource(bytes.data(), bytes.size()));
    ASSERT_TRUE(whole) << path;
    // For a file of 1000 bytes the cuts fall at 250, 500, 750 and 999; the last one removes a
    // single byte, often just part of the end marker.
    for (const size_t cut : {bytes.size() / 4, bytes.size() / 2, bytes.size() * 3 / 4, bytes.size() - 1}) {
      SCOPED_TRACE(std::string(path) + " cut at " + std::to_string(cut));
      kxrxClearLastFailure();
      const std::unique_ptr<Bitmap> bitmap = codec->decode(MemorySource(bytes.data(), cut));
      // Both outcomes are allowed, but a null bitmap must come with a failure status and a text,
      // which is why the record was cleared just before.
      if (!bitmap) {
        EXPECT_NE(kxrxLastFailure().status, Kxcore::eOk);
        EXPECT_FALSE(kxrxLastFailure().reason.isEmpty());
        continue;
      }
      // A partly decoded image keeps the full size and depth, not just the rows that arrived. Its
      // pixels are not compared.
      EXPECT_EQ(bitmap->width(), whole->width());
      EXPECT_EQ(bitmap->height(), whole->height());
      EXPECT_EQ(bitmap->bitCount(), whole->bitCount());
    }
  }
}

TEST(Wic, ReadsFilesAsItReadsMemory) {
  for (const char* path : {"png/basn3p02.png", "jpeg/hopper.jpg", "tiff/hopper_g4.tif", "gif/first_frame_transparency.gif"}) {
    SCOPED_TRACE(path);
    const FileAndMemory copies(kImageCorpus + path);
    // Input 0 is the file and input 1 the same bytes in memory. The file is checked before it is
    // dereferenced on the next line.
    ASSERT_TRUE(copies.inputs()[0]);
    const std::unique_ptr<Bitmap> fromFile = codecOf(path)->decode(*copies.inputs()[0]);
    const std::unique_ptr<Bitmap> fromMemory = codecOf(path)->decode(*copies.inputs()[1]);
    ASSERT_TRUE(fromFile && fromMemory) << reason();
    // An ASSERT, because memcmp below reads this many bytes from both bitmaps and would run past
    // the shorter one.
    ASSERT_EQ(fromFile->stride() * fromFile->height(), fromMemory->stride() * fromMemory->height());
    // Whole rows are compared, including any padding at their ends, so the padding has to come out
    // the same on both routes as well.
    EXPECT_EQ(std::memcmp(fromFile->bits(), fromMemory->bits(), size_t(fromFile->stride() * fromFile->height())), 0);
  }
}

TEST(Wic, LeavesTheThreadsApartmentAsItFoundIt) {
  const std::vector<uint8_t> bytes = readBytes(kImageCorpus + "png/basn2c08.png");
  struct Case {
    const char* what;
    bool initialised;
    // Where initialised is false, this serves only for the question asked after decoding.
    DWORD model;
  };
  const Case cases[] = {{"no apartment", false, COINIT_MULTITHREADED},
                        {"a single-threaded apartment", true, COINIT_APARTMENTTHREADED},
                        {"the multithreaded apartment", true, COINIT_MULTITHREADED}};
  for (const Case& c : cases) {
    bool decoded = false;
    // Starting from a failure code means that a step which never ran cannot pass for S_OK.
    HRESULT during = E_FAIL, afterwards = E_FAIL;
    // An apartment belongs to a thread, so each case gets a new one that starts with none, and the
    // test's own thread stays untouched. The join must come before the results are read, as the
    // lambda writes them by reference.
    std::thread([&] {
      // E_FAIL marks that the thread took no count of its own, so the matching release below is
      // skipped.
      const HRESULT own = c.initialised ? CoInitializeEx(nullptr, c.model) : E_FAIL;
      // Only a flag is kept: the bitmap is destroyed at the end of this statement, before the
      // thread's apartment is asked about.
      decoded = Vimg::decodePng(MemorySource(bytes.data(), bytes.size())) != nullptr;
      // Asking again says what the thread is in: S_FALSE the same apartment
      // still, S_OK none.
      during = CoInitializeEx(nullptr, c.model);
      // S_FALSE is a success too and adds to the thread's count, so it needs its CoUninitialize
      // just as S_OK does. Left out, the last question below would find an apartment still there.
      if (SUCCEEDED(during)) CoUninitialize();
      // In the single-threaded case the count went 1, 2 for the question, back to 1, and reaches 0
      // here, provided that decoding took and gave back equally.
      if (SUCCEEDED(own)) CoUninitialize();
      // Once the thread's own count is given back, nothing of ours is left.
      afterwards = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
      if (SUCCEEDED(afterwards)) CoUninitialize();
    }).join();
    EXPECT_TRUE(decoded) << c.what;
    // S_OK in an initialised case would mean that decoding released the thread's own count;
    // S_FALSE in the first case, that it left one behind.
    EXPECT_EQ(during, c.initialised ? S_FALSE : S_OK) << c.what;
    // A count left over from decoding would show here as S_FALSE, or as an error if it held a
    // single-threaded apartment.
    EXPECT_EQ(afterwards, S_OK) << c.what;
  }
}

TEST(Wic, Jpeg2000IsNotAvailableInThisBuild) {
  for (const char* path : {"jp2/test-card-lossless.jp2", "jp2/16bit.cropped.j2k"}) {
    const std::vector<uint8_t> bytes = readBytes(kImageCorpus + path);
    const MemorySource input(bytes.data(), bytes.size());
    kxrxClearLastFailure();
    EXPECT_FALSE(Vimg::decodeJpeg2000(input)) << path;
    // The status and the wording are both checked, so the caller learns that the format is
    // unavailable and not that the file is damaged. The text searched for below must change along
    // with the message.
    EXPECT_EQ(kxrxLastFailure().status, Kxcore::eUnknownImageFormat) << path;
    EXPECT_NE(reason().find("JPEG 2000 is not available"), std::string::npos) << reason();
    HeaderInfo info;
    // Only the result is checked here; the record still holds the decoder's failure, as it is not
    // cleared in between.
    EXPECT_FALSE(Vimg::readJpeg2000Info(input, info)) << path;
  }
}

}  // namespace
#endif
