/*
 * Recognises an image's format from at most its first 18 bytes and passes the whole input to that
 * format's decoder or header reader. decodeAny and readAnyInfo both choose through sniffFormat, so
 * a format it cannot tell reaches neither and is recorded here as a failure. Nothing is kept
 * between calls. A new format needs a test in sniffFormat, a name, and a case in both dispatch
 * switches.
 */
#include "platform/imaging/codecs.h"

#include <cstring>

#include "host/kxerror.h"

namespace Vimg {

namespace {

// A TGA file has no signature: its 18-byte header must describe an image
// this decoder reads.
bool looksLikeTga(const uint8_t* h, size_t n) {
  if (n < 18) return false;
  const unsigned mapType = h[1], type = h[2], depth = h[16];
  // Sizes are stored low byte first: 0x80, 0x02 gives 0x80 | 0x200, or 640. The shift binds
  // tighter than the or.
  const unsigned width = h[12] | h[13] << 8, height = h[14] | h[15] << 8;
  const unsigned mapDepth = h[7];
  if (mapType > 1 || width == 0 || height == 0) return false;
  // The map's entry depth counts only when a map is present; without one the byte may hold
  // anything.
  if (mapType == 1 && mapDepth != 15 && mapDepth != 16 && mapDepth != 24 && mapDepth != 32) return false;
  switch (type) {
    case 1:
    case 9:
      // Types 9 to 11 are the run-length forms of 1 to 3. Colour-mapped pixels are indices, so
      // they are refused without a map; the other types may carry one.
      return mapType == 1 && (depth == 8 || depth == 16);
    case 2:
    case 10:
      return depth == 15 || depth == 16 || depth == 24 || depth == 32;
    case 3:
    case 11:
      return depth == 8 || depth == 16;
    default:
      return false;
  }
}

}  // namespace

Format sniffFormat(const ByteSource& input) {
  uint8_t h[18] = {};
  const size_t n = input.readAt(0, h, sizeof h);
  // The length is passed because some signatures contain zero bytes, where strlen would stop
  // early. Checking n first keeps a short input from matching on the zeros that fill h.
  auto starts = [&](const char* magic, size_t length) {
    return n >= length && std::memcmp(h, magic, length) == 0;
  };
  if (starts("BM", 2)) return Format::kBmp;
  if (starts("\x89PNG\r\n\x1a\n", 8)) return Format::kPng;
  if (starts("\xFF\xD8\xFF", 3)) return Format::kJpeg;
  // Either byte order, with * for classic TIFF and + for BigTIFF.
  if (starts("II*\0", 4) || starts("MM\0*", 4) || starts("II+\0", 4) || starts("MM\0+", 4))
    return Format::kTiff;
  if (starts("GIF87a", 6) || starts("GIF89a", 6)) return Format::kGif;
  if (starts("\0\0\0\x0CjP  \r\n\x87\n", 12)) return Format::kJp2;
  if (starts("\xFF\x4F\xFF\x51", 4)) return Format::kJ2k;
  // An icon directory holds at least one image; a TGA file without a colour
  // map or an ID starts the same way, with a zero where the count would be.
  if ((starts("\0\0\1\0", 4) || starts("\0\0\2\0", 4)) && n >= 6 && (h[4] | h[5]))
    return Format::kIco;
  // Last, because a plausible header is weaker evidence than a signature.
  if (looksLikeTga(h, n)) return Format::kTga;
  return Format::kUnknown;
}

const char* formatName(Format format) {
  switch (format) {
    case Format::kBmp: return "BMP";
    case Format::kPng: return "PNG";
    case Format::kJpeg: return "JPEG";
    case Format::kTiff: return "TIFF";
    case Format::kGif: return "GIF";
    case Format::kJp2: return "JP2";
    case Format::kJ2k: return "J2K";
    case Format::kTga: return "TGA";
    case Format::kIco: return "ICO";
    case Format::kUnknown: break;
  }
  return "";
}

std::unique_ptr<Bitmap> decodeAny(const ByteSource& input) {
  const Format format = sniffFormat(input);
  std::unique_ptr<Bitmap> bitmap;
  switch (format) {
    case Format::kBmp: bitmap = decodeBmp(input); break;
    case Format::kPng: bitmap = decodePng(input); break;
    case Format::kJpeg: bitmap = decodeJpeg(input); break;
    case Format::kTiff: bitmap = decodeTiff(input); break;
    case Format::kGif: bitmap = decodeGif(input); break;
    case Format::kJp2:
    // One decoder serves both, but the name set below still tells JP2 from J2K.
    case Format::kJ2k: bitmap = decodeJpeg2000(input); break;
    case Format::kTga: bitmap = decodeTga(input); break;
    case Format::kIco: bitmap = decodeIco(input); break;
    case Format::kUnknown:
      kxrxSetLastFailure(Kxcore::eUnknownImageFormat, u"the bytes are not an image of a known format");
      return nullptr;
  }
  // A null from the decoder goes to the caller with the decoder's own failure reason.
  if (bitmap) bitmap->setFormatName(formatName(format));
  return bitmap;
}

namespace {

bool readFormatInfo(const ByteSource& input, HeaderInfo& info) {
  switch (sniffFormat(input)) {
    case Format::kBmp: return readBmpInfo(input, info);
    case Format::kPng: return readPngInfo(input, info);
    case Format::kJpeg: return readJpegInfo(input, info);
    case Format::kTiff: return readTiffInfo(input, info);
    case Format::kGif: return readGifInfo(input, info);
    case Format::kJp2:
    case Format::kJ2k: return readJpeg2000Info(input, info);
    case Format::kTga: return readTgaInfo(input, info);
    case Format::kIco: return readIcoInfo(input, info);
    case Format::kUnknown: break;
  }
  kxrxSetLastFailure(Kxcore::eUnknownImageFormat, u"the bytes are not an image of a known format");
  return false;
}

}  // namespace

bool readAnyInfo(const ByteSource& input, HeaderInfo& info) {
  if (!readFormatInfo(input, info)) return false;
  // A GIF screen or a JPEG frame may say 0 (a JPEG's height to come in a
  // later marker): no decoder makes an image of it.
  if (info.width == 0 || info.height == 0) {
    // The reader has already filled info, say 640 by 0, so its fields mean nothing unless the
    // result is true.
    kxrxSetLastFailure(Kxcore::eInvalidImageData, u"the image's header gives it no pixels");
    return false;
  }
  return true;
}

}  // namespace Vimg
