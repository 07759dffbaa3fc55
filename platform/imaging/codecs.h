#pragma once
#include <cstdint>
#include <memory>

#include "platform/imaging/bitmap.h"
#include "platform/imaging/byte_source.h"

// The decoders, one file each. Every decoder keeps what the file has: a
// palette stays a palette at 1, 4 or 8 bits, grey becomes 8 bits with a grey
// palette (1-bit grey stays 1 bit), colour becomes 24 bits and anything with
// alpha 32 bits; 16-bit samples are reduced to 8 (their high byte). A decoder
// returns null, with the reason in the thread's failure record, for input it
// cannot decode at all; a file cut short gives the rows it had, the rest zero
// (the container decoders, BMP, ICO and TGA: unless none of its pixel bytes
// are there).
namespace Vimg {

enum class Format { kUnknown, kBmp, kPng, kJpeg, kTiff, kGif, kJp2, kJ2k, kTga, kIco };

// The format by the input's first bytes (TGA, which has none, by a plausible
// header); kUnknown when no decoder knows them.
Format sniffFormat(const ByteSource& input);
// "BMP", "PNG", "JPEG", "TIFF", "GIF", "JP2", "J2K", "TGA", "ICO"; "" for kUnknown.
const char* formatName(Format format);

// Size and depth from the headers alone.
struct HeaderInfo {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t bitCount = 0;  // of the bitmap the decoder would make
};

std::unique_ptr<Bitmap> decodeBmp(const ByteSource& input);
std::unique_ptr<Bitmap> decodePng(const ByteSource& input);
// A PNG only when every row of it is there: null, with the reason recorded,
// for a file cut short or damaged before its last row.
std::unique_ptr<Bitmap> decodeWholePng(const ByteSource& input);
std::unique_ptr<Bitmap> decodeJpeg(const ByteSource& input);
std::unique_ptr<Bitmap> decodeTiff(const ByteSource& input);
std::unique_ptr<Bitmap> decodeGif(const ByteSource& input);
std::unique_ptr<Bitmap> decodeJpeg2000(const ByteSource& input);
// With the fewest resolution levels left out that bring the longest side to
// maxSide or less (all the file can leave out when none does): thumbnails of
// huge files.
std::unique_ptr<Bitmap> decodeJpeg2000Reduced(const ByteSource& input, uint32_t maxSide);
std::unique_ptr<Bitmap> decodeTga(const ByteSource& input);
std::unique_ptr<Bitmap> decodeIco(const ByteSource& input);

bool readBmpInfo(const ByteSource& input, HeaderInfo& info);
bool readPngInfo(const ByteSource& input, HeaderInfo& info);
bool readJpegInfo(const ByteSource& input, HeaderInfo& info);
bool readTiffInfo(const ByteSource& input, HeaderInfo& info);
bool readGifInfo(const ByteSource& input, HeaderInfo& info);
bool readJpeg2000Info(const ByteSource& input, HeaderInfo& info);
bool readTgaInfo(const ByteSource& input, HeaderInfo& info);
bool readIcoInfo(const ByteSource& input, HeaderInfo& info);

// Decodes whatever format the input is; sets the bitmap's format name.
std::unique_ptr<Bitmap> decodeAny(const ByteSource& input);
bool readAnyInfo(const ByteSource& input, HeaderInfo& info);

}  // namespace Vimg
