#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>
#include <spng.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "host/kxerror.h"
#include "host/raster_image.h"
#include "platform/imaging/codecs.h"
#include "platform/imaging/thumbnail.h"

namespace Vimg {

namespace {

// Deflate turns one byte into at most 1032 (a 258-byte match in two bits).
constexpr uint64_t kMaxInflateRatio = 1032;

void failPng(int error) {
  kxrxSetLastFailure(error == SPNG_EMEM ? Kxcore::eOutOfMemory : Kxcore::eInvalidImageData,
                     KxString::fromUtf8(std::string("the PNG data cannot be decoded: ") + spng_strerror(error)));
}

// spng's reader: the file without the ancillary chunks the decoder has no
// use for (text, colour profiles, Exif and the like), which spng would
// inflate and keep, at up to 1032 times their size. spng sees the critical
// chunks (it refuses those it does not know), tRNS and pHYs. Memory is read
// in place; a file is read in blocks, since spng asks for a few bytes at a
// time between chunks.
class PngStream {
 public:
  explicit PngStream(const ByteSource& input) : input_(input) {
    if (!input.data()) block_.resize(64 * 1024);
  }

  static int read(spng_ctx*, void* user, void* dst, size_t length) {
    return static_cast<PngStream*>(user)->fill(static_cast<uint8_t*>(dst), length) ? 0 : SPNG_IO_EOF;
  }

 private:
  bool fill(uint8_t* dst, size_t length) {
    while (length > 0) {
      if (offset_ == shownEnd_) passOverUnused();
      const size_t n = size_t(std::min<uint64_t>(length, shownEnd_ - offset_));
      if (!copyAt(offset_, dst, n)) return false;
      offset_ += n;
      dst += n;
      length -= n;
    }
    return true;
  }

  // At the start of a chunk: moves past the chunks spng is not to see, and
  // notes where the next one it sees ends. A header cut short is shown as
  // it is; spng finds the end there.
  void passOverUnused() {
    for (;;) {
      uint8_t header[8];
      if (!copyAt(offset_, header, sizeof header)) {
        shownEnd_ = UINT64_MAX;
        return;
      }
      const uint32_t length = uint32_t(header[0]) << 24 | header[1] << 16 | header[2] << 8 | header[3];
      const uint64_t end = offset_ + 12 + length;  // length, type, data, CRC
      const uint8_t* type = header + 4;
      const bool critical = !(type[0] & 0x20);
      if (critical || std::memcmp(type, "tRNS", 4) == 0 || std::memcmp(type, "pHYs", 4) == 0) {
        shownEnd_ = end;
        return;
      }
      offset_ = end;
    }
  }

  // The n bytes at `at`, all of them or false.
  bool copyAt(uint64_t at, uint8_t* dst, size_t n) {
    if (const uint8_t* bytes = input_.data()) {
      if (at > input_.size() || input_.size() - at < n) return false;
      std::memcpy(dst, bytes + at, n);
      return true;
    }
    while (n > 0) {
      if (at < blockAt_ || at - blockAt_ >= blockBytes_) {
        if (n >= block_.size()) return input_.readAt(at, dst, n) == n;
        blockAt_ = at;
        blockBytes_ = input_.readAt(at, block_.data(), block_.size());
        if (blockBytes_ == 0) return false;
      }
      const size_t k = size_t(std::min<uint64_t>(n, blockBytes_ - (at - blockAt_)));
      std::memcpy(dst, block_.data() + (at - blockAt_), k);
      at += k;
      dst += k;
      n -= k;
    }
    return true;
  }

  const ByteSource& input_;
  uint64_t offset_ = 0;    // the next byte of the input spng reads
  uint64_t shownEnd_ = 8;  // where the signature or the chunk spng reads ends
  std::vector<uint8_t> block_;
  uint64_t blockAt_ = 0;  // where in the input block_ was read
  size_t blockBytes_ = 0;
};

uint32_t bigEndian32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// Paeth's predictor with its three distances taken from b - c and a - c.
inline uint8_t paeth(int a, int b, int c) {
  const int p = b - c, q = a - c;
  const int pa = std::abs(p), pb = std::abs(q), pc = std::abs(p + q);
  return uint8_t(pa <= pb && pa <= pc ? a : pb <= pc ? b : c);
}

// One row's filter undone: in is the filtered bytes, prior the row above
// unfiltered (null above the first). False for a filter type PNG has not.
template <size_t kBpp>
bool unfilterRow(uint8_t type, const uint8_t* in, const uint8_t* prior, uint8_t* out, size_t bytes) {
  if (!prior && (type == 2 || type == 4)) type = type == 2 ? 0 : 1;  // nothing above: up is none, Paeth is left
  switch (type) {
    case 0:
      std::memcpy(out, in, bytes);
      return true;
    case 1:
      for (size_t i = 0; i < bytes && i < kBpp; ++i) out[i] = in[i];
      for (size_t i = kBpp; i < bytes; ++i) out[i] = uint8_t(in[i] + out[i - kBpp]);
      return true;
    case 2:
      for (size_t i = 0; i < bytes; ++i) out[i] = uint8_t(in[i] + prior[i]);
      return true;
    case 3:
      if (!prior) {
        for (size_t i = 0; i < bytes && i < kBpp; ++i) out[i] = in[i];
        for (size_t i = kBpp; i < bytes; ++i) out[i] = uint8_t(in[i] + (out[i - kBpp] >> 1));
        return true;
      }
      for (size_t i = 0; i < bytes && i < kBpp; ++i) out[i] = uint8_t(in[i] + (prior[i] >> 1));
      for (size_t i = kBpp; i < bytes; ++i) out[i] = uint8_t(in[i] + ((out[i - kBpp] + prior[i]) >> 1));
      return true;
    case 4:
      for (size_t i = 0; i < bytes && i < kBpp; ++i) out[i] = uint8_t(in[i] + prior[i]);
      for (size_t i = kBpp; i < bytes; ++i) out[i] = uint8_t(in[i] + paeth(out[i - kBpp], prior[i], prior[i - kBpp]));
      return true;
    default:
      return false;
  }
}

using Unfilter = bool (*)(uint8_t type, const uint8_t* in, const uint8_t* prior, uint8_t* out, size_t bytes);

// The rows of a non-interlaced image of 8-bit samples, inflated by ISA-L
// (several times zlib's speed) a row at a time from the IDAT chunks and
// unfiltered: spng's rows, at about half its time. spng still reads and
// checks everything before the first IDAT; a zlib header other than the
// usual (a smaller window, a preset dictionary) is left to spng, so that
// what zlib refuses is refused.
class IdatRows {
 public:
  // bpp: bytes per pixel, 1, 3 or 4; 0 for rows spng is to give.
  IdatRows(const ByteSource& input, uint32_t width, unsigned bpp)
      : input_(input), rowBytes_(size_t(width) * bpp), filtered_(bpp ? 1 + rowBytes_ : 0) {
    switch (bpp) {
      case 1: unfilter_ = unfilterRow<1>; break;
      case 3: unfilter_ = unfilterRow<3>; break;
      case 4: unfilter_ = unfilterRow<4>; break;
      default: break;
    }
  }

  // At the first IDAT: false when the rows are to be left to spng.
  bool start() {
    if (!unfilter_ || filtered_.size() > UINT32_MAX) return false;  // ISA-L counts its output in 32 bits
    uint64_t at = 8;
    uint8_t header[10];
    for (;;) {
      if (input_.readAt(at, header, sizeof header) != sizeof header) return false;
      if (std::memcmp(header + 4, "IDAT", 4) == 0) break;
      at += 12 + uint64_t(bigEndian32(header));
    }
    const unsigned cmf = header[8], flg = header[9];
    if (bigEndian32(header) < 2 || cmf != 0x78 || (cmf << 8 | flg) % 31 != 0 || (flg & 0x20)) return false;
    state_.reset(new (std::nothrow) inflate_state);
    if (!state_ || (!input_.data() && !block_.resize(kBlock))) return false;
    isal_inflate_init(state_.get());
    state_->crc_flag = ISAL_ZLIB;
    chunkLeft_ = bigEndian32(header);
    dataAt_ = at + 8;
    crc_ = crc32_gzip_refl(0, header + 4, 4);
    return true;
  }

  // The next row unfiltered into out (the row bytes), prior the row before
  // it as unfiltered (null for the first). False, with the reason recorded,
  // when the data is cut short or damaged before the row is whole.
  bool next(uint8_t* out, const uint8_t* prior) {
    state_->next_out = filtered_.data();
    state_->avail_out = uint32_t(filtered_.size());
    // ISA-L holds back some of what it has read: more input only once it
    // cannot fill the row with what it has.
    for (;;) {
      if (isal_inflate(state_.get()) < 0) return fail(u"the PNG data cannot be decoded: the image data is damaged");
      if (state_->avail_out == 0) break;
      if (state_->block_state == ISAL_BLOCK_FINISH)
        return fail(u"the PNG data cannot be decoded: the image data ends before the image");
      if (state_->avail_in == 0 && !feed()) return false;
    }
    if (!unfilter_(filtered_[0], filtered_.data() + 1, prior, out, rowBytes_))
      return fail(u"the PNG data cannot be decoded: a row has an unknown filter");
    return true;
  }

 private:
  static constexpr size_t kBlock = 256 * 1024;

  struct Buffer {
    std::unique_ptr<uint8_t[]> bytes;
    size_t size = 0;
    bool resize(size_t n) {
      bytes.reset(new (std::nothrow) uint8_t[n]);
      size = bytes ? n : 0;
      return size != 0;
    }
  };

  static bool fail(const char16_t* reason) {
    kxrxSetLastFailure(Kxcore::eInvalidImageData, reason);
    return false;
  }

  // More of the IDAT data for the inflater: the rest of this chunk (a block
  // of it from a file), or the next chunk once this one's CRC holds.
  bool feed() {
    while (chunkLeft_ == 0) {
      uint8_t trailer[12];  // this chunk's CRC, the next one's length and type
      const size_t got = input_.readAt(dataAt_, trailer, sizeof trailer);
      if (got < 4) return fail(u"the PNG data cannot be decoded: the file is cut short");
      if (bigEndian32(trailer) != crc_) return fail(u"the PNG data cannot be decoded: an IDAT chunk has a wrong CRC");
      if (got < sizeof trailer || std::memcmp(trailer + 8, "IDAT", 4) != 0)
        return fail(u"the PNG data cannot be decoded: the image data ends before the image");
      chunkLeft_ = bigEndian32(trailer + 4);
      dataAt_ += 12;
      crc_ = crc32_gzip_refl(0, trailer + 8, 4);
    }
    const uint64_t available = dataAt_ < input_.size() ? input_.size() - dataAt_ : 0;
    if (available == 0) return fail(u"the PNG data cannot be decoded: the file is cut short");
    const uint8_t* bytes = input_.data() ? input_.data() + dataAt_ : block_.bytes.get();
    size_t n = size_t(std::min<uint64_t>({chunkLeft_, available, input_.data() ? UINT32_MAX : block_.size}));
    if (!input_.data() && (n = input_.readAt(dataAt_, block_.bytes.get(), n)) == 0)
      return fail(u"the PNG data cannot be decoded: the file is cut short");
    crc_ = crc32_gzip_refl(crc_, bytes, n);
    state_->next_in = const_cast<uint8_t*>(bytes);
    state_->avail_in = uint32_t(n);
    dataAt_ += n;
    chunkLeft_ -= n;
    return true;
  }

  const ByteSource& input_;
  size_t rowBytes_;
  std::vector<uint8_t> filtered_;  // the filter type and the row's filtered bytes
  Unfilter unfilter_ = nullptr;
  std::unique_ptr<inflate_state> state_;
  Buffer block_;            // a file's data, read a block at a time
  uint64_t chunkLeft_ = 0;  // its data not yet fed
  uint64_t dataAt_ = 0;     // where that data goes on
  uint32_t crc_ = 0;        // of the chunk's type and data fed so far
};

// The bytes per pixel of an image whose rows IdatRows gives as spng gives
// them in format; 0 when only spng gives them (other depths, interlacing,
// samples spng expands).
unsigned rawPixelBytes(const spng_ihdr& ihdr, int format) {
  if (ihdr.bit_depth != 8 || ihdr.interlace_method != SPNG_INTERLACE_NONE) return 0;
  switch (ihdr.color_type) {
    case SPNG_COLOR_TYPE_INDEXED:
    case SPNG_COLOR_TYPE_GRAYSCALE: return format == SPNG_FMT_PNG ? 1 : 0;
    case SPNG_COLOR_TYPE_TRUECOLOR: return format == SPNG_FMT_RGB8 ? 3 : 0;
    case SPNG_COLOR_TYPE_TRUECOLOR_ALPHA: return format == SPNG_FMT_RGBA8 ? 4 : 0;
    default: return 0;
  }
}

using RowFix = void (*)(uint8_t* row, uint32_t width);

void swapRedBlue3(uint8_t* row, uint32_t width) {
  for (uint8_t* p = row; p != row + 3 * size_t(width); p += 3) std::swap(p[0], p[2]);
}

void swapRedBlue4(uint8_t* row, uint32_t width) {
  for (uint8_t* p = row; p != row + 4 * size_t(width); p += 4) std::swap(p[0], p[2]);
}

// In place from the end: byte i of 2-bit samples becomes bytes 2i and 2i + 1.
void twoBitsToFour(uint8_t* row, uint32_t width) {
  for (size_t i = (size_t(width) + 3) / 4; i-- > 0;) {
    const unsigned s = row[i];
    row[2 * i + 1] = uint8_t((s << 2 & 0x30) | (s & 0x03));
    row[2 * i] = uint8_t((s >> 2 & 0x30) | (s >> 4 & 0x03));
  }
}

// How the file's pixels become DIB rows, chosen once from the header.
struct Layout {
  int format = 0;  // what spng writes
  uint32_t bitCount = 0;
  RowFix fix = nullptr;     // applied to each row once all of it is decoded
  bool highBytes = false;   // 16-bit grey: spng's big-endian samples reduced into the row
  uint32_t greyLevels = 0;  // a grey palette of this many entries
  bool filePalette = false;
};

// The file's state after its header chunks: spng has read up to the first IDAT.
struct PngFile {
  explicit PngFile(const ByteSource& input) : stream(input), ctx(spng_ctx_new(0), spng_ctx_free) {}
  PngStream stream;
  std::unique_ptr<spng_ctx, decltype(&spng_ctx_free)> ctx;
  spng_ihdr ihdr{};
  spng_plte plte{};
  Layout layout;
};

Layout chooseLayout(const spng_ihdr& ihdr, bool hasTrns, const spng_trns& trns, const spng_plte& plte) {
  const uint32_t depth = ihdr.bit_depth;
  switch (ihdr.color_type) {
    case SPNG_COLOR_TYPE_INDEXED: {
      // The DIB colour table has no alpha: a palette with transparency becomes BGRA.
      const uint32_t alphas = std::min(trns.n_type3_entries, plte.n_entries);
      if (hasTrns && std::any_of(trns.type3_alpha, trns.type3_alpha + alphas, [](uint8_t a) { return a != 255; }))
        return {SPNG_FMT_RGBA8, 32, swapRedBlue4};
      if (depth == 2) return {SPNG_FMT_PNG, 4, twoBitsToFour, false, 0, true};
      return {SPNG_FMT_PNG, depth, nullptr, false, 0, true};
    }
    case SPNG_COLOR_TYPE_GRAYSCALE:
      if (hasTrns) return {SPNG_FMT_RGBA8, 32};  // grey needs no red-blue swap
      if (depth == 16) return {SPNG_FMT_RAW, 8, nullptr, true, 256};
      if (depth == 2) return {SPNG_FMT_PNG, 4, twoBitsToFour, false, 4};
      return {SPNG_FMT_PNG, depth, nullptr, false, 1u << depth};
    case SPNG_COLOR_TYPE_GRAYSCALE_ALPHA:
      return {SPNG_FMT_RGBA8, 32};
    case SPNG_COLOR_TYPE_TRUECOLOR:
      if (hasTrns) return {SPNG_FMT_RGBA8, 32, swapRedBlue4};
      return {SPNG_FMT_RGB8, 24, swapRedBlue3};
    default:  // truecolour with alpha
      return {SPNG_FMT_RGBA8, 32, swapRedBlue4};
  }
}

bool openPng(PngFile& file) {
  spng_ctx* ctx = file.ctx.get();
  if (!ctx) {
    failPng(SPNG_EMEM);
    return false;
  }
  spng_set_png_stream(ctx, PngStream::read, &file.stream);
  int error = spng_get_ihdr(ctx, &file.ihdr);
  spng_trns trns{};
  bool hasTrns = false;
  if (!error) {
    error = spng_get_trns(ctx, &trns);
    hasTrns = error == 0;
    if (error == SPNG_ECHUNKAVAIL) error = 0;
  }
  if (!error && file.ihdr.color_type == SPNG_COLOR_TYPE_INDEXED) error = spng_get_plte(ctx, &file.plte);
  if (error) {
    failPng(error);
    return false;
  }
  file.layout = chooseLayout(file.ihdr, hasTrns, trns, file.plte);
  return true;
}

// Each row of the inflated data is a filter byte and the packed samples
// (interlacing only adds to that): the rows the file can hold at most.
uint64_t rowsHeld(const spng_ihdr& ihdr, uint64_t inputSize) {
  static constexpr uint8_t kChannels[7] = {1, 0, 3, 1, 2, 0, 4};
  const uint64_t rawRowBytes = 1 + (uint64_t(ihdr.width) * kChannels[ihdr.color_type] * ihdr.bit_depth + 7) / 8;
  return std::min<uint64_t>(inputSize * kMaxInflateRatio / rawRowBytes, ihdr.height);
}

// Adam7: the passes' first column, column step, first row and row step.
constexpr uint8_t kPassX0[7] = {0, 4, 0, 2, 0, 1, 0};
constexpr uint8_t kPassDx[7] = {8, 8, 4, 4, 2, 2, 1};
constexpr uint8_t kPassY0[7] = {0, 0, 4, 0, 2, 0, 1};
constexpr uint8_t kPassDy[7] = {8, 8, 8, 4, 4, 2, 2};

// The last pass that writes pixels of row y: after it the row is complete.
int lastPass(uint32_t y, uint32_t width) {
  for (int pass = 6; pass > 0; --pass)
    if (y % kPassDy[pass] == kPassY0[pass] && width > kPassX0[pass]) return pass;
  return 0;
}

}  // namespace

bool readPngInfo(const ByteSource& input, HeaderInfo& info) {
  PngFile file(input);
  if (!openPng(file)) return false;
  info.width = file.ihdr.width;
  info.height = file.ihdr.height;
  info.bitCount = file.layout.bitCount;
  return true;
}

namespace {

// whole: only a file of which every row is there; otherwise a file cut short
// or damaged gives the rows before the fault, the rest zero.
std::unique_ptr<Bitmap> decodeRows(const ByteSource& input, bool whole) {
  PngFile file(input);
  if (!openPng(file)) return nullptr;
  spng_ctx* ctx = file.ctx.get();
  const spng_ihdr& ihdr = file.ihdr;
  const Layout& layout = file.layout;
  const uint32_t width = ihdr.width, height = ihdr.height;

  const uint32_t paletteEntries =
      layout.filePalette ? std::min(file.plte.n_entries, 1u << ihdr.bit_depth) : layout.greyLevels;
  std::unique_ptr<Bitmap> bitmap = Bitmap::create(width, height, layout.bitCount, paletteEntries,
                                                  rowsHeld(ihdr, input.size()) * kxrxBmpRowBytes(width, layout.bitCount));
  if (!bitmap) return nullptr;
  if (layout.filePalette) {
    for (uint32_t i = 0; i < paletteEntries; ++i) {
      const spng_plte_entry& e = file.plte.entries[i];
      bitmap->palette()[i] = RgbQuad{e.blue, e.green, e.red, 0};
    }
  } else if (layout.greyLevels) {
    bitmap->setGreyPalette();
  }
  spng_phys phys{};
  if (spng_get_phys(ctx, &phys) == 0 && phys.unit_specifier == 1)
    bitmap->setResolution(phys.ppu_x / 100.0, phys.ppu_y / 100.0, 2);

  int error = spng_decode_image(ctx, nullptr, 0, layout.format, SPNG_DECODE_PROGRESSIVE | SPNG_DECODE_TRNS);
  if (error) {
    failPng(error);
    return nullptr;
  }
  if (IdatRows rows(input, width, rawPixelBytes(ihdr, layout.format)); rows.start()) {
    // Each row is unfiltered against the one above as the file has it: a
    // row's fix waits until the row below is unfiltered.
    uint32_t y = 0;
    for (; y < height && rows.next(bitmap->row(y), y ? bitmap->row(y - 1) : nullptr); ++y)
      if (layout.fix && y) layout.fix(bitmap->row(y - 1), width);
    if (y == 0 || (whole && y < height)) return nullptr;
    if (layout.fix) layout.fix(bitmap->row(y - 1), width);
    bitmap->finish(y);
    return bitmap;
  }
  const bool interlaced = ihdr.interlace_method != SPNG_INTERLACE_NONE;
  // The passes fill each row in steps: rows a cut file leaves unfinished keep zero gaps.
  if (interlaced) std::memset(bitmap->bits(), 0, size_t(bitmap->stride() * height));
  std::vector<uint8_t> samples(layout.highBytes ? 2 * size_t(width) : 0);
  spng_row_info at{};
  uint32_t rowsDone = 0;
  bool decodedAny = false;
  while ((error = spng_get_row_info(ctx, &at)) == 0) {
    uint8_t* row = bitmap->row(at.row_num);
    if (layout.highBytes) {
      error = spng_decode_scanline(ctx, samples.data(), samples.size());
      if (error && error != SPNG_EOI) break;
      const uint32_t x0 = interlaced ? kPassX0[at.pass] : 0, dx = interlaced ? kPassDx[at.pass] : 1;
      for (uint32_t x = x0, i = 0; x < width; x += dx, i += 2) row[x] = samples[i];
    } else {
      error = spng_decode_row(ctx, row, size_t(bitmap->stride()));
      if (error && error != SPNG_EOI) break;
    }
    decodedAny = true;
    if (!interlaced || at.pass == lastPass(at.row_num, width)) {
      if (layout.fix) layout.fix(row, width);
      ++rowsDone;
    }
    if (error == SPNG_EOI) break;
  }
  if (error != SPNG_EOI) {
    // Cut short or damaged: the rows so far, unless there are none.
    if (!decodedAny || whole) {
      failPng(error);
      return nullptr;
    }
    if (interlaced && layout.fix) {
      for (uint32_t y = 0; y < height; ++y) {
        const int last = lastPass(y, width);
        if (last > at.pass || (last == at.pass && y >= at.row_num)) layout.fix(bitmap->row(y), width);
      }
    }
  }
  bitmap->finish(interlaced ? height : rowsDone);
  return bitmap;
}

}  // namespace

std::unique_ptr<Bitmap> decodePng(const ByteSource& input) { return decodeRows(input, false); }

std::unique_ptr<Bitmap> decodeWholePng(const ByteSource& input) { return decodeRows(input, true); }

// Packed indices and grey levels go to the area filter as they are; spng
// brings 16-bit samples to 8 bits, and whatever has alpha in the full
// decode to 8-bit RGBA.
std::optional<std::unique_ptr<Bitmap>> decodePngThumbnail(const ByteSource& input, Extent target) {
  PngFile file(input);
  if (!openPng(file)) return nullptr;
  spng_ctx* ctx = file.ctx.get();
  const spng_ihdr& ihdr = file.ihdr;
  if (ihdr.interlace_method != SPNG_INTERLACE_NONE) return std::nullopt;
  if (rowsHeld(ihdr, input.size()) < ihdr.height) {
    kxrxSetLastFailure(Kxcore::eImageTooLarge, u"the image claims more pixels than its file can hold");
    return nullptr;
  }
  SourceRows source{ihdr.width, ihdr.height, SourceRows::Samples::kRgb};
  int format = SPNG_FMT_RGB8;
  RgbQuad colours[256] = {};
  if (file.layout.bitCount == 32) {
    source.samples = SourceRows::Samples::kRgba;
    format = SPNG_FMT_RGBA8;
  } else if (ihdr.bit_depth <= 8 && (ihdr.color_type == SPNG_COLOR_TYPE_GRAYSCALE ||
                                     ihdr.color_type == SPNG_COLOR_TYPE_INDEXED)) {
    const uint32_t entries = 1u << ihdr.bit_depth;
    for (uint32_t i = 0; i < entries; ++i) {
      const spng_plte_entry& e = file.plte.entries[i];
      const auto level = uint8_t(i * 255 / (entries - 1));
      colours[i] = file.layout.filePalette ? RgbQuad{e.blue, e.green, e.red, 0} : RgbQuad{level, level, level, 0};
    }
    source = {ihdr.width, ihdr.height, SourceRows::Samples::kIndexed, ihdr.bit_depth, colours,
              file.layout.filePalette ? std::min(file.plte.n_entries, entries) : entries};
    format = SPNG_FMT_PNG;
  }
  std::unique_ptr<AreaFilter> filter = AreaFilter::create(source, target);
  if (!filter) return nullptr;
  size_t imageBytes = 0;
  int error = spng_decoded_image_size(ctx, format, &imageBytes);
  if (!error) error = spng_decode_image(ctx, nullptr, 0, format, SPNG_DECODE_PROGRESSIVE | SPNG_DECODE_TRNS);
  if (error) {
    failPng(error);
    return nullptr;
  }
  std::vector<uint8_t> row(imageBytes / ihdr.height);
  if (IdatRows rows(input, ihdr.width, rawPixelBytes(ihdr, format)); rows.start()) {
    std::vector<uint8_t> above(row.size());
    uint32_t y = 0;
    for (; y < ihdr.height && rows.next(row.data(), y ? above.data() : nullptr); ++y) {
      filter->addRow(row.data());
      row.swap(above);
    }
    if (y == 0) return nullptr;
    return filter->finish();
  }
  bool decodedAny = false;
  // Cut short or damaged: the rows so far, the rest zero.
  do {
    error = spng_decode_row(ctx, row.data(), row.size());
    if (error && error != SPNG_EOI) break;
    filter->addRow(row.data());
    decodedAny = true;
  } while (!error);
  if (!decodedAny) {
    failPng(error);
    return nullptr;
  }
  return filter->finish();
}

}  // namespace Vimg
