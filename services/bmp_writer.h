#pragma once
#include <cstdint>

#include "host/raster_image.h"
#include "host/stream.h"

// What an uncompressed BMP file of an image holds, as the image reported it
// once. Every size here fits the file's 32-bit fields.
struct BmpFileLayout {
  uint32_t width = 0;
  uint32_t height = 0;
  int32_t resolutionX = 0;  // pixels per metre, whatever units the image counts in
  int32_t resolutionY = 0;
  uint16_t depth = 0;
  uint32_t imagePaletteSize = 0;  // what the image's paletteData delivers
  // 3 for an image whose record describes 3-byte palette entries; the file
  // has 4-byte entries (blue, green, red, 0) whatever the image holds.
  uint32_t imageEntryBytes = 4;
  bool redFirstEntries = false;  // 3-byte entries red, green, blue
  uint32_t paletteSize = 0;      // palette bytes in the file
  uint32_t imageRowSize = 0;  // the image's own scanLineSize
  uint32_t rowSize = 0;       // BMP row size for width and depth
  uint32_t pixelOffset = 0;
  uint32_t fileSize = 0;
};

// Asks the image for its size, resolution, depth, palette size and row size.
// Throws KxError when the file would not fit the BMP's 32-bit fields.
BmpFileLayout bmpLayoutOf(const KxGiRasterImage& image);

// Writes the image as an uncompressed BMP with a 40-byte information header:
// the header, the palette as BMP entries, then the rows bottom row first,
// as scanLines delivers them.
void writeBmp(const KxGiRasterImage& image, const BmpFileLayout& layout, KxRxStream& stream);
void writeBmp(const KxGiRasterImage& image, KxRxStream& stream);
