/*
 * Turns decoded rows from the order they are stored in to the way an orientation shows them. A
 * decode calls reserve() first, writes each band through row(), reports it to place() and ends
 * with finish(). Orientations that only reorder rows write straight to the bitmap; the others fill
 * a staging block, which placeRows() copies pixel by pixel at the bitmap's depth. placed_ tells
 * finish() where an unfinished block begins.
 */
#include "platform/imaging/oriented_rows.h"

#include <algorithm>
#include <cstring>

#include "host/kxmemory.h"
#include "host/raster_image.h"

namespace Vimg {

namespace {

// A pixel of `Bits` bits from position sx of one row to position dx of another.
template <unsigned Bits>
inline void copyPixel(const uint8_t* src, uint32_t sx, uint8_t* dst, uint32_t dx) {
  if constexpr (Bits >= 8) {
    std::memcpy(dst + uint64_t(dx) * (Bits / 8), src + uint64_t(sx) * (Bits / 8), Bits / 8);
  } else {
    constexpr unsigned perByte = 8 / Bits, mask = (1u << Bits) - 1;
    // The leftmost pixel sits in the highest bits: at 1 bit, sx 10 is read from byte 1, shifted
    // right by 8 - 1 - 2 = 5.
    const unsigned value = (src[sx / perByte] >> (8 - Bits - sx % perByte * Bits)) & mask;
    const unsigned shift = 8 - Bits - dx % perByte * Bits;
    uint8_t& byte = dst[dx / perByte];
    // Neighbouring pixels share this byte, so only the bits under the mask may change.
    byte = uint8_t((byte & ~(mask << shift)) | value << shift);
  }
}

}  // namespace

OrientedRows::OrientedRows(Bitmap& bitmap, Orientation orientation)
    : bitmap_(bitmap),
      orientation_(orientation),
      width_(transposes(orientation) ? bitmap.height() : bitmap.width()),
      height_(transposes(orientation) ? bitmap.width() : bitmap.height()),
      rowBytes_(kxrxBmpRowBytes(width_, bitmap.bitCount())) {}

OrientedRows::~OrientedRows() { kxrxFree(staging_); }

bool OrientedRows::reserve(uint32_t bandRows) {
  if (direct()) return true;
  // Rounds 64 up to whole bands: 24 gives 24 * (87 / 24) = 72, and 100 stays 100. bandRows must
  // not be 0.
  rows_ = bandRows * ((63 + bandRows) / bandRows);
  const uint64_t bytes = rowBytes_ * rows_;
  staging_ = static_cast<uint8_t*>(bytes <= kxrxDecodedBytesLimit() ? kxrxAlloc(size_t(bytes)) : nullptr);
  return staging_ != nullptr;
}

void OrientedRows::place(uint32_t end) {
  if (direct() || (end % rows_ != 0 && end != height_)) return;
  // The block's first row: with rows_ 64 and height_ 150, end 128 gives 64 and end 150 gives 128.
  placeRows((end - 1) / rows_ * rows_, end);
  placed_ = end;
}

void OrientedRows::finish(uint32_t rowsDone) {
  rowsDone = std::min(rowsDone, height_);
  if (direct()) {
    for (uint32_t r = rowsDone; r < height_; ++r) std::memset(row(r), 0, size_t(rowBytes_));
    return;
  }
  if (rowsDone > placed_) placeRows(placed_, rowsDone);
  // The leftover rows had to be placed first, as this clears them; the zeroed block then serves as
  // the source for every missing row.
  std::memset(staging_, 0, size_t(rowBytes_ * rows_));
  for (uint32_t first = rowsDone; first < height_;) {
    // Stops at block boundaries, since placeRows() reads one block: from 70 of 150 rows, 70 to
    // 128, then 128 to 150.
    const uint32_t end = std::min(height_, (first / rows_ + 1) * rows_);
    placeRows(first, end);
    first = end;
  }
  placed_ = height_;
}

void OrientedRows::placeRows(uint32_t first, uint32_t end) {
  switch (bitmap_.bitCount()) {
    case 1: placeRows<1>(first, end); break;
    case 4: placeRows<4>(first, end); break;
    case 8: placeRows<8>(first, end); break;
    case 24: placeRows<24>(first, end); break;
    default: placeRows<32>(first, end); break;
  }
}

template <unsigned Bits>
void OrientedRows::placeRows(uint32_t first, uint32_t end) {
  if (orientation_ == kTopRight || orientation_ == kBottomRight) {
    for (uint32_t r = first; r < end; ++r) {
      const uint8_t* src = row(r);
      uint8_t* dst = bitmap_.row(orientation_ == kTopRight ? r : height_ - 1 - r);
      for (uint32_t c = 0; c < width_; ++c) copyPixel<Bits>(src, c, dst, width_ - 1 - c);
    }
    return;
  }
  // Transposed: stored row r is a column, from the left or from the right,
  // its first pixel at the top or at the bottom.
  const bool left = orientation_ == kLeftTop || orientation_ == kLeftBottom;
  const bool down = orientation_ == kLeftTop || orientation_ == kRightTop;
  for (uint32_t c = 0; c < width_; ++c) {
    uint8_t* dst = bitmap_.row(down ? c : width_ - 1 - c);
    const uint8_t* src = row(first);
    // Rows of one block are contiguous, so src can step by rowBytes_ without wrapping.
    for (uint32_t r = first; r < end; ++r, src += rowBytes_) copyPixel<Bits>(src, c, dst, left ? r : height_ - 1 - r);
  }
}

}  // namespace Vimg
