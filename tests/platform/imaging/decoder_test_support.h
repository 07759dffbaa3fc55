#pragma once
// What the decoder tests share: the image corpus beside the project
// (../shared/imagecorpus, see its README), what a decoded bitmap is compared
// by, and the checks every decoder passes over the corpus.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "host/kxerror.h"
#include "host/kxstring.h"
#include "platform/imaging/bitmap.h"
#include "platform/imaging/byte_source.h"
#include "platform/imaging/codecs.h"
#include "tests/support/temp_folder.h"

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

inline bool rowIsZero(Vimg::Bitmap& bitmap, uint32_t y) {
  const uint8_t* row = bitmap.row(y);
  for (uint64_t i = 0; i < bitmap.stride(); ++i)
    if (row[i]) return false;
  return true;
}

// The first `length` bytes of an encoded image, as a file and in memory:
// decoders read the two through different code.
class CutCopies {
 public:
  CutCopies(const TempFolder& folder, const std::vector<uint8_t>& bytes, size_t length)
      : m_memory(bytes.data(), length) {
    const std::string path = folder.file("cut").string();
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(length));
    m_file = openFile(path);
  }
  // The file first; null where it cannot be opened.
  std::vector<const Vimg::ByteSource*> inputs() const { return {m_file.get(), &m_memory}; }

 private:
  Vimg::MemorySource m_memory;
  std::unique_ptr<Vimg::ByteSource> m_file;
};

using Decoder = std::unique_ptr<Vimg::Bitmap> (*)(const Vimg::ByteSource&);
using InfoReader = bool (*)(const Vimg::ByteSource&, Vimg::HeaderInfo&);

// What a decoder makes of a corpus file: the bitmap's depth and rgbaHash.
struct ReferencePixels {
  uint32_t bitCount;
  uint64_t rgbaHash;
};
using References = std::map<std::string, ReferencePixels>;

// Every `ok` file of the format, read from the file and from memory, decodes
// to its reference with the manifest's size, and the header information
// agrees. Every file with a reference is met.
inline void expectCorpusReferences(const std::string& format, Decoder decode, InfoReader readInfo,
                                   const References& references) {
  size_t met = 0;
  for (const CorpusFile& file : corpusFiles(format)) {
    if (file.outcome != "ok") continue;
    SCOPED_TRACE(file.path);
    const auto reference = references.find(file.path);
    ASSERT_NE(reference, references.end()) << "no reference for this file";
    ++met;
    const std::vector<uint8_t> bytes = readBytes(kImageCorpus + file.path);
    const Vimg::MemorySource memory(bytes.data(), bytes.size());
    const std::unique_ptr<Vimg::ByteSource> input = openFile(kImageCorpus + file.path);
    ASSERT_TRUE(input);
    const Vimg::ByteSource* sources[] = {input.get(), &memory};
    for (const Vimg::ByteSource* source : sources) {
      std::unique_ptr<Vimg::Bitmap> bitmap = decode(*source);
      ASSERT_TRUE(bitmap) << kxrxLastFailure().reason.toUtf8();
      EXPECT_EQ(bitmap->width(), file.width);
      EXPECT_EQ(bitmap->height(), file.height);
      EXPECT_EQ(bitmap->bitCount(), reference->second.bitCount);
      EXPECT_EQ(rgbaHash(*bitmap), reference->second.rgbaHash);
    }
    Vimg::HeaderInfo info;
    ASSERT_TRUE(readInfo(*input, info));
    EXPECT_EQ(info.width, file.width);
    EXPECT_EQ(info.height, file.height);
    EXPECT_EQ(info.bitCount, reference->second.bitCount);
  }
  EXPECT_EQ(met, references.size());
}

// The bytes give null with a reason, or an image of the manifest's size
// where it gives one.
inline void expectFailureOrSaneImage(Decoder decode, const std::vector<uint8_t>& bytes, const CorpusFile& file) {
  kxrxClearLastFailure();
  const Vimg::MemorySource input(bytes.data(), bytes.size());
  std::unique_ptr<Vimg::Bitmap> bitmap = decode(input);
  if (!bitmap) {
    EXPECT_NE(kxrxLastFailure().status, Kxcore::eOk);
    EXPECT_FALSE(kxrxLastFailure().reason.isEmpty());
  } else if (file.width) {
    EXPECT_EQ(bitmap->width(), file.width);
    EXPECT_EQ(bitmap->height(), file.height);
  }
}

// Every `fail-or-safe` file of the format fails cleanly or gives a sane image.
inline void expectDamagedFilesSafe(const std::string& format, Decoder decode) {
  for (const CorpusFile& file : corpusFiles(format)) {
    if (file.outcome != "fail-or-safe") continue;
    SCOPED_TRACE(file.path);
    const std::vector<uint8_t> bytes = readBytes(kImageCorpus + file.path);
    ASSERT_FALSE(bytes.empty());
    expectFailureOrSaneImage(decode, bytes, file);
  }
}

}  // namespace kxtest
