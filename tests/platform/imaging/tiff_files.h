#pragma once
// What the TIFF tests of every platform share: small TIFFs made here, the
// table of the corpus's expected pixels (data/tiff/expected.tsv) and the
// bitmaps' pixels in the form that table takes them.
#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <bcrypt.h>
#else
#include <nettle/md5.h>
#endif

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/imaging/codecs.h"
#include "tests/platform/imaging/container_corpus.h"

namespace kxtest {

inline const std::filesystem::path kTiffData = "tests/platform/imaging/data/tiff";

// The rows of a tab-separated file after its header, split into fields.
inline std::vector<std::vector<std::string>> readTable(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::vector<std::vector<std::string>> rows;
  std::string line;
  std::getline(in, line);  // the header
  while (std::getline(in, line)) {
    std::vector<std::string> fields;
    std::stringstream cells(line);
    std::string field;
    while (std::getline(cells, field, '\t')) fields.push_back(field);
    rows.push_back(fields);
  }
  return rows;
}

// The bitmap's pixels as red, green, blue, alpha, top row first.
inline std::vector<uint8_t> rgbaOf(Vimg::Bitmap& bitmap) {
  std::vector<uint8_t> out;
  out.reserve(size_t(bitmap.width()) * bitmap.height() * 4);
  const unsigned bits = bitmap.bitCount();
  for (uint32_t y = 0; y < bitmap.height(); ++y) {
    const uint8_t* row = bitmap.row(y);
    for (uint32_t x = 0; x < bitmap.width(); ++x) {
      if (bits <= 8) {
        const unsigned perByte = 8 / bits;
        const unsigned index = (row[x / perByte] >> (8 - bits - x % perByte * bits)) & ((1u << bits) - 1);
        const Vimg::RgbQuad colour = bitmap.palette()[index];
        out.insert(out.end(), {colour.rgbRed, colour.rgbGreen, colour.rgbBlue, 255});
      } else {
        const uint8_t* pixel = row + x * (bits / 8);
        out.insert(out.end(), {pixel[2], pixel[1], pixel[0], uint8_t(bits == 32 ? pixel[3] : 255)});
      }
    }
  }
  return out;
}

// In hex; all zeros when the system gives no digest.
inline std::string md5Of(const std::vector<uint8_t>& bytes) {
  uint8_t digest[16] = {};
#ifdef _WIN32
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  BCRYPT_HASH_HANDLE hash = nullptr;
  if (BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_MD5_ALGORITHM, nullptr, 0))) {
    if (BCRYPT_SUCCESS(BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0))) {
      if (!BCRYPT_SUCCESS(BCryptHashData(hash, const_cast<PUCHAR>(bytes.data()), ULONG(bytes.size()), 0)) ||
          !BCRYPT_SUCCESS(BCryptFinishHash(hash, digest, sizeof digest, 0)))
        std::fill(std::begin(digest), std::end(digest), 0);
      BCryptDestroyHash(hash);
    }
    BCryptCloseAlgorithmProvider(algorithm, 0);
  }
#else
  md5_ctx context;
  md5_init(&context);
  md5_update(&context, bytes.size(), bytes.data());
  md5_digest(&context, sizeof digest, digest);
#endif
  std::string hex;
  for (uint8_t byte : digest) {
    char text[3];
    std::snprintf(text, sizeof text, "%02x", byte);
    hex += text;
  }
  return hex;
}

inline std::unique_ptr<Vimg::Bitmap> decodeTiffBytes(const std::vector<uint8_t>& bytes) {
  return Vimg::decodeTiff(Vimg::MemorySource(bytes.data(), bytes.size()));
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
