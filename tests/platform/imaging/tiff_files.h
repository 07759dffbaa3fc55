#pragma once
// What the TIFF tests of every platform share: the corpus's expected
// pictures, and small TIFFs made here.
#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/imaging/codecs.h"
#include "tests/platform/imaging/corpus_support.h"

namespace kxtest {

// Every `ok` TIFF of the corpus, checked equal to the rendering of Pillow
// 9.4 with numpy but where Pillow is not the answer: 16-bit grey is reduced
// to its high byte (Pillow clips it), and associated alpha is taken as
// stored and un-premultiplied with rounding (Pillow truncates). Pillow reads
// separate planes of associated alpha already un-premultiplied, so
// tiff_strip_planar_16bit_RGBa takes the stored values of its contiguous
// twin, tiff_16bit_RGBa, which Pillow shows the same.
inline const Expected kTiffPictures[] = {
    {"tiff/hopper.tif", 24, 0xafebdd7b32d3313cull},
    {"tiff/hopper_lzw.tif", 24, 0xafebdd7b32d3313cull},
    {"tiff/copyleft.tiff", 24, 0xbb8b741eed9d8db0ull},
    {"tiff/16bit.MM.deflate.tif", 8, 0x220e7cc5110ab718ull},
    {"tiff/16bit.cropped.tif", 8, 0x220e7cc5110ab718ull},
    {"tiff/16bit.r.tif", 8, 0x220e7cc5110ab718ull},
    {"tiff/tiff_16bit_RGB.tiff", 24, 0x852be9b41d7c1019ull},
    {"tiff/tiff_16bit_RGBa.tiff", 32, 0x1b8ebad3e6e39f51ull},
    {"tiff/tiff_strip_planar_16bit_RGBa.tiff", 32, 0x1b8ebad3e6e39f51ull},
    {"tiff/tiff_strip_planar_lzw.tiff", 24, 0xebc872a2815d775bull},
    {"tiff/tiff_tiled_planar_lzw.tiff", 24, 0xebc872a2815d775bull},
    {"tiff/tiff_strip_ycbcr_jpeg_2x2_sampling.tif", 24, 0x15d44aedaba22dd7ull},
    {"tiff/tiff_tiled_ycbcr_jpeg_1x1_sampling.tif", 24, 0xb295b549c75a9a53ull},
    {"tiff/hopper_jpg.tif", 24, 0x1a408eb0f3d17610ull},
    {"tiff/tiff_strip_cmyk_jpeg.tif", 24, 0x047e713d384a71d5ull},
    {"tiff/child_ifd.tiff", 24, 0x750790bba66d1b25ull},
    {"tiff/hopper_g4.tif", 1, 0xfc518e0c6bdf59a5ull},
    {"tiff/g4-fillorder-test.tif", 1, 0x278cb64b2f37e414ull},
    {"tiff/g4_orientation_1.tif", 1, 0x77a5561148ab0d1dull},
    {"tiff/g4_orientation_2.tif", 1, 0x6ee7ae4a9c079a54ull},
    {"tiff/g4_orientation_3.tif", 1, 0x3a15e9cd343be57cull},
    {"tiff/g4_orientation_5.tif", 1, 0x313cdce02b5d7574ull},
    {"tiff/g4_orientation_6.tif", 1, 0xb12b965513b76265ull},
    {"tiff/total-pages-zero.tif", 1, 0x6cadf94a94712a7dull},
    {"tiff/g4-multi.tiff", 1, 0x2a93d1fdfb69e660ull},
    {"tiff/pport_g4.tif", 1, 0xe0ca8b60a6a18d5dull},
    {"tiff/tiff_gray_2_4_bpp/hopper2.tif", 4, 0xe98e0662b74d46acull},
    {"tiff/tiff_gray_2_4_bpp/hopper2I.tif", 4, 0xe98e0662b74d46acull},
    {"tiff/tiff_gray_2_4_bpp/hopper4.tif", 4, 0x2012925a828d79c8ull},
    {"tiff/tiff_gray_2_4_bpp/hopper4R.tif", 4, 0x2012925a828d79c8ull},
    {"tiff/multipage.tiff", 1, 0x6f3483b40bbc36c5ull},
    {"tiff/multipage-mmap.tiff", 8, 0x6f3483b40bbc36c5ull},
    {"tiff/multipage_single_frame_loop.tiff", 1, 0x6f3483b40bbc36c5ull},
    {"tiff/pil136.tiff", 32, 0xae69fd9220cfc901ull},
    {"tiff/rdf.tif", 32, 0x5b3ddb119e0634a9ull},
    {"tiff/hopper_bigtiff.tif", 24, 0xafebdd7b32d3313cull},
    {"tiff/tiff_wrong_bits_per_sample.tiff", 32, 0x4139246f79e7cf18ull},
    // Files the manifest leaves to fail or be safe that libtiff's decoder
    // reads. LZMA gives hopper.tif's picture. The others are Pillow's
    // samples brought to 8-bit grey by the rules the decoder states: 12 bits
    // scaled with rounding, the signed and the floating-point samples
    // stretched from the least to the greatest.
    {"tiff/hopper_lzma.tif", 24, 0xafebdd7b32d3313cull},
    {"tiff/12bit.cropped.tif", 8, 0x810106ae71970896ull},
    {"tiff/16bit.s.tif", 8, 0x9f5b43d0a07eb42dull},
    {"tiff/10ct_32bit_128.tiff", 8, 0xbd8df9b63b3d87a9ull},
};

// Damaged TIFFs whose picture has another size than the manifest gives:
// libtiff reads the fuzzed crash-74d2... as 88 x 590, shown 590 x 88 for its
// Orientation 8, where the manifest gives Pillow's reading, 590 x 590.
inline const std::set<std::string> kTiffsOfOtherSize = {"bad/crash-74d2a78403a5a59db1fb0a2b8735ac068a75f6e3.tif"};

inline std::unique_ptr<Vimg::Bitmap> decodeTiffBytes(const std::vector<uint8_t>& bytes) {
  return decodeBytes(Vimg::decodeTiff, bytes);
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
inline std::vector<uint8_t> makeTiff(std::vector<Tag> tags, const std::vector<std::vector<uint8_t>>& striles) {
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
inline std::vector<Tag> basicTags(uint32_t width, uint32_t height, uint16_t bits, uint16_t samples,
                                  uint16_t compression, uint16_t photometric) {
  return {{256, kLong, {width}},
          {257, kLong, {height}},
          {258, kShort, std::vector<uint32_t>(samples, bits)},
          {259, kShort, {compression}},
          {262, kShort, {photometric}},
          {277, kShort, {samples}}};
}

}  // namespace kxtest
