/*
 * Copies a caller's bitmap header, colour table and pixels into a Bitmap or a CDib. dibShapeOf
 * must succeed first: it validates the header and fills the DibShape whose sizes the copying code
 * then uses without checking again. Buffer lengths are not known here, so the caller must supply
 * shape.colors palette entries and shape.pixelBytes bytes of pixels.
 */
#include "platform/imaging/dib.h"

#include <cstring>
#include <new>

#include "host/kxerror.h"
#include "host/kxmemory.h"
#include "host/raster_image.h"

namespace Vimg {

// Use shape only after a true result: the final size check fails when its fields have already been
// written.
bool dibShapeOf(const BitmapInfo* info, DibShape& shape) {
  if (!info) {
    kxrxSetLastFailure(Kxcore::eInvalidImageData, u"there is no bitmap header");
    return false;
  }
  const BitmapInfoHeader& header = info->bmiHeader;
  const uint32_t bits = header.biBitCount;
  if (header.biSize != sizeof(BitmapInfoHeader) || header.biCompression != 0) {
    kxrxSetLastFailure(Kxcore::eInvalidImageData, u"the bitmap header is not an uncompressed 40-byte header");
    return false;
  }
  if (bits != 1 && bits != 4 && bits != 8 && bits != 24 && bits != 32) {
    kxrxSetLastFailure(Kxcore::eInvalidImageData, u"the bitmap's depth is not 1, 4, 8, 24 or 32 bits");
    return false;
  }
  // INT32_MIN has no positive row count.
  if (header.biWidth <= 0 || header.biHeight == 0 || header.biHeight == INT32_MIN) {
    kxrxSetLastFailure(Kxcore::eInvalidImageData, u"the bitmap's size is not valid");
    return false;
  }
  const uint32_t tableEntries = bits <= 8 ? 1u << bits : 0;
  // At 24 and 32 bits a non-zero biClrUsed is accepted, but the table is ignored and shape.colors
  // becomes 0.
  if (header.biClrUsed > tableEntries && bits <= 8) {
    kxrxSetLastFailure(Kxcore::eInvalidImageData, u"the bitmap has more colours than its depth can index");
    return false;
  }
  shape.width = uint32_t(header.biWidth);
  shape.topDown = header.biHeight < 0;
  // Negating in 64 bits avoids signed overflow; a height of -480 becomes 480 rows, top row first.
  shape.height = shape.topDown ? uint32_t(-int64_t(header.biHeight)) : uint32_t(header.biHeight);
  shape.bitCount = bits;
  // A zero biClrUsed means a full table: at 4 bits, 0 gives 16 colours while 10 stays 10.
  shape.colors = bits <= 8 && header.biClrUsed != 0 ? header.biClrUsed : tableEntries;
  shape.stride = kxrxBmpRowBytes(shape.width, bits);
  // Below 2^33 * 2^31: no wrap in 64 bits.
  shape.pixelBytes = shape.stride * shape.height;
  // Can be true only where size_t is narrower than 64 bits; it makes the later casts to size_t
  // lossless.
  if (shape.pixelBytes > SIZE_MAX) {
    kxrxSetLastFailure(Kxcore::eImageTooLarge, u"the bitmap is larger than memory can hold");
    return false;
  }
  return true;
}

// The caller owns the result and must release it with ::operator delete, or gets null when memory
// runs out.
BitmapInfo* copyBitmapInfo(const BitmapInfo& info, const DibShape& shape) {
  const size_t bytes = sizeof(BitmapInfoHeader) + sizeof(RgbQuad) * (shape.colors ? shape.colors : 1);
  auto* copy = static_cast<BitmapInfo*>(::operator new(bytes, std::nothrow));
  if (!copy) return nullptr;
  std::memset(copy, 0, bytes);
  copy->bmiHeader = info.bmiHeader;
  // Stores the resolved count, so a header that said 0 at 8 bits now says 256 and GetNumColors can
  // return it directly.
  copy->bmiHeader.biClrUsed = shape.colors;
  std::memcpy(copy->bmiColors, info.bmiColors, sizeof(RgbQuad) * shape.colors);
  return copy;
}

std::unique_ptr<Bitmap> bitmapFromDib(const BitmapInfo& info, const DibShape& shape, const uint8_t* bits) {
  std::unique_ptr<Bitmap> bitmap =
      Bitmap::create(shape.width, shape.height, shape.bitCount, shape.colors, shape.pixelBytes);
  if (!bitmap) return nullptr;
  std::memcpy(bitmap->palette(), info.bmiColors, sizeof(RgbQuad) * shape.colors);
  // The bitmap keeps its rows bottom-up, so top-down input is placed row by row through row(y),
  // while bottom-up input already matches and is copied as one block.
  if (shape.topDown) {
    for (uint32_t y = 0; y < shape.height; ++y)
      std::memcpy(bitmap->row(y), bits + y * shape.stride, size_t(shape.stride));
  } else {
    std::memcpy(bitmap->bits(), bits, size_t(shape.pixelBytes));
  }
  // The caller's padding bytes are whatever its buffer held.
  bitmap->finish(shape.height);
  const BitmapInfoHeader& header = info.bmiHeader;
  // Pixels per metre become pixels per centimetre, 3780 giving 37.8; unless both are positive, no
  // resolution is set.
  if (header.biXPelsPerMeter > 0 && header.biYPelsPerMeter > 0)
    bitmap->setResolution(header.biXPelsPerMeter / 100.0, header.biYPelsPerMeter / 100.0, 2);
  return bitmap;
}

// On failure both pointers stay null, the reason is recorded, and the getters return 0.
CDib::CDib(const BitmapInfo* info, const void* bits) : info_(nullptr), bits_(nullptr) {
  DibShape shape;
  if (!bits) {
    kxrxSetLastFailure(Kxcore::eInvalidImageData, u"the bitmap has no pixels");
    return;
  }
  if (!dibShapeOf(info, shape)) return;
  info_ = copyBitmapInfo(*info, shape);
  bits_ = static_cast<uint8_t*>(kxrxAlloc(size_t(shape.pixelBytes)));
  // Either allocation may have failed alone, so both are released, each by its own allocator's
  // counterpart, and nulled so the destructor doesn't free them again.
  if (!info_ || !bits_) {
    ::operator delete(info_);
    kxrxFree(bits_);
    info_ = nullptr;
    bits_ = nullptr;
    kxrxSetLastFailure(Kxcore::eOutOfMemory, u"not enough memory for the bitmap");
    return;
  }
  // Rows keep the caller's order, and the copied header keeps the sign of biHeight that describes
  // it.
  std::memcpy(bits_, bits, size_t(shape.pixelBytes));
}

CDib::~CDib() {
  ::operator delete(info_);
  kxrxFree(bits_);
}

int32_t CDib::GetWidth() const { return info_ ? info_->bmiHeader.biWidth : 0; }

int32_t CDib::GetHeight() const {
  if (!info_) return 0;
  const int32_t height = info_->bmiHeader.biHeight;
  // The negation can't overflow, since dibShapeOf rejected INT32_MIN.
  return height < 0 ? -height : height;
}

int32_t CDib::GetNumColors() const { return info_ ? int32_t(info_->bmiHeader.biClrUsed) : 0; }

}  // namespace Vimg
