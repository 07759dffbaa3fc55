#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "host/kxerror.h"
#include "host/kxmemory.h"
#include "platform/imaging/thumbnail.h"
#include "tests/platform/imaging/corpus_support.h"
#include "tests/platform/imaging/thumbnail_inputs.h"
#include "tests/support/decoded_bytes_limit.h"
#include "tests/support/temp_folder.h"

namespace {

using kxtest::Pixels;
using Vimg::Extent;
using Samples = Vimg::SourceRows::Samples;

// The exact box average, worked out pixel by pixel: each source pixel
// weighs its overlap with the target pixel's box, counted in units of
// 1 / target of a source pixel on each axis; rounded to nearest.
Pixels boxAverage(const Pixels& source, uint32_t sw, uint32_t sh, Extent target) {
  const uint64_t tw = target.width, th = target.height, total = uint64_t(sw) * sh;
  auto overlap = [](uint64_t s, uint64_t t, uint64_t sourceSize, uint64_t targetSize) {
    const uint64_t low = std::max(s * targetSize, t * sourceSize);
    const uint64_t high = std::min((s + 1) * targetSize, (t + 1) * sourceSize);
    return high > low ? high - low : 0;
  };
  Pixels out(size_t(tw * th));
  for (uint64_t ty = 0; ty < th; ++ty) {
    for (uint64_t tx = 0; tx < tw; ++tx) {
      uint64_t sum[4] = {};
      for (uint64_t sy = ty * sh / th; sy < sh && sy * th < (ty + 1) * sh; ++sy)
        for (uint64_t sx = tx * sw / tw; sx < sw && sx * tw < (tx + 1) * sw; ++sx) {
          const uint64_t weight = overlap(sx, tx, sw, tw) * overlap(sy, ty, sh, th);
          for (int c = 0; c < 4; ++c) sum[c] += source[sy * sw + sx][c] * weight;
        }
      for (int c = 0; c < 4; ++c) out[ty * tw + tx][c] = uint8_t((2 * sum[c] + total) / (2 * total));
    }
  }
  return out;
}

// Pixels that vary everywhere, in every channel.
std::vector<uint8_t> noise(size_t count, uint32_t seed) {
  std::vector<uint8_t> bytes(count);
  for (uint8_t& byte : bytes) {
    seed = seed * 1103515245u + 12345u;
    byte = uint8_t(seed >> 23);
  }
  return bytes;
}

TEST(ThumbnailSize, LongerSideBecomesTheMostAndTheOtherKeepsTheRatioTruncated) {
  struct Case {
    uint32_t width, height;
    Extent expected;
  };
  const Case cases[] = {
      {3000, 2000, {1920, 1280}},  // 3 : 2
      {3000, 7000, {822, 1920}},   // 3 : 7, 822.86 truncated
      {1921, 100, {1920, 99}},     // 99.95 truncated
      {5000, 5000, {1920, 1920}},
      {100000, 10, {1920, 1}},     // 0.19 would leave no row
      {200, 100, {1920, 960}},     // smaller files are enlarged
      // 1728 exactly: one short through the inverse of the ratio, as the
      // host works it out, whose size a preview in the cache must have;
      // the other way round the ratio itself gives it.
      {19300, 17370, {1920, 1727}},
      {17370, 19300, {1728, 1920}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height));
    const Extent size = Vimg::thumbnailSize(c.width, c.height, 1920);
    EXPECT_EQ(size.width, c.expected.width);
    EXPECT_EQ(size.height, c.expected.height);
  }
}

// Rows of every kind the filter takes, reduced by ratios that cut source
// pixels, enlarged, both at once, kept and brought to one pixel: the naive
// box average's result every time.
TEST(AreaFilter, GivesTheExactBoxAverageOfRowsOfEveryKind) {
  const Vimg::RgbQuad colours[4] = {{10, 20, 30, 0}, {200, 100, 50, 0}, {0, 255, 0, 0}, {90, 90, 90, 0}};
  const Vimg::RgbQuad greys[2] = {{0, 0, 0, 0}, {255, 255, 255, 0}};
  struct Kind {
    const char* name;
    Samples samples;
    uint32_t bitCount;  // of a pixel in the row
    const Vimg::RgbQuad* palette;
    uint32_t entries;
    bool bottomUp;
  };
  const Kind kinds[] = {
      {"grey", Samples::kGrey, 8, nullptr, 0, false},
      {"BGR", Samples::kBgr, 24, nullptr, 0, false},
      {"RGB", Samples::kRgb, 24, nullptr, 0, false},
      {"BGRA bottom-up", Samples::kBgra, 32, nullptr, 0, true},
      {"RGBA", Samples::kRgba, 32, nullptr, 0, false},
      {"8-bit colour, index 3 past the 3 entries", Samples::kIndexed, 8, colours, 3, false},
      {"4-bit colour", Samples::kIndexed, 4, colours, 4, true},
      {"1-bit bilevel", Samples::kIndexed, 1, greys, 2, false},
  };
  const Extent sources[] = {{7, 5}, {3, 2}, {10, 3}, {13, 1}};
  const Extent targets[] = {{3, 2}, {7, 5}, {4, 6}, {1, 1}, {13, 1}};
  for (const Kind& kind : kinds) {
    for (const Extent source : sources) {
      const size_t rowBytes = (size_t(source.width) * kind.bitCount + 7) / 8;
      std::vector<uint8_t> rows = noise(rowBytes * source.height, source.width * 31 + kind.bitCount);
      if (kind.samples == Samples::kIndexed && kind.bitCount == 8)
        for (uint8_t& index : rows) index &= 3;
      // The source as RGBA, top row first, as the reference reads it.
      Pixels pixels;
      for (uint32_t y = 0; y < source.height; ++y) {
        const uint8_t* row = &rows[rowBytes * (kind.bottomUp ? source.height - 1 - y : y)];
        for (uint32_t x = 0; x < source.width; ++x) {
          if (kind.samples == Samples::kIndexed) {
            const unsigned index = (row[x * kind.bitCount / 8] >> (8 - kind.bitCount - x * kind.bitCount % 8)) &
                                   ((1u << kind.bitCount) - 1);
            const Vimg::RgbQuad c = index < kind.entries ? kind.palette[index] : Vimg::RgbQuad{};
            pixels.push_back({c.rgbRed, c.rgbGreen, c.rgbBlue, 255});
            continue;
          }
          const uint8_t* p = row + x * kind.bitCount / 8;
          switch (kind.samples) {
            case Samples::kGrey: pixels.push_back({p[0], p[0], p[0], 255}); break;
            case Samples::kBgr: pixels.push_back({p[2], p[1], p[0], 255}); break;
            case Samples::kRgb: pixels.push_back({p[0], p[1], p[2], 255}); break;
            case Samples::kBgra: pixels.push_back({p[2], p[1], p[0], p[3]}); break;
            default: pixels.push_back({p[0], p[1], p[2], p[3]}); break;
          }
        }
      }
      for (const Extent target : targets) {
        SCOPED_TRACE(std::string(kind.name) + ", " + std::to_string(source.width) + " x " +
                     std::to_string(source.height) + " to " + std::to_string(target.width) + " x " +
                     std::to_string(target.height));
        std::unique_ptr<Vimg::AreaFilter> filter = Vimg::AreaFilter::create(
            {source.width, source.height, kind.samples, kind.bitCount, kind.palette, kind.entries, kind.bottomUp},
            target);
        ASSERT_TRUE(filter);
        for (uint32_t y = 0; y < source.height; ++y) filter->addRow(&rows[rowBytes * y]);
        std::unique_ptr<Vimg::Bitmap> bitmap = filter->finish();
        ASSERT_TRUE(bitmap);
        EXPECT_EQ(bitmap->bitCount(), kind.bitCount == 32 ? 32u : 24u);
        EXPECT_EQ(kxtest::pixelsOf(*bitmap), boxAverage(pixels, source.width, source.height, target));
      }
    }
  }
}

// Rows that never come count as zero bytes: black, or palette index 0.
TEST(AreaFilter, RowsThatDoNotComeAreZero) {
  const Vimg::RgbQuad palette[2] = {{30, 60, 90, 0}, {0, 0, 0, 0}};
  const uint8_t white[4] = {255, 255, 255, 255};
  const uint8_t indexOne = 0xFF;  // 1-bit pixels, all index 1: black
  struct Case {
    Samples samples;
    const uint8_t* row;
    std::array<uint8_t, 4> firstRow, missingRows;
  };
  const Case cases[] = {
      {Samples::kBgr, white, {255, 255, 255, 255}, {0, 0, 0, 255}},
      {Samples::kIndexed, &indexOne, {0, 0, 0, 255}, {90, 60, 30, 255}},
  };
  for (const Case& c : cases) {
    std::unique_ptr<Vimg::AreaFilter> filter =
        Vimg::AreaFilter::create({1, 4, c.samples, 1, palette, 2}, Extent{1, 4});
    ASSERT_TRUE(filter);
    filter->addRow(c.row);
    std::unique_ptr<Vimg::Bitmap> bitmap = filter->finish();
    ASSERT_TRUE(bitmap);
    EXPECT_EQ(kxtest::pixelsOf(*bitmap), (Pixels{c.firstRow, c.missingRows, c.missingRows, c.missingRows}));
  }
}

TEST(AreaFilter, RefusesSizesItCannotSum) {
  const Extent target{10, 10};
  EXPECT_FALSE(Vimg::AreaFilter::create({0, 10}, target));
  EXPECT_FALSE(Vimg::AreaFilter::create({10, 10}, Extent{0, 10}));
  EXPECT_FALSE(Vimg::AreaFilter::create({1u << 30, 1u << 27}, target));  // 2^57 pixels
  EXPECT_EQ(kxrxLastFailure().status, Kxcore::eImageTooLarge);
  const kxtest::DecodedBytesLimit limit(1 << 20);
  EXPECT_FALSE(Vimg::AreaFilter::create({10, 10}, Extent{1000, 1000}));  // 3 MB of target
  EXPECT_EQ(kxrxLastFailure().status, Kxcore::eOverDecodedBytesLimit);
}

// Sizes each corpus file is brought to: nearly its own (JPEG's DCT scaling
// stays at 8/8 above 7/8 of a side, JPEG 2000 keeps every resolution level
// above half), enlarged, one side a third, one pixel.
std::vector<Extent> targetsFor(uint32_t width, uint32_t height, const std::string& format) {
  std::vector<Extent> targets = {{width - width / 10, height - height / 10}, {2 * width + 1, height}};
  if (format != "JPEG" && format != "JP2" && format != "J2K") {
    targets.push_back({width / 3 + 1, height});
    targets.push_back({1, 1});
  }
  // The reference is worked out naively: large scans only go smaller.
  std::erase_if(targets, [](Extent t) { return uint64_t(t.width) * t.height > (4u << 20); });
  return targets;
}

// Every corpus file: its thumbnail is the box average of its full decode at
// every size, from a file and from memory, and there is none where the
// full decode fails. Cut files included: a reduced decode keeps the rows a
// full one keeps and zeroes the rest.
TEST(Thumbnail, CorpusFilesAreTheBoxAverageOfTheirFullDecode) {
  const char* formats[] = {"PNG", "TIFF", "JPEG", "GIF", "JP2", "J2K", "TGA", "ICO", "BMP"};
  size_t compared = 0;
  for (const char* format : formats) {
    for (const kxtest::CorpusFile& file : kxtest::corpusFiles({format})) {
      SCOPED_TRACE(file.path);
      const std::vector<uint8_t> bytes = kxtest::readBytes(kxtest::kImageCorpus + file.path);
      const Vimg::MemorySource memory(bytes.data(), bytes.size());
      const std::unique_ptr<Vimg::ByteSource> input = kxtest::openFile(kxtest::kImageCorpus + file.path);
      ASSERT_TRUE(input);
      std::unique_ptr<Vimg::Bitmap> full = Vimg::decodeAny(memory);
      const Extent fullSize = full ? Extent{full->width(), full->height()} : Extent{file.width, file.height};
      if (fullSize.width == 0 || fullSize.height == 0) continue;
      const Pixels pixels = full ? kxtest::pixelsOf(*full) : Pixels{};
      for (const Extent target : targetsFor(fullSize.width, fullSize.height, format)) {
        SCOPED_TRACE(std::to_string(target.width) + " x " + std::to_string(target.height));
        const Pixels reference = full ? boxAverage(pixels, fullSize.width, fullSize.height, target) : Pixels{};
        const Vimg::ByteSource* sources[] = {input.get(), &memory};
        for (const Vimg::ByteSource* source : sources) {
          kxrxClearLastFailure();
          std::unique_ptr<Vimg::Bitmap> thumbnail = Vimg::decodeThumbnail(*source, target);
          if (!full) {
            EXPECT_FALSE(thumbnail);
            EXPECT_NE(kxrxLastFailure().status, Kxcore::eOk);
            continue;
          }
          ASSERT_TRUE(thumbnail) << kxrxLastFailure().reason.toUtf8();
          EXPECT_EQ(thumbnail->bitCount(), full->bitCount() == 32 ? 32u : 24u);
#if defined(_WIN32)
          // What wine's WIC makes of a damaged file's lost rows changes from
          // one decode to the next.
          if (file.outcome != "ok") continue;
#endif
          EXPECT_EQ(kxtest::pixelsOf(*thumbnail), reference);
          ++compared;
        }
      }
    }
  }
  EXPECT_GT(compared, 0u);
}

// JPEG's DCT scaling makes each pixel of a 1/8 image from its block's
// coefficients: close to the block's mean, not always that mean. (Where a
// side is no multiple of 8 the last pixel stands for a part of a block.)
TEST(Thumbnail, JpegAtAnEighthIsCloseToTheBoxAverage) {
  for (const kxtest::CorpusFile& file : kxtest::corpusFiles({"JPEG"})) {
    if (file.outcome != "ok" || file.width % 8 != 0 || file.height % 8 != 0) continue;
    SCOPED_TRACE(file.path);
    const std::vector<uint8_t> bytes = kxtest::readBytes(kxtest::kImageCorpus + file.path);
    const Vimg::MemorySource input(bytes.data(), bytes.size());
    std::unique_ptr<Vimg::Bitmap> full = Vimg::decodeAny(input);
    ASSERT_TRUE(full);
    const Extent target{(full->width() + 7) / 8, (full->height() + 7) / 8};
    std::unique_ptr<Vimg::Bitmap> thumbnail = Vimg::decodeThumbnail(input, target);
    ASSERT_TRUE(thumbnail);
    const Pixels reference = boxAverage(kxtest::pixelsOf(*full), full->width(), full->height(), target);
    const Pixels pixels = kxtest::pixelsOf(*thumbnail);
    int most = 0;
    for (size_t i = 0; i < pixels.size(); ++i)
      for (int c = 0; c < 3; ++c) most = std::max(most, std::abs(pixels[i][c] - reference[i][c]));
    EXPECT_LE(most, 10);
  }
}

// A few bytes claiming a huge image: the reduced decoders weigh the claim
// against the input as the full ones do, and refuse before any work.
TEST(Thumbnail, AHeaderClaimingMorePixelsThanItsFileHoldsGivesNone) {
  kxtest::BmpParts bmp;
  bmp.width = 40000;
  bmp.height = 40000;
  bmp.pixels.assign(64, 0);
  const std::vector<uint8_t> bytes = bmp.build();
  const Vimg::MemorySource input(bytes.data(), bytes.size());
  EXPECT_FALSE(Vimg::decodeThumbnail(input, Extent{1920, 1920}));
  EXPECT_EQ(kxrxLastFailure().status, Kxcore::eImageTooLarge);
}

// 20000 x 20000 images of one colour, whose full decode takes far more than
// 64 MiB: their thumbnails are made within that ceiling, and show the
// colour.
TEST(Thumbnail, OfAHugeImageNeedsNoFullDecode) {
  const kxtest::DecodedBytesLimit limit(64ull << 20);
  for (const kxtest::HugeInput& huge : kxtest::hugeInputs()) {
    SCOPED_TRACE(huge.name);
    const Vimg::MemorySource input(huge.bytes.data(), huge.bytes.size());
    EXPECT_FALSE(Vimg::decodeAny(input));
    EXPECT_EQ(kxrxLastFailure().status, Kxcore::eOverDecodedBytesLimit);
    std::unique_ptr<Vimg::Bitmap> thumbnail = Vimg::decodeThumbnail(input, Extent{1920, 1920});
    ASSERT_TRUE(thumbnail) << kxrxLastFailure().reason.toUtf8();
    const Pixels pixels = kxtest::pixelsOf(*thumbnail);
    EXPECT_EQ(std::count(pixels.begin(), pixels.end(), huge.colour), std::ptrdiff_t(pixels.size()));
  }
}

}  // namespace
