/*
 * Builds device-independent bitmaps in memory and keeps three things in step: the header with its
 * colour table, the rows, and the record that describes both. A bitmap starts in create or
 * wrapRows, which check its shape, let make build the header and then attach the rows through
 * setBits. A decoder fills the rows and calls finish last. The record holds plain pointers to the
 * header and rows, so code that replaces either must update it too. CallerRows changes where
 * create gets row memory, through a pointer kept per thread.
 */
#include "platform/imaging/bitmap.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "host/kxerror.h"
#include "host/kxmemory.h"
#include "host/raster_image.h"

namespace Vimg {

namespace {

bool isDibDepth(uint32_t bitCount) {
  return bitCount == 1 || bitCount == 4 || bitCount == 8 || bitCount == 24 || bitCount == 32;
}

BitmapInfo* newBitmapInfo(uint32_t paletteEntries) {
  // Room for at least one entry, so bmiColors[0] is inside the block even when the bitmap has no
  // colour table.
  const size_t bytes = sizeof(BitmapInfoHeader) + size_t(std::max(paletteEntries, 1u)) * sizeof(RgbQuad);
  auto* info = static_cast<BitmapInfo*>(::operator new(bytes, std::nothrow));
  if (info) std::memset(info, 0, bytes);
  return info;
}

// The memory of the innermost CallerRows on this thread, if any.
thread_local const RowMemory* t_callerRows = nullptr;

}  // namespace

// Only the address is kept, so rows must outlive this scope. Scopes have to end in reverse order
// on the thread that opened them, or the pointer put back would be the wrong one.
CallerRows::CallerRows(const RowMemory& rows) : outer_(t_callerRows) { t_callerRows = &rows; }

CallerRows::~CallerRows() { t_callerRows = outer_; }

std::unique_ptr<Bitmap> Bitmap::create(uint32_t width, uint32_t height, uint32_t bitCount,
                                       uint32_t paletteEntries, uint64_t plausibleBytes) {
  if (!validShape(width, height, bitCount, paletteEntries)) return nullptr;
  // The stride is below 2^33 and the height below 2^31: no wrap in 64 bits.
  const uint64_t pixelBytes = kxrxBmpRowBytes(width, bitCount) * height;
  const uint64_t bytes = pixelBytes + 4ull * paletteEntries;
  if (bytes > kxrxDecodedBytesLimit()) {
    kxrxSetLastFailure(Kxcore::eOverDecodedBytesLimit,
                       u"the image is larger than the host allows a decoded image to be");
    return nullptr;
  }
  // The SIZE_MAX test matters where size_t has 32 bits: the cast for kxrxAlloc would cut the size
  // short and the rows would overrun their block.
  if (pixelBytes > plausibleBytes || pixelBytes > SIZE_MAX) {
    kxrxSetLastFailure(Kxcore::eImageTooLarge, u"the image claims more pixels than its file can hold");
    return nullptr;
  }
  std::unique_ptr<Bitmap> bitmap = make(width, height, bitCount, paletteEntries);
  if (!bitmap) {
    kxrxSetLastFailure(Kxcore::eOutOfMemory, u"not enough memory for the image");
    return nullptr;
  }
  if (const RowMemory* caller = t_callerRows) {
    // Cleared before the rows are attached, so the destructor never passes the caller's memory to
    // kxrxFree.
    bitmap->ownsRows_ = false;
    bitmap->setBits(static_cast<uint8_t*>(caller->allocate(caller->context, pixelBytes)));
    if (!bitmap->bits_) {
      kxrxSetLastFailure(Kxcore::eOutOfMemory, u"the memory for the image's rows cannot be had");
      return nullptr;
    }
    return bitmap;
  }
  bitmap->setBits(static_cast<uint8_t*>(kxrxAlloc(size_t(pixelBytes))));
  if (!bitmap->bits_) {
    kxrxSetLastFailure(Kxcore::eOutOfMemory, u"not enough memory for the image");
    return nullptr;
  }
  return bitmap;
}

std::unique_ptr<Bitmap> Bitmap::wrapRows(uint32_t width, uint32_t height, uint32_t bitCount,
                                         const uint8_t* rows, std::shared_ptr<const void> keeper) {
  // No entry count to check: the table size is derived from the depth below, 16 entries for 4
  // bits, for example.
  if (!validShape(width, height, bitCount, 0)) return nullptr;
  std::unique_ptr<Bitmap> bitmap = make(width, height, bitCount, bitCount <= 8 ? 1u << bitCount : 0);
  if (!bitmap) {
    kxrxSetLastFailure(Kxcore::eOutOfMemory, u"not enough memory for the image");
    return nullptr;
  }
  bitmap->ownsRows_ = false;
  bitmap->rowsKeeper_ = std::move(keeper);
  // Never written: the rows belong to the keeper.
  bitmap->setBits(const_cast<uint8_t*>(rows));
  return bitmap;
}

bool Bitmap::validShape(uint32_t width, uint32_t height, uint32_t bitCount, uint32_t paletteEntries) {
  // The limit on width and height is what the header's signed 32-bit fields can hold. The depth is
  // tested before the shift, since shifting a 32-bit value by 32 is undefined.
  if (width == 0 || height == 0 || width > 0x7FFFFFFFu || height > 0x7FFFFFFFu ||
      !isDibDepth(bitCount) || paletteEntries > 256 ||
      (bitCount <= 8 && paletteEntries > (1u << bitCount))) {
    kxrxSetLastFailure(Kxcore::eInvalidImageData, u"the image's size or depth is not valid");
    return false;
  }
  return true;
}

std::unique_ptr<Bitmap> Bitmap::make(uint32_t width, uint32_t height, uint32_t bitCount,
                                     uint32_t paletteEntries) {
  std::unique_ptr<Bitmap> bitmap(new (std::nothrow) Bitmap);
  if (!bitmap) return nullptr;
  bitmap->info_ = newBitmapInfo(paletteEntries);
  if (!bitmap->info_) return nullptr;
  bitmap->width_ = width;
  bitmap->height_ = height;
  bitmap->bitCount_ = bitCount;
  bitmap->stride_ = kxrxBmpRowBytes(width, bitCount);
  const uint64_t pixelBytes = bitmap->stride_ * height;

  BitmapInfoHeader& header = bitmap->info_->bmiHeader;
  header.biSize = sizeof(BitmapInfoHeader);
  header.biWidth = int32_t(width);
  // A positive height marks the rows as stored bottom row first, which is the order row()
  // computes.
  header.biHeight = int32_t(height);
  header.biPlanes = 1;
  header.biBitCount = uint16_t(bitCount);
  // The field has 32 bits; a larger size is written as 0, which uncompressed DIBs permit.
  header.biSizeImage = pixelBytes <= 0xFFFFFFFFu ? uint32_t(pixelBytes) : 0;
  // paletteEntries() reads this field, so it must match the room allocated for the table.
  header.biClrUsed = paletteEntries;
  return bitmap;
}

void Bitmap::setBits(uint8_t* bits) {
  bits_ = bits;
  // Rebuilds the whole record, resolution included, so this has to run after make has set the
  // header and before setResolution.
  record_ = DibRecord{height_, 0.0, 0.0, info_, 4ull * paletteEntries(), bits_, stride_, bitCount_};
}

Bitmap::~Bitmap() {
  if (ownsRows_) kxrxFree(bits_);
  ::operator delete(info_);
}

std::unique_ptr<Bitmap> Bitmap::copy() const {
  // The bitmap's own size serves as the plausible size, so only the host's ceiling or lack of
  // memory can refuse the copy. The twin gets its own rows even when this bitmap wraps borrowed
  // ones.
  std::unique_ptr<Bitmap> twin =
      create(width_, height_, bitCount_, paletteEntries(), stride_ * height_);
  if (!twin) return nullptr;
  std::memcpy(twin->bits_, bits_, size_t(stride_ * height_));
  std::memcpy(twin->info_, info_, sizeof(BitmapInfoHeader) + 4ull * paletteEntries());
  twin->resolutionUnit_ = resolutionUnit_;
  twin->formatName_ = formatName_;
  // Copied field by field: assigning the whole record would leave the twin pointing at this
  // bitmap's memory.
  twin->record_.resolutionX = record_.resolutionX;
  twin->record_.resolutionY = record_.resolutionY;
  return twin;
}

void Bitmap::setGreyPalette() {
  const uint32_t entries = paletteEntries();
  for (uint32_t i = 0; i < entries; ++i) {
    // With 16 entries the step is 17: entry 1 becomes 17 and entry 15 becomes 255. A single entry
    // is black, which avoids dividing by zero.
    const auto level = uint8_t(entries > 1 ? i * 255 / (entries - 1) : 0);
    palette()[i] = RgbQuad{level, level, level, 0};
  }
}

bool Bitmap::setPalette(const RgbQuad* entries, uint64_t count) {
  if (bitCount_ > 8 || count > (1u << bitCount_)) {
    kxrxSetLastFailure(Kxcore::eInvalidImageData,
                       bitCount_ > 8 ? u"an image of more than 8 bits has no palette"
                                     : u"the palette has more entries than the image's depth can index");
    return false;
  }
  const uint32_t size = 1u << bitCount_;
  // The new table is filled before the old one is deleted, so a failure leaves the bitmap
  // unchanged and entries may point into the current palette. Pointers taken from palette()
  // earlier are stale afterwards.
  BitmapInfo* info = newBitmapInfo(size);
  if (!info) {
    kxrxSetLastFailure(Kxcore::eOutOfMemory, u"not enough memory for the palette");
    return false;
  }
  info->bmiHeader = info_->bmiHeader;
  info->bmiHeader.biClrUsed = size;
  info->bmiHeader.biClrImportant = 0;
  if (count != 0) std::memcpy(info->bmiColors, entries, size_t(count) * sizeof(RgbQuad));
  ::operator delete(info_);
  info_ = info;
  record_.bitmapInfo = info;
  record_.colorTableSize = 4ull * size;
  return true;
}

void Bitmap::setResolution(double x, double y, int unit) {
  record_.resolutionX = x;
  record_.resolutionY = y;
  resolutionUnit_ = unit;
  // The header keeps pixels per metre, as a BMP file would.
  const double perMetre = unit == 1 ? 1000.0 / 25.4 : unit == 2 ? 100.0 : 0.0;
  // 300 dots per inch gives 11811 pixels per metre after rounding. Clamping comes before the cast
  // because converting an out-of-range double is undefined.
  info_->bmiHeader.biXPelsPerMeter = int32_t(std::clamp(x * perMetre + 0.5, 0.0, 2147483647.0));
  info_->bmiHeader.biYPelsPerMeter = int32_t(std::clamp(y * perMetre + 0.5, 0.0, 2147483647.0));
}

void Bitmap::finish(uint32_t rowsDone) {
  const uint64_t used = (uint64_t(width_) * bitCount_ + 7) / 8;
  // Keeps height_ - rowsDone from wrapping below.
  rowsDone = std::min(rowsDone, height_);
  for (uint32_t y = 0; y < rowsDone; ++y) std::memset(row(y) + used, 0, size_t(stride_ - used));
  // Rows from rowsDone on lie below them in memory, in one block.
  if (rowsDone < height_) std::memset(bits_, 0, size_t(stride_ * (height_ - rowsDone)));
  // A last byte holding fewer than 8 pixels keeps its unused bits zero too.
  const unsigned spare = unsigned(used * 8 - uint64_t(width_) * bitCount_);
  // At 1 bit and 10 pixels, used is 2 and spare is 6, so the mask 0xC0 keeps the last two pixels.
  if (spare)
    for (uint32_t y = 0; y < rowsDone; ++y) row(y)[used - 1] &= uint8_t(0xFF << spare);
}

}  // namespace Vimg
