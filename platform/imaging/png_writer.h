#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "host/vimg.h"
#include "platform/imaging/bitmap.h"

namespace Vimg {

// The rows of a picture to write as a PNG file, top row first.
struct PngRows {
  enum class Layout { kRgba, kBgr, kBgra, kIndexed };
  uint32_t width;
  uint32_t height;
  Layout layout;
  uint32_t bitDepth;       // 1, 4 or 8 for kIndexed (packed as in a DIB); else 8
  const RgbQuad* palette;  // kIndexed: all 2^bitDepth entries
  const uint8_t* top;      // the top row
  ptrdiff_t step;          // bytes from a row to the one below it
};

// How the rows are packed: kLight, a light deflate for files that are kept
// or sent; kStored, not compressed, for previews in the cache, which are
// read back while someone waits (a 1920 x 1920 preview reads in a fifth of
// the time, and is written faster, at 2.4 times the size).
enum class PngPacking { kLight, kStored };

// Writes the rows as a PNG file at path (the platform's encoder): under a
// temporary name beside it, renamed to path once the file is whole, so that
// a failed write leaves no half file. False, with the reason recorded, on
// failure. The system's encoder on Windows has one packing.
bool writePng(const PngRows& rows, const std::u16string& path, PngPacking packing);

// A preview as a PNG file, at its depth (a palette stays a palette), stored.
bool writePreviewPng(const Bitmap& bitmap, const std::u16string& path);

}  // namespace Vimg
