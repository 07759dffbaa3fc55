// Bitmap handles are GDI's HBITMAPs.
#include <windows.h>

#include <cstring>
#include <memory>

#include "host/kxerror.h"
#include "host/vimg.h"
#include "platform/imaging/dib.h"

namespace Vimg {

static_assert(sizeof(BitmapInfoHeader) == sizeof(BITMAPINFOHEADER) && sizeof(RgbQuad) == sizeof(RGBQUAD));

void* createBitmapHandle(const BitmapInfo* info, const void* bits) {
  DibShape shape;
  if (!bits) {
    kxrxSetLastFailure(Kxcore::eInvalidImageData, u"the bitmap has no pixels");
    return nullptr;
  }
  // Checked as on every platform, so that GDI never reads a header we refuse.
  if (!dibShapeOf(info, shape)) return nullptr;
  void* pixels = nullptr;
  HBITMAP bitmap = CreateDIBSection(nullptr, reinterpret_cast<const BITMAPINFO*>(info), DIB_RGB_COLORS,
                                    &pixels, nullptr, 0);
  if (!bitmap || !pixels) {
    kxrxSetLastFailure(Kxcore::eOutOfMemory, u"the system could not make the bitmap");
    return nullptr;
  }
  std::memcpy(pixels, bits, size_t(shape.pixelBytes));
  GdiFlush();
  return bitmap;
}

void deleteBitmapHandle(void* bitmap) {
  if (bitmap) DeleteObject(static_cast<HBITMAP>(bitmap));
}

// The second handle (a palette) and the flag are not needed: GetDIBits gives
// a DIB section's own colours, and a device bitmap without any is read at 24
// bits (1 bit for a monochrome one).
int UserBuffer::fromBitmapHandle(void* handle, void*, bool) {
  clear();
  DIBSECTION section{};
  const int described = handle ? GetObjectW(static_cast<HBITMAP>(handle), sizeof section, &section) : 0;
  const BITMAP& shape = section.dsBm;
  if ((described != sizeof(DIBSECTION) && described != sizeof(BITMAP)) || shape.bmWidth <= 0 ||
      shape.bmHeight <= 0) {
    kxrxSetLastFailure(Kxcore::eInvalidImageData, u"the handle is not a bitmap");
    return 0;
  }
  const uint32_t given = shape.bmBitsPixel;
  const bool keepsDepth = described == sizeof(DIBSECTION) && (given == 1 || given == 4 || given == 8 ||
                                                              given == 24 || given == 32);
  const uint32_t bitCount = keepsDepth ? given : given == 1 ? 1 : 24;
  uint32_t colors = bitCount <= 8 ? 1u << bitCount : 0;

  // What GetDIBits is asked for: a bottom-up DIB at that depth, with room for
  // every colour.
  struct {
    BITMAPINFOHEADER header;
    RGBQUAD colors[256];
  } request{};
  request.header.biSize = sizeof(BITMAPINFOHEADER);
  request.header.biWidth = shape.bmWidth;
  request.header.biHeight = shape.bmHeight;
  request.header.biPlanes = 1;
  request.header.biBitCount = WORD(bitCount);
  request.header.biCompression = BI_RGB;

  HDC screen = CreateCompatibleDC(nullptr);
  if (!screen) {
    kxrxSetLastFailure(Kxcore::eOutOfMemory, u"the system could not read the bitmap");
    return 0;
  }
  // A DIB section keeps as many colours as it was made with.
  if (keepsDepth && colors != 0) {
    const HGDIOBJ before = SelectObject(screen, static_cast<HBITMAP>(handle));
    const UINT kept = GetDIBColorTable(screen, 0, colors, request.colors);
    SelectObject(screen, before);
    if (kept != 0) colors = kept;
  }
  // The handle holds every pixel already: only the host's ceiling limits the copy.
  std::unique_ptr<Bitmap> bitmap =
      Bitmap::create(uint32_t(shape.bmWidth), uint32_t(shape.bmHeight), bitCount, colors, ~0ull);
  const int rows = bitmap ? GetDIBits(screen, static_cast<HBITMAP>(handle), 0, UINT(shape.bmHeight),
                                      bitmap->bits(), reinterpret_cast<BITMAPINFO*>(&request), DIB_RGB_COLORS)
                          : 0;
  DeleteDC(screen);
  if (!bitmap) return 0;
  if (rows != shape.bmHeight) {
    kxrxSetLastFailure(Kxcore::eInvalidImageData, u"the system could not read the bitmap's pixels");
    return 0;
  }
  std::memcpy(bitmap->palette(), request.colors, sizeof(RgbQuad) * colors);
  bitmap->finish(bitmap->height());
  if (described == sizeof(DIBSECTION) && section.dsBmih.biXPelsPerMeter > 0 && section.dsBmih.biYPelsPerMeter > 0)
    bitmap->setResolution(section.dsBmih.biXPelsPerMeter / 100.0, section.dsBmih.biYPelsPerMeter / 100.0, 2);
  bitmap_ = bitmap.release();
  return 1;
}

}  // namespace Vimg
