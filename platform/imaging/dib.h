#pragma once
#include <cstdint>
#include <memory>

#include "host/vimg.h"
#include "platform/imaging/bitmap.h"

namespace Vimg {

// What a DIB handed in by a caller holds, once its header has been checked.
struct DibShape {
  uint32_t width = 0;
  uint32_t height = 0;  // rows, whichever way they run
  bool topDown = false;
  uint32_t bitCount = 0;
  uint32_t colors = 0;  // colour entries after the header
  uint64_t stride = 0;
  uint64_t pixelBytes = 0;
};

// Checks a caller's BITMAPINFO: a 40-byte header, a positive width, a height
// of either sign (negative: top row first), 1, 4, 8, 24 or 32 bits per pixel
// uncompressed, and at most 2^bitCount colours (0 meaning all of them, as in
// a DIB; images of 24 and 32 bits keep none). False, with the reason in the
// thread's failure record, for anything else.
bool dibShapeOf(const BitmapInfo* info, DibShape& shape);

// A new BITMAPINFO holding the header (biClrUsed set to shape.colors, the
// entries it really has) and the colour table of info; null without memory.
BitmapInfo* copyBitmapInfo(const BitmapInfo& info, const DibShape& shape);

// The DIB as a decoded bitmap: rows bottom row first, padding zeroed, the
// resolution kept. Null, with the reason recorded, past the host's ceiling
// or without memory.
std::unique_ptr<Bitmap> bitmapFromDib(const BitmapInfo& info, const DibShape& shape, const uint8_t* bits);

}  // namespace Vimg
