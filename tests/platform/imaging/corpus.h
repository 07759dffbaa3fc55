#pragma once
// The image corpus beside the project (../shared/imagecorpus, see its README)
// and what the decoder tests compare a decoded bitmap by.
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "host/kxstring.h"
#include "platform/imaging/bitmap.h"
#include "platform/imaging/byte_source.h"

namespace kxtest {

inline const std::string kImageCorpus = "../shared/imagecorpus/";

// One line of MANIFEST.tsv.
struct CorpusFile {
  std::string path;  // under kImageCorpus
  std::string format;
  std::string outcome;  // "ok" or "fail-or-safe"
  uint32_t width = 0, height = 0;  // 0 where the manifest gives none
};

inline std::vector<CorpusFile> corpusFiles(const std::string& format) {
  std::ifstream manifest(kImageCorpus + "MANIFEST.tsv");
  std::vector<CorpusFile> files;
  std::string line;
  std::getline(manifest, line);  // the column names
  while (std::getline(manifest, line)) {
    std::istringstream fields(line);
    CorpusFile file;
    std::string width, height;
    std::getline(fields, file.path, '\t');
    std::getline(fields, file.format, '\t');
    std::getline(fields, file.outcome, '\t');
    std::getline(fields, width, '\t');
    std::getline(fields, height, '\t');
    file.width = uint32_t(std::strtoul(width.c_str(), nullptr, 10));
    file.height = uint32_t(std::strtoul(height.c_str(), nullptr, 10));
    if (file.format == format) files.push_back(file);
  }
  return files;
}

inline std::vector<uint8_t> readBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// path is UTF-8.
inline std::unique_ptr<Vimg::ByteSource> openFile(const std::string& path) {
  return Vimg::openFileSource(KxString::fromUtf8(path).kwszPtr());
}

// Pixel x of row y (from the top): the palette index, or the pixel's bytes
// as a little-endian number.
inline uint32_t pixelValue(Vimg::Bitmap& bitmap, uint32_t x, uint32_t y) {
  const uint8_t* row = bitmap.row(y);
  const uint32_t bits = bitmap.bitCount();
  if (bits <= 8) return row[uint64_t(x) * bits / 8] >> (8 - bits - x * bits % 8) & ((1u << bits) - 1);
  const uint8_t* p = row + uint64_t(x) * (bits / 8);
  return p[0] | p[1] << 8 | p[2] << 16 | (bits == 32 ? uint32_t(p[3]) << 24 : 0);
}

// FNV-1a of the pixels as R, G, B, A bytes, rows from the top; opaque where
// the bitmap has no alpha. What the reference tables hold.
inline uint64_t rgbaHash(Vimg::Bitmap& bitmap) {
  uint64_t hash = 14695981039346656037ull;
  auto add = [&hash](uint32_t byte) { hash = (hash ^ (byte & 0xFF)) * 1099511628211ull; };
  for (uint32_t y = 0; y < bitmap.height(); ++y) {
    for (uint32_t x = 0; x < bitmap.width(); ++x) {
      uint32_t bgra = pixelValue(bitmap, x, y);
      if (bitmap.bitCount() <= 8) {
        // An index past the colour table counts as black.
        const Vimg::RgbQuad entry = bgra < bitmap.paletteEntries() ? bitmap.palette()[bgra] : Vimg::RgbQuad{};
        bgra = entry.rgbBlue | entry.rgbGreen << 8 | entry.rgbRed << 16;
      }
      if (bitmap.bitCount() != 32) bgra |= 0xFF000000u;
      add(bgra >> 16);
      add(bgra >> 8);
      add(bgra);
      add(bgra >> 24);
    }
  }
  return hash;
}

}  // namespace kxtest
