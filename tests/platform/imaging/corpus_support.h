#pragma once
// What the decoder tests share: the image corpus beside the project
// (../shared/imagecorpus, see its README) and its manifest, files read as a
// file and from memory, decoded pictures as RGBA and the one hash they are
// compared by, and the checks every decoder passes over the corpus.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "host/kxerror.h"
#include "host/kxstring.h"
#include "platform/imaging/bitmap.h"
#include "platform/imaging/byte_source.h"
#include "platform/imaging/codecs.h"
#include "tests/support/temp_folder.h"

namespace kxtest {

inline const std::string kImageCorpus = "../shared/imagecorpus/";
// The small files of the tests' own.
inline const std::string kTestData = "tests/platform/imaging/data/";

// One line of MANIFEST.tsv.
struct CorpusFile {
  std::string path;  // under kImageCorpus
  std::string format;
  std::string outcome;  // "ok" or "fail-or-safe"
  uint32_t width = 0, height = 0;  // 0 where the manifest gives none
};

inline std::vector<CorpusFile> corpusFiles(const std::set<std::string>& formats) {
  std::ifstream manifest(kImageCorpus + "MANIFEST.tsv");
  EXPECT_TRUE(manifest) << "the image corpus is missing";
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
    if (formats.count(file.format)) files.push_back(file);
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

// An encoded image as a file and in memory: decoders read the two through
// different code.
class FileAndMemory {
 public:
  // A file as it is.
  explicit FileAndMemory(const std::string& path) : m_bytes(readBytes(path)), m_file(openFile(path)) {}
  // The first `length` bytes of an image, written to a file of the folder.
  FileAndMemory(const TempFolder& folder, const std::vector<uint8_t>& bytes, size_t length)
      : m_bytes(bytes.begin(), bytes.begin() + std::ptrdiff_t(length)) {
    const std::string path = folder.file("cut").string();
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(m_bytes.data()), std::streamsize(length));
    m_file = openFile(path);
  }
  FileAndMemory(const FileAndMemory&) = delete;
  FileAndMemory& operator=(const FileAndMemory&) = delete;

  const std::vector<uint8_t>& bytes() const { return m_bytes; }
  // The file first; null where it cannot be opened.
  std::vector<const Vimg::ByteSource*> inputs() const { return {m_file.get(), &m_memory}; }

 private:
  std::vector<uint8_t> m_bytes;
  Vimg::MemorySource m_memory{m_bytes.data(), m_bytes.size()};
  std::unique_ptr<Vimg::ByteSource> m_file;
};

using Decoder = std::unique_ptr<Vimg::Bitmap> (*)(const Vimg::ByteSource&);
using InfoReader = bool (*)(const Vimg::ByteSource&, Vimg::HeaderInfo&);

inline std::unique_ptr<Vimg::Bitmap> decodeBytes(Decoder decode, const std::vector<uint8_t>& bytes) {
  kxrxClearLastFailure();
  return decode(Vimg::MemorySource(bytes.data(), bytes.size()));
}

inline std::string failureReason() { return kxrxLastFailure().reason.toUtf8(); }

// Pixel x of row y (from the top): the palette index, or the pixel's bytes
// as a little-endian number.
inline uint32_t pixelValue(Vimg::Bitmap& bitmap, uint32_t x, uint32_t y) {
  const uint8_t* row = bitmap.row(y);
  const uint32_t bits = bitmap.bitCount();
  if (bits <= 8) return row[uint64_t(x) * bits / 8] >> (8 - bits - x * bits % 8) & ((1u << bits) - 1);
  const uint8_t* p = row + uint64_t(x) * (bits / 8);
  return p[0] | p[1] << 8 | p[2] << 16 | (bits == 32 ? uint32_t(p[3]) << 24 : 0);
}

// Red, green, blue, alpha.
using Rgba = std::array<uint8_t, 4>;
using Pixels = std::vector<Rgba>;

// Palette entries and 24-bit pixels are opaque, 32-bit ones have their
// fourth byte. An index past the palette reads black.
inline Rgba rgbaAt(Vimg::Bitmap& bitmap, uint32_t x, uint32_t y) {
  const uint32_t value = pixelValue(bitmap, x, y);
  if (bitmap.bitCount() <= 8) {
    if (value >= bitmap.paletteEntries()) return {0, 0, 0, 255};
    const Vimg::RgbQuad entry = bitmap.palette()[value];
    return {entry.rgbRed, entry.rgbGreen, entry.rgbBlue, 255};
  }
  return {uint8_t(value >> 16), uint8_t(value >> 8), uint8_t(value),
          bitmap.bitCount() == 32 ? uint8_t(value >> 24) : uint8_t(255)};
}

// Every pixel, top row first.
inline Pixels pixelsOf(Vimg::Bitmap& bitmap) {
  Pixels out;
  for (uint32_t y = 0; y < bitmap.height(); ++y)
    for (uint32_t x = 0; x < bitmap.width(); ++x) out.push_back(rgbaAt(bitmap, x, y));
  return out;
}

inline bool rowIsZero(Vimg::Bitmap& bitmap, uint32_t y) {
  const uint8_t* row = bitmap.row(y);
  for (uint64_t i = 0; i < bitmap.stride(); ++i)
    if (row[i]) return false;
  return true;
}

// How many rows from the top the two bitmaps have alike, byte for byte.
inline uint32_t rowsAlike(Vimg::Bitmap& a, Vimg::Bitmap& b) {
  uint32_t y = 0;
  while (y < a.height() && y < b.height() && a.stride() == b.stride() &&
         std::equal(a.row(y), a.row(y) + a.stride(), b.row(y)))
    ++y;
  return y;
}

// Whether the fourth byte of 32-bit pixels is compared: it is not where a
// file's pixels have no alpha.
enum class Alpha { compared, ignored };

// FNV-1a 64 of the picture in the canonical form of the corpus manifests
// (that of tools/bmpsuite_manifest.py): rgbaAt of every pixel, top row
// first; alpha 255 where it is ignored, and a pixel whose alpha is 0 all
// zero, since its colour is not seen.
inline uint64_t pictureHash(Vimg::Bitmap& bitmap, Alpha alpha = Alpha::compared) {
  uint64_t hash = 0xCBF29CE484222325u;
  for (uint32_t y = 0; y < bitmap.height(); ++y) {
    for (uint32_t x = 0; x < bitmap.width(); ++x) {
      Rgba pixel = rgbaAt(bitmap, x, y);
      if (alpha == Alpha::ignored) pixel[3] = 255;
      if (pixel[3] == 0) pixel = {0, 0, 0, 0};
      for (uint8_t byte : pixel) hash = (hash ^ byte) * 0x100000001B3u;
    }
  }
  return hash;
}

// What a file decodes to: the depth we keep and the pictureHash of the
// reference rendering.
struct Expected {
  const char* path;  // under kImageCorpus
  uint32_t bitCount;
  uint64_t hash;
  Alpha alpha = Alpha::compared;
};

inline const Expected* expectedFor(std::span<const Expected> table, const std::string& path) {
  for (const Expected& e : table)
    if (path == e.path) return &e;
  return nullptr;
}

// A result that is no image must say why; an image must be a sane one whose
// headers alone tell its size and depth, and whose every pixel reads.
inline void expectCleanOutcome(const Vimg::ByteSource& input, Vimg::Bitmap* bitmap, InfoReader readInfo) {
  if (!bitmap) {
    EXPECT_NE(kxrxLastFailure().status, Kxcore::eOk);
    EXPECT_FALSE(failureReason().empty());
    return;
  }
  EXPECT_GT(bitmap->width(), 0u);
  EXPECT_GT(bitmap->height(), 0u);
  pictureHash(*bitmap);  // reads every pixel
  Vimg::HeaderInfo info;
  ASSERT_TRUE(readInfo(input, info)) << failureReason();
  EXPECT_EQ(info.width, bitmap->width());
  EXPECT_EQ(info.height, bitmap->height());
  EXPECT_EQ(info.bitCount, bitmap->bitCount());
}

// Decodes the input of a corpus file to a clean outcome, an image of the
// manifest's size where it gives one.
inline std::unique_ptr<Vimg::Bitmap> decodeCleanly(Decoder decode, InfoReader readInfo, const Vimg::ByteSource& input,
                                                   const CorpusFile& file) {
  kxrxClearLastFailure();
  std::unique_ptr<Vimg::Bitmap> bitmap = decode(input);
  expectCleanOutcome(input, bitmap.get(), readInfo);
  if (bitmap && file.width) {
    EXPECT_EQ(bitmap->width(), file.width);
    EXPECT_EQ(bitmap->height(), file.height);
  }
  return bitmap;
}

// The file at path, read as a file and from memory, decodes cleanly to the
// expected picture, of the manifest's size for `shows`.
inline void expectPicture(Decoder decode, InfoReader readInfo, const std::string& path, const CorpusFile& shows,
                          const Expected& expected) {
  const FileAndMemory copies(path);
  for (const Vimg::ByteSource* input : copies.inputs()) {
    SCOPED_TRACE(input == copies.inputs()[0] ? "from the file" : "from memory");
    ASSERT_TRUE(input);
    std::unique_ptr<Vimg::Bitmap> bitmap = decodeCleanly(decode, readInfo, *input, shows);
    if (!bitmap) {
      ADD_FAILURE() << "no image: " << failureReason();
      continue;
    }
    EXPECT_EQ(bitmap->bitCount(), expected.bitCount);
    const uint64_t hash = pictureHash(*bitmap, expected.alpha);
    EXPECT_EQ(hash, expected.hash) << std::hex << "0x" << hash;
  }
}

// Every `ok` file of the formats, and every other one the table names,
// decodes to its expected picture. Every `ok` file has its entry, and every
// entry is met. The files named in `turned` show turned a quarter from the
// size the manifest gives (an orientation its reader left unapplied).
inline void expectCorpusPictures(const std::set<std::string>& formats, Decoder decode, InfoReader readInfo,
                                 std::span<const Expected> table, const std::set<std::string>& turned = {}) {
  const std::vector<CorpusFile> files = corpusFiles(formats);
  EXPECT_FALSE(files.empty()) << "no such files in the manifest";
  size_t met = 0;
  for (CorpusFile file : files) {
    if (turned.count(file.path)) std::swap(file.width, file.height);
    SCOPED_TRACE(file.path);
    const Expected* expected = expectedFor(table, file.path);
    if (file.outcome == "ok") {
      EXPECT_TRUE(expected) << "no expected picture for this file";
    }
    if (!expected) continue;
    ++met;
    expectPicture(decode, readInfo, kImageCorpus + file.path, file, *expected);
  }
  EXPECT_EQ(met, table.size()) << "entries for files the manifest does not have";
}

// Every `fail-or-safe` file of the formats, read from the file and from
// memory, decodes cleanly; an image of the manifest's size but for the files
// named in `otherSize`.
inline void expectDamagedFilesSafe(const std::set<std::string>& formats, Decoder decode, InfoReader readInfo,
                                   const std::set<std::string>& otherSize = {}) {
  for (CorpusFile file : corpusFiles(formats)) {
    if (file.outcome != "fail-or-safe") continue;
    SCOPED_TRACE(file.path);
    if (otherSize.count(file.path)) file.width = file.height = 0;
    const FileAndMemory copies(kImageCorpus + file.path);
    ASSERT_FALSE(copies.bytes().empty());
    for (const Vimg::ByteSource* input : copies.inputs()) {
      SCOPED_TRACE(input == copies.inputs()[0] ? "from the file" : "from memory");
      ASSERT_TRUE(input);
      decodeCleanly(decode, readInfo, *input, file);
    }
  }
}

}  // namespace kxtest
