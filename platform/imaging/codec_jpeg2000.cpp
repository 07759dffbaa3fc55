#include <openjpeg.h>

#include <algorithm>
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
// subsampled) are turned into RGB. A JP2 palette is applied by openjpeg.
// openjpeg has no word of the JP2 resolution box: resolution stays unknown.
//
// The image is decoded tile by tile, so that openjpeg holds one tile's
// samples at a time (4 bytes each); a single tile that would take more than
// the host's ceiling of decoded bytes is decoded in bands of rows instead. A
// file cut short keeps the rows of tiles openjpeg can still decode (a tile
// cut inside its last tile-part, as far as it goes), the rows after them zero.
// The header information comes from the main header alone: for a JP2 with a
// palette it says 8 bits, where decoding gives 24.
namespace Vimg {

namespace {

uint32_t big16(const uint8_t* p) { return uint32_t(p[0]) << 8 | p[1]; }
uint32_t big32(const uint8_t* p) { return big16(p) << 16 | big16(p + 2); }

uint64_t ceilShift(uint64_t value, uint32_t shift) { return (value + (uint64_t(1) << shift) - 1) >> shift; }

// Where the codestream starts: at once in a raw one, in the 'jp2c' box of a JP2.
bool findCodestream(const ByteSource& input, bool jp2, uint64_t& offset) {
  offset = 0;
  while (jp2) {
    uint8_t box[16];
    if (input.readAt(offset, box, 8) != 8) return false;
    uint64_t length = big32(box);
    uint64_t header = 8;
    if (length == 1) {
      if (input.readAt(offset + 8, box + 8, 8) != 8) return false;
      length = uint64_t(big32(box + 8)) << 32 | big32(box + 12);
      header = 16;
    }
    if (std::equal(box + 4, box + 8, "jp2c")) {
      offset += header;
      return true;
    }
    // 0 (to the end of the file) before the codestream, or broken.
    if (length < header || length > input.size() - offset) return false;
    offset += length;
  }
  return true;
}

// The tiling the codestream's SIZ marker gives, read before openjpeg reads
// the main header.
struct Tiling {
  bool known = false;  // false: openjpeg tells what is wrong
  uint64_t tiles = 0;
  uint64_t tilePixels = 0;  // of a whole tile
  uint64_t components = 0;
  uint64_t codestreamBytes = 0;
};

Tiling readTiling(const ByteSource& input, bool jp2) {
  Tiling tiling;
  uint64_t offset = 0;
  uint8_t siz[42];
  if (!findCodestream(input, jp2, offset) || input.readAt(offset, siz, sizeof siz) != sizeof siz ||
      big16(siz) != 0xFF4F || big16(siz + 2) != 0xFF51)
    return tiling;
  const uint64_t width = big32(siz + 8), height = big32(siz + 12);
  const uint64_t tileWidth = big32(siz + 24), tileHeight = big32(siz + 28);
  const uint64_t tileLeft = big32(siz + 32), tileTop = big32(siz + 36);
  if (!tileWidth || !tileHeight || width <= tileLeft || height <= tileTop) return tiling;
  tiling.known = true;
  tiling.tiles = ((width - tileLeft + tileWidth - 1) / tileWidth) * ((height - tileTop + tileHeight - 1) / tileHeight);
  tiling.tilePixels = std::min(tileWidth, width - tileLeft) * std::min(tileHeight, height - tileTop);
  tiling.components = big16(siz + 40);
  tiling.codestreamBytes = input.size() - offset;
  return tiling;
}

// openjpeg keeps a record of several kilobytes for every tile and every
// component of a tile as soon as it reads the main header (measured with
// openjpeg 2.5: about 9.7 KiB a tile and 1 KiB a tile-component). Every tile
// has a tile-part (its SOT and SOD markers, 14 bytes) with at least one
// packet, of at least one byte, for each component: a file cannot have more
// tiles than its length accounts for that way.
bool tilesFitTheFile(const Tiling& tiling) {
  if (!tiling.known || tiling.tiles * (14 + tiling.components) <= tiling.codestreamBytes) return true;
  kxrxSetLastFailure(Kxcore::eImageTooLarge, u"the JPEG 2000 header claims more tiles than its file can hold");
  return false;
}

// openjpeg's threads share the work within a tile; on small tiles they cost
// more than they give (measured: 3969 tiles of 64 x 64 take 1.6 s on one
// thread, 12.6 s on 15; one of 640 x 480 takes 40 ms on one, 20 ms on 15).
int threadsFor(const Tiling& tiling) {
  constexpr uint64_t kPixelsWorthThreads = 1 << 18;
  if (!opj_has_thread_support() || !tiling.known || tiling.tilePixels < kPixelsWorthThreads) return 1;
  return int(std::max(1u, std::thread::hardware_concurrency()));
}

// A JPEG 2000 file has no hard limit of expansion (a plain area of any size
// codes to a few bytes), so the bound is one of judgement: at most 65536
// bytes of bitmap for each byte of the file. A blank 8000 x 8000 grey page
// of 409 bytes is refused; photographs and scans compress far less.
uint64_t plausibleBytes(const ByteSource& input) {
  return input.size() >> 48 ? UINT64_MAX : input.size() << 16;
}

struct Position {
  const ByteSource* source;
  uint64_t offset;
};

OPJ_SIZE_T readBytes(void* buffer, OPJ_SIZE_T count, void* user) {
  auto* at = static_cast<Position*>(user);
  const size_t got = at->source->readAt(at->offset, buffer, count);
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

uint32_t bitCountFor(uint32_t components) { return components == 1 ? 8 : components == 3 ? 24 : 32; }

// openjpeg's codec, stream and image for one input, its messages kept quiet.
class Decoder {
 public:
  explicit Decoder(const ByteSource& input) : input_(input), position_{&input, 0} {}
  ~Decoder() {
    if (image) opj_image_destroy(image);
    if (codec) opj_destroy_codec(codec);
    if (stream) opj_stream_destroy(stream);
  }
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  // Reads the main header into image; false with the reason recorded.
  bool readHeader() {
    const Format format = sniffFormat(input_);
    if (format != Format::kJp2 && format != Format::kJ2k) {
      kxrxSetLastFailure(Kxcore::eUnknownImageFormat, u"the bytes are not JPEG 2000");
      return false;
    }
    const Tiling tiling = readTiling(input_, format == Format::kJp2);
    if (!tilesFitTheFile(tiling)) return false;
    stream = opj_stream_create(OPJ_J2K_STREAM_CHUNK_SIZE, OPJ_TRUE);
    codec = opj_create_decompress(format == Format::kJp2 ? OPJ_CODEC_JP2 : OPJ_CODEC_J2K);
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
    // Not strict: the tiles of a file cut short that are there are decoded.
    if (!opj_setup_decoder(codec, &parameters) || !opj_decoder_set_strict_mode(codec, OPJ_FALSE))
      return fail(u"the JPEG 2000 decoder cannot be set up");
    if (threadsFor(tiling) > 1) opj_codec_set_threads(codec, threadsFor(tiling));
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

// The full image's place on the decoded resolution's grid, and what a
// decoded part (a tile or a band) is drawn with.
struct Canvas {
  uint32_t factor;  // resolution levels left out
  uint64_t left, top;
  uint32_t width, height;
  uint32_t channels;  // components used, 1 to 4
};

// Draws a decoded part into the bitmap; false when openjpeg's part does not
// have what the bitmap needs.
bool drawPart(const opj_image_t& part, const Canvas& canvas, Bitmap& bitmap) {
  if (part.numcomps < canvas.channels) return false;
  const uint64_t x0 = ceilShift(part.x0, canvas.factor), x1 = ceilShift(part.x1, canvas.factor);
  const uint64_t y0 = ceilShift(part.y0, canvas.factor), y1 = ceilShift(part.y1, canvas.factor);
  if (x0 < canvas.left || y0 < canvas.top || x1 > canvas.left + canvas.width || y1 > canvas.top + canvas.height)
    return false;
  const uint32_t width = uint32_t(x1 - x0);

  std::vector<Sample> samples;
  // Subsampled components: sample k sits at k * dx on the grid, so pixel x
  // takes sample x / dx.
  std::vector<std::vector<uint32_t>> columns(canvas.channels);
  for (uint32_t c = 0; c < canvas.channels; ++c) {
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
  const bool ycc = canvas.channels >= 3 &&
                   (part.color_space == OPJ_CLRSPC_SYCC ||
                    (part.color_space == OPJ_CLRSPC_UNSPECIFIED && part.comps[0].dx == 1 && part.comps[0].dy == 1 &&
                     (part.comps[1].dx > 1 || part.comps[1].dy > 1)));

  std::vector<uint8_t> lines(size_t(width) * canvas.channels);
  for (uint64_t y = y0; y < y1; ++y) {
    uint8_t* line[4];
    for (uint32_t c = 0; c < canvas.channels; ++c) {
      const opj_image_comp_t& component = part.comps[c];
      const uint64_t first = ceilShift(component.y0, canvas.factor);
      const int32_t* row =
          component.data + (std::clamp(y / component.dy, first, first + component.h - 1) - first) * component.w;
      line[c] = lines.data() + size_t(c) * width;
      samples[c].convert(row, columns[c].empty() ? nullptr : columns[c].data(), width, line[c]);
    }
    if (ycc) yccToRgb(line[0], line[1], line[2], width);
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

std::unique_ptr<Bitmap> decode(const ByteSource& input, uint32_t maxSide) {
  Decoder decoder(input);
  if (!decoder.readHeader()) return nullptr;
  opj_image_t& image = *decoder.image;
  // The header's extent: decoding a band moves the image's own.
  const uint32_t imageLeft = image.x0, imageTop = image.y0, imageRight = image.x1, imageBottom = image.y1;

  opj_codestream_info_v2_t* info = opj_get_cstr_info(decoder.codec);
  if (!info) {
    decoder.fail(u"the JPEG 2000 header cannot be read");
    return nullptr;
  }
  const uint32_t tilesAcross = info->tw, tiles = info->tw * info->th;
  const uint64_t tileTop = info->ty0, tileHeight = info->tdy;
  uint32_t levels = 33;
  for (uint32_t c = 0; c < info->nbcomps; ++c)
    levels = std::min(levels, info->m_default_tile_info.tccp_info[c].numresolutions);
  opj_destroy_cstr_info(&info);

  Canvas canvas{0, 0, 0, 0, 0, std::min(image.numcomps, 4u)};
  auto place = [&](uint32_t factor) {
    canvas.factor = factor;
    canvas.left = ceilShift(imageLeft, factor);
    canvas.top = ceilShift(imageTop, factor);
    canvas.width = uint32_t(ceilShift(imageRight, factor) - canvas.left);
    canvas.height = uint32_t(ceilShift(imageBottom, factor) - canvas.top);
  };
  place(0);
  while (canvas.factor + 1 < levels && std::max(canvas.width, canvas.height) > maxSide) place(canvas.factor + 1);
  if (canvas.factor && !opj_set_decoded_resolution_factor(decoder.codec, canvas.factor)) {
    decoder.fail(u"the JPEG 2000 image cannot be reduced");
    return nullptr;
  }

  // Made before openjpeg decodes anything, so that its size is checked first.
  auto bitmap = newBitmap(canvas, input);
  if (!bitmap) return nullptr;

  // Draws the part just decoded. A JP2 palette turns one component into
  // three: the bitmap follows what the first part has.
  bool drawn = false;
  auto draw = [&]() {
    if (!drawn && std::min(image.numcomps, 4u) != canvas.channels) {
      canvas.channels = std::min(image.numcomps, 4u);
      bitmap = newBitmap(canvas, input);
      if (!bitmap) return false;
    }
    drawn = true;
    return drawPart(image, canvas, *bitmap);
  };

  uint32_t rowsDone = 0;
  const uint64_t working = 4ull * canvas.width * canvas.height * image.numcomps;
  if (tiles == 1 && working > kxrxDecodedBytesLimit()) {
    constexpr uint32_t kBandRows = 1024;
    for (uint32_t top = 0; top < canvas.height; top += kBandRows) {
      const uint32_t bottom = std::min(canvas.height, top + kBandRows);
      const auto gridRow = [&](uint32_t row) {
        return OPJ_INT32(std::clamp((canvas.top + row) << canvas.factor, uint64_t(imageTop), uint64_t(imageBottom)));
      };
      if (!opj_set_decode_area(decoder.codec, &image, OPJ_INT32(imageLeft), gridRow(top), OPJ_INT32(imageRight),
                               gridRow(bottom)) ||
          !opj_decode(decoder.codec, decoder.stream, &image) || !draw())
        break;
      rowsDone = bottom;
    }
  } else {
    for (uint32_t tile = 0; tile < tiles; ++tile) {
      if (!opj_get_decoded_tile(decoder.codec, decoder.stream, &image, tile) || !draw()) break;
      if (tile % tilesAcross == tilesAcross - 1)
        rowsDone = uint32_t(std::min<uint64_t>(
            ceilShift(tileTop + (tile / tilesAcross + 1) * tileHeight, canvas.factor) - canvas.top, canvas.height));
    }
  }
  if (!bitmap) return nullptr;
  if (!rowsDone) {
    decoder.fail(u"the JPEG 2000 data cannot be decoded");
    return nullptr;
  }
  bitmap->finish(rowsDone);
  return bitmap;
}

}  // namespace

std::unique_ptr<Bitmap> decodeJpeg2000(const ByteSource& input) { return decode(input, UINT32_MAX); }

std::unique_ptr<Bitmap> decodeJpeg2000Reduced(const ByteSource& input, uint32_t maxSide) {
  return decode(input, maxSide);
}

bool readJpeg2000Info(const ByteSource& input, HeaderInfo& info) {
  Decoder decoder(input);
  if (!decoder.readHeader()) return false;
  info.width = decoder.image->x1 - decoder.image->x0;
  info.height = decoder.image->y1 - decoder.image->y0;
  info.bitCount = bitCountFor(std::min(decoder.image->numcomps, 4u));
  return true;
}

}  // namespace Vimg
