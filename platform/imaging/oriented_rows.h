#pragma once
#include <cstdint>

#include "platform/imaging/bitmap.h"

namespace Vimg {

// Where an image's stored rows show, by the values TIFF and Exif give it:
// the side the first stored row is on, then the side its first pixel is on.
enum Orientation : uint16_t {
  kTopLeft = 1,  // as stored
  kTopRight,     // mirrored left to right
  kBottomRight,  // turned half round
  kBottomLeft,   // mirrored top to bottom
  kLeftTop,      // from here on each stored row shows as a column
  kRightTop,
  kRightBottom,
  kLeftBottom,
};

// A tag's value; anything but 1 to 8 shows the rows as stored.
inline Orientation orientationFromTag(uint64_t value) {
  return value >= kTopLeft && value <= kLeftBottom ? Orientation(value) : kTopLeft;
}
inline bool transposes(Orientation orientation) { return orientation >= kLeftTop; }

// Puts stored rows where the orientation shows them in a bitmap of the shown
// size. When the orientation only changes the order of the rows they go
// straight into the bitmap; otherwise into staging rows that place() then
// moves to where they show, a block at a time.
class OrientedRows {
 public:
  OrientedRows(Bitmap& bitmap, Orientation orientation);
  ~OrientedRows();
  OrientedRows(const OrientedRows&) = delete;
  OrientedRows& operator=(const OrientedRows&) = delete;

  // The size as stored.
  uint32_t width() const { return width_; }
  uint32_t height() const { return height_; }

  // Staging for rows that come in bands of bandRows, if the orientation needs
  // it. A block holds whole bands and at least 64 rows: a transposed block
  // then visits each bitmap row once, not once a stored row. False when the
  // memory cannot be had.
  bool reserve(uint32_t bandRows);

  // Stored row r, to be written in the bitmap's depth.
  uint8_t* row(uint32_t r) {
    if (orientation_ == kTopLeft) return bitmap_.row(r);
    if (orientation_ == kBottomLeft) return bitmap_.row(height_ - 1 - r);
    return staging_ + uint64_t(r % rows_) * rowBytes_;
  }

  // The band of rows before `end` is written; places the block once full.
  void place(uint32_t end);

  // Ends a decode that wrote the stored rows before rowsDone, placing each
  // band as it went: places the rows of a block not yet full, and makes every
  // stored row from rowsDone on zero where it shows, placed before or not.
  void finish(uint32_t rowsDone);

 private:
  bool direct() const { return orientation_ == kTopLeft || orientation_ == kBottomLeft; }
  // Stored rows [first, end), which lie in one block, from the staging.
  void placeRows(uint32_t first, uint32_t end);
  template <unsigned Bits>
  void placeRows(uint32_t first, uint32_t end);

  Bitmap& bitmap_;
  Orientation orientation_;
  uint32_t width_;
  uint32_t height_;
  uint64_t rowBytes_;
  uint8_t* staging_ = nullptr;
  uint32_t rows_ = 1;
  uint32_t placed_ = 0;  // the stored rows before this are in the bitmap
};

}  // namespace Vimg
