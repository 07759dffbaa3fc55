#pragma once
// The image corpus beside the project (../shared/imagecorpus) and the one
// form the decoder tests compare pictures in.
#include <nettle/md5.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/imaging/bitmap.h"

namespace corpus {

inline const std::string kFolder = "../shared/imagecorpus/";

struct Entry {
  std::string path;  // relative to kFolder
  std::string format;
  std::string outcome;  // "ok" or "fail-or-safe"
  uint32_t width = 0;   // 0 where the manifest gives none
  uint32_t height = 0;
};

// The manifest's lines of the given formats.
inline std::vector<Entry> entries(const std::set<std::string>& formats) {
  std::ifstream manifest(kFolder + "MANIFEST.tsv");
  std::vector<Entry> found;
  std::string line;
  std::getline(manifest, line);  // the header
  while (std::getline(manifest, line)) {
    std::istringstream fields(line);
    Entry entry;
    std::string width, height;
    std::getline(fields, entry.path, '\t');
    std::getline(fields, entry.format, '\t');
    std::getline(fields, entry.outcome, '\t');
    std::getline(fields, width, '\t');
    std::getline(fields, height, '\t');
    if (!formats.count(entry.format)) continue;
    entry.width = width.empty() ? 0 : uint32_t(std::stoul(width));
    entry.height = height.empty() ? 0 : uint32_t(std::stoul(height));
    found.push_back(entry);
  }
  return found;
}

inline std::vector<uint8_t> bytes(const std::string& path) {
  std::ifstream file(kFolder + path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// The pixel at (x, y), counted from the top left, as red, green, blue, alpha;
// palette images are opaque, 24-bit images too.
inline uint32_t rgba(Vimg::Bitmap& bitmap, uint32_t x, uint32_t y) {
  const uint8_t* row = bitmap.row(y);
  const uint32_t bits = bitmap.bitCount();
  if (bits <= 8) {
    const unsigned index = (row[x * bits / 8] >> (8 - bits - x * bits % 8)) & ((1u << bits) - 1);
    const Vimg::RgbQuad entry = bitmap.palette()[index];
    return uint32_t(entry.rgbRed) << 24 | uint32_t(entry.rgbGreen) << 16 | uint32_t(entry.rgbBlue) << 8 | 0xFF;
  }
  const uint8_t* pixel = row + x * bits / 8;
  const uint8_t alpha = bits == 32 ? pixel[3] : 0xFF;
  return uint32_t(pixel[2]) << 24 | uint32_t(pixel[1]) << 16 | uint32_t(pixel[0]) << 8 | alpha;
}

// MD5, in hex, of the picture as rows of red, green, blue, alpha from the top,
// every pixel with alpha 0 written as four zeros: the form reference digests
// are made in from another decoder's RGBA output.
inline std::string digest(Vimg::Bitmap& bitmap) {
  md5_ctx context;
  md5_init(&context);
  std::vector<uint8_t> line(size_t(bitmap.width()) * 4);
  for (uint32_t y = 0; y < bitmap.height(); ++y) {
    for (uint32_t x = 0; x < bitmap.width(); ++x) {
      uint32_t value = rgba(bitmap, x, y);
      if ((value & 0xFF) == 0) value = 0;
      for (int i = 0; i < 4; ++i) line[x * 4 + i] = uint8_t(value >> (24 - 8 * i));
    }
    md5_update(&context, line.size(), line.data());
  }
  uint8_t sum[MD5_DIGEST_SIZE];
  md5_digest(&context, sizeof sum, sum);
  std::string hex;
  char two[3];
  for (uint8_t b : sum) {
    std::snprintf(two, sizeof two, "%02x", b);
    hex += two;
  }
  return hex;
}

}  // namespace corpus
