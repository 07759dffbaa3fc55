#include <tiffio.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "host/kxerror.h"
#include "host/kxmemory.h"
#include "host/raster_image.h"
#include "platform/imaging/codecs.h"
#include "platform/imaging/oriented_rows.h"
#include "platform/imaging/thumbnail.h"

// TIFF through libtiff, first page only. libtiff decodes strips and tiles;
// we turn its samples into the bitmap's rows one strip, tile or row at a
// time, keeping what the file has (bilevel, grey and palette images keep
// their depth and get a colour table). Samples of other widths than 8 and
// 16 bits become bytes first; signed and floating-point ones are stretched
// over the image's own range, found in a first pass.
namespace Vimg {

namespace {

// ---------------------------------------------------------------------------
// libtiff over a ByteSource

// One open TIFF. libtiff reads through the ByteSource (straight from memory
// when the input is there) and tells its errors to us, never to stderr.
class TiffFile {
 public:
  explicit TiffFile(const ByteSource& input) : input_(input) {
    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    if (!options) {
      fail(Kxcore::eOutOfMemory, "not enough memory to open the TIFF file");
      return;
    }
    TIFFOpenOptionsSetErrorHandlerExtR(options, &TiffFile::onError, this);
    TIFFOpenOptionsSetWarningHandlerExtR(options, &TiffFile::onWarning, this);
    // libtiff's own blocks (tag arrays, coded strips) stay within what one
    // decoded image may take.
    TIFFOpenOptionsSetMaxSingleMemAlloc(options, tmsize_t(std::min<uint64_t>(kxrxDecodedBytesLimit(), PTRDIFF_MAX)));
    tif_ = TIFFClientOpenExt("TIFF", "r", this, &TiffFile::read, &TiffFile::write, &TiffFile::seek,
                             &TiffFile::close, &TiffFile::size, &TiffFile::map, &TiffFile::unmap, options);
    TIFFOpenOptionsFree(options);
    if (!tif_) fail(Kxcore::eInvalidImageData, "the TIFF file cannot be read");
  }
  ~TiffFile() {
    if (tif_) TIFFClose(tif_);
  }
  TiffFile(const TiffFile&) = delete;
  TiffFile& operator=(const TiffFile&) = delete;

  TIFF* get() const { return tif_; }
  const ByteSource& input() const { return input_; }

  // Records the failure: what went wrong, with libtiff's first error if it
  // had one.
  void fail(Kxcore::ErrorStatus status, const std::string& what) const {
    kxrxSetLastFailure(status, KxString::fromUtf8(firstError_.empty() ? what : what + ": " + firstError_));
  }

 private:
  static tmsize_t read(thandle_t handle, void* buffer, tmsize_t count) {
    auto* file = static_cast<TiffFile*>(handle);
    if (count <= 0) return 0;
    const size_t got = file->input_.readAt(file->position_, buffer, size_t(count));
    file->position_ += got;
    return tmsize_t(got);
  }
  static tmsize_t write(thandle_t, void*, tmsize_t) { return -1; }
  // Offsets arrive unsigned; a negative one wraps, as libtiff means it to.
  static toff_t seek(thandle_t handle, toff_t offset, int whence) {
    auto* file = static_cast<TiffFile*>(handle);
    uint64_t base = 0;
    if (whence == SEEK_CUR) base = file->position_;
    else if (whence == SEEK_END) base = file->input_.size();
    else if (whence != SEEK_SET) return toff_t(-1);
    const uint64_t target = base + offset;
    if (target > uint64_t(INT64_MAX)) return toff_t(-1);
    file->position_ = target;
    return target;
  }
  static int close(thandle_t) { return 0; }
  static toff_t size(thandle_t handle) { return static_cast<TiffFile*>(handle)->input_.size(); }
  static int map(thandle_t handle, void** base, toff_t* size) {
    auto* file = static_cast<TiffFile*>(handle);
    if (!file->input_.data()) return 0;
    *base = const_cast<uint8_t*>(file->input_.data());
    *size = file->input_.size();
    return 1;
  }
  static void unmap(thandle_t, void*, toff_t) {}

  static int onError(TIFF*, void* self, const char*, const char* format, va_list args) {
    auto* file = static_cast<TiffFile*>(self);
    if (file->firstError_.empty()) {
      char text[256];
      std::vsnprintf(text, sizeof text, format, args);
      file->firstError_ = text;
    }
    return 1;
  }
  static int onWarning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

  const ByteSource& input_;
  uint64_t position_ = 0;
  std::string firstError_;
  TIFF* tif_ = nullptr;
};

// ---------------------------------------------------------------------------
// What the first page holds and what bitmap it becomes

// How stored samples become bitmap pixels.
enum class Layout {
  kBits,          // 1, 4 or 8 bits of grey or palette index, copied as coded
  kTwoBits,       // 2-bit grey or index, each widened to a 4-bit pixel
  kFirstSample,   // an 8-bit index from the first of several or a 16-bit sample
  kGreyAlpha,     // grey and alpha to blue, green, red, alpha
  kPaletteAlpha,  // palette colour and alpha to blue, green, red, alpha
  kRgb,           // red, green, blue to blue, green, red
  kRgba,          // red, green, blue, alpha to blue, green, red, alpha
  kCmyk,          // cyan, magenta, yellow, black inks to blue, green, red
  kStretched,     // signed or floating-point grey or RGB, stretched (below) to 8 bits
  kRgbaImage,     // libtiff's packed RGBA rendering, for what we do not lay out ourselves
};

// Signed and floating-point samples have no range of their own (heights in
// metres, counts, reflectances): they are shown stretched from the least to
// the greatest finite sample of the image, v -> round((v - least) * 255 /
// (greatest - least)), one range for all colour samples. NaN and infinities
// (no-data cells) show as 0; an image whose finite samples are all one value
// shows as mid-grey, 128, so that it stands apart from no data.
struct SampleRange {
  double least = INFINITY;
  double greatest = -INFINITY;
  void add(double v) {
    if (!std::isfinite(v)) return;
    least = std::min(least, v);
    greatest = std::max(greatest, v);
  }
  void add(const SampleRange& other) {
    least = std::min(least, other.least);
    greatest = std::max(greatest, other.greatest);
  }
};

class Stretch {
 public:
  Stretch() = default;
  explicit Stretch(const SampleRange& range) {
    // In halves, so that a range as wide as a double's does not overflow.
    const double span = range.greatest * 0.5 - range.least * 0.5;
    if (!(span > 0)) return;  // one value, or none
    halfLeast_ = range.least * 0.5;
    factor_ = 255 / span;
    rounding_ = 0.5;
  }
  uint8_t operator()(double v) const {
    if (!std::isfinite(v)) return 0;
    // Clamped: a piece that a later broken one cuts off was not measured.
    return uint8_t(std::clamp((v * 0.5 - halfLeast_) * factor_ + rounding_, 0.0, 255.0));
  }

 private:
  double halfLeast_ = 0;
  double factor_ = 0;
  double rounding_ = 128;
};

struct Plan {
  uint32_t width = 0;  // as stored, before the orientation
  uint32_t height = 0;
  Orientation orientation = kTopLeft;
  uint16_t compression = COMPRESSION_NONE;
  uint16_t bitsPerSample = 1;
  uint16_t samplesPerPixel = 1;
  uint16_t samplesUsed = 1;  // the colour samples, then alpha when there is one
  uint16_t sampleFormat = SAMPLEFORMAT_UINT;
  uint16_t photometric = PHOTOMETRIC_MINISBLACK;  // as the layout takes it
  // Samples of other widths than 8 and 16 bits, up to 16, are unpacked to a
  // byte each for the layout: scaled to 0-255 with rounding, or kept as they
  // are when they are palette indices.
  bool unpacked = false;
  bool separatePlanes = false;
  bool tiled = false;
  Layout layout = Layout::kBits;
  bool minIsWhite = false;
  bool premultiplied = false;
  uint32_t bitCount = 0;
  uint32_t paletteEntries = 0;
  RgbQuad colours[256] = {};  // the colour table, or the colours kPaletteAlpha looks up
  Stretch stretch;            // kStretched: set once the samples' range is known

  bool transposed() const { return transposes(orientation); }
  uint32_t shownWidth() const { return transposed() ? height : width; }
  uint32_t shownHeight() const { return transposed() ? width : height; }
};

bool isDecodedScheme(uint16_t compression) {
  switch (compression) {
    case COMPRESSION_NONE:
    case COMPRESSION_PACKBITS:
    case COMPRESSION_LZW:
    case COMPRESSION_DEFLATE:
    case COMPRESSION_ADOBE_DEFLATE:
    case COMPRESSION_JPEG:
    case COMPRESSION_OJPEG:
    case COMPRESSION_CCITTRLE:
    case COMPRESSION_CCITTRLEW:
    case COMPRESSION_CCITTFAX3:
    case COMPRESSION_CCITTFAX4:
    case COMPRESSION_LZMA:
    case COMPRESSION_ZSTD:
    case COMPRESSION_WEBP:
    case COMPRESSION_LERC:
    case COMPRESSION_JBIG:
    case COMPRESSION_SGILOG:
    case COMPRESSION_SGILOG24:
      return TIFFIsCODECConfigured(compression) != 0;
    default:
      return false;
  }
}

void setGreyColours(Plan& plan, uint32_t entries) {
  plan.paletteEntries = entries;
  for (uint32_t i = 0; i < entries; ++i) {
    const uint32_t level = i * 255 / (entries - 1);
    const auto shown = uint8_t(plan.minIsWhite ? 255 - level : level);
    plan.colours[i] = RgbQuad{shown, shown, shown, 0};
  }
}

// The colour map, 16 bits a channel; some writers put 8-bit values there,
// which shows as no entry above 255.
bool setMapColours(TIFF* tif, Plan& plan, uint32_t entries) {
  uint16_t *red, *green, *blue;
  if (!TIFFGetField(tif, TIFFTAG_COLORMAP, &red, &green, &blue)) return false;
  bool eightBit = true;
  for (uint32_t i = 0; i < entries && eightBit; ++i) eightBit = red[i] < 256 && green[i] < 256 && blue[i] < 256;
  const int shift = eightBit ? 0 : 8;
  for (uint32_t i = 0; i < entries; ++i)
    plan.colours[i] = RgbQuad{uint8_t(blue[i] >> shift), uint8_t(green[i] >> shift), uint8_t(red[i] >> shift), 0};
  if (plan.layout != Layout::kPaletteAlpha) plan.paletteEntries = entries;
  return true;
}

// Grey and palette images without alpha: the depth they have, 2 bits widened
// to 4, and a first sample of several or of another width made an 8-bit
// index (16 bits reduced, the others unpacked).
bool planIndexed(Plan& plan) {
  const uint16_t bits = plan.bitsPerSample;
  if (plan.samplesPerPixel == 1 && (bits == 1 || bits == 4 || bits == 8)) {
    plan.layout = Layout::kBits;
    plan.bitCount = bits;
  } else if (plan.samplesPerPixel == 1 && bits == 2) {
    plan.layout = Layout::kTwoBits;
    plan.bitCount = 4;
  } else if (bits >= 1 && bits <= 16) {
    plan.layout = Layout::kFirstSample;
    plan.bitCount = 8;
    plan.unpacked = bits != 8 && bits != 16;
  } else {
    return false;
  }
  return true;
}

// Signed and floating-point grey or RGB, of the widths libtiff hands over in
// our byte order.
bool planStretched(Plan& plan) {
  const uint16_t bits = plan.bitsPerSample;
  const bool known = plan.sampleFormat == SAMPLEFORMAT_IEEEFP ? bits == 16 || bits == 32 || bits == 64
                                                                : bits == 8 || bits == 16 || bits == 32 || bits == 64;
  if (!known) return false;
  plan.layout = Layout::kStretched;
  switch (plan.photometric) {
    case PHOTOMETRIC_MINISWHITE:
    case PHOTOMETRIC_MINISBLACK:
      plan.minIsWhite = plan.photometric == PHOTOMETRIC_MINISWHITE;
      plan.samplesUsed = 1;
      plan.bitCount = 8;
      setGreyColours(plan, 256);
      return true;
    case PHOTOMETRIC_RGB:
      plan.samplesUsed = 3;
      plan.bitCount = 24;
      return plan.samplesPerPixel >= 3;
    default:
      return false;
  }
}

// Chooses our layout for the photometrics we lay out ourselves; false leaves
// the image to libtiff's RGBA rendering.
bool planOwnLayout(TIFF* tif, Plan& plan, bool alpha, uint16_t inkSet) {
  const uint16_t bits = plan.bitsPerSample;
  const bool sampleBits = bits >= 1 && bits <= 16;
  const bool unpack = bits != 8 && bits != 16;
  switch (plan.photometric) {
    case PHOTOMETRIC_MINISWHITE:
    case PHOTOMETRIC_MINISBLACK:
      plan.minIsWhite = plan.photometric == PHOTOMETRIC_MINISWHITE;
      plan.samplesUsed = alpha ? 2 : 1;
      if (alpha) {
        if (!sampleBits) return false;
        plan.unpacked = unpack;
        plan.layout = Layout::kGreyAlpha;
        plan.bitCount = 32;
        return true;
      }
      if (!planIndexed(plan)) return false;
      setGreyColours(plan, plan.layout == Layout::kFirstSample ? 256 : 1u << bits);
      return true;
    case PHOTOMETRIC_PALETTE:
      if (bits > 8) return false;
      plan.samplesUsed = alpha ? 2 : 1;
      if (alpha) {
        if (bits != 8) return false;
        plan.layout = Layout::kPaletteAlpha;
        plan.bitCount = 32;
      } else if (!planIndexed(plan)) {
        return false;
      }
      return setMapColours(tif, plan, 1u << bits);
    case PHOTOMETRIC_YCBCR:
      // libjpeg turns JPEG's YCbCr into RGB, upsampling as it goes.
      if (plan.compression != COMPRESSION_JPEG || plan.separatePlanes || bits != 8) return false;
      if (!TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB)) return false;
      [[fallthrough]];
    case PHOTOMETRIC_RGB:
      if (!sampleBits) return false;
      plan.unpacked = unpack;
      plan.samplesUsed = alpha ? 4 : 3;
      plan.layout = alpha ? Layout::kRgba : Layout::kRgb;
      plan.bitCount = alpha ? 32 : 24;
      return true;
    case PHOTOMETRIC_SEPARATED:
      if (inkSet != INKSET_CMYK || !sampleBits) return false;
      plan.unpacked = unpack;
      plan.samplesUsed = 4;
      plan.layout = Layout::kCmyk;
      plan.bitCount = 24;
      return true;
    default:
      return false;
  }
}

// Reads the first page's tags into a plan; false with the reason recorded
// for an image we cannot decode.
bool makePlan(const TiffFile& file, Plan& plan) {
  TIFF* tif = file.get();
  uint16_t planar = PLANARCONFIG_CONTIG, inkSet = INKSET_CMYK;
  uint16_t orientation = ORIENTATION_TOPLEFT;
  uint16_t extraCount = 0;
  uint16_t* extraTypes = nullptr;
  if (!TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &plan.width) || !TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &plan.height) ||
      plan.width == 0 || plan.height == 0) {
    file.fail(Kxcore::eInvalidImageData, "the TIFF file does not say the image's size");
    return false;
  }
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &plan.samplesPerPixel);
  TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
  TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &plan.compression);
  TIFFGetFieldDefaulted(tif, TIFFTAG_ORIENTATION, &orientation);
  TIFFGetFieldDefaulted(tif, TIFFTAG_EXTRASAMPLES, &extraCount, &extraTypes);
  TIFFGetFieldDefaulted(tif, TIFFTAG_INKSET, &inkSet);
  plan.orientation = orientationFromTag(orientation);
  plan.separatePlanes = planar == PLANARCONFIG_SEPARATE && plan.samplesPerPixel > 1;
  plan.tiled = TIFFIsTiled(tif) != 0;

  if (!isDecodedScheme(plan.compression)) {
    file.fail(Kxcore::eUnknownImageFormat,
              "the TIFF compression scheme " + std::to_string(plan.compression) + " is not supported");
    return false;
  }
  // The fax and JBIG schemes code bilevel images, whose row is a pixel a
  // bit: of any more samples a pixel, one coded bit would stand for rows of
  // samples never shown (a 5 KB file for 38 GB).
  const bool bilevelScheme = plan.compression == COMPRESSION_CCITTRLE || plan.compression == COMPRESSION_CCITTRLEW ||
                             plan.compression == COMPRESSION_CCITTFAX3 || plan.compression == COMPRESSION_CCITTFAX4 ||
                             plan.compression == COMPRESSION_JBIG;
  if (bilevelScheme && plan.samplesPerPixel != 1) {
    file.fail(Kxcore::eInvalidImageData, "a fax- or JBIG-coded TIFF image has one sample a pixel, this one " +
                                             std::to_string(plan.samplesPerPixel));
    return false;
  }
  // Writers of scientific images leave the photometric out. libtiff has then
  // made every sample past the first an extra one: the image is grey, as
  // libtiff's RGBA reader takes it.
  if (!TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &plan.photometric)) plan.photometric = PHOTOMETRIC_MINISBLACK;
  // LogLuv's codec hands its light values over as 8-bit RGB (LogL's as
  // 8-bit grey), and sets the samples' width and format to say so.
  const bool logLuv = plan.photometric == PHOTOMETRIC_LOGLUV || plan.photometric == PHOTOMETRIC_LOGL;
  if (logLuv && (plan.compression == COMPRESSION_SGILOG || plan.compression == COMPRESSION_SGILOG24) &&
      TIFFSetField(tif, TIFFTAG_SGILOGDATAFMT, SGILOGDATAFMT_8BIT))
    plan.photometric = plan.photometric == PHOTOMETRIC_LOGLUV ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK;
  TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &plan.bitsPerSample);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &plan.sampleFormat);
  if (plan.sampleFormat == SAMPLEFORMAT_INT || plan.sampleFormat == SAMPLEFORMAT_IEEEFP) {
    if (!planStretched(plan)) {
      file.fail(Kxcore::eUnknownImageFormat,
                "TIFF images of signed or floating-point samples are supported as grey or RGB of 8 (signed), "
                "16, 32 or 64 bits");
      return false;
    }
    return true;
  }
  if (plan.sampleFormat != SAMPLEFORMAT_UINT && plan.sampleFormat != SAMPLEFORMAT_VOID) {
    file.fail(Kxcore::eUnknownImageFormat, "TIFF images of complex samples are not supported");
    return false;
  }
  const uint16_t photometric = plan.photometric;
  const uint16_t colourSamples = photometric == PHOTOMETRIC_RGB || photometric == PHOTOMETRIC_YCBCR ? 3
                                 : photometric == PHOTOMETRIC_SEPARATED                            ? 4
                                                                                                   : 1;
  // The first extra sample is alpha when it says so; unspecified extras are
  // left out.
  const bool alpha = extraCount > 0 && plan.samplesPerPixel > colourSamples &&
                     (extraTypes[0] == EXTRASAMPLE_ASSOCALPHA || extraTypes[0] == EXTRASAMPLE_UNASSALPHA);
  plan.premultiplied = alpha && extraTypes[0] == EXTRASAMPLE_ASSOCALPHA;

  bool own = plan.samplesPerPixel >= colourSamples && planOwnLayout(tif, plan, alpha, inkSet);
  // Tiles of bits must start on whole bytes of the row.
  if (own && plan.tiled && plan.bitCount < 8) {
    uint32_t tileWidth = 0;
    TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tileWidth);
    own = uint64_t(tileWidth) * plan.bitCount % 8 == 0;
  }
  if (!own) {
    char message[1024] = {};
    if (!TIFFRGBAImageOK(tif, message)) {
      file.fail(Kxcore::eUnknownImageFormat, std::string("this kind of TIFF image is not supported: ") + message);
      return false;
    }
    plan.layout = Layout::kRgbaImage;
    plan.bitCount = alpha ? 32 : 24;
    plan.paletteEntries = 0;
    plan.unpacked = false;
    plan.premultiplied = alpha;  // libtiff's rendering premultiplies
  }
  return true;
}

// ---------------------------------------------------------------------------
// The size guard

// Bytes of decoded data one byte of coded data can give at most, for rows
// of scanlineBytes and strips or tiles of strileBytes. The figures measured
// are those of a constant image coded at the scheme's best.
uint64_t mostExpansion(uint16_t compression, uint64_t scanlineBytes, uint64_t strileBytes) {
  // Schemes whose smallest stream gives a whole strip or tile, whatever its
  // size: one for each `least` coded bytes.
  auto strilePer = [strileBytes](uint64_t least) { return std::max<uint64_t>(1, (strileBytes + least - 1) / least); };
  switch (compression) {
    case COMPRESSION_NONE:
    case COMPRESSION_SGILOG24:  // 3 bytes of LogLuv a pixel, handed over as 3 bytes of RGB
      return 1;
    case COMPRESSION_PACKBITS:
      return 64;  // 2 bytes repeat one byte 128 times
    case COMPRESSION_LZW:
      return 2731;  // a 12-bit code stands for at most 4096 bytes
    case COMPRESSION_DEFLATE:
    case COMPRESSION_ADOBE_DEFLATE:
      return 1032;  // deflate's longest match per its shortest code
    case COMPRESSION_JPEG:
    case COMPRESSION_OJPEG:
      // At best one bit for an 8x8 block of each component; with 4x4 chroma
      // subsampling 18 blocks give 3072 bytes of RGB.
      return 1400;
    case COMPRESSION_LZMA:
      return 10000;  // LZMA2 chunks of zeros give about 6800:1
    case COMPRESSION_ZSTD:
      // A block of one repeated byte: 3 bytes of header and the byte give
      // 128 KiB (measured 32700:1 at level 22 on 256 MiB).
      return 32768;
    case COMPRESSION_SGILOG:
      // A run is 2 bytes for 129 pixels of one of LogLuv's 4 byte planes,
      // and a pixel is handed over as 3 bytes: 48.4 (measured 48.0:1).
      return 49;
    case COMPRESSION_WEBP:
      // Lossless WebP whose five codes have one symbol each spends no bits
      // on pixels: 28 bytes of headers and codes give a strip of up to
      // 16383 x 16383 (libwebp's own best for a constant 16383 x 16383 RGBA
      // image is 10308 bytes, 104153:1; a 32-byte stream of our own gives
      // 48 MiB).
      return strilePer(28);
    case COMPRESSION_LERC:
      // A constant strip or tile is a header alone, the same size however
      // many pixels it has (measured 70 bytes, 49 with zstd, 39 to 49 with
      // deflate, from 1 x 1 to 16384 x 16384 floats: 21.9 million to 1).
      return strilePer(32);
    case COMPRESSION_JBIG:
      // After the 20-byte header, a blank stripe codes in a few bytes however
      // tall it is, and a stripe may be the whole strip (libtiff's own, of
      // 128 rows, measured 1044 bytes for a blank 65536 x 65536: 514244:1).
      return strilePer(20);
    case COMPRESSION_CCITTRLE:
    case COMPRESSION_CCITTRLEW:
    case COMPRESSION_CCITTFAX3:
    case COMPRESSION_CCITTFAX4:
      // A whole row, blank as the one above it, for one bit.
      return 8 * scanlineBytes;
    default:
      return 1;  // isDecodedScheme takes no other
  }
}

struct Budget {
  uint64_t claimed = 0;      // decoded bytes the strips or tiles say they hold
  uint64_t mostDecoded = 0;  // what the coded bytes the input has can decode to
  bool cut = false;          // some strip or tile runs past the end of the input
};

uint64_t saturatingMultiply(uint64_t a, uint64_t b) {
  return b != 0 && a > UINT64_MAX / b ? UINT64_MAX : a * b;
}

Budget budgetOf(const TiffFile& file, const Plan& plan) {
  TIFF* tif = file.get();
  const uint64_t inputSize = file.input().size();
  Budget budget;
  const uint32_t striles = plan.tiled ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
  if (plan.tiled)
    budget.claimed = saturatingMultiply(TIFFTileSize64(tif), striles);
  else
    budget.claimed = saturatingMultiply(TIFFVStripSize64(tif, plan.height), plan.separatePlanes ? plan.samplesPerPixel : 1);
  uint64_t coded = 0;
  if (plan.compression == COMPRESSION_OJPEG) {
    // Old-style JPEG data may sit anywhere in the file.
    coded = inputSize;
  } else {
    for (uint32_t strile = 0; strile < striles; ++strile) {
      const uint64_t offset = TIFFGetStrileOffset(tif, strile);
      const uint64_t count = TIFFGetStrileByteCount(tif, strile);
      if (offset >= inputSize) {
        budget.cut = budget.cut || count > 0;
        continue;
      }
      const uint64_t present = std::min(count, inputSize - offset);
      budget.cut = budget.cut || present < count;
      coded += present;
    }
  }
  uint32_t rowsPerStrip = plan.height;
  TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rowsPerStrip);
  const uint64_t strileBytes =
      plan.tiled ? TIFFTileSize64(tif) : TIFFVStripSize64(tif, std::clamp(rowsPerStrip, 1u, plan.height));
  budget.mostDecoded =
      saturatingMultiply(coded, mostExpansion(plan.compression, TIFFScanlineSize64(tif), strileBytes));
  return budget;
}

// The bitmap's share of what the coded data can decode to: a bitmap whose
// image claims more than that gets a plausible size below its own and is
// refused before it is allocated.
uint64_t plausibleBytes(const Plan& plan, const Budget& budget) {
  const uint64_t bitmapBytes = kxrxBmpRowBytes(plan.shownWidth(), plan.bitCount) * plan.shownHeight();
  if (budget.claimed == 0) return 0;
  if (budget.mostDecoded >= budget.claimed) return bitmapBytes;
  return uint64_t((unsigned __int128)bitmapBytes * budget.mostDecoded / budget.claimed);
}

// ---------------------------------------------------------------------------
// Samples to pixels

// The samples of a run of stored pixels: where the first pixel's sample k
// starts, and the bytes from one pixel to the next.
struct Run {
  const uint8_t* sample[4] = {};
  size_t step = 0;
};

using Converter = void (*)(const Plan&, const Run&, uint8_t* row, uint32_t x, uint32_t count);

template <typename Sample>
inline unsigned high8(const uint8_t* at) {
  if constexpr (sizeof(Sample) == 1) {
    return *at;
  } else {
    uint16_t value;  // libtiff hands 16-bit samples over in our byte order
    std::memcpy(&value, at, 2);
    return value >> 8;
  }
}

inline uint8_t unpremultiply(unsigned colour, unsigned alpha) {
  return alpha == 0 ? 0 : uint8_t(std::min(255u, (colour * 255 + alpha / 2) / alpha));
}

// a * b / 255, rounded.
inline uint8_t mulDiv255(unsigned a, unsigned b) {
  const unsigned t = a * b + 128;
  return uint8_t((t + (t >> 8)) >> 8);
}

void convertBits(const Plan& plan, const Run& run, uint8_t* row, uint32_t x, uint32_t count) {
  std::memcpy(row + uint64_t(x) * plan.bitCount / 8, run.sample[0], size_t((uint64_t(count) * plan.bitCount + 7) / 8));
}

void convertTwoBits(const Plan&, const Run& run, uint8_t* row, uint32_t x, uint32_t count) {
  const uint8_t* src = run.sample[0];
  auto pixel = [src](uint32_t i) { return (src[i / 4] >> (6 - 2 * (i % 4))) & 3u; };
  uint8_t* dst = row + x / 2;
  for (uint32_t i = 0; i < count; i += 2) dst[i / 2] = uint8_t(pixel(i) << 4 | (i + 1 < count ? pixel(i + 1) : 0));
}

// count samples of `bits` bits, the first in the highest bits, to the bytes
// `values` gives their values.
void unpackSamples(const uint8_t* from, size_t count, unsigned bits, const uint8_t* values, uint8_t* to) {
  const uint32_t mask = (1u << bits) - 1;
  uint32_t held = 0;
  unsigned have = 0;
  for (size_t i = 0; i < count; ++i) {
    while (have < bits) {
      held = held << 8 | *from++;
      have += 8;
    }
    have -= bits;
    to[i] = values[held >> have & mask];
  }
}

// Blue, green, red and alpha, the colour un-premultiplied when it is.
inline void putWithAlpha(uint8_t* dst, unsigned red, unsigned green, unsigned blue, unsigned alpha,
                         bool premultiplied) {
  dst[0] = premultiplied ? unpremultiply(blue, alpha) : uint8_t(blue);
  dst[1] = premultiplied ? unpremultiply(green, alpha) : uint8_t(green);
  dst[2] = premultiplied ? unpremultiply(red, alpha) : uint8_t(red);
  dst[3] = uint8_t(alpha);
}

// The row loop of every layout of whole bytes: Pixel::put makes one bitmap
// pixel of Pixel::kBytes bytes from the samples `at` bytes into the run.
template <typename Pixel>
void convertPixels(const Plan& plan, const Run& run, uint8_t* row, uint32_t x, uint32_t count) {
  uint8_t* dst = row + uint64_t(x) * Pixel::kBytes;
  for (uint32_t i = 0; i < count; ++i, dst += Pixel::kBytes) Pixel::put(plan, run, i * run.step, dst);
}

template <typename Sample>
struct FirstSample {
  static constexpr unsigned kBytes = 1;
  static void put(const Plan&, const Run& run, size_t at, uint8_t* dst) {
    dst[0] = uint8_t(high8<Sample>(run.sample[0] + at));
  }
};

template <typename Sample>
struct GreyAlpha {
  static constexpr unsigned kBytes = 4;
  static void put(const Plan& plan, const Run& run, size_t at, uint8_t* dst) {
    const unsigned alpha = high8<Sample>(run.sample[1] + at);
    unsigned grey = high8<Sample>(run.sample[0] + at);
    if (plan.premultiplied) grey = unpremultiply(grey, alpha);
    if (plan.minIsWhite) grey = 255 - grey;
    putWithAlpha(dst, grey, grey, grey, alpha, false);
  }
};

struct PaletteAlpha {
  static constexpr unsigned kBytes = 4;
  static void put(const Plan& plan, const Run& run, size_t at, uint8_t* dst) {
    const RgbQuad& colour = plan.colours[run.sample[0][at]];
    putWithAlpha(dst, colour.rgbRed, colour.rgbGreen, colour.rgbBlue, run.sample[1][at], plan.premultiplied);
  }
};

template <typename Sample>
struct Rgb {
  static constexpr unsigned kBytes = 3;
  static void put(const Plan&, const Run& run, size_t at, uint8_t* dst) {
    dst[0] = uint8_t(high8<Sample>(run.sample[2] + at));
    dst[1] = uint8_t(high8<Sample>(run.sample[1] + at));
    dst[2] = uint8_t(high8<Sample>(run.sample[0] + at));
  }
};

template <typename Sample>
struct Rgba {
  static constexpr unsigned kBytes = 4;
  static void put(const Plan& plan, const Run& run, size_t at, uint8_t* dst) {
    putWithAlpha(dst, high8<Sample>(run.sample[0] + at), high8<Sample>(run.sample[1] + at),
                 high8<Sample>(run.sample[2] + at), high8<Sample>(run.sample[3] + at), plan.premultiplied);
  }
};

template <typename Sample>
struct Cmyk {
  static constexpr unsigned kBytes = 3;
  static void put(const Plan&, const Run& run, size_t at, uint8_t* dst) {
    const unsigned white = 255 - high8<Sample>(run.sample[3] + at);
    dst[0] = mulDiv255(255 - high8<Sample>(run.sample[2] + at), white);
    dst[1] = mulDiv255(255 - high8<Sample>(run.sample[1] + at), white);
    dst[2] = mulDiv255(255 - high8<Sample>(run.sample[0] + at), white);
  }
};

// libtiff's packed pixels, red in the low byte, premultiplied alpha in the
// high one; 3 bytes leave the alpha out.
template <unsigned Bytes>
struct Packed {
  static constexpr unsigned kBytes = Bytes;
  static void put(const Plan&, const Run& run, size_t at, uint8_t* dst) {
    uint32_t abgr;
    std::memcpy(&abgr, run.sample[0] + at, 4);
    const unsigned red = abgr & 0xFF, green = (abgr >> 8) & 0xFF, blue = (abgr >> 16) & 0xFF;
    if constexpr (Bytes == 4) {
      putWithAlpha(dst, red, green, blue, abgr >> 24, true);
    } else {
      dst[0] = uint8_t(blue);
      dst[1] = uint8_t(green);
      dst[2] = uint8_t(red);
    }
  }
};

// 8-bit RGB, interleaved as nearly every RGB TIFF is: one tight loop the
// compiler can keep in registers, where the general one steps through three
// sample pointers.
void convertRgb8(const Plan& plan, const Run& run, uint8_t* row, uint32_t x, uint32_t count) {
  const uint8_t* src = run.sample[0];
  if (run.step != 3 || run.sample[1] != src + 1 || run.sample[2] != src + 2)
    return convertPixels<Rgb<uint8_t>>(plan, run, row, x, count);
  uint8_t* dst = row + uint64_t(x) * 3;
  for (uint8_t* const end = dst + size_t(count) * 3; dst != end; dst += 3, src += 3) {
    dst[0] = src[2];
    dst[1] = src[1];
    dst[2] = src[0];
  }
}

// Signed and floating-point samples, as libtiff hands them over: in our byte
// order. Half stands for a 16-bit float.
struct Half {};

template <typename Sample>
inline double valueOf(const uint8_t* at) {
  Sample value;
  std::memcpy(&value, at, sizeof value);
  return double(value);
}

template <>
inline double valueOf<Half>(const uint8_t* at) {
  uint16_t bits;
  std::memcpy(&bits, at, 2);
  const int exponent = bits >> 10 & 0x1F, mantissa = bits & 0x3FF;
  const double magnitude = exponent == 0    ? std::ldexp(mantissa, -24)
                           : exponent == 31 ? (mantissa ? NAN : INFINITY)
                                            : std::ldexp(mantissa | 0x400, exponent - 25);
  return bits & 0x8000 ? -magnitude : magnitude;
}

// Grey (one channel) or red, green, blue to blue, green, red.
template <typename Sample, unsigned Channels>
struct Stretched {
  static constexpr unsigned kBytes = Channels;
  static void put(const Plan& plan, const Run& run, size_t at, uint8_t* dst) {
    for (unsigned k = 0; k < Channels; ++k) dst[Channels - 1 - k] = plan.stretch(valueOf<Sample>(run.sample[k] + at));
  }
};

// The first pass: the range of a run's colour samples.
using Measurer = void (*)(const Plan&, const Run&, uint32_t count, SampleRange& range);

template <typename Sample>
void measureSamples(const Plan& plan, const Run& run, uint32_t count, SampleRange& range) {
  for (uint32_t i = 0; i < count; ++i)
    for (unsigned k = 0; k < plan.samplesUsed; ++k) range.add(valueOf<Sample>(run.sample[k] + i * run.step));
}

struct StretchKernels {
  Converter convert = nullptr;
  Measurer measure = nullptr;
};

template <typename Sample>
StretchKernels stretchKernels(const Plan& plan) {
  return {plan.samplesUsed == 3 ? convertPixels<Stretched<Sample, 3>> : convertPixels<Stretched<Sample, 1>>,
          measureSamples<Sample>};
}

StretchKernels stretchKernelsFor(const Plan& plan) {
  const bool real = plan.sampleFormat == SAMPLEFORMAT_IEEEFP;
  switch (plan.bitsPerSample) {
    case 8: return stretchKernels<int8_t>(plan);
    case 16: return real ? stretchKernels<Half>(plan) : stretchKernels<int16_t>(plan);
    case 32: return real ? stretchKernels<float>(plan) : stretchKernels<int32_t>(plan);
    case 64: return real ? stretchKernels<double>(plan) : stretchKernels<int64_t>(plan);
  }
  return {};
}

Converter converterFor(const Plan& plan) {
  const bool wide = plan.bitsPerSample == 16;
  switch (plan.layout) {
    case Layout::kBits: return convertBits;
    case Layout::kTwoBits: return convertTwoBits;
    case Layout::kFirstSample:
      return wide ? convertPixels<FirstSample<uint16_t>> : convertPixels<FirstSample<uint8_t>>;
    case Layout::kGreyAlpha: return wide ? convertPixels<GreyAlpha<uint16_t>> : convertPixels<GreyAlpha<uint8_t>>;
    case Layout::kPaletteAlpha: return convertPixels<PaletteAlpha>;
    case Layout::kRgb: return wide ? convertPixels<Rgb<uint16_t>> : convertRgb8;
    case Layout::kRgba: return wide ? convertPixels<Rgba<uint16_t>> : convertPixels<Rgba<uint8_t>>;
    case Layout::kCmyk: return wide ? convertPixels<Cmyk<uint16_t>> : convertPixels<Cmyk<uint8_t>>;
    case Layout::kStretched: return stretchKernelsFor(plan).convert;
    case Layout::kRgbaImage: return plan.bitCount == 32 ? convertPixels<Packed<4>> : convertPixels<Packed<3>>;
  }
  return nullptr;
}

// ---------------------------------------------------------------------------
// Reading strips and tiles

// Strips larger than this are read a row at a time, so that a big image in
// one strip needs no second copy of itself.
constexpr uint64_t kLargeStripBytes = 8u << 20;

struct Block {
  explicit Block(uint64_t bytes)
      : data(static_cast<uint8_t*>(bytes <= kxrxDecodedBytesLimit() ? kxrxAlloc(size_t(bytes)) : nullptr)) {}
  ~Block() { kxrxFree(data); }
  Block(const Block&) = delete;
  Block& operator=(const Block&) = delete;
  uint8_t* data;
};

enum class Got { kAll, kPart, kNothing };

// Where the reader puts the stored rows, in the bitmap's depth, a band of
// rows at a time: row(r) for each stored row of the band, then place(end)
// with the row after the band.
class StoredRows {
 public:
  virtual ~StoredRows() = default;
  // Room for bands of bandRows; false when the memory cannot be had.
  virtual bool reserve(uint32_t bandRows) = 0;
  virtual uint8_t* row(uint32_t r) = 0;
  virtual void place(uint32_t end) = 0;
};

// Into the bitmap, where the orientation shows them.
class BitmapRows final : public StoredRows {
 public:
  BitmapRows(Bitmap& bitmap, Orientation orientation) : rows_(bitmap, orientation) {}
  bool reserve(uint32_t bandRows) override { return rows_.reserve(bandRows); }
  uint8_t* row(uint32_t r) override { return rows_.row(r); }
  void place(uint32_t end) override { rows_.place(end); }

 private:
  OrientedRows rows_;
};

// Into a band buffer whose rows, once placed, go to an area filter.
class FilteredRows final : public StoredRows {
 public:
  FilteredRows(AreaFilter& filter, uint32_t width, uint32_t bitCount)
      : filter_(filter), rowBytes_(kxrxBmpRowBytes(width, bitCount)) {}
  ~FilteredRows() override { kxrxFree(band_); }
  bool reserve(uint32_t bandRows) override {
    rows_ = bandRows;
    const uint64_t bytes = rowBytes_ * bandRows;
    band_ = static_cast<uint8_t*>(bytes <= kxrxDecodedBytesLimit() ? kxrxAlloc(size_t(bytes)) : nullptr);
    return band_ != nullptr;
  }
  uint8_t* row(uint32_t r) override { return band_ + uint64_t(r % rows_) * rowBytes_; }
  void place(uint32_t end) override {
    for (; next_ < end; ++next_) filter_.addRow(row(next_));
  }

 private:
  AreaFilter& filter_;
  uint64_t rowBytes_;
  uint8_t* band_ = nullptr;
  uint32_t rows_ = 1;
  uint32_t next_ = 0;
};

// What one thread decodes with: a libtiff handle of its own (a handle is
// not to be shared between threads) and its buffers.
struct Lane {
  std::unique_ptr<TiffFile> own;  // null: the reader's file
  TIFF* tif = nullptr;
  std::unique_ptr<Block> planes[4];
  std::unique_ptr<Block> unpacked;  // a row of unpacked samples
};

// A strip or tile of a band, and what came of it.
struct Piece {
  uint32_t y, x, rows, columns;
  Got got;
  SampleRange range;  // of its samples, when measuring
};

// Reads the pixels into a sink of rows, or, without one, only measures the
// range of the samples (the first pass over a stretched image).
class PixelReader {
 public:
  PixelReader(const TiffFile& file, const Plan& plan, const Budget& budget, StoredRows* sink)
      : file_(file),
        tif_(file.get()),
        plan_(plan),
        budget_(budget),
        sink_(sink),
        convert_(converterFor(plan)),
        measure_(plan.layout == Layout::kStretched ? stretchKernelsFor(plan).measure : nullptr) {}
  ~PixelReader() {
    if (rgbaStarted_) TIFFRGBAImageEnd(&rgba_);
  }
  PixelReader(const PixelReader&) = delete;
  PixelReader& operator=(const PixelReader&) = delete;

  // Every row of the sink written: what the file gives, zero from the first
  // strip or tile it cannot decode on. Without a sink, range() is that of
  // the samples up to there. False, with the reason recorded, when it gives
  // nothing at all.
  bool read();
  const SampleRange& range() const { return range_; }

 private:
  enum class Mode { kRows, kStrips, kTiles, kRgbaImage };
  bool setUp();
  bool addBuffers(Lane& lane, uint64_t bufferBytes) const;
  void addLanes(uint64_t bufferBytes);
  void decodePieces(std::vector<Piece>& pieces);
  Got fetch(Lane& lane, uint32_t y, uint32_t x, uint32_t rows);
  Got decodeStrile(TIFF* tif, uint32_t strile, uint8_t* buffer, uint64_t bytes);
  // The samples of a row of the lane's piece; unpacked ones into the lane's row of bytes.
  Run runOf(Lane& lane, uint32_t rowInPiece, uint32_t columns) const;
  // One buffer a sample when the planes are separate, one for all otherwise.
  int planeCount() const { return mode_ != Mode::kRgbaImage && plan_.separatePlanes ? plan_.samplesUsed : 1; }

  const TiffFile& file_;
  TIFF* tif_;
  const Plan& plan_;
  const Budget& budget_;
  StoredRows* sink_;
  Converter convert_;
  Measurer measure_;
  SampleRange range_;
  std::unique_ptr<Block> sampleBytes_;  // unpacked: the byte each sample value becomes
  Mode mode_ = Mode::kStrips;
  uint32_t pieceRows_ = 1;  // of a strip or tile
  uint32_t bandRows_ = 1;   // of the rows placed at once: one row of tiles, or a strip a lane
  uint32_t bandColumns_ = 0;
  uint64_t bufferRowBytes_ = 0;  // of one plane's buffer
  std::vector<Lane> lanes_;
  TIFFRGBAImage rgba_{};
  bool rgbaStarted_ = false;
};

// Images that decode to more than this are decoded on several threads, as
// many as there are processors, up to kMostLanes, and as many as keep the
// lanes' buffers (and the band they fill) within kLaneBytes.
constexpr uint64_t kParallelBytes = 16u << 20;
constexpr unsigned kMostLanes = 8;
constexpr uint64_t kLaneBytes = 64u << 20;

bool PixelReader::setUp() {
  uint64_t bufferBytes = 0;
  if (plan_.layout == Layout::kRgbaImage) {
    char message[1024] = {};
    if (!TIFFRGBAImageBegin(&rgba_, tif_, 1, message)) {
      file_.fail(Kxcore::eUnknownImageFormat, std::string("this kind of TIFF image is not supported: ") + message);
      return false;
    }
    rgbaStarted_ = true;
    // Rows as stored; the sink orients them like ours.
    rgba_.req_orientation = rgba_.orientation;
    mode_ = Mode::kRgbaImage;
    uint32_t rows = plan_.height;
    TIFFGetField(tif_, plan_.tiled ? TIFFTAG_TILELENGTH : TIFFTAG_ROWSPERSTRIP, &rows);
    pieceRows_ = std::clamp(rows, 1u, plan_.height);
    bandColumns_ = plan_.width;
    bufferRowBytes_ = uint64_t(plan_.width) * 4;
    bufferBytes = bufferRowBytes_ * pieceRows_;
  } else if (plan_.tiled) {
    mode_ = Mode::kTiles;
    TIFFGetField(tif_, TIFFTAG_TILEWIDTH, &bandColumns_);
    TIFFGetField(tif_, TIFFTAG_TILELENGTH, &pieceRows_);
    bufferRowBytes_ = TIFFTileRowSize64(tif_);
    bufferBytes = TIFFTileSize64(tif_);
  } else {
    uint32_t rowsPerStrip = plan_.height;
    TIFFGetFieldDefaulted(tif_, TIFFTAG_ROWSPERSTRIP, &rowsPerStrip);
    pieceRows_ = std::clamp(rowsPerStrip, 1u, plan_.height);
    bandColumns_ = plan_.width;
    bufferRowBytes_ = TIFFScanlineSize64(tif_);
    bufferBytes = TIFFVStripSize64(tif_, pieceRows_);
    // A cut strip is decoded whole from the bytes it has; row reading
    // cannot start on one. libtiff's JBIG codec decodes whole strips only.
    if (!plan_.separatePlanes && bufferBytes > kLargeStripBytes && !budget_.cut &&
        plan_.compression != COMPRESSION_JBIG) {
      mode_ = Mode::kRows;
      pieceRows_ = 1;
      bufferBytes = bufferRowBytes_;
    }
  }
  if (pieceRows_ == 0 || bandColumns_ == 0 || bufferRowBytes_ == 0 || bufferBytes < bufferRowBytes_) {
    file_.fail(Kxcore::eInvalidImageData, "the TIFF strips or tiles do not fit the image");
    return false;
  }
  if (plan_.unpacked) {
    const uint32_t values = 1u << plan_.bitsPerSample;
    sampleBytes_ = std::make_unique<Block>(values);
    if (!sampleBytes_->data) {
      file_.fail(Kxcore::eOutOfMemory, "not enough memory to decode the TIFF image");
      return false;
    }
    // v * 255 / (values - 1), rounded; palette indices as they are.
    const bool indices = plan_.photometric == PHOTOMETRIC_PALETTE;
    for (uint32_t v = 0; v < values; ++v)
      sampleBytes_->data[v] = uint8_t(indices ? v : (v * 510 + values - 1) / (2 * (values - 1)));
  }
  lanes_.emplace_back();
  lanes_[0].tif = tif_;
  if (!addBuffers(lanes_[0], bufferBytes)) {
    file_.fail(Kxcore::eOutOfMemory, "not enough memory to decode the TIFF image");
    return false;
  }
  addLanes(bufferBytes);
  bandRows_ = pieceRows_ * (mode_ == Mode::kStrips ? uint32_t(lanes_.size()) : 1);
  if (sink_ && !sink_->reserve(bandRows_)) {
    file_.fail(Kxcore::eOutOfMemory, "not enough memory to decode the TIFF image");
    return false;
  }
  return true;
}

bool PixelReader::addBuffers(Lane& lane, uint64_t bufferBytes) const {
  for (int p = 0; p < planeCount(); ++p) {
    lane.planes[p] = std::make_unique<Block>(bufferBytes);
    if (!lane.planes[p]->data) return false;
  }
  if (plan_.unpacked) {
    lane.unpacked = std::make_unique<Block>(uint64_t(bandColumns_) * plan_.samplesPerPixel);
    if (!lane.unpacked->data) return false;
  }
  return true;
}

// Lanes past the first for a large image of strips or tiles: each opens the
// file again and lays it out as the first did (which sets the same libtiff
// options), as long as that works.
void PixelReader::addLanes(uint64_t bufferBytes) {
  if ((mode_ != Mode::kStrips && mode_ != Mode::kTiles) || plan_.compression == COMPRESSION_OJPEG ||
      budget_.claimed <= kParallelBytes)
    return;
  const uint64_t laneBytes = bufferBytes * planeCount();
  const auto wanted = size_t(std::min<uint64_t>({std::thread::hardware_concurrency(), kMostLanes, kLaneBytes / laneBytes}));
  while (lanes_.size() < wanted) {
    Lane lane;
    lane.own = std::make_unique<TiffFile>(file_.input());
    Plan same;
    if (!lane.own->get() || !makePlan(*lane.own, same) || same.layout != plan_.layout) return;
    lane.tif = lane.own->get();
    if (!addBuffers(lane, bufferBytes)) return;
    lanes_.push_back(std::move(lane));
  }
}

// Each lane decodes every lanes-th piece into its own rows of the sink: the
// pieces' rows, or their columns of them, do not overlap.
void PixelReader::decodePieces(std::vector<Piece>& pieces) {
  auto work = [&](size_t first) {
    Lane& lane = lanes_[first];
    for (size_t i = first; i < pieces.size(); i += lanes_.size()) {
      Piece& piece = pieces[i];
      piece.got = fetch(lane, piece.y, piece.x, piece.rows);
      if (piece.got == Got::kNothing) continue;
      for (uint32_t r = 0; r < piece.rows; ++r) {
        const Run run = runOf(lane, r, piece.columns);
        if (sink_)
          convert_(plan_, run, sink_->row(piece.y + r), piece.x, piece.columns);
        else
          measure_(plan_, run, piece.columns, piece.range);
      }
    }
  };
  std::vector<std::thread> threads;
  std::vector<size_t> leftOver;
  for (size_t lane = 1; lane < std::min(lanes_.size(), pieces.size()); ++lane) {
    try {
      threads.emplace_back(work, lane);
    } catch (const std::system_error&) {
      leftOver.push_back(lane);  // no thread to be had: done here after the others
    }
  }
  work(0);
  for (std::thread& thread : threads) thread.join();
  for (size_t lane : leftOver) work(lane);
}

bool PixelReader::read() {
  if (!setUp()) return false;
  bool stopped = false, anything = false;
  const uint64_t bits = plan_.bitCount;
  std::vector<Piece> pieces;
  for (uint32_t y = 0; y < plan_.height; y += bandRows_) {
    const uint32_t end = std::min(plan_.height, y + bandRows_);
    pieces.clear();
    for (uint32_t top = y; top < end; top += pieceRows_)
      for (uint32_t x = 0; x < plan_.width; x += bandColumns_)
        pieces.push_back(
            {top, x, std::min(pieceRows_, end - top), std::min(bandColumns_, plan_.width - x), Got::kNothing, {}});
    if (!stopped) decodePieces(pieces);
    // In the file's order, as one at a time: zero from the first piece that
    // did not all come on, whatever the lanes made of the later ones; the
    // range is that of the pieces shown.
    for (const Piece& piece : pieces) {
      if (!stopped && piece.got != Got::kNothing) {
        anything = true;
        range_.add(piece.range);
      }
      if (sink_ && (stopped || piece.got == Got::kNothing))
        for (uint32_t r = 0; r < piece.rows; ++r)
          std::memset(sink_->row(piece.y + r) + piece.x * bits / 8, 0, size_t((piece.columns * bits + 7) / 8));
      stopped = stopped || piece.got != Got::kAll;
    }
    if (sink_) sink_->place(end);
  }
  if (!anything) file_.fail(Kxcore::eInvalidImageData, "the TIFF image data cannot be decoded");
  return anything;
}

Run PixelReader::runOf(Lane& lane, uint32_t rowInPiece, uint32_t columns) const {
  Run run;
  const uint64_t offset = rowInPiece * bufferRowBytes_;
  run.sample[0] = lane.planes[0]->data + offset;
  if (mode_ == Mode::kRgbaImage) {
    run.step = 4;  // packed pixels
    return run;
  }
  if (plan_.unpacked) {
    uint8_t* unpacked = lane.unpacked->data;
    if (plan_.separatePlanes) {
      for (int k = 0; k < plan_.samplesUsed; ++k) {
        run.sample[k] = unpacked + uint64_t(k) * bandColumns_;
        unpackSamples(lane.planes[k]->data + offset, columns, plan_.bitsPerSample, sampleBytes_->data,
                      unpacked + uint64_t(k) * bandColumns_);
      }
      run.step = 1;
    } else {
      unpackSamples(run.sample[0], size_t(columns) * plan_.samplesPerPixel, plan_.bitsPerSample, sampleBytes_->data,
                    unpacked);
      for (int k = 0; k < plan_.samplesUsed; ++k) run.sample[k] = unpacked + k;
      run.step = plan_.samplesPerPixel;
    }
    return run;
  }
  if (plan_.bitsPerSample < 8) return run;  // bits, taken as they are
  const size_t sampleBytes = plan_.bitsPerSample / 8;
  for (int k = 0; k < plan_.samplesUsed; ++k)
    run.sample[k] = plan_.separatePlanes ? lane.planes[k]->data + offset : lane.planes[0]->data + offset + k * sampleBytes;
  run.step = plan_.separatePlanes ? sampleBytes : sampleBytes * plan_.samplesPerPixel;
  return run;
}

Got PixelReader::fetch(Lane& lane, uint32_t y, uint32_t x, uint32_t rows) {
  switch (mode_) {
    case Mode::kRows:
      std::memset(lane.planes[0]->data, 0, size_t(bufferRowBytes_));
      return TIFFReadScanline(lane.tif, lane.planes[0]->data, y, 0) == 1 ? Got::kAll : Got::kNothing;
    case Mode::kRgbaImage:
      rgba_.row_offset = int(y);
      rgba_.col_offset = 0;
      return TIFFRGBAImageGet(&rgba_, reinterpret_cast<uint32_t*>(lane.planes[0]->data), plan_.width, rows)
                 ? Got::kAll
                 : Got::kNothing;
    case Mode::kStrips:
    case Mode::kTiles:
      break;
  }
  const uint64_t bytes = mode_ == Mode::kTiles ? TIFFTileSize64(lane.tif) : TIFFVStripSize64(lane.tif, rows);
  Got worst = Got::kAll;
  for (int p = 0; p < planeCount() && worst != Got::kNothing; ++p) {
    const uint32_t strile = mode_ == Mode::kTiles ? TIFFComputeTile(lane.tif, x, y, 0, uint16_t(p))
                                                  : TIFFComputeStrip(lane.tif, y, uint16_t(p));
    const Got got = decodeStrile(lane.tif, strile, lane.planes[p]->data, bytes);
    if (got != Got::kAll) worst = got;
  }
  return worst;
}

// jbigkit allocates the image a JBIG header claims before libtiff can
// compare it with the strip, and ends the process when it cannot have the
// memory: a header is taken only for one plane of at most the strip's or
// tile's pixels (of `bytes` decoded).
bool jbigHeaderFits(TIFF* tif, const ByteSource& input, uint64_t offset, uint64_t bytes) {
  uint8_t header[20];
  if (input.readAt(offset, header, sizeof header) != sizeof header) return false;
  // libtiff hands JBIG data over bit-reversed, as it writes it, unless the
  // FillOrder is lsb-to-msb.
  uint16_t fillOrder = FILLORDER_MSB2LSB;
  TIFFGetFieldDefaulted(tif, TIFFTAG_FILLORDER, &fillOrder);
  if (fillOrder != FILLORDER_LSB2MSB) TIFFReverseBits(header, sizeof header);
  auto big32 = [&header](int at) {
    return uint32_t(header[at]) << 24 | uint32_t(header[at + 1]) << 16 | uint32_t(header[at + 2]) << 8 | header[at + 3];
  };
  const unsigned planes = header[2];
  const uint64_t width = big32(4), height = big32(8);
  return planes == 1 && (width + 7) / 8 * height <= bytes;
}

// One strip or tile. One that runs past the end of the input is decoded from
// the bytes it has into a cleared buffer: the rows before the cut, zero after.
Got PixelReader::decodeStrile(TIFF* tif, uint32_t strile, uint8_t* buffer, uint64_t bytes) {
  const uint64_t inputSize = file_.input().size();
  const uint64_t offset = TIFFGetStrileOffset(tif, strile);
  const uint64_t count = TIFFGetStrileByteCount(tif, strile);
  if (offset >= inputSize) return Got::kNothing;
  if (plan_.compression == COMPRESSION_JBIG && !jbigHeaderFits(tif, file_.input(), offset, bytes)) return Got::kNothing;
  if (count <= inputSize - offset) {
    // A decoder may give up on a bad row and still count the whole strip
    // done (libtiff's fax codes do): what it leaves is zero.
    std::memset(buffer, 0, size_t(bytes));
    const tmsize_t done = plan_.tiled ? TIFFReadEncodedTile(tif, strile, buffer, tmsize_t(bytes))
                                      : TIFFReadEncodedStrip(tif, strile, buffer, tmsize_t(bytes));
    return done >= 0 ? Got::kAll : Got::kNothing;
  }
  const uint64_t present = inputSize - offset;
  Block coded(present);
  if (!coded.data || file_.input().readAt(offset, coded.data, size_t(present)) != present) return Got::kNothing;
  std::memset(buffer, 0, size_t(bytes));
  TIFFReadFromUserBuffer(tif, strile, coded.data, tmsize_t(present), buffer, tmsize_t(bytes));
  return Got::kPart;
}

void setResolution(TIFF* tif, const Plan& plan, Bitmap& bitmap) {
  float x = 0, y = 0;
  uint16_t unit = RESUNIT_INCH;
  if (!TIFFGetField(tif, TIFFTAG_XRESOLUTION, &x) || !TIFFGetField(tif, TIFFTAG_YRESOLUTION, &y)) return;
  TIFFGetFieldDefaulted(tif, TIFFTAG_RESOLUTIONUNIT, &unit);
  const int ours = unit == RESUNIT_INCH ? 1 : unit == RESUNIT_CENTIMETER ? 2 : 0;
  if (ours == 0 || !std::isfinite(x) || !std::isfinite(y) || x <= 0 || y <= 0) return;
  if (plan.transposed()) std::swap(x, y);
  bitmap.setResolution(x, y, ours);
}

// A stretched image is read twice, a strip or tile at a time: a first pass
// finds the range of its samples, so that the whole image of them is never
// held.
bool measureStretch(const TiffFile& file, Plan& plan, const Budget& budget) {
  if (plan.layout != Layout::kStretched) return true;
  PixelReader measuring(file, plan, budget, nullptr);
  if (!measuring.read()) return false;
  plan.stretch = Stretch(measuring.range());
  return true;
}

}  // namespace

std::unique_ptr<Bitmap> decodeTiff(const ByteSource& input) {
  TiffFile file(input);
  Plan plan;
  if (!file.get() || !makePlan(file, plan)) return nullptr;
  const Budget budget = budgetOf(file, plan);
  std::unique_ptr<Bitmap> bitmap = Bitmap::create(plan.shownWidth(), plan.shownHeight(), plan.bitCount,
                                                  plan.paletteEntries, plausibleBytes(plan, budget));
  if (!bitmap || !measureStretch(file, plan, budget)) return nullptr;
  std::copy(plan.colours, plan.colours + plan.paletteEntries, bitmap->palette());
  setResolution(file.get(), plan, *bitmap);
  BitmapRows rows(*bitmap, plan.orientation);
  PixelReader reader(file, plan, budget, &rows);
  if (!reader.read()) return nullptr;
  bitmap->finish(bitmap->height());
  return bitmap;
}

// The stored rows are reduced as they come, to the target's size turned as
// they are stored, and the small result is turned as the orientation shows it.
std::unique_ptr<Bitmap> decodeTiffThumbnail(const ByteSource& input, Extent target) {
  TiffFile file(input);
  Plan plan;
  if (!file.get() || !makePlan(file, plan)) return nullptr;
  const Budget budget = budgetOf(file, plan);
  if (budget.claimed == 0 || budget.mostDecoded < budget.claimed) {
    kxrxSetLastFailure(Kxcore::eImageTooLarge, u"the image claims more pixels than its file can hold");
    return nullptr;
  }
  SourceRows source{plan.width, plan.height};
  switch (plan.bitCount) {
    case 24: source.samples = SourceRows::Samples::kBgr; break;
    case 32: source.samples = SourceRows::Samples::kBgra; break;
    default:
      source.samples = SourceRows::Samples::kIndexed;
      source.bitCount = plan.bitCount;
      source.palette = plan.colours;
      source.paletteEntries = plan.paletteEntries;
  }
  const Extent stored = plan.transposed() ? Extent{target.height, target.width} : target;
  std::unique_ptr<AreaFilter> filter = AreaFilter::create(source, stored);
  if (!filter) return nullptr;
  if (!measureStretch(file, plan, budget)) return nullptr;
  FilteredRows rows(*filter, plan.width, plan.bitCount);
  PixelReader reader(file, plan, budget, &rows);
  if (!reader.read()) return nullptr;
  return orientBitmap(filter->finish(), plan.orientation);
}

bool readTiffInfo(const ByteSource& input, HeaderInfo& info) {
  TiffFile file(input);
  Plan plan;
  if (!file.get() || !makePlan(file, plan)) return false;
  info.width = plan.shownWidth();
  info.height = plan.shownHeight();
  info.bitCount = plan.bitCount;
  return true;
}

}  // namespace Vimg
