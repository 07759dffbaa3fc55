// The decoder over libjpeg-turbo is built on POSIX only; Windows decodes through WIC.
#if !defined(_WIN32)

#include <gtest/gtest.h>

#include <cstdio>  // jpeglib.h needs size_t and FILE first
#include <cstdlib>
#include <cstring>
#include <functional>
#include <utility>

#include <jpeglib.h>

#include "host/kxerror.h"
#include "host/kxmemory.h"
#include "platform/imaging/codecs.h"
#include "platform/imaging/thumbnail.h"
#include "tests/platform/imaging/corpus_support.h"
#include "tests/platform/imaging/exif_files.h"

namespace {

using Vimg::Bitmap;

// The depth and picture of every `ok` JPEG of the corpus, made with this
// decoder and checked equal to Pillow's RGBA rendering with the Exif
// orientation applied (ImageOps.exif_transpose). Pillow cannot open
// truncated_exif_dpi.jpg: its reference is Pillow's rendering of a copy
// without the broken Exif segment.
const kxtest::Expected kExpected[] = {
    {"jpeg/hopper.jpg", 24, 0x3401a0274b9aeabfull},
    {"jpeg/flower.jpg", 24, 0x99cd3be8beefc482ull},
    {"jpeg/pil_sample_rgb.jpg", 24, 0xa6e43457db3d0320ull},
    {"jpeg/exif-200dpcm.jpg", 24, 0x9d23db9a593d2042ull},
    {"jpeg/app13-multiple.jpg", 24, 0x458d17467da23b5dull},
    {"jpeg/hopper_gray.jpg", 8, 0x815076cb2ecb796aull},
    {"jpeg/jfif_unit_cm.jpg", 8, 0x4d25077f9dcd5758ull},
    {"jpeg/pil_sample_cmyk.jpg", 24, 0x4663aa9c380a1c3eull},
    {"jpeg/hopper_orientation_2.jpg", 24, 0x948ceede58f5700cull},
    {"jpeg/hopper_orientation_3.jpg", 24, 0x948ceede58f5700cull},
    {"jpeg/hopper_orientation_5.jpg", 24, 0xbe590a9e3aef5debull},
    {"jpeg/hopper_orientation_6.jpg", 24, 0xbe590a9e3aef5debull},
    {"jpeg/orientation_rectangle.jpg", 24, 0x52fe04b05ea4d0d1ull},
    {"jpeg/junk_jpeg_header.jpg", 24, 0xfc7f25fed0610307ull},
    {"jpeg/invalid-exif.jpg", 24, 0x9d23db9a593d2042ull},
    {"jpeg/truncated_exif_dpi.jpg", 24, 0xbcdd0106cdf1e325ull},
};

TEST(JpegDecoder, CorpusFilesGiveTheirReferencePixels) {
  // The manifest has the sizes Pillow's open gives, before the orientation.
  kxtest::expectCorpusPictures({"JPEG"}, Vimg::decodeJpeg, Vimg::readJpegInfo, kExpected,
                               {"jpeg/orientation_rectangle.jpg"});
}

TEST(JpegDecoder, DamagedFilesFailWithAReasonOrGiveASaneImage) {
  kxtest::expectDamagedFilesSafe({"JPEG"}, Vimg::decodeJpeg, Vimg::readJpegInfo);
}

// A JPEG made by libjpeg's encoder; tweak adjusts its settings after the defaults.
struct JpegShape {
  uint32_t width, height;
  J_COLOR_SPACE colourSpace;  // of the samples given
  // Interleaved samples per pixel, one byte each, so a row of the input is width * components
  // bytes with no padding.
  int components;
  // May be empty. It runs after the defaults and the quality of 90 are set and before compression
  // starts, so whatever it sets wins.
  std::function<void(jpeg_compress_struct&)> tweak;
};

// Compresses tightly packed samples in memory and returns the finished file. The samples must hold
// width * height * components bytes, since nothing here checks the size before rows are read.
std::vector<uint8_t> encodeJpeg(const JpegShape& shape, const std::vector<uint8_t>& samples) {
  jpeg_compress_struct cinfo{};
  jpeg_error_mgr errors{};
  cinfo.err = jpeg_std_error(&errors);
  jpeg_create_compress(&cinfo);
  unsigned char* bytes = nullptr;
  unsigned long length = 0;
  // With a null buffer and zero length, libjpeg allocates the output itself and enlarges it as
  // needed. The buffer then belongs to the caller.
  jpeg_mem_dest(&cinfo, &bytes, &length);
  cinfo.image_width = shape.width;
  cinfo.image_height = shape.height;
  cinfo.input_components = shape.components;
  cinfo.in_color_space = shape.colourSpace;
  // The defaults depend on in_color_space, so that has to be set first. This call also fills
  // comp_info, which subsample() changes through tweak.
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, 90, TRUE);
  if (shape.tweak) shape.tweak(cinfo);
  jpeg_start_compress(&cinfo, TRUE);
  const size_t rowBytes = size_t(shape.width) * shape.components;
  while (cinfo.next_scanline < cinfo.image_height) {
    // libjpeg's row type is not const, but the encoder only reads the samples. next_scanline moves
    // on with each row written, which both picks the row and ends the loop.
    auto* row = const_cast<JSAMPLE*>(samples.data() + cinfo.next_scanline * rowBytes);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  // Finishing flushes the last data and sets bytes and length to their final values, so neither
  // may be used earlier. Destroying the compressor does not release the output buffer, hence the
  // free after the copy.
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  std::vector<uint8_t> jpeg(bytes, bytes + length);
  std::free(bytes);
  return jpeg;
}

// Smooth shapes with some noise: a few bits per pixel, like a photograph.
std::vector<uint8_t> picture(const JpegShape& shape) {
  std::vector<uint8_t> samples(size_t(shape.width) * shape.height * shape.components);
  // A fixed seed makes the noise, and so the encoded file, the same on every run. The cut
  // positions in the tests depend on that.
  uint32_t state = 99;
  for (size_t i = 0; i < samples.size(); ++i) {
    state = state * 1103515245u + 12345u;
    const size_t pixel = i / shape.components, x = pixel % shape.width, y = pixel / shape.width;
    // The top four bits of state add noise of 0 to 15, and the sum wraps at 256. At x = 10, y = 7,
    // second component: 10 * 2 + 7 * 3 + (1 ^ 1) * 11 = 41, plus the noise.
    samples[i] = uint8_t((x * (i % shape.components + 1) + y * 3 + ((x / 9) ^ (y / 7)) * 11) + (state >> 28));
  }
  return samples;
}

// Where the entropy-coded data of the first scan begins and ends.
std::pair<size_t, size_t> firstScanData(const std::vector<uint8_t>& jpeg) {
  // Starts after the two-byte start marker and steps from segment to segment until the start of
  // scan, 0xDA. A segment's big-endian length counts its own two bytes but not the marker: 00 10
  // means 16, a step of 18. There are no bounds checks, so the input must be a complete JPEG.
  size_t at = 2;
  while (jpeg[at + 1] != 0xDA) at += 2 + size_t(jpeg[at + 2] << 8 | jpeg[at + 3]);
  // The scan header has a length too, and the coded data begins right behind it. The search for
  // the end passes over FF 00, a stuffed data byte, and FF D0 to FF D7, the restart markers,
  // because both occur inside a scan.
  const size_t begin = at + 2 + size_t(jpeg[at + 2] << 8 | jpeg[at + 3]);
  at = begin;
  while (!(jpeg[at] == 0xFF && jpeg[at + 1] != 0 && (jpeg[at + 1] < 0xD0 || jpeg[at + 1] > 0xD7))) ++at;
  // A half-open range: the second offset is that of the 0xFF of the marker that ends the scan.
  return {begin, at};
}

// The file up to the end of its first scan, then an end marker.
std::vector<uint8_t> firstScanOnly(const std::vector<uint8_t>& jpeg) {
  std::vector<uint8_t> part(jpeg.begin(), jpeg.begin() + std::ptrdiff_t(firstScanData(jpeg).second));
  // The end marker makes this a properly ended file, so the decoder sees a picture of one scan and
  // not a cut one.
  part.push_back(0xFF);
  part.push_back(0xD9);
  return part;
}

// Sets the sampling of the first component, the luma of a colour JPEG. The chroma components keep
// the default of 1 x 1, so 2, 2 gives 4:2:0, 2, 1 gives 4:2:2 and 1, 1 gives 4:4:4.
void subsample(jpeg_compress_struct& cinfo, int h, int v) {
  cinfo.comp_info[0].h_samp_factor = h;
  cinfo.comp_info[0].v_samp_factor = v;
}

TEST(JpegDecoder, CutFileGivesTheRowsItDecodedAndZeroBelow) {
  struct Case {
    const char* name;
    JpegShape shape;
    bool progressive;
  };
  const Case cases[] = {
      {"4:2:0", {256, 256, JCS_RGB, 3, [](jpeg_compress_struct& c) { subsample(c, 2, 2); }}, false},
      {"4:4:4 with restarts",
       {256, 256, JCS_RGB, 3, [](jpeg_compress_struct& c) { subsample(c, 1, 1), c.restart_in_rows = 1; }}, false},
      {"4:2:2 arithmetic",
       {256, 256, JCS_RGB, 3, [](jpeg_compress_struct& c) { subsample(c, 2, 1), c.arith_code = TRUE; }}, false},
      {"grey", {256, 256, JCS_GRAYSCALE, 1, nullptr}, false},
      {"4:2:0 progressive",
       {256, 256, JCS_RGB, 3, [](jpeg_compress_struct& c) { subsample(c, 2, 2), jpeg_simple_progression(&c); }},
       true},
      {"grey progressive", {256, 256, JCS_GRAYSCALE, 1, [](jpeg_compress_struct& c) { jpeg_simple_progression(&c); }},
       true},
  };
  kxtest::TempFolder folder("kx_jpeg_cut");
  for (const Case& c : cases) {
    const std::vector<uint8_t> jpeg = encodeJpeg(c.shape, picture(c.shape));
    // A progressive file cut in its first scan has the rows of that scan.
    const std::vector<uint8_t> whole = c.progressive ? firstScanOnly(jpeg) : jpeg;
    const Vimg::MemorySource wholeInput(whole.data(), whole.size());
    std::unique_ptr<Bitmap> full = Vimg::decodeJpeg(wholeInput);
    ASSERT_TRUE(full) << c.name;
    // The fractions apply to the coded data and not to the whole file, so a cut never falls into
    // the headers.
    const auto [begin, end] = firstScanData(jpeg);
    for (const double fraction : {0.3, 0.7}) {
      const kxtest::FileAndMemory copies(folder, jpeg, begin + size_t(double(end - begin) * fraction));
      for (const Vimg::ByteSource* input : copies.inputs()) {
        SCOPED_TRACE(testing::Message() << c.name << ", cut at " << fraction
                                        << (input == copies.inputs()[0] ? " of a file" : " in memory"));
        ASSERT_TRUE(input);
        std::unique_ptr<Bitmap> part = Vimg::decodeJpeg(*input);
        ASSERT_TRUE(part) << kxrxLastFailure().reason.toUtf8();
        // The noise spreads the data about evenly over the rows, so the share of bytes kept
        // predicts the share of rows. For 0.3 of 256 rows that is 76.8, and the bounds admit 29 to
        // 92 rows; for 0.7 they admit 132 to 195.
        const uint32_t rows = kxtest::rowsAlike(*part, *full);
        // The rows up to the cut, but for the block rows the cut spoils.
        EXPECT_GT(rows, c.shape.height * fraction - 48);
        EXPECT_LT(rows, c.shape.height * fraction + 16);
        // From the first row that differs from the full picture, each row must be zero. A partly
        // decoded or guessed row fails here.
        for (uint32_t y = rows; y < c.shape.height; ++y) ASSERT_TRUE(kxtest::rowIsZero(*part, y)) << "row " << y;
      }
    }
  }
}

// A file cut inside its scan, in each orientation, shows the rows it has
// where the orientation puts them and zero where the others would be: the
// cut file with orientation 1, turned by hand.
TEST(JpegDecoder, OrientedCutFileShowsTheRowsItHasWhereTheyShow) {
  struct Case {
    const char* name;
    JpegShape shape;
  };
  const Case cases[] = {
      {"4:2:0", {150, 200, JCS_RGB, 3, [](jpeg_compress_struct& c) { subsample(c, 2, 2); }}},
      {"4:2:0 progressive",
       {150, 200, JCS_RGB, 3, [](jpeg_compress_struct& c) { subsample(c, 2, 2), jpeg_simple_progression(&c); }}},
      {"CMYK", {150, 200, JCS_CMYK, 4, nullptr}},
  };
  kxtest::TempFolder folder("kx_jpeg_oriented_cut");
  for (const auto& [name, shape] : cases) {
    const std::vector<uint8_t> jpeg = encodeJpeg(shape, picture(shape));
    const auto [begin, end] = firstScanData(jpeg);
    for (const double fraction : {0.3, 0.55, 0.8}) {
      const size_t cut = begin + size_t(double(end - begin) * fraction);
      auto withOrientation = [&](uint32_t orientation) {
        std::vector<uint8_t> bytes = kxtest::withSegments(jpeg, {{0xE1, kxtest::orientationExif(orientation)}});
        bytes.resize(bytes.size() - (jpeg.size() - cut));
        return bytes;
      };
      std::unique_ptr<Bitmap> stored = kxtest::decodeBytes(Vimg::decodeJpeg, withOrientation(1));
      ASSERT_TRUE(stored) << kxtest::failureReason();
      ASSERT_TRUE(kxtest::rowIsZero(*stored, shape.height - 1));
      for (uint32_t orientation = 2; orientation <= 8; ++orientation) {
        const std::vector<uint8_t> bytes = withOrientation(orientation);
        const kxtest::FileAndMemory copies(folder, bytes, bytes.size());
        for (const Vimg::ByteSource* input : copies.inputs()) {
          SCOPED_TRACE(testing::Message() << name << ", cut at " << fraction << ", orientation " << orientation
                                          << (input == copies.inputs()[0] ? " from a file" : " in memory"));
          ASSERT_TRUE(input);
          std::unique_ptr<Bitmap> shown = Vimg::decodeJpeg(*input);
          ASSERT_TRUE(shown) << kxtest::failureReason();
          EXPECT_EQ(kxtest::pixelsNotOriented(*shown, *stored, orientation), 0u);
        }
      }
    }
  }
}

// The reduced decode of a turned file is the reduced decode of the stored
// picture at the target turned back, turned; so is every scaling libjpeg
// offers on the way (a target of an eighth, a half, the whole).
TEST(JpegDecoder, OrientedThumbnailIsTheStoredThumbnailTurned) {
  const JpegShape shape{160, 96, JCS_RGB, 3, [](jpeg_compress_struct& c) { subsample(c, 2, 2); }};
  const std::vector<uint8_t> jpeg = encodeJpeg(shape, picture(shape));
  auto withOrientation = [&](uint32_t orientation) {
    return kxtest::withSegments(jpeg, {{0xE1, kxtest::orientationExif(orientation)}});
  };
  const std::vector<uint8_t> storedBytes = withOrientation(1);
  const Vimg::MemorySource storedInput(storedBytes.data(), storedBytes.size());
  for (const Vimg::Extent storedTarget : {Vimg::Extent{20, 12}, Vimg::Extent{57, 30}, Vimg::Extent{160, 96}}) {
    std::unique_ptr<Bitmap> stored = Vimg::decodeJpegThumbnail(storedInput, storedTarget);
    ASSERT_TRUE(stored) << kxtest::failureReason();
    for (uint32_t orientation = 1; orientation <= 8; ++orientation) {
      SCOPED_TRACE(testing::Message() << storedTarget.width << " x " << storedTarget.height << ", orientation "
                                      << orientation);
      const std::vector<uint8_t> bytes = withOrientation(orientation);
      const Vimg::MemorySource input(bytes.data(), bytes.size());
      const Vimg::Extent target = orientation >= 5 ? Vimg::Extent{storedTarget.height, storedTarget.width} : storedTarget;
      std::unique_ptr<Bitmap> shown = Vimg::decodeJpegThumbnail(input, target);
      ASSERT_TRUE(shown) << kxtest::failureReason();
      EXPECT_EQ(kxtest::pixelsNotOriented(*shown, *stored, orientation), 0u);
    }
  }
}

// A turned picture's rows go where the caller wants them as any others: one
// request, of the shown rows' bytes, and the pixels of a plain decode.
TEST(JpegDecoder, TurnedPictureGoesIntoTheCallersMemory) {
  const JpegShape shape{75, 130, JCS_RGB, 3, nullptr};
  const std::vector<uint8_t> bytes =
      kxtest::withSegments(encodeJpeg(shape, picture(shape)), {{0xE1, kxtest::orientationExif(6)}});
  const Vimg::MemorySource input(bytes.data(), bytes.size());
  std::unique_ptr<Bitmap> plain = Vimg::decodeJpeg(input);
  ASSERT_TRUE(plain) << kxtest::failureReason();
  ASSERT_EQ(plain->width(), 130u);
  struct Memory {
    std::vector<uint64_t> requests;
    std::vector<uint8_t> rows;
  } memory;
  const Vimg::RowMemory rowMemory{[](void* context, uint64_t bytes) -> void* {
                                    auto* m = static_cast<Memory*>(context);
                                    m->requests.push_back(bytes);
                                    m->rows.assign(size_t(bytes), 0xAB);
                                    return m->rows.data();
                                  },
                                  &memory};
  std::unique_ptr<Bitmap> placed;
  {
    const Vimg::CallerRows callerRows(rowMemory);
    placed = Vimg::decodeJpeg(input);
  }
  ASSERT_TRUE(placed) << kxtest::failureReason();
  EXPECT_EQ(memory.requests, std::vector<uint64_t>{plain->stride() * plain->height()});
  EXPECT_EQ(placed->bits(), memory.rows.data());
  EXPECT_TRUE(std::equal(memory.rows.begin(), memory.rows.end(), plain->bits()));
}

// libjpeg's own decode to blue, green, red rows, with its default recovery
// from damaged data.
std::vector<std::vector<uint8_t>> libjpegRows(const std::vector<uint8_t>& jpeg) {
  jpeg_decompress_struct cinfo{};
  jpeg_error_mgr errors{};
  cinfo.err = jpeg_std_error(&errors);
  errors.emit_message = [](j_common_ptr, int) {};
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, jpeg.data(), static_cast<unsigned long>(jpeg.size()));
  jpeg_read_header(&cinfo, TRUE);
  cinfo.out_color_space = JCS_EXT_BGR;
  jpeg_start_decompress(&cinfo);
  std::vector<std::vector<uint8_t>> rows(cinfo.output_height, std::vector<uint8_t>(size_t(cinfo.output_width) * 3));
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = rows[cinfo.output_scanline].data();
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return rows;
}

bool rowIs(Bitmap& bitmap, uint32_t y, const std::vector<uint8_t>& row) {
  return std::equal(row.begin(), row.end(), bitmap.row(y));
}

// A camera file whose restart intervals are one block row (8 pixel rows)
// each, with the data of one interval overwritten: libjpeg takes up again at
// the next restart marker, and so do we. Cut short later, it still ends in
// zero rows.
TEST(JpegDecoder, DamagedDataIsTakenUpAgainAtTheNextRestartMarker) {
  const std::vector<uint8_t> jpeg = kxtest::readBytes(kxtest::kImageCorpus + "jpeg/invalid-exif.jpg");
  ASSERT_FALSE(jpeg.empty());
  const auto [begin, end] = firstScanData(jpeg);
  std::vector<size_t> restarts;  // where each interval after the first begins
  for (size_t at = begin; at + 1 < end; ++at)
    if (jpeg[at] == 0xFF && jpeg[at + 1] >= 0xD0 && jpeg[at + 1] <= 0xD7) restarts.push_back(at + 2);
  ASSERT_EQ(restarts.size(), 24u);
  constexpr uint32_t kDamaged = 10;  // the interval of rows 80 to 87
  std::vector<uint8_t> damaged = jpeg;
  const size_t from = restarts[kDamaged - 1], to = restarts[kDamaged] - 2;
  std::fill(damaged.begin() + std::ptrdiff_t(from + (to - from) / 3), damaged.begin() + std::ptrdiff_t(to), 0);

  const std::vector<std::vector<uint8_t>> intact = libjpegRows(jpeg), recovered = libjpegRows(damaged);
  ASSERT_EQ(recovered.size(), 200u);
  ASSERT_NE(recovered[8 * kDamaged + 7], intact[8 * kDamaged + 7]);
  for (uint32_t y = 0; y < 200; ++y) {
    if (y < 8 * kDamaged || y >= 8 * (kDamaged + 1)) {
      ASSERT_EQ(recovered[y], intact[y]) << "row " << y;
    }
  }

  kxtest::TempFolder folder("kx_jpeg_restart");
  constexpr uint32_t kCut = 17;  // the interval the cut file ends in
  struct Case {
    const char* name;
    size_t length;
    uint32_t rows;  // of data; zero below
  };
  const Case cases[] = {{"whole", damaged.size(), 200},
                        {"cut", (restarts[kCut - 1] + restarts[kCut]) / 2, 8 * kCut}};
  for (const Case& c : cases) {
    const kxtest::FileAndMemory copies(folder, damaged, c.length);
    for (const Vimg::ByteSource* input : copies.inputs()) {
      SCOPED_TRACE(testing::Message() << c.name << (input == copies.inputs()[0] ? " from a file" : " in memory"));
      ASSERT_TRUE(input);
      std::unique_ptr<Bitmap> bitmap = Vimg::decodeJpeg(*input);
      ASSERT_TRUE(bitmap) << kxtest::failureReason();
      for (uint32_t y = 0; y < 200; ++y) {
        if (y < c.rows) {
          ASSERT_TRUE(rowIs(*bitmap, y, recovered[y])) << "row " << y;
        } else {
          ASSERT_TRUE(kxtest::rowIsZero(*bitmap, y)) << "row " << y;
        }
      }
    }
  }
}

// An arithmetic-coded file runs out inside a scan's header without a marker
// to tell it: the component list is then only partly read.
TEST(JpegDecoder, ArithmeticCodedFileCutAnywhereFromItsFirstScanGivesACleanOutcome) {
  struct Case {
    const char* name;
    JpegShape shape;
  };
  const Case cases[] = {
      {"sequential", {24, 16, JCS_RGB, 3, [](jpeg_compress_struct& c) { c.arith_code = TRUE; }}},
      {"progressive",
       {24, 16, JCS_RGB, 3, [](jpeg_compress_struct& c) { c.arith_code = TRUE, jpeg_simple_progression(&c); }}},
  };
  kxtest::TempFolder folder("kx_jpeg_arith_cut");
  for (const Case& c : cases) {
    const std::vector<uint8_t> jpeg = encodeJpeg(c.shape, picture(c.shape));
    // The first scan's header, of three components, takes 14 bytes.
    const size_t header = firstScanData(jpeg).first - 14;
    ASSERT_EQ(jpeg[header + 1], 0xDA) << c.name;
    for (size_t length = header; length < jpeg.size(); ++length) {
      const kxtest::FileAndMemory copies(folder, jpeg, length);
      for (const Vimg::ByteSource* input : copies.inputs()) {
        SCOPED_TRACE(testing::Message() << c.name << ", " << length << " bytes"
                                        << (input == copies.inputs()[0] ? " of a file" : " in memory"));
        ASSERT_TRUE(input);
        kxrxClearLastFailure();
        std::unique_ptr<Bitmap> bitmap = Vimg::decodeJpeg(*input);
        kxtest::expectCleanOutcome(*input, bitmap.get(), Vimg::readJpegInfo);
        kxrxClearLastFailure();
        std::unique_ptr<Bitmap> thumbnail = Vimg::decodeJpegThumbnail(*input, {6, 4});
        if (!thumbnail) {
          EXPECT_FALSE(kxtest::failureReason().empty());
        }
      }
    }
  }
}

TEST(JpegDecoder, NoDataForAnyRowFailsWithAReason) {
  const JpegShape shape{64, 64, JCS_RGB, 3, nullptr};
  const std::vector<uint8_t> jpeg = encodeJpeg(shape, picture(shape));
  const size_t begin = firstScanData(jpeg).first;
  // Cut inside the headers, after them, and the headers with an end marker.
  std::vector<uint8_t> ended(jpeg.begin(), jpeg.begin() + std::ptrdiff_t(begin));
  ended.push_back(0xFF);
  ended.push_back(0xD9);
  const Vimg::MemorySource inputs[] = {{jpeg.data(), 100}, {jpeg.data(), begin}, {ended.data(), ended.size()}};
  for (const Vimg::MemorySource& input : inputs) {
    // Cleared for each input, so that the failure of the one before cannot satisfy the checks.
    kxrxClearLastFailure();
    EXPECT_FALSE(Vimg::decodeJpeg(input)) << input.size();
    EXPECT_EQ(kxrxLastFailure().status, Kxcore::eInvalidImageData) << input.size();
    EXPECT_FALSE(kxrxLastFailure().reason.isEmpty());
  }
}

// The JPEG with its frame header's size replaced.
std::vector<uint8_t> withSize(std::vector<uint8_t> jpeg, uint32_t width, uint32_t height) {
  // Looks for the frame header, either baseline (0xC0) or progressive (0xC2). A file with another
  // kind of frame, such as an arithmetic-coded one, would send the loop past its end.
  size_t at = 2;
  while (jpeg[at + 1] != 0xC0 && jpeg[at + 1] != 0xC2) at += 2 + size_t(jpeg[at + 2] << 8 | jpeg[at + 3]);
  // Behind the marker, the length and the one-byte precision, 5 bytes in all, come the height and
  // then the width, both big-endian. 60000 is written as EA 60.
  const uint8_t size[4] = {uint8_t(height >> 8), uint8_t(height), uint8_t(width >> 8), uint8_t(width)};
  std::memcpy(&jpeg[at + 5], size, 4);
  return jpeg;
}

TEST(JpegDecoder, RefusesASizeItsDataCannotHoldBeforeAllocating) {
  const JpegShape shape{8, 8, JCS_GRAYSCALE, 1, nullptr};
  // The data still describes a single 8 x 8 block, while the header now claims 7500 * 7500 =
  // 56250000 of them. Even at one bit a block that would take about 7 MB.
  const std::vector<uint8_t> jpeg = withSize(encodeJpeg(shape, std::vector<uint8_t>(64)), 60000, 60000);
  ASSERT_LT(jpeg.size(), 400u);
  const Vimg::MemorySource input(jpeg.data(), jpeg.size());
  Vimg::HeaderInfo info;
  // Reading the header alone succeeds with the claimed size; only the decoding refuses it.
  ASSERT_TRUE(Vimg::readJpegInfo(input, info));
  EXPECT_EQ(info.width, 60000u);
  kxrxClearLastFailure();
  EXPECT_FALSE(Vimg::decodeJpeg(input));
  EXPECT_EQ(kxrxLastFailure().status, Kxcore::eImageTooLarge);
}

TEST(JpegDecoder, ImageAsCompressedAsHuffmanCodingAllowsStillOpens) {
  // One scan of DC differences only, all zero: one bit per block.
  const JpegShape shape{4000, 4000, JCS_GRAYSCALE, 1, [](jpeg_compress_struct& c) {
                        // Static because libjpeg keeps the pointer and reads the script after this
                        // function has returned. A spectral range of 0 to 0 limits the scan to the
                        // DC coefficients.
                        static const jpeg_scan_info dcOnly = {1, {0}, 0, 0, 0, 0};
                        c.scan_info = &dcOnly;
                        c.num_scans = 1;
                        // Builds a Huffman table for this picture, in which the zero difference
                        // gets a one-bit code. The standard table spends two bits on it, and the
                        // file would exceed the size asserted below.
                        c.optimize_coding = TRUE;
                      }};
  const std::vector<uint8_t> jpeg = encodeJpeg(shape, std::vector<uint8_t>(size_t(shape.width) * shape.height, 77));
  // 4000 * 4000 / 64 = 250000 blocks at one bit each are 31250 bytes; the other 1000 are room for
  // the headers.
  ASSERT_LT(jpeg.size(), 4000 * 4000 / 64 / 8 + 1000);
  const Vimg::MemorySource input(jpeg.data(), jpeg.size());
  std::unique_ptr<Bitmap> bitmap = Vimg::decodeJpeg(input);
  ASSERT_TRUE(bitmap) << kxrxLastFailure().reason.toUtf8();
  // The last pixel of the last row shows that the decoding reached the end, as rows without data
  // would be zero.
  EXPECT_EQ(bitmap->row(3999)[3999], 77);
}

TEST(JpegDecoder, LibjpegsOwnBuffersObeyTheHostsCeiling) {
  // Progressive 4:4:4: the coefficients take 6 bytes a pixel, the bitmap 3.
  const JpegShape shape{1000, 1000, JCS_RGB, 3, [](jpeg_compress_struct& c) {
                        subsample(c, 1, 1);
                        jpeg_simple_progression(&c);
                      }};
  const std::vector<uint8_t> jpeg = encodeJpeg(shape, picture(shape));
  const Vimg::MemorySource input(jpeg.data(), jpeg.size());
  const unsigned long long saved = kxrxDecodedBytesLimit();
  // Between the two needs: the bitmap's 3000000 bytes fit, the coefficients' 6000000 do not. The
  // refusal therefore has to come from counting libjpeg's memory.
  kxrxSetDecodedBytesLimit(4000000);
  kxrxClearLastFailure();
  EXPECT_FALSE(Vimg::decodeJpeg(input));
  EXPECT_EQ(kxrxLastFailure().status, Kxcore::eOverDecodedBytesLimit) << kxrxLastFailure().reason.toUtf8();
  // The checks above are EXPECTs, which do not leave the test when they fail, so the limit is put
  // back either way. The same file must then decode, which shows that the ceiling alone stopped
  // it.
  kxrxSetDecodedBytesLimit(saved);
  EXPECT_TRUE(Vimg::decodeJpeg(input));
}

TEST(JpegDecoder, RefusesAFileOfTooManyScans) {
  // Every AC coefficient of every component refined bit by bit: 1135 scans.
  static std::vector<jpeg_scan_info> script;
  script.push_back({3, {0, 1, 2}, 0, 0, 0, 0});
  // Progressive AC scans may hold one component only. Each coefficient is sent first without its
  // low five bits (al = 5, previous position 0), then refined a bit at a time down to al = 0. That
  // makes 3 * 63 * 6 = 1134 scans, and the DC scan before them is one more.
  for (int c = 0; c < 3; ++c)
    for (int k = 1; k < 64; ++k)
      for (int al = 5; al >= 0; --al) script.push_back({1, {c}, k, k, al == 5 ? 0 : al + 1, al});
  const JpegShape shape{16, 16, JCS_RGB, 3, [](jpeg_compress_struct& c) {
                        c.scan_info = script.data();
                        c.num_scans = int(script.size());
                      }};
  const std::vector<uint8_t> jpeg = encodeJpeg(shape, picture(shape));
  const Vimg::MemorySource input(jpeg.data(), jpeg.size());
  kxrxClearLastFailure();
  EXPECT_FALSE(Vimg::decodeJpeg(input));
  EXPECT_EQ(kxrxLastFailure().status, Kxcore::eInvalidImageData);
  // The status is also that of other bad data, so the reason has to show that the number of scans
  // caused the refusal.
  EXPECT_NE(kxrxLastFailure().reason.toUtf8().find("scans"), std::string::npos);
}

TEST(JpegDecoder, ResolutionComesFromJfifInInchesOrCentimetres) {
  struct Case {
    UINT8 unit;
    UINT16 x, y;
    double resolutionX, resolutionY;
    int resolutionUnit;
  };
  // JFIF unit 1 is dots per inch and 2 dots per centimetre. With unit 0 the densities give only
  // the pixel's aspect ratio, so 1 and 2 must not turn up as a resolution.
  const Case cases[] = {{1, 300, 150, 300, 150, 1}, {2, 118, 59, 118, 59, 2}, {0, 1, 2, 0, 0, 0}};
  for (const Case& c : cases) {
    // Holding the case by reference is fine here, as encodeJpeg calls the tweak within the same
    // turn of the loop.
    const JpegShape shape{8, 8, JCS_GRAYSCALE, 1, [&c](jpeg_compress_struct& cinfo) {
                          cinfo.density_unit = c.unit;
                          cinfo.X_density = c.x;
                          cinfo.Y_density = c.y;
                        }};
    const std::vector<uint8_t> jpeg = encodeJpeg(shape, std::vector<uint8_t>(64));
    const Vimg::MemorySource input(jpeg.data(), jpeg.size());
    std::unique_ptr<Bitmap> bitmap = Vimg::decodeJpeg(input);
    ASSERT_TRUE(bitmap);
    EXPECT_EQ(bitmap->record()->resolutionX, c.resolutionX) << int(c.unit);
    EXPECT_EQ(bitmap->record()->resolutionY, c.resolutionY) << int(c.unit);
    EXPECT_EQ(bitmap->resolutionUnit(), c.resolutionUnit) << int(c.unit);
  }
}

TEST(JpegDecoder, CmykIsInvertedOnlyWithAnAdobeMarker) {
  struct Case {
    boolean adobe;
    // In the order of the bitmap's bytes. The samples are C 255, M 0, Y 255, K 64. Taken as ink,
    // full cyan and yellow leave no red or blue, and green is 255 - 64 = 191. Inverted they are 0,
    // 255, 0, 191: no green, and red and blue are 255 - 191 = 64.
    uint8_t blue, green, red;
  };
  // Cyan and yellow ink with a quarter of black; inverted, magenta ink with
  // three quarters of black.
  const Case cases[] = {{FALSE, 0, 191, 0}, {TRUE, 64, 0, 64}};
  for (const Case& c : cases) {
    const JpegShape shape{16, 16, JCS_CMYK, 4, [&c](jpeg_compress_struct& cinfo) {
                          // libjpeg's defaults for CMYK turn the marker on, so the case without it
                          // has to switch it off here.
                          cinfo.write_Adobe_marker = c.adobe;
                          // Replaces the quality of 90, to keep the coding loss within the
                          // tolerance of 2 below.
                          jpeg_set_quality(&cinfo, 100, TRUE);
                        }};
    std::vector<uint8_t> samples;
    for (int i = 0; i < 256; ++i) samples.insert(samples.end(), {255, 0, 255, 64});
    const std::vector<uint8_t> jpeg = encodeJpeg(shape, samples);
    const Vimg::MemorySource input(jpeg.data(), jpeg.size());
    std::unique_ptr<Bitmap> bitmap = Vimg::decodeJpeg(input);
    ASSERT_TRUE(bitmap);
    ASSERT_EQ(bitmap->bitCount(), 24u);
    // Three bytes a pixel: the ninth pixel of the ninth row.
    const uint8_t* pixel = bitmap->row(8) + 3 * 8;
    EXPECT_NEAR(pixel[0], c.blue, 2) << int(c.adobe);
    EXPECT_NEAR(pixel[1], c.green, 2) << int(c.adobe);
    EXPECT_NEAR(pixel[2], c.red, 2) << int(c.adobe);
  }
}

}  // namespace

#endif  // !defined(_WIN32)
