#pragma once
// Reduced renderings (thumbnails, previews) of images that may be huge. A
// format decodes with the reduction its codec offers (JPEG's DCT scaling,
// JPEG 2000's resolution levels) and streams its rows, a strip, tile band or
// row at a time, through an area filter that brings them to the exact size:
// a thumbnail never needs the whole decoded image. Formats without such a
// path (TGA, ICO, interlaced PNG; on Windows all that WIC decodes) are
// decoded whole, within the host's ceiling, and then reduced.
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "platform/imaging/bitmap.h"
#include "platform/imaging/byte_source.h"
#include "platform/imaging/codecs.h"
#include "platform/imaging/oriented_rows.h"

namespace Vimg {

struct Extent {
  uint32_t width;
  uint32_t height;
};

// The size of a rendering whose longer side is maxSide: the other side keeps
// the aspect ratio, truncated toward zero, and is at least one pixel.
Extent thumbnailSize(uint32_t width, uint32_t height, uint32_t maxSide);

// What the rows handed to an area filter hold, one byte a sample.
struct SourceRows {
  enum class Samples { kGrey, kBgr, kRgb, kBgra, kRgba, kIndexed };
  uint32_t width = 0;
  uint32_t height = 0;
  Samples samples = Samples::kBgr;
  // kIndexed: 1, 2, 4 or 8 bits a pixel, the first pixel in the high bits, and
  // the colour table they index; indices past its entries are black.
  uint32_t bitCount = 8;
  const RgbQuad* palette = nullptr;
  uint32_t paletteEntries = 0;
  bool bottomUp = false;  // rows come bottom row first
};

// Exact box averaging: each target pixel is the mean of the source rectangle
// it covers, a source pixel on the rectangle's edge weighted by the part of
// it inside, in integers and rounded to nearest. Channels are averaged each
// on its own, alpha like the colours (a 32-bit BMP's fourth byte is often
// zero throughout, and as a weight it would blacken the picture). The
// result has 24 bits (blue, green, red) or, for a source with alpha, 32;
// grey and palette sources come out in colour, so a reduced bilevel scan
// shows grey levels. Enlarging works too: a source pixel then covers
// several target pixels.
class AreaFilter {
 public:
  // Null, with the reason recorded, when the target bitmap is past the
  // host's ceiling or memory cannot be had, or the source has more than
  // 2^56 pixels (the sums would not fit in 64 bits).
  static std::unique_ptr<AreaFilter> create(const SourceRows& source, Extent target);
  AreaFilter(const AreaFilter&) = delete;
  AreaFilter& operator=(const AreaFilter&) = delete;

  // The next source row; rows past the source's height are ignored.
  void addRow(const uint8_t* row);
  // The target bitmap; rows that did not come count as rows of zero bytes
  // (palette index 0), as a decoder's undecoded rows are.
  std::unique_ptr<Bitmap> finish();

 private:
  AreaFilter() = default;
  template <unsigned Bits, unsigned C>
  void expand(const uint8_t* row);
  template <unsigned C>
  void sumColumns(uint8_t* out);
  void emit();

  struct Span {  // a target pixel's box across the source
    uint32_t first, last;  // the first and last source pixel it touches
    uint64_t firstWeight, lastWeight;
  };
  SourceRows source_;
  Extent target_{};
  unsigned channels_ = 0;  // of the samples summed: 1, 3 or 4
  std::vector<Span> columns_;
  // The target row being gathered, per source sample: rows wholly inside
  // it (each of weight target.height) summed as they are, rows partly
  // inside summed by their weight.
  std::vector<uint32_t> inner_;
  std::vector<uint64_t> edge_;
  uint32_t innerRows_ = 0;
  std::vector<uint8_t> expanded_;  // an indexed row as samples
  std::vector<uint8_t> zeroRow_;
  uint8_t colours_[256][3] = {};   // per index: blue, green, red, or the grey level first
  uint32_t sourceRow_ = 0;
  uint32_t targetRow_ = 0;
  std::unique_ptr<Bitmap> bitmap_;
};

// The bitmap brought to target by the area filter.
std::unique_ptr<Bitmap> reduceBitmap(Bitmap& source, Extent target);

// A bitmap of stored rows (24 or 32 bits) placed as the orientation shows
// them: for a transposing orientation its width becomes the height.
std::unique_ptr<Bitmap> orientBitmap(std::unique_ptr<Bitmap> stored, Orientation orientation);

// The formats' reduced decodings, to exactly target; null with the reason
// recorded when the input cannot be decoded, and, as their full decoders,
// when it claims more pixels than it can hold.
std::unique_ptr<Bitmap> decodeBmpThumbnail(const ByteSource& input, Extent target);
std::unique_ptr<Bitmap> decodeJpegThumbnail(const ByteSource& input, Extent target);
std::unique_ptr<Bitmap> decodeTiffThumbnail(const ByteSource& input, Extent target);
std::unique_ptr<Bitmap> decodeGifThumbnail(const ByteSource& input, Extent target);
// nullopt for an interlaced file: its rows are complete only in the last
// pass, so a row at a time it has no reduced decoding.
std::optional<std::unique_ptr<Bitmap>> decodePngThumbnail(const ByteSource& input, Extent target);

// The reduced decoding of the input, which is of the format given; nullopt
// when the input has none.
std::optional<std::unique_ptr<Bitmap>> decodeReduced(const ByteSource& input, Format format, Extent target);
// The codec formats' part of it, which differs by platform.
std::optional<std::unique_ptr<Bitmap>> decodeCodecReduced(const ByteSource& input, Format format, Extent target);

// The input rendered at exactly target: through its reduced decoding where
// it has one, else decoded whole and reduced.
std::unique_ptr<Bitmap> decodeThumbnail(const ByteSource& input, Extent target);

}  // namespace Vimg
