// GDI+'s own flat calls; our declarations have its layouts.
#include "host/gdiplus.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <gdiplus.h>

#include <cstddef>

namespace KxGdiplus {

namespace {

namespace Gp = Gdiplus;
namespace Flat = Gdiplus::DllExports;

// Pointers to our structures are passed on reinterpreted, with no copying member by member, so a
// difference in size or in the last member's place has to stop the build.
static_assert(sizeof(GdiplusStartupInput) == sizeof(Gp::GdiplusStartupInput) &&
              offsetof(GdiplusStartupInput, SuppressExternalCodecs) ==
                  offsetof(Gp::GdiplusStartupInput, SuppressExternalCodecs));
static_assert(sizeof(GdiplusStartupOutput) == sizeof(Gp::GdiplusStartupOutput));
static_assert(sizeof(Vimg::Guid) == sizeof(CLSID));

// Only the pointer's type changes; the object behind it is GDI+'s own.
Gp::GpImage* native(GpImage* image) { return reinterpret_cast<Gp::GpImage*>(image); }
// wchar_t has 16 bits on Windows, so the text needs no conversion.
const WCHAR* wide(const char16_t* text) { return reinterpret_cast<const WCHAR*>(text); }

}  // namespace

// The token written here is what GdiplusShutdown takes later. Results are converted by number,
// here and below, so our Status must number its outcomes as GDI+ does.
Status GdiplusStartup(uintptr_t* token, const GdiplusStartupInput* input, GdiplusStartupOutput* output) {
  return Status(Gp::GdiplusStartup(reinterpret_cast<ULONG_PTR*>(token),
                                   reinterpret_cast<const Gp::GdiplusStartupInput*>(input),
                                   reinterpret_cast<Gp::GdiplusStartupOutput*>(output)));
}

// Images are to be disposed of before this, while GDI+ still runs.
void GdiplusShutdown(uintptr_t token) { Gp::GdiplusShutdown(ULONG_PTR(token)); }

// On success the caller owns the image and gives it back through GdipDisposeImage.
Status GdipLoadImageFromFile(const char16_t* filename, GpImage** image) {
  return Status(Flat::GdipLoadImageFromFile(wide(filename), reinterpret_cast<Gp::GpImage**>(image)));
}

Status GdipCreateBitmapFromFile(const char16_t* filename, GpBitmap** bitmap) {
  return Status(Flat::GdipCreateBitmapFromFile(wide(filename), reinterpret_cast<Gp::GpBitmap**>(bitmap)));
}

Status GdipGetImageWidth(GpImage* image, uint32_t* width) {
  return Status(Flat::GdipGetImageWidth(native(image), width));
}

Status GdipGetImageHeight(GpImage* image, uint32_t* height) {
  return Status(Flat::GdipGetImageHeight(native(image), height));
}

Status GdipGetImagePixelFormat(GpImage* image, PixelFormat* format) {
  return Status(Flat::GdipGetImagePixelFormat(native(image), format));
}

// The thumbnail is a new image, to be disposed of separately from its source. GDI+ calls the
// callback through its own type, so the signature and calling convention must agree; null means no
// callback.
Status GdipGetImageThumbnail(GpImage* image, uint32_t thumbWidth, uint32_t thumbHeight, GpImage** thumbImage,
                             GetThumbnailImageAbort callback, void* callbackData) {
  return Status(Flat::GdipGetImageThumbnail(native(image), thumbWidth, thumbHeight,
                                            reinterpret_cast<Gp::GpImage**>(thumbImage),
                                            reinterpret_cast<Gp::GetThumbnailImageAbort>(callback), callbackData));
}

Status GdipSaveImageToFile(GpImage* image, const char16_t* filename, const Vimg::Guid* clsidEncoder,
                           const EncoderParameters* encoderParams) {
  // The encoder's parameters are read in place, so they need GDI+'s layout as well; null passes
  // none.
  return Status(Flat::GdipSaveImageToFile(native(image), wide(filename), reinterpret_cast<const CLSID*>(clsidEncoder),
                                          reinterpret_cast<const Gp::EncoderParameters*>(encoderParams)));
}

// After Ok the pointer is dead and must not reach any of these calls again.
Status GdipDisposeImage(GpImage* image) { return Status(Flat::GdipDisposeImage(native(image))); }

}  // namespace KxGdiplus
