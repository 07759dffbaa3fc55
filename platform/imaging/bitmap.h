#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "host/vimg.h"

namespace Vimg {

// A decoded DIB: the colour table and the rows a DibRecord describes. Made
// only through create, which refuses sizes the input cannot account for.
class Bitmap {
 public:
  // Checks the size before allocating anything: width and height positive
  // and at most 2^31 - 1, bitCount 1, 4, 8, 24 or 32, and the rows (stride *
  // height) plus the colour table within both plausibleBytes (the most the
  // input can hold or expand to; the decoder works it out from the input's
  // length) and the host's ceiling of decoded bytes. On refusal or when
  // memory cannot be had, null, with the reason in the thread's failure
  // record. The rows are not cleared: the decoder writes them and calls
  // finish; the colour table starts all zero. While a CallerRows lives on
  // this thread the rows are the memory its allocate gives, which the
  // bitmap never frees.
  static std::unique_ptr<Bitmap> create(uint32_t width, uint32_t height, uint32_t bitCount,
                                        uint32_t paletteEntries, uint64_t plausibleBytes);
  // A bitmap over rows that live elsewhere and are only read: the record's
  // bits point at them (stride * height bytes), and keeper keeps them while
  // the bitmap lives. No decoder writes such a bitmap, nor does finish: its
  // pages may be read-only. Depths of 1, 4 and 8 bits get a colour table of
  // all 2^bitCount entries, black until setPalette. Sizes and depths as for
  // create; nothing is allocated for the rows, so no ceiling applies. Null,
  // with the reason recorded, on refusal or without memory.
  static std::unique_ptr<Bitmap> wrapRows(uint32_t width, uint32_t height, uint32_t bitCount,
                                          const uint8_t* rows, std::shared_ptr<const void> keeper);
  ~Bitmap();
  Bitmap(const Bitmap&) = delete;
  Bitmap& operator=(const Bitmap&) = delete;

  std::unique_ptr<Bitmap> copy() const;

  uint32_t width() const { return width_; }
  uint32_t height() const { return height_; }
  uint32_t bitCount() const { return bitCount_; }
  uint64_t stride() const { return stride_; }
  // Row y counted from the top of the picture (stored bottom row first).
  uint8_t* row(uint32_t y) { return bits_ + (uint64_t(height_ - 1 - y) * stride_); }
  uint8_t* bits() { return bits_; }

  RgbQuad* palette() { return info_->bmiColors; }
  uint32_t paletteEntries() const { return info_->bmiHeader.biClrUsed; }
  // Entry i becomes grey i * 255 / (entries - 1).
  void setGreyPalette();
  // Gives a bitmap of 1, 4 or 8 bits a colour table of all 2^bitCount
  // entries: the given ones first, black after them. False, with the reason
  // recorded, for other depths, more entries than that, or without memory.
  bool setPalette(const RgbQuad* entries, uint64_t count);

  // unit: 1 dots per inch, 2 dots per centimetre, 0 unknown.
  void setResolution(double x, double y, int unit);
  int resolutionUnit() const { return resolutionUnit_; }

  // Completes the rows: the padding after each row's pixels becomes zero, and
  // so does every row from rowsDone on (counted from the top), so that a
  // truncated file gives a picture with zero rows, never stray bytes.
  void finish(uint32_t rowsDone);

  void setFormatName(std::string name) { formatName_ = std::move(name); }
  const std::string& formatName() const { return formatName_; }

  const DibRecord* record() const { return &record_; }

 private:
  Bitmap() = default;
  static bool validShape(uint32_t width, uint32_t height, uint32_t bitCount, uint32_t paletteEntries);
  // A bitmap of that shape with its header and colour table, but no rows yet.
  static std::unique_ptr<Bitmap> make(uint32_t width, uint32_t height, uint32_t bitCount,
                                      uint32_t paletteEntries);
  void setBits(uint8_t* bits);

  uint32_t width_ = 0;
  uint32_t height_ = 0;
  uint32_t bitCount_ = 0;
  uint64_t stride_ = 0;
  uint8_t* bits_ = nullptr;
  BitmapInfo* info_ = nullptr;
  int resolutionUnit_ = 0;
  std::string formatName_;
  DibRecord record_{};
  bool ownsRows_ = true;                     // false: the rows are not ours to free
  std::shared_ptr<const void> rowsKeeper_;  // keeps rows that live elsewhere
};

// While one lives, Bitmap::create on this thread takes the memory for its
// rows from the caller's allocate instead of the host allocator: a decode
// whose rows go where the caller wants them. Scopes nest; the innermost one
// serves.
class CallerRows {
 public:
  explicit CallerRows(const RowMemory& rows);
  ~CallerRows();
  CallerRows(const CallerRows&) = delete;
  CallerRows& operator=(const CallerRows&) = delete;

 private:
  const RowMemory* outer_;
};

}  // namespace Vimg
