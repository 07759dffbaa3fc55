#include "platform/imaging/thumbnail.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "host/kxerror.h"
#include "host/kxmemory.h"

namespace Vimg {

namespace {

// A sample times the weights of a box is at most 255 * source pixels.
constexpr uint64_t kMostSourcePixels = uint64_t(1) << 56;

// Source rows summed as they are, before they are folded into the
// weighted sums: 255 times this many fits in 32 bits.
constexpr uint32_t kMostInnerRows = 1u << 24;

using Samples = SourceRows::Samples;

unsigned channelsOf(Samples samples) {
  switch (samples) {
    case Samples::kGrey: return 1;
    case Samples::kBgr:
    case Samples::kRgb: return 3;
    case Samples::kBgra:
    case Samples::kRgba: return 4;
    case Samples::kIndexed: break;
  }
  return 0;  // decided by the palette
}

// n / d rounded to nearest, for a quotient of at most 255: a multiplication
// by the reciprocal, corrected by one where it falls short or over.
class Divider {
 public:
  // Adding half the divisor before dividing rounds to nearest: for divisor 6 and sum 15, n is 18
  // and the result 3, where plain division would give 2.
  explicit Divider(uint64_t divisor) : divisor_(divisor), half_(divisor / 2), inverse_(1.0 / double(divisor)) {}
  uint8_t operator()(uint64_t sum) const {
    const uint64_t n = sum + half_;
    // A double holds 53 significant bits and n can need more, so this is only an estimate; near a
    // whole number it can be one off, which the integer comparisons below settle.
    uint64_t q = uint64_t(double(n) * inverse_);
    if (q * divisor_ > n) --q;
    else if ((q + 1) * divisor_ <= n) ++q;
    return uint8_t(q);
  }

 private:
  uint64_t divisor_;
  uint64_t half_;
  double inverse_;
};

// sums[i] += samples[i] * weight (weight 1: the plain sum). In blocks of a
// fixed count, which the compiler turns into vector instructions.
template <typename Sum, bool Weighted>
void addSamples(Sum* __restrict sums, const uint8_t* __restrict samples, size_t count, uint64_t weight) {
  constexpr size_t kBlock = 32;
  size_t i = 0;
  // Of 100 samples, 96 pass through here in three blocks and the last four through the loop below.
  for (; i + kBlock <= count; i += kBlock)
    for (size_t j = 0; j < kBlock; ++j) sums[i + j] += Weighted ? Sum(samples[i + j] * weight) : samples[i + j];
  for (; i < count; ++i) sums[i] += Weighted ? Sum(samples[i] * weight) : samples[i];
}

}  // namespace

// In the host's arithmetic for a preview's size, to its last rounding: the
// host takes a cached preview only at the size it works out itself. The
// ratio of the sides is rounded once and its inverse a second time, so
// that a side can come out one short of the exact quotient.
Extent thumbnailSize(uint32_t width, uint32_t height, uint32_t maxSide) {
  if (width == height) return {maxSide, maxSide};
  const double ratio = double(width) / double(height), side = double(maxSide);
  const double other = width > height ? (1.0 / ratio) * side : ratio * side;
  const auto shorter = uint32_t(std::max(other, 1.0));
  return width > height ? Extent{maxSide, shorter} : Extent{shorter, maxSide};
}

std::unique_ptr<AreaFilter> AreaFilter::create(const SourceRows& source, Extent target) {
  const bool indexed = source.samples == Samples::kIndexed;
  // Later steps divide by the target's width and by the source's pixel count, so neither may be
  // zero. addRow has an expansion for just these four index sizes and treats any other as 8 bits.
  if (source.width == 0 || source.height == 0 || target.width == 0 || target.height == 0 ||
      (indexed && source.bitCount != 1 && source.bitCount != 2 && source.bitCount != 4 && source.bitCount != 8)) {
    kxrxSetLastFailure(Kxcore::eInvalidImageData, u"the image or its reduced size is empty");
    return nullptr;
  }
  if (uint64_t(source.width) * source.height > kMostSourcePixels) {
    kxrxSetLastFailure(Kxcore::eImageTooLarge, u"the image has too many pixels to be reduced");
    return nullptr;
  }
  std::unique_ptr<AreaFilter> filter(new (std::nothrow) AreaFilter);
  if (!filter) {
    kxrxSetLastFailure(Kxcore::eOutOfMemory, u"not enough memory to reduce the image");
    return nullptr;
  }
  filter->source_ = source;
  filter->target_ = target;
  filter->channels_ = channelsOf(source.samples);
  if (indexed) {
    // A grey colour table is summed as one channel.
    const uint32_t entries = std::min(source.paletteEntries, 1u << source.bitCount);
    bool grey = true;
    for (uint32_t i = 0; i < entries; ++i) {
      const RgbQuad& e = source.palette[i];
      grey = grey && e.rgbBlue == e.rgbGreen && e.rgbGreen == e.rgbRed;
      filter->colours_[i][0] = e.rgbBlue;
      filter->colours_[i][1] = e.rgbGreen;
      filter->colours_[i][2] = e.rgbRed;
    }
    filter->channels_ = grey ? 1 : 3;
    filter->source_.palette = nullptr;  // copied
  }
  // The sums of a row of samples, and its expansion from indices.
  const uint64_t samples = uint64_t(source.width) * filter->channels_;
  // Each sample needs 4 bytes in inner_ and 8 in edge_, plus 1 in expanded_ for indexed rows: a
  // 10000-pixel row of three channels takes 360000 bytes, or 390000 if indexed. This is checked
  // before anything of that size is allocated.
  if (samples * (sizeof(uint32_t) + sizeof(uint64_t) + (indexed ? 1 : 0)) > kxrxDecodedBytesLimit()) {
    kxrxSetLastFailure(Kxcore::eOverDecodedBytesLimit,
                       u"the image is larger than the host allows a decoded image to be");
    return nullptr;
  }
  filter->bitmap_ = Bitmap::create(target.width, target.height, filter->channels_ == 4 ? 32 : 24, 0, UINT64_MAX);
  if (!filter->bitmap_) return nullptr;
  try {
    filter->columns_.resize(target.width);
    for (uint32_t t = 0; t < target.width; ++t) {
      // In units of 1 / target.width of a source pixel: source pixel s spans
      // [s * target, (s + 1) * target), target pixel t [t * source, (t + 1) * source).
      const uint64_t begin = uint64_t(t) * source.width, end = begin + source.width;
      Span& span = filter->columns_[t];
      span.first = uint32_t(begin / target.width);
      // The end is exclusive, hence the - 1: a box ending exactly on a pixel boundary must not
      // touch the next pixel, which for the last box would lie outside the row.
      span.last = uint32_t((end - 1) / target.width);
      // The weights of a box add up to source.width. With 10 source and 4 target pixels, box 1 is
      // [10, 20): first is 2 with weight 12 - 10 = 2, last is 4 with weight 20 - 16 = 4, and pixel
      // 3 between them has the full weight 4. A box within one pixel puts everything in
      // firstWeight.
      span.firstWeight = span.first == span.last ? source.width : (span.first + 1ull) * target.width - begin;
      span.lastWeight = span.first == span.last ? 0 : end - uint64_t(span.last) * target.width;
    }
    filter->inner_.assign(size_t(samples), 0);
    filter->edge_.assign(size_t(samples), 0);
    if (indexed) filter->expanded_.resize(size_t(samples));
  } catch (const std::bad_alloc&) {
    kxrxSetLastFailure(Kxcore::eOutOfMemory, u"not enough memory to reduce the image");
    return nullptr;
  }
  return filter;
}

template <unsigned Bits, unsigned C>
void AreaFilter::expand(const uint8_t* row) {
  constexpr unsigned kPerByte = 8 / Bits, kMask = (1u << Bits) - 1;
  uint8_t* out = expanded_.data();
  for (uint32_t x = 0; x < source_.width; ++x, out += C) {
    // For 2-bit indices and x = 5 this reads byte 1, shifts it right by 8 - 2 - 1 * 2 = 4 and
    // masks with 3, giving the second pixel from the high end.
    const unsigned index = Bits == 8 ? row[x] : (row[x / kPerByte] >> (8 - Bits - x % kPerByte * Bits)) & kMask;
    for (unsigned c = 0; c < C; ++c) out[c] = colours_[index][c];
  }
}

// Shares one source row among the target rows it overlaps. With 10 source and 4 target rows,
// source row 2 spans [8, 12): it gives weight 2 to box [0, 10), which is then emitted, and weight
// 2 to box [10, 20), which waits for more rows. When enlarging, one source row can complete
// several target rows.
void AreaFilter::addRow(const uint8_t* row) {
  if (sourceRow_ >= source_.height) return;
  const uint8_t* samples = row;
  if (source_.samples == Samples::kIndexed) {
    const bool grey = channels_ == 1;
    switch (source_.bitCount) {
      case 1: grey ? expand<1, 1>(row) : expand<1, 3>(row); break;
      case 2: grey ? expand<2, 1>(row) : expand<2, 3>(row); break;
      case 4: grey ? expand<4, 1>(row) : expand<4, 3>(row); break;
      default: grey ? expand<8, 1>(row) : expand<8, 3>(row); break;
    }
    samples = expanded_.data();
  }
  const size_t count = inner_.size();
  // This row spans [begin, end) in units of 1 / target.height of a source
  // row; each target row spans source.height of them.
  const uint64_t begin = uint64_t(sourceRow_) * target_.height, end = begin + target_.height;
  ++sourceRow_;
  while (targetRow_ < target_.height) {
    const uint64_t boxBegin = uint64_t(targetRow_) * source_.height, boxEnd = boxBegin + source_.height;
    const uint64_t weight = std::min(end, boxEnd) - std::max(begin, boxBegin);
    if (weight == target_.height) {
      addSamples<uint32_t, false>(inner_.data(), samples, count, 1);
      if (++innerRows_ == kMostInnerRows) {
        // Whole rows were summed without their common weight, target_.height, so it is applied
        // here; sumColumns does the same for what is left in inner_, and the total does not depend
        // on when the folding happens.
        for (size_t i = 0; i < count; ++i) edge_[i] += uint64_t(inner_[i]) * target_.height;
        std::fill(inner_.begin(), inner_.end(), 0);
        innerRows_ = 0;
      }
    } else {
      addSamples<uint64_t, true>(edge_.data(), samples, count, weight);
    }
    if (boxEnd > end) break;
    emit();
    // The next box starts where this row ends, so another pass would only add samples of weight
    // zero.
    if (boxEnd == end) break;
  }
}

// The target row's pixels from the column sums, which are then cleared.
template <unsigned C>
void AreaFilter::sumColumns(uint8_t* out) {
  const uint64_t tall = target_.height, wide = target_.width;
  const uint32_t* inner = inner_.data();
  const uint64_t* edge = edge_.data();
  auto column = [&](uint32_t x, unsigned c) { return edge[size_t(x) * C + c] + inner[size_t(x) * C + c] * tall; };
  // Row weights within a box add up to source_.height and column weights to source_.width, so one
  // divisor serves every target pixel, and a box filled with 255 gives exactly 255.
  const Divider divide(uint64_t(source_.width) * source_.height);
  const bool redFirst = source_.samples == Samples::kRgb || source_.samples == Samples::kRgba;
  for (const Span& span : columns_) {
    uint64_t sum[C];
    for (unsigned c = 0; c < C; ++c) {
      uint64_t between = 0;
      // Empty when the box touches one or two source pixels. With only one, lastWeight is 0, so
      // the same column is not counted twice below.
      for (uint32_t x = span.first + 1; x < span.last; ++x) between += column(x, c);
      sum[c] = between * wide + column(span.first, c) * span.firstWeight + column(span.last, c) * span.lastWeight;
    }
    if constexpr (C == 1) {
      out[0] = out[1] = out[2] = divide(sum[0]);
      out += 3;
    } else {
      // The bitmap takes blue first, so red-first sources have their outer channels swapped;
      // expanded palette colours are already in that order.
      out[0] = divide(sum[redFirst ? 2 : 0]);
      out[1] = divide(sum[1]);
      out[2] = divide(sum[redFirst ? 0 : 2]);
      if constexpr (C == 4) out[3] = divide(sum[3]);
      out += C;
    }
  }
  // addRow may go on to add the rest of the current source row to the next target row, so the sums
  // must be zero again before emit returns.
  std::fill(inner_.begin(), inner_.end(), 0);
  std::fill(edge_.begin(), edge_.end(), 0);
  innerRows_ = 0;
}

void AreaFilter::emit() {
  // For bottom-up sources the first target row gathered is the lowest: of 4 rows, targetRow_ 0 is
  // written to row 3.
  uint8_t* out = bitmap_->row(source_.bottomUp ? target_.height - 1 - targetRow_ : targetRow_);
  switch (channels_) {
    case 1: sumColumns<1>(out); break;
    case 3: sumColumns<3>(out); break;
    default: sumColumns<4>(out); break;
  }
  ++targetRow_;
}

std::unique_ptr<Bitmap> AreaFilter::finish() {
  if (sourceRow_ < source_.height) {
    // Sized like a row the caller would pass, before expansion: 10 pixels of 1 bit take 2 bytes.
    // Feeding the missing rows through addRow keeps the weights complete and emits the remaining
    // target rows.
    zeroRow_.assign(size_t(source_.samples == Samples::kIndexed ? (uint64_t(source_.width) * source_.bitCount + 7) / 8
                                                                  : uint64_t(source_.width) * channels_),
                    0);
    while (sourceRow_ < source_.height) addRow(zeroRow_.data());
  }
  bitmap_->finish(target_.height);
  // The filter gives up its bitmap here, so it cannot be used again afterwards.
  return std::move(bitmap_);
}

std::unique_ptr<Bitmap> reduceBitmap(Bitmap& source, Extent target) {
  SourceRows rows{source.width(), source.height()};
  switch (source.bitCount()) {
    case 24: rows.samples = Samples::kBgr; break;
    case 32: rows.samples = Samples::kBgra; break;
    default:
      // Any other depth is passed on as indexed, and create refuses those that are not 1, 2, 4 or
      // 8 bits.
      rows.samples = Samples::kIndexed;
      rows.bitCount = source.bitCount();
      rows.palette = source.palette();
      rows.paletteEntries = source.paletteEntries();
  }
  std::unique_ptr<AreaFilter> filter = AreaFilter::create(rows, target);
  if (!filter) return nullptr;
  for (uint32_t y = 0; y < source.height(); ++y) filter->addRow(source.row(y));
  return filter->finish();
}

std::unique_ptr<Bitmap> orientBitmap(std::unique_ptr<Bitmap> stored, Orientation orientation) {
  // A null bitmap passes straight through, so a failed decode can be handed in without a check.
  if (!stored || orientation == kTopLeft) return stored;
  const bool transposed = transposes(orientation);
  std::unique_ptr<Bitmap> shown =
      Bitmap::create(transposed ? stored->height() : stored->width(), transposed ? stored->width() : stored->height(),
                     stored->bitCount(), 0, UINT64_MAX);
  if (!shown) return nullptr;
  OrientedRows rows(*shown, orientation);
  if (!rows.reserve(1)) {
    kxrxSetLastFailure(Kxcore::eOutOfMemory, u"not enough memory to turn the image");
    return nullptr;
  }
  // One row buffer is enough because each stored row is placed before the next is copied; place is
  // given the number of rows copied so far.
  for (uint32_t r = 0; r < stored->height(); ++r) {
    std::memcpy(rows.row(r), stored->row(r), size_t(stored->stride()));
    rows.place(r + 1);
  }
  shown->finish(shown->height());
  return shown;
}

std::optional<std::unique_ptr<Bitmap>> decodeReduced(const ByteSource& input, Format format, Extent target) {
  // BMP is our own code on every platform.
  if (format == Format::kBmp) return decodeBmpThumbnail(input, target);
  return decodeCodecReduced(input, format, target);
}

std::unique_ptr<Bitmap> decodeThumbnail(const ByteSource& input, Extent target) {
  const Format format = sniffFormat(input);
  if (format == Format::kUnknown) {
    kxrxSetLastFailure(Kxcore::eUnknownImageFormat, u"the bytes are not an image of a known format");
    return nullptr;
  }
  std::optional<std::unique_ptr<Bitmap>> reduced = decodeReduced(input, format, target);
  // A null bitmap inside the optional means the reduced decoding failed, and it is returned as the
  // failure. Only nullopt, meaning there is no reduced decoding, leads to decoding the whole
  // image.
  if (reduced) return std::move(*reduced);
  std::unique_ptr<Bitmap> whole = decodeAny(input);
  return whole ? reduceBitmap(*whole, target) : nullptr;
}

}  // namespace Vimg
