#include <openjpeg.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <numeric>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host/kxerror.h"
#include "host/kxmemory.h"
#include "platform/imaging/codecs.h"

// JPEG 2000 through openjpeg: JP2 files and raw codestreams. One component
// becomes 8-bit grey, two grey and alpha (32-bit), three colour (24-bit),
// four colour and alpha (32-bit); components after the fourth are left out.
// Samples are brought to 8 bits (signed ones offset to unsigned first, deeper
// ones by their high bits, shallower ones scaled up); subsampled components
// are widened to the image's size by repeating samples. YCbCr images (a JP2
// saying sYCC, or a raw codestream whose colour components alone are
// subsampled), and JP2s saying e-sYCC, CMYK (a fifth component being alpha)
// or CIELab are turned into RGB; other colour spaces and ICC profiles are
// not applied. A JP2 palette is applied by openjpeg. openjpeg has no word of
// the JP2 resolution box: resolution stays unknown.
//
// What the main header claims (tiles, components, and the code-block and
// precinct records openjpeg makes for a tile) is checked against the file
// and the host's ceiling of decoded bytes before openjpeg reads it. The
// whole image is decoded at once where openjpeg's samples of it (4 bytes
// each) fit the ceiling, else in bands of rows. A file cut short keeps the
// rows of tiles whose data is there (a tile cut inside its data, as far as
// it goes), the rows after them zero; in a codestream that is all there, a
// tile that does not decode fails the image. The header information comes
// from the main header alone: for a JP2 with a palette it says 8 bits, where
// decoding gives 24, and for CMYK 32, where decoding gives 24.
namespace Vimg {

namespace {

uint32_t big16(const uint8_t* p) { return uint32_t(p[0]) << 8 | p[1]; }
uint32_t big32(const uint8_t* p) { return big16(p) << 16 | big16(p + 2); }

uint64_t ceilShift(uint64_t value, uint32_t shift) { return (value + (uint64_t(1) << shift) - 1) >> shift; }

// Where the codestream lies: all of a raw one; in a JP2, the 'jp2c' box's
// contents, to the end of the input where the box says so or runs past it.
bool findCodestream(const ByteSource& input, bool jp2, uint64_t& offset, uint64_t& length) {
  offset = 0;
  while (jp2) {
    uint8_t box[16];
    if (input.readAt(offset, box, 8) != 8) return false;
    uint64_t boxLength = big32(box);
    uint64_t header = 8;
    if (boxLength == 1) {
      if (input.readAt(offset + 8, box + 8, 8) != 8) return false;
      boxLength = uint64_t(big32(box + 8)) << 32 | big32(box + 12);
      header = 16;
    }
    const uint64_t left = input.size() - offset;
    if (std::equal(box + 4, box + 8, "jp2c")) {
      offset += header;
      length = boxLength >= header && boxLength <= left ? boxLength - header : left - header;
      return true;
    }
    // 0 (to the end of the file) before the codestream, or broken.
    if (boxLength < header || boxLength > left) return false;
    offset += boxLength;
  }
  length = input.size();
  return true;
}

// A component's coding style (COD, or a COC for it), as far as it sets how
// many records openjpeg keeps.
struct Coding {
  uint32_t levels = 0;  // decomposition levels
  uint32_t blockWidth = 6, blockHeight = 6;  // exponents of the code-block size
  bool ownPrecincts = false;  // false: 2^15 x 2^15 at every resolution
  std::array<uint8_t, 33> precincts{};  // by resolution: PPx | PPy << 4
};

// SPcod or SPcoc: n bytes at p. Values openjpeg refuses are only kept in
// range for counting; openjpeg says what is wrong with them.
bool readCoding(const uint8_t* p, size_t n, bool ownPrecincts, Coding& coding) {
  if (n < 5 || (ownPrecincts && n < size_t(6) + p[0])) return false;
  coding.levels = std::min<uint32_t>(p[0], 32);
  coding.blockWidth = std::min<uint32_t>(p[1], 8) + 2;
  coding.blockHeight = std::min<uint32_t>(p[2], 8) + 2;
  coding.ownPrecincts = ownPrecincts;
  if (ownPrecincts) std::copy(p + 5, p + 6 + coding.levels, coding.precincts.begin());
  return true;
}

// openjpeg's records for a tile-component of width x height samples: one
// for every code-block and every precinct of every resolution, whatever the
// resolution decoded (measured with openjpeg 2.5: some 400 bytes a
// code-block and 512 a precinct; code-blocks of 4 x 4 samples take 25 bytes
// a sample that way).
double recordBytes(uint64_t width, uint64_t height, const Coding& coding) {
  double blocks = 0, precincts = 0;
  for (uint32_t r = 0; r <= coding.levels; ++r) {
    const uint32_t scale = coding.levels - r;
    const uint32_t bands = r ? 3 : 1;
    // A band of a resolution above the lowest is half the resolution's size,
    // and so are its precincts.
    const uint32_t precinctWidth = coding.ownPrecincts ? std::max(coding.precincts[r] & 0xF, r ? 1 : 0) : 15;
    const uint32_t precinctHeight = coding.ownPrecincts ? std::max(coding.precincts[r] >> 4, r ? 1 : 0) : 15;
    precincts += double(ceilShift(ceilShift(width, scale), precinctWidth)) *
                 double(ceilShift(ceilShift(height, scale), precinctHeight));
    const uint32_t bandScale = r ? scale + 1 : scale;
    const uint32_t blockWidth = std::min(coding.blockWidth, precinctWidth - (r ? 1 : 0));
    const uint32_t blockHeight = std::min(coding.blockHeight, precinctHeight - (r ? 1 : 0));
    blocks += bands * double(ceilShift(ceilShift(width, bandScale), blockWidth)) *
              double(ceilShift(ceilShift(height, bandScale), blockHeight));
  }
  return blocks * 400 + precincts * 512;
}

// What the codestream's markers claim, read before openjpeg reads them.
struct Codestream {
  bool known = false;  // SIZ read; false: openjpeg tells what is wrong
  uint64_t bytes = 0;  // of the codestream, as far as the input has it
  uint64_t left = 0, top = 0, right = 0, bottom = 0;  // the image on the grid
  uint64_t tileLeft = 0, tileTop = 0, tileWidth = 0, tileHeight = 0;
  uint64_t tilesAcross = 0, tiles = 0;
  struct Component {
    uint32_t dx, dy;
  };
  std::vector<Component> components;
  double tileRecords = 0;  // of the tile that takes the most
  // Every tile-part there, each tile's all, the end marker after them.
  bool whole = false;
  uint64_t tilesWithData = 0;  // in raster order, before the first with none
  // A tile-part that claims more bytes than the codestream has left: where
  // its length field lies in the input, and the bytes it can have.
  uint64_t overlongAt = UINT64_MAX;
  uint32_t lengthLeft = 0;

  uint64_t tilePixels() const {
    return std::min(tileWidth, right - tileLeft) * std::min(tileHeight, bottom - tileTop);
  }
  // A tile-component's samples (at most: edge tiles are smaller).
  uint64_t tileSamples(const Component& c, uint32_t factor) const {
    return ceilShift((std::min(tileWidth, right - left) + c.dx - 1) / c.dx, factor) *
           ceilShift((std::min(tileHeight, bottom - top) + c.dy - 1) / c.dy, factor);
  }
  double componentRecords(const Component& c, const Coding& coding) const {
    return recordBytes((std::min(tileWidth, right - left) + c.dx - 1) / c.dx,
                       (std::min(tileHeight, bottom - top) + c.dy - 1) / c.dy, coding);
  }
};

// openjpeg keeps a record of several kilobytes for every tile and every
// tile-component as soon as it reads the main header (measured with openjpeg
// 2.5: about 9.7 KiB a tile, 1 KiB a tile-component, and the defaults' as
// one more tile).
double headerRecordBytes(const Codestream& cs) {
  return double(cs.tiles + 1) * (9.7 * 1024 + double(cs.components.size()) * 1024);
}

// Every tile has a tile-part (its SOT and SOD markers, 14 bytes) with at
// least one packet, of at least one byte, for each component: a file cannot
// have more tiles than its length accounts for that way. Null, or why not.
const char16_t* tooManyTiles(const Codestream& cs, Kxcore::ErrorStatus& status) {
  if (cs.tiles > cs.bytes / (14 + cs.components.size())) {
    status = Kxcore::eImageTooLarge;
    return u"the JPEG 2000 header claims more tiles than its file can hold";
  }
  if (headerRecordBytes(cs) > double(kxrxDecodedBytesLimit())) {
    status = Kxcore::eOverDecodedBytesLimit;
    return u"reading the JPEG 2000 header would take more than the host's ceiling of decoded bytes";
  }
  return nullptr;
}

// Marker segments of a header from `at` to `end`, handed to `each` with the
// marker and the first bytes of its contents (at most 64: SIZ aside, what is
// read of them fits), until the marker `last` (SOT, SOD), whose offset is
// returned. UINT64_MAX: the header is broken or cut.
template <typename Each>
uint64_t readMarkers(const ByteSource& input, uint64_t base, uint64_t at, uint64_t end, uint32_t last, Each each) {
  while (end - at >= 2) {
    uint8_t segment[68];
    if (input.readAt(base + at, segment, 2) != 2) break;
    const uint32_t marker = big16(segment);
    if (marker == last) return at;
    if (marker < 0xFF00 || end - at < 4 || input.readAt(base + at + 2, segment + 2, 2) != 2) break;
    const uint32_t length = big16(segment + 2);
    if (length < 2 || length > end - at - 2) break;
    const size_t contents = std::min<size_t>(length - 2, 64);
    if (input.readAt(base + at + 4, segment + 4, contents) != contents) break;
    if (!each(marker, segment + 4, contents)) break;
    at += 2 + length;
  }
  return UINT64_MAX;
}

// A COD or COC: the coding style it gives, and for a COC the component.
bool readCodingMarker(uint32_t marker, const uint8_t* p, size_t n, size_t components, Coding& coding,
                      size_t& component) {
  if (marker == 0xFF52) {
    component = SIZE_MAX;
    return n >= 5 && readCoding(p + 5, n - 5, p[0] & 1, coding);
  }
  const size_t index = components < 257 ? 1 : 2;
  if (n < index + 1) return false;
  component = components < 257 ? p[0] : big16(p);
  return component < components && readCoding(p + index + 1, n - index - 1, p[index] & 1, coding);
}

Codestream readCodestream(const ByteSource& input, bool jp2) {
  Codestream cs;
  uint64_t base = 0;
  uint8_t siz[42];
  if (!findCodestream(input, jp2, base, cs.bytes) || cs.bytes < sizeof siz ||
      input.readAt(base, siz, sizeof siz) != sizeof siz || big16(siz) != 0xFF4F || big16(siz + 2) != 0xFF51)
    return cs;
  cs.right = big32(siz + 8), cs.bottom = big32(siz + 12), cs.left = big32(siz + 16), cs.top = big32(siz + 20);
  cs.tileWidth = big32(siz + 24), cs.tileHeight = big32(siz + 28);
  cs.tileLeft = big32(siz + 32), cs.tileTop = big32(siz + 36);
  const uint32_t count = big16(siz + 40);
  const uint64_t sizEnd = 4 + uint64_t(big16(siz + 4));
  if (!cs.tileWidth || !cs.tileHeight || cs.left >= cs.right || cs.top >= cs.bottom || cs.tileLeft > cs.left ||
      cs.tileTop > cs.top || !count || sizEnd != 42 + 3ull * count || sizEnd > cs.bytes)
    return cs;
  std::vector<uint8_t> sampling(3 * size_t(count));
  if (input.readAt(base + 42, sampling.data(), sampling.size()) != sampling.size()) return cs;
  for (uint32_t c = 0; c < count; ++c) {
    if (!sampling[3 * c + 1] || !sampling[3 * c + 2]) return cs;
    cs.components.push_back({sampling[3 * c + 1], sampling[3 * c + 2]});
  }
  cs.tilesAcross = (cs.right - cs.tileLeft + cs.tileWidth - 1) / cs.tileWidth;
  cs.tiles = cs.tilesAcross * ((cs.bottom - cs.tileTop + cs.tileHeight - 1) / cs.tileHeight);
  cs.known = true;
  // Records for them are refused before they are counted.
  Kxcore::ErrorStatus status;
  if (tooManyTiles(cs, status)) return cs;

  // The main header's coding styles: a COC may come before or after the
  // COD, and which one holds is no matter here: each component is counted
  // with the costlier.
  auto weigh = [&](uint32_t marker, const uint8_t* p, size_t n, std::vector<double>& records) {
    if (marker != 0xFF52 && marker != 0xFF53) return true;
    Coding coding;
    size_t only = SIZE_MAX;
    if (!readCodingMarker(marker, p, n, cs.components.size(), coding, only)) return false;
    for (size_t c = only == SIZE_MAX ? 0 : only; c < (only == SIZE_MAX ? records.size() : only + 1); ++c)
      records[c] = std::max(records[c], cs.componentRecords(cs.components[c], coding));
    return true;
  };
  std::vector<double> records(cs.components.size());
  const uint64_t firstTilePart = readMarkers(input, base, sizEnd, cs.bytes, 0xFF90,
                                             [&](uint32_t m, auto* p, size_t n) { return weigh(m, p, n, records); });
  cs.tileRecords = std::accumulate(records.begin(), records.end(), 0.0);
  if (firstTilePart == UINT64_MAX) return cs;

  // The tile-parts. A tile's first may give it coding styles of its own.
  std::vector<uint8_t> parts(cs.tiles), expected(cs.tiles);
  bool ended = false;
  uint64_t at = firstTilePart;
  for (;;) {
    uint8_t sot[12];
    if (cs.bytes - at < 2 || input.readAt(base + at, sot, 2) != 2) break;
    if (big16(sot) == 0xFFD9) {
      ended = true;
      break;
    }
    if (cs.bytes - at < sizeof sot || input.readAt(base + at, sot, sizeof sot) != sizeof sot ||
        big16(sot) != 0xFF90 || big16(sot + 2) != 10 || big16(sot + 4) >= cs.tiles)
      break;
    const uint32_t tile = big16(sot + 4), length = big32(sot + 6), part = sot[10];
    if (length && length < 14) break;
    const uint64_t end = length ? std::min(cs.bytes, at + length) : cs.bytes;
    std::vector<double> own;  // the tile's components, where it has coding styles of its own
    const uint64_t data = readMarkers(input, base, at + sizeof sot, end, 0xFF93, [&](uint32_t m, auto* p, size_t n) {
      if (part != 0 || (m != 0xFF52 && m != 0xFF53)) return true;
      if (own.empty()) own = records;
      return weigh(m, p, n, own);
    });
    if (!own.empty()) cs.tileRecords = std::max(cs.tileRecords, std::accumulate(own.begin(), own.end(), 0.0));
    if (data == UINT64_MAX) break;
    if (parts[tile] < 255) ++parts[tile];
    if (sot[11]) expected[tile] = sot[11];
    if (!length) {  // to the end of the codestream, but for its end marker
      uint8_t eoc[2];
      ended = input.readAt(base + cs.bytes - 2, eoc, 2) == 2 && big16(eoc) == 0xFFD9;
      break;
    }
    if (length > cs.bytes - at) {
      cs.overlongAt = base + at + 6;
      cs.lengthLeft = uint32_t(cs.bytes - at);
      break;
    }
    at += length;
  }
  cs.tilesWithData = uint64_t(std::find(parts.begin(), parts.end(), 0) - parts.begin());
  cs.whole = ended && cs.tilesWithData == cs.tiles;
  for (uint64_t tile = 0; cs.whole && tile < cs.tiles; ++tile)
    cs.whole = !expected[tile] || parts[tile] == expected[tile];
  return cs;
}

// The header's tiles checked before openjpeg reads it; false with the
// reason recorded.
bool headerFits(const Codestream& cs) {
  Kxcore::ErrorStatus status = Kxcore::eOk;
  const char16_t* why = cs.known ? tooManyTiles(cs, status) : nullptr;
  if (why) kxrxSetLastFailure(status, why);
  return !why;
}

// openjpeg's threads share the work within a tile; on small tiles they cost
// more than they give (measured: 3969 tiles of 64 x 64 take 1.6 s on one
// thread, 12.6 s on 15; one of 640 x 480 takes 40 ms on one, 20 ms on 15).
// They crash now and then on a code-block whose data runs past its tile-part
// (a cut file, a damaged packet header), which openjpeg's strict mode
// refuses before its threads see it: so they decode only a whole codestream,
// strictly (see decode).
int threadsFor(const Codestream& cs) {
  constexpr uint64_t kPixelsWorthThreads = 1 << 18;
  if (!opj_has_thread_support() || !cs.known || !cs.whole || cs.tilePixels() < kPixelsWorthThreads) return 1;
  return int(std::max(1u, std::thread::hardware_concurrency()));
}

// A JPEG 2000 file has no hard limit of expansion (a plain area of any size
// codes to a few bytes), so the bound is one of judgement: at most 65536
// bytes of bitmap for each byte of the file. A blank 8000 x 8000 grey page
// of 409 bytes is refused; photographs and scans compress far less.
uint64_t plausibleBytes(const ByteSource& input) {
  return input.size() >> 48 ? UINT64_MAX : input.size() << 16;
}

// openjpeg, not strict, takes a tile-part's length as it stands and
// allocates that much for its data, however little of it the input holds:
// the one length that claims more than is left is shown as what is left.
struct Position {
  const ByteSource* source;
  uint64_t offset;
  uint64_t overlongAt = UINT64_MAX;
  uint8_t lengthLeft[4] = {};
};

OPJ_SIZE_T readBytes(void* buffer, OPJ_SIZE_T count, void* user) {
  auto* at = static_cast<Position*>(user);
  const size_t got = at->source->readAt(at->offset, buffer, count);
  if (at->overlongAt != UINT64_MAX)
    for (uint64_t i = 0; i < 4; ++i)
      if (at->overlongAt + i >= at->offset && at->overlongAt + i - at->offset < got)
        static_cast<uint8_t*>(buffer)[at->overlongAt + i - at->offset] = at->lengthLeft[i];
  at->offset += got;
  return got ? got : OPJ_SIZE_T(-1);
}

OPJ_OFF_T skipBytes(OPJ_OFF_T count, void* user) {
  auto* at = static_cast<Position*>(user);
  if (count < 0 ? uint64_t(-count) > at->offset : uint64_t(count) > at->source->size() - at->offset) return -1;
  at->offset += uint64_t(count);
  return count;
}

OPJ_BOOL seekTo(OPJ_OFF_T offset, void* user) {
  auto* at = static_cast<Position*>(user);
  if (offset < 0 || uint64_t(offset) > at->source->size()) return OPJ_FALSE;
  at->offset = uint64_t(offset);
  return OPJ_TRUE;
}

void keepFirstError(const char* message, void* user) {
  auto* text = static_cast<std::string*>(user);
  if (!text->empty()) return;
  *text = message;
  while (!text->empty() && text->back() == '\n') text->pop_back();
}

void ignoreMessage(const char*, void*) {}

uint32_t bitCountFor(uint32_t channels) { return channels == 1 ? 8 : channels == 3 ? 24 : 32; }

// The input's kind; false, with the reason recorded, when it is no JPEG 2000.
bool jpeg2000Format(const ByteSource& input, Format& format) {
  format = sniffFormat(input);
  if (format == Format::kJp2 || format == Format::kJ2k) return true;
  kxrxSetLastFailure(Kxcore::eUnknownImageFormat, u"the bytes are not JPEG 2000");
  return false;
}

// openjpeg's codec, stream and image for one input, its messages kept quiet.
class Decoder {
 public:
  Decoder(const ByteSource& input, Format format, const Codestream* cs = nullptr)
      : input_(input), format_(format), position_{&input, 0} {
    if (!cs || cs->overlongAt == UINT64_MAX) return;
    position_.overlongAt = cs->overlongAt;
    for (int i = 0; i < 4; ++i) position_.lengthLeft[i] = uint8_t(cs->lengthLeft >> (24 - 8 * i));
  }
  ~Decoder() {
    if (image) opj_image_destroy(image);
    if (codec) opj_destroy_codec(codec);
    if (stream) opj_stream_destroy(stream);
  }
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  // Reads the main header into image; false with the reason recorded.
  // Strict, openjpeg refuses data that runs past its tile-part; not strict,
  // it decodes what a cut file has.
  bool readHeader(bool strict, int threads) {
    stream = opj_stream_create(OPJ_J2K_STREAM_CHUNK_SIZE, OPJ_TRUE);
    codec = opj_create_decompress(format_ == Format::kJp2 ? OPJ_CODEC_JP2 : OPJ_CODEC_J2K);
    if (!stream || !codec) {
      kxrxSetLastFailure(Kxcore::eOutOfMemory, u"not enough memory for the JPEG 2000 decoder");
      return false;
    }
    opj_stream_set_user_data(stream, &position_, nullptr);
    opj_stream_set_user_data_length(stream, input_.size());
    opj_stream_set_read_function(stream, readBytes);
    opj_stream_set_skip_function(stream, skipBytes);
    opj_stream_set_seek_function(stream, seekTo);
    opj_set_info_handler(codec, ignoreMessage, nullptr);
    opj_set_warning_handler(codec, ignoreMessage, nullptr);
    opj_set_error_handler(codec, keepFirstError, &error_);
    opj_dparameters_t parameters;
    opj_set_default_decoder_parameters(&parameters);
    if (!opj_setup_decoder(codec, &parameters) || !opj_decoder_set_strict_mode(codec, strict))
      return fail(u"the JPEG 2000 decoder cannot be set up");
    if (threads > 1) opj_codec_set_threads(codec, threads);
    if (!opj_read_header(stream, codec, &image) || !image || image->numcomps == 0)
      return fail(u"the JPEG 2000 header cannot be read");
    return true;
  }

  bool fail(const char16_t* what) {
    KxString reason(what);
    if (!error_.empty()) reason += KxString(u": ") + KxString::fromUtf8(error_);
    kxrxSetLastFailure(Kxcore::eInvalidImageData, reason);
    return false;
  }

  opj_stream_t* stream = nullptr;
  opj_codec_t* codec = nullptr;
  opj_image_t* image = nullptr;

 private:
  const ByteSource& input_;
  Format format_;
  Position position_;
  std::string error_;
};

// One component's samples brought to 8 bits, a row at a time.
class Sample {
 public:
  explicit Sample(const opj_image_comp_t& component)
      : offset_(component.sgnd ? int32_t(1) << (component.prec - 1) : 0),
        top_(int32_t((int64_t(1) << component.prec) - 1)),
        shift_(component.prec > 8 ? component.prec - 8 : 0) {}

  // columns maps each pixel to its sample; null: one sample a pixel.
  void convert(const int32_t* samples, const uint32_t* columns, uint32_t width, uint8_t* out) const {
    if (top_ >= 255)
      each(samples, columns, width, out, [shift = shift_](int32_t level) { return uint8_t(level >> shift); });
    else
      each(samples, columns, width, out, [top = top_](int32_t level) { return uint8_t((level * 255 + top / 2) / top); });
  }

 private:
  template <typename To8>
  void each(const int32_t* samples, const uint32_t* columns, uint32_t width, uint8_t* out, To8 to8) const {
    // Clamped before the offset is added, so that no sum can overflow.
    const int32_t low = -offset_, high = top_ - offset_, offset = offset_;
    if (columns)
      for (uint32_t x = 0; x < width; ++x) out[x] = to8(std::clamp(samples[columns[x]], low, high) + offset);
    else
      for (uint32_t x = 0; x < width; ++x) out[x] = to8(std::clamp(samples[x], low, high) + offset);
  }

  int32_t offset_;
  int32_t top_;
  uint32_t shift_;
};

uint8_t clampByte(int value) { return uint8_t(std::clamp(value, 0, 255)); }

void yccToRgb(uint8_t* y, uint8_t* cb, uint8_t* cr, uint32_t width) {
  for (uint32_t x = 0; x < width; ++x) {
    const int luma = y[x], blue = cb[x] - 128, red = cr[x] - 128;
    y[x] = clampByte(luma + ((91881 * red + 32768) >> 16));
    cb[x] = clampByte(luma - ((22554 * blue + 46802 * red + 32768) >> 16));
    cr[x] = clampByte(luma + ((116130 * blue + 32768) >> 16));
  }
}

// The colour conversions below are those of openjpeg's own decoding tool,
// on samples brought to 8 bits first.
void esyccToRgb(uint8_t* y, uint8_t* cb, uint8_t* cr, uint32_t width) {
  for (uint32_t x = 0; x < width; ++x) {
    const float luma = y[x], blue = float(cb[x] - 128), red = float(cr[x] - 128);
    y[x] = clampByte(int(luma - 0.0000368f * blue + 1.40199f * red + 0.5f));
    cb[x] = clampByte(int(1.0003f * luma - 0.344125f * blue - 0.7141128f * red + 0.5f));
    cr[x] = clampByte(int(0.999823f * luma + 1.77204f * blue - 0.000008f * red + 0.5f));
  }
}

void cmykToRgb(uint8_t* c, uint8_t* m, uint8_t* y, const uint8_t* k, uint32_t width) {
  for (uint32_t x = 0; x < width; ++x) {
    const int white = 255 - k[x];
    c[x] = uint8_t((255 - c[x]) * white / 255);
    m[x] = uint8_t((255 - m[x]) * white / 255);
    y[x] = uint8_t((255 - y[x]) * white / 255);
  }
}

// CIELab (D50) to sRGB, as colour management does it for a Lab profile and
// the sRGB one: to XYZ, by sRGB's matrix adapted to D50, through sRGB's
// transfer curve.
class LabToRgb {
 public:
  // openjpeg hands a JP2's CIELab colour box over as the image's
  // ICC profile of length 0: nine numbers, the colour space (14), "DEF" or
  // not, then the range and offset of L, a and b, and the illuminant.
  static bool describedBy(const opj_image_t& image) {
    uint32_t enumerated = 0;
    if (image.icc_profile_buf && !image.icc_profile_len) std::memcpy(&enumerated, image.icc_profile_buf, 4);
    return image.color_space == OPJ_CLRSPC_UNKNOWN && enumerated == 14;
  }

  explicit LabToRgb(const opj_image_t& image) {
    uint32_t box[9];
    std::memcpy(box, image.icc_profile_buf, sizeof box);
    const bool standard = box[1] == 0x44454600;
    const double standardRange[3] = {100, 170, 200};
    for (int c = 0; c < 3; ++c) {
      const double top = std::ldexp(1.0, int(image.comps[c].prec)) - 1;
      const double standardOffset[3] = {0, std::ldexp(1.0, int(image.comps[1].prec) - 1),
                                        std::ldexp(1.0, int(image.comps[2].prec) - 2) +
                                            std::ldexp(1.0, int(image.comps[2].prec) - 3)};
      const double range = standard ? standardRange[c] : box[2 + 2 * c];
      const double offset = (standard ? standardOffset[c] : box[3 + 2 * c]) / top;
      // The 8-bit sample's value in L, a or b.
      for (int v = 0; v < 256; ++v) value_[c][v] = (v / 255.0 - offset) * range;
    }
  }

  void convert(uint8_t* l, uint8_t* a, uint8_t* b, uint32_t width) const {
    static const std::array<uint8_t, kSteps + 1> encoded = [] {
      std::array<uint8_t, kSteps + 1> table;
      for (int i = 0; i <= kSteps; ++i) {
        const double linear = double(i) / kSteps;
        const double v = linear <= 0.0031308 ? 12.92 * linear : 1.055 * std::pow(linear, 1 / 2.4) - 0.055;
        table[size_t(i)] = uint8_t(std::lround(v * 255));
      }
      return table;
    }();
    auto inverse = [](double t) { return t > 6.0 / 29 ? t * t * t : 3 * (6.0 / 29) * (6.0 / 29) * (t - 4.0 / 29); };
    auto encode = [&](double linear) { return encoded[size_t(std::lround(std::clamp(linear, 0.0, 1.0) * kSteps))]; };
    for (uint32_t x = 0; x < width; ++x) {
      const double fy = (value_[0][l[x]] + 16) / 116;
      const double X = 0.9642 * inverse(fy + value_[1][a[x]] / 500), Y = inverse(fy);
      const double Z = 0.8249 * inverse(fy - value_[2][b[x]] / 200);
      l[x] = encode(3.1338561 * X - 1.6168667 * Y - 0.4906146 * Z);
      a[x] = encode(-0.9787684 * X + 1.9161415 * Y + 0.0334540 * Z);
      b[x] = encode(0.0719453 * X - 0.2289914 * Y + 1.4052427 * Z);
    }
  }

 private:
  static constexpr int kSteps = 16384;
  double value_[3][256];
};

// How a decoded part's components become the bitmap's channels.
enum class Colour { kAsIs, kYcc, kEsycc, kCmyk, kLab };

Colour colourOf(const opj_image_t& image) {
  if (image.numcomps < 3) return Colour::kAsIs;
  switch (image.color_space) {
    case OPJ_CLRSPC_SYCC: return Colour::kYcc;
    case OPJ_CLRSPC_EYCC: return Colour::kEsycc;
    case OPJ_CLRSPC_CMYK: return image.numcomps >= 4 ? Colour::kCmyk : Colour::kAsIs;
    case OPJ_CLRSPC_UNKNOWN: return LabToRgb::describedBy(image) ? Colour::kLab : Colour::kAsIs;
    // A raw codestream whose colour components alone are subsampled.
    case OPJ_CLRSPC_UNSPECIFIED:
      return image.comps[0].dx == 1 && image.comps[0].dy == 1 && (image.comps[1].dx > 1 || image.comps[1].dy > 1)
                 ? Colour::kYcc
                 : Colour::kAsIs;
    default: return Colour::kAsIs;
  }
}

// Components read: up to four (a fifth after CMYK, whose K goes into the
// other three).
uint32_t componentsUsed(const opj_image_t& image) {
  return std::min(image.numcomps, colourOf(image) == Colour::kCmyk ? 5u : 4u);
}

uint32_t channelsOf(const opj_image_t& image) {
  return componentsUsed(image) - (colourOf(image) == Colour::kCmyk ? 1 : 0);
}

// The full image's place on the decoded resolution's grid, and what a
// decoded part (the image or a band of it) is drawn with.
struct Canvas {
  uint32_t factor;  // resolution levels left out
  uint64_t left, top;
  uint32_t width, height;
  uint32_t channels;  // of the bitmap, 1 to 4
};

// Draws a decoded part into the bitmap; false when openjpeg's part does not
// have what the bitmap needs.
bool drawPart(const opj_image_t& part, const Canvas& canvas, Bitmap& bitmap) {
  const uint32_t used = componentsUsed(part);
  if (channelsOf(part) != canvas.channels) return false;
  const uint64_t x0 = ceilShift(part.x0, canvas.factor), x1 = ceilShift(part.x1, canvas.factor);
  const uint64_t y0 = ceilShift(part.y0, canvas.factor), y1 = ceilShift(part.y1, canvas.factor);
  if (x0 < canvas.left || y0 < canvas.top || x1 > canvas.left + canvas.width || y1 > canvas.top + canvas.height)
    return false;
  const uint32_t width = uint32_t(x1 - x0);

  std::vector<Sample> samples;
  // Subsampled components: sample k sits at k * dx on the grid, so pixel x
  // takes sample x / dx.
  std::vector<std::vector<uint32_t>> columns(used);
  for (uint32_t c = 0; c < used; ++c) {
    const opj_image_comp_t& component = part.comps[c];
    const uint64_t first = ceilShift(component.x0, canvas.factor);
    if (!component.data || !component.w || !component.h || !component.dx || !component.dy ||
        component.factor != canvas.factor || component.prec < 1 || component.prec > 31 ||
        (component.dx == 1 && (first != x0 || component.w < width)))
      return false;
    samples.emplace_back(component);
    if (component.dx == 1) continue;
    columns[c].reserve(width);
    for (uint64_t x = x0; x < x1; ++x)
      columns[c].push_back(uint32_t(std::clamp(x / component.dx, first, first + component.w - 1) - first));
  }
  const Colour colour = colourOf(part);
  std::optional<LabToRgb> lab;
  if (colour == Colour::kLab) lab.emplace(part);

  std::vector<uint8_t> lines(size_t(width) * used);
  for (uint64_t y = y0; y < y1; ++y) {
    uint8_t* line[5];
    for (uint32_t c = 0; c < used; ++c) {
      const opj_image_comp_t& component = part.comps[c];
      const uint64_t first = ceilShift(component.y0, canvas.factor);
      const int32_t* row =
          component.data + (std::clamp(y / component.dy, first, first + component.h - 1) - first) * component.w;
      line[c] = lines.data() + size_t(c) * width;
      samples[c].convert(row, columns[c].empty() ? nullptr : columns[c].data(), width, line[c]);
    }
    switch (colour) {
      case Colour::kAsIs: break;
      case Colour::kYcc: yccToRgb(line[0], line[1], line[2], width); break;
      case Colour::kEsycc: esyccToRgb(line[0], line[1], line[2], width); break;
      case Colour::kLab: lab->convert(line[0], line[1], line[2], width); break;
      case Colour::kCmyk:
        cmykToRgb(line[0], line[1], line[2], line[3], width);
        line[3] = line[4];  // alpha, where there is a fifth component
        break;
    }
    uint8_t* out = bitmap.row(uint32_t(y - canvas.top)) + (x0 - canvas.left) * (bitmap.bitCount() / 8);
    switch (canvas.channels) {
      case 1:
        std::copy(line[0], line[0] + width, out);
        break;
      case 2:
        for (uint32_t x = 0; x < width; ++x, out += 4) out[0] = out[1] = out[2] = line[0][x], out[3] = line[1][x];
        break;
      case 3:
        for (uint32_t x = 0; x < width; ++x, out += 3) out[0] = line[2][x], out[1] = line[1][x], out[2] = line[0][x];
        break;
      default:
        for (uint32_t x = 0; x < width; ++x, out += 4)
          out[0] = line[2][x], out[1] = line[1][x], out[2] = line[0][x], out[3] = line[3][x];
    }
  }
  return true;
}

std::unique_ptr<Bitmap> newBitmap(const Canvas& canvas, const ByteSource& input) {
  const uint32_t bitCount = bitCountFor(canvas.channels);
  auto bitmap = Bitmap::create(canvas.width, canvas.height, bitCount, bitCount == 8 ? 256 : 0, plausibleBytes(input));
  if (bitmap && bitCount == 8) bitmap->setGreyPalette();
  return bitmap;
}

// openjpeg's records for decoding (the header's and those of the tile that
// takes the most) checked against what the file can account for and the
// host's ceiling, before openjpeg makes them.
bool recordsFit(const Codestream& cs, const ByteSource& input) {
  if (!cs.known) return true;
  const double records = headerRecordBytes(cs) + cs.tileRecords;
  if (records > double(plausibleBytes(input))) {
    kxrxSetLastFailure(Kxcore::eImageTooLarge,
                       u"the JPEG 2000 header claims more code-blocks and precincts than its file can account for");
    return false;
  }
  if (records > double(kxrxDecodedBytesLimit())) {
    kxrxSetLastFailure(Kxcore::eOverDecodedBytesLimit,
                       u"decoding the JPEG 2000 image would take more than the host's ceiling of decoded bytes");
    return false;
  }
  return true;
}

// One decode of the input by openjpeg, in bands of rows where the whole
// image would take openjpeg more than the host's ceiling.
std::unique_ptr<Bitmap> decodeOnce(const ByteSource& input, Format format, const Codestream& cs, uint32_t maxSide,
                                   bool strict, int threads) {
  auto decoder = std::make_unique<Decoder>(input, format, &cs);
  if (!decoder->readHeader(strict, threads)) return nullptr;
  const opj_image_t& header = *decoder->image;
  // The header's extent: decoding a band moves the image's own.
  const uint32_t imageLeft = header.x0, imageTop = header.y0, imageRight = header.x1, imageBottom = header.y1;

  opj_codestream_info_v2_t* info = opj_get_cstr_info(decoder->codec);
  if (!info) {
    decoder->fail(u"the JPEG 2000 header cannot be read");
    return nullptr;
  }
  const uint32_t tiles = info->tw * info->th;
  const uint64_t tileTop = info->ty0, tileHeight = info->tdy;
  uint32_t levels = 33;
  for (uint32_t c = 0; c < info->nbcomps; ++c)
    levels = std::min(levels, info->m_default_tile_info.tccp_info[c].numresolutions);
  opj_destroy_cstr_info(&info);

  Canvas canvas{0, 0, 0, 0, 0, channelsOf(header)};
  auto place = [&](uint32_t factor) {
    canvas.factor = factor;
    canvas.left = ceilShift(imageLeft, factor);
    canvas.top = ceilShift(imageTop, factor);
    canvas.width = uint32_t(ceilShift(imageRight, factor) - canvas.left);
    canvas.height = uint32_t(ceilShift(imageBottom, factor) - canvas.top);
  };
  place(0);
  while (canvas.factor + 1 < levels && std::max(canvas.width, canvas.height) > maxSide) place(canvas.factor + 1);
  if (canvas.factor && !opj_set_decoded_resolution_factor(decoder->codec, canvas.factor)) {
    decoder->fail(u"the JPEG 2000 image cannot be reduced");
    return nullptr;
  }

  // Made before openjpeg decodes anything, so that its size is checked first.
  auto bitmap = newBitmap(canvas, input);
  if (!bitmap) return nullptr;

  // What openjpeg holds besides its records: 4 bytes a sample of the part
  // decoded and, where there are several tiles, of the tile at hand.
  uint64_t rowBytes = 0, tileBytes = 0;
  for (uint32_t c = 0; c < header.numcomps; ++c) {
    rowBytes += 4 * ((uint64_t(canvas.width) + header.comps[c].dx - 1) / header.comps[c].dx);
    if (tiles > 1 && c < cs.components.size()) tileBytes += 4 * cs.tileSamples(cs.components[c], canvas.factor);
  }
  const double budget = double(kxrxDecodedBytesLimit()) - headerRecordBytes(cs) - cs.tileRecords - double(tileBytes);
  // The grid rows a band ends at, given where it starts: the whole image in
  // one where it fits; else whole rows of tiles, as many as fit, so that
  // every tile is decoded once; else as many rows as fit, a part of a tile
  // taking openjpeg about twice its samples.
  constexpr uint64_t kFewestBandRows = 16;
  const bool inOne = budget >= double(rowBytes) * canvas.height;
  const uint64_t tileRows = ceilShift(tileHeight, canvas.factor);
  const uint64_t rowsOfTiles = budget > 0 && tiles > 1 ? uint64_t(budget / double(rowBytes)) / tileRows : 0;
  const uint64_t rows = budget > 0 ? uint64_t(budget / double(2 * rowBytes)) : 0;
  if (!inOne && !rowsOfTiles && rows < kFewestBandRows) {
    kxrxSetLastFailure(Kxcore::eOverDecodedBytesLimit,
                       u"decoding the JPEG 2000 image would take more than the host's ceiling of decoded bytes");
    return nullptr;
  }
  auto bandEnd = [&](uint64_t gridTop) -> uint64_t {
    if (inOne) return imageBottom;
    if (rowsOfTiles) {
      const uint64_t step = rowsOfTiles * tileHeight;
      return std::min<uint64_t>(imageBottom, tileTop + ((gridTop - tileTop) / step + 1) * step);
    }
    return std::min<uint64_t>(imageBottom, (ceilShift(gridTop, canvas.factor) + rows) << canvas.factor);
  };

  // Draws the part just decoded. A JP2 palette turns one component into
  // three, and CMYK four into three: the bitmap follows what the first part
  // has.
  bool drawn = false;
  auto draw = [&]() {
    const opj_image_t& part = *decoder->image;
    if (!drawn && channelsOf(part) != canvas.channels) {
      canvas.channels = channelsOf(part);
      bitmap = newBitmap(canvas, input);
      if (!bitmap) return false;
    }
    drawn = true;
    return drawPart(part, canvas, *bitmap);
  };
  // openjpeg decodes several areas of an image with one codec only where
  // the image is one tile: of tiles, every band but the first has a codec
  // of its own.
  auto next = [&]() {
    if (tiles == 1) return true;
    decoder = std::make_unique<Decoder>(input, format, &cs);
    return decoder->readHeader(strict, threads) &&
           (!canvas.factor || opj_set_decoded_resolution_factor(decoder->codec, canvas.factor));
  };

  // A file cut short keeps the bands openjpeg decodes: the rows of tiles
  // whose data is there, the tile cut inside its data as far as it goes
  // (openjpeg leaves a tile without data zero). In a whole codestream every
  // band must decode.
  uint32_t rowsDone = 0;
  for (uint64_t gridTop = imageTop; gridTop < imageBottom;) {
    const uint64_t gridBottom = bandEnd(gridTop);
    if ((rowsDone && !next()) ||
        (!inOne && !opj_set_decode_area(decoder->codec, decoder->image, OPJ_INT32(imageLeft), OPJ_INT32(gridTop),
                                        OPJ_INT32(imageRight), OPJ_INT32(gridBottom))) ||
        !opj_decode(decoder->codec, decoder->stream, decoder->image) || !draw()) {
      if (!bitmap) return nullptr;
      if (cs.whole || !rowsDone) {
        decoder->fail(u"the JPEG 2000 data cannot be decoded");
        return nullptr;
      }
      break;
    }
    rowsDone = uint32_t(ceilShift(gridBottom, canvas.factor) - canvas.top);
    gridTop = gridBottom;
  }
  if (cs.known && cs.tilesWithData < cs.tiles) {
    const uint64_t edge = std::clamp<uint64_t>(cs.tileTop + cs.tilesWithData / cs.tilesAcross * cs.tileHeight,
                                               imageTop, imageBottom);
    rowsDone = std::min(rowsDone, uint32_t(ceilShift(edge, canvas.factor) - canvas.top));
  }
  if (!rowsDone) {
    decoder->fail(u"the JPEG 2000 data cannot be decoded");
    return nullptr;
  }
  bitmap->finish(rowsDone);
  return bitmap;
}

std::unique_ptr<Bitmap> decode(const ByteSource& input, uint32_t maxSide) {
  Format format;
  if (!jpeg2000Format(input, format)) return nullptr;
  const Codestream cs = readCodestream(input, format == Format::kJp2);
  if (!headerFits(cs) || !recordsFit(cs, input)) return nullptr;
  const int threads = threadsFor(cs);
  // openjpeg 2.5 crashes on some damaged data that it decodes at a reduced
  // resolution when not strict: a reduced decoding is strict, and a file it
  // refuses is left to the whole decoding.
  if (maxSide != UINT32_MAX) return decodeOnce(input, format, cs, maxSide, true, threads);
  if (threads > 1) {
    // Data that runs past its tile-part fails strictly, and is decoded
    // again as far as it goes, on one thread, without the first try's
    // reason.
    const KxFailure before = kxrxLastFailure();
    auto bitmap = decodeOnce(input, format, cs, maxSide, true, threads);
    if (bitmap || kxrxLastFailure().status != Kxcore::eInvalidImageData) return bitmap;
    kxrxSetLastFailure(before.status, before.reason);
  }
  return decodeOnce(input, format, cs, maxSide, false, 1);
}

}  // namespace

std::unique_ptr<Bitmap> decodeJpeg2000(const ByteSource& input) { return decode(input, UINT32_MAX); }

std::unique_ptr<Bitmap> decodeJpeg2000Reduced(const ByteSource& input, uint32_t maxSide) {
  return decode(input, maxSide);
}

bool readJpeg2000Info(const ByteSource& input, HeaderInfo& info) {
  Format format;
  if (!jpeg2000Format(input, format) || !headerFits(readCodestream(input, format == Format::kJp2))) return false;
  Decoder decoder(input, format);
  if (!decoder.readHeader(false, 1)) return false;
  info.width = decoder.image->x1 - decoder.image->x0;
  info.height = decoder.image->y1 - decoder.image->y0;
  info.bitCount = bitCountFor(channelsOf(*decoder.image));
  return true;
}

}  // namespace Vimg
