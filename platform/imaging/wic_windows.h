#pragma once
// Decoding through the Windows Imaging Component, shared by the formats it
// reads for us (wic_formats_windows.cpp): each format reads its own headers,
// and the WIC side (wic_windows.cpp) turns the first frame into a Bitmap.
#include <guiddef.h>

#include <cstdint>
#include <memory>
#include <span>

#include "platform/imaging/codecs.h"
#include "platform/imaging/oriented_rows.h"

namespace Vimg::wic {

// What a file's own headers say, read before WIC sees the bytes: WIC's
// decoders may allocate the whole image as soon as they open a file, so a
// few bytes that claim a huge image are refused before that.
struct ImageHeader {
  uint32_t width = 0;  // of the bitmap; for GIF the logical screen
  uint32_t height = 0;
  // Where the frame's rows show (TIFF, a JPEG's Exif); WIC gives them as stored.
  Orientation orientation = kTopLeft;
  // The first frame's place in the picture as stored: all of it, but for GIF.
  uint32_t frameLeft = 0;
  uint32_t frameTop = 0;
  uint32_t frameWidth = 0;
  uint32_t frameHeight = 0;
  // The most rows of the bitmap's width the input's data can account for:
  // the bytes uncompressed rows need, or the largest expansion of its coding.
  uint64_t maxRows = 0;
  // WIC reports 96 dpi for a file that states no resolution.
  bool resolutionKnown = false;
  // Where WIC's is not known, one the headers state that WIC does not read
  // (a JPEG's Exif), along the stored axes: dots per unit, 1 inch, 2
  // centimetre; unit 0 for none.
  double statedResolutionX = 0;
  double statedResolutionY = 0;
  int statedResolutionUnit = 0;
  // TIFF: the height of its tiles, 0 when it has none. Rows are copied from
  // WIC a tile's height at a time.
  uint32_t tileRows = 0;
  bool coloursKnown = true;    // false: a GIF without any colour table
  uint8_t background = 0;      // GIF: the index the uncovered screen shows
};

// Reads the header of one format: false, with the reason in the thread's
// failure record, when the bytes are not that format, or claim more than
// they can hold.
using HeaderReader = bool (*)(std::span<const uint8_t> bytes, ImageHeader& header);

// The first frame as a bitmap. A frame WIC stops decoding part way gives
// the rows before that, the rest zero; with whole, null instead.
std::unique_ptr<Bitmap> decode(const ByteSource& input, const GUID& container, HeaderReader readHeader,
                               bool whole = false);
bool readInfo(const ByteSource& input, const GUID& container, HeaderReader readHeader, HeaderInfo& info);

}  // namespace Vimg::wic
