// One preview of a file, as the module's large-image path makes it; the
// whole process is what bench/thumbnail_peers.py times and measures.
//   thumbnail_run gdiplus IN OUT.png   GDI+: a bitmap of the file, measured, its
//                                      thumbnail with the longer side 1920
//                                      saved as PNG
//   thumbnail_run ex IN                the imaging library's GetThumbnailEx
//                                      (which leaves the preview in the cache)
#include <cstdio>
#include <cstring>
#include <string>

#include "host/gdiplus.h"
#include "host/kxerror.h"
#include "host/kxstring.h"
#include "host/vimg.h"

namespace {

int fail(const char* what) {
  std::fprintf(stderr, "thumbnail_run: %s: %s\n", what, kxrxLastFailure().reason.toUtf8().c_str());
  return 1;
}

int viaGdiplus(const std::u16string& in, const std::u16string& out) {
  using namespace KxGdiplus;
  const GdiplusStartupInput input{1, nullptr, 0, 0};
  uintptr_t token = 0;
  if (GdiplusStartup(&token, &input, nullptr) != Ok) return fail("GDI+ does not start");
  GpBitmap* bitmap = nullptr;
  GpImage* thumbnail = nullptr;
  uint32_t width = 0, height = 0;
  Vimg::Guid png{};
  Status status = GdipCreateBitmapFromFile(in.c_str(), &bitmap);
  if (status == Ok) status = GdipGetImageWidth(bitmap, &width);
  if (status == Ok) status = GdipGetImageHeight(bitmap, &height);
  if (status == Ok) {
    const uint64_t longer = width > height ? width : height, shorter = width > height ? height : width;
    const auto other = uint32_t(shorter * 1920 / longer);
    status = GdipGetImageThumbnail(bitmap, width >= height ? 1920 : other, width >= height ? other : 1920, &thumbnail,
                                   nullptr, nullptr);
  }
  if (status == Ok) status = Vimg::GetEncoderClassID(u"image/png", &png) >= 0 ? Ok : GenericError;
  if (status == Ok) status = GdipSaveImageToFile(thumbnail, out.c_str(), &png, nullptr);
  if (thumbnail) GdipDisposeImage(thumbnail);
  if (bitmap) GdipDisposeImage(bitmap);
  GdiplusShutdown(token);
  return status == Ok ? 0 : fail("no preview");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 4 && std::strcmp(argv[1], "gdiplus") == 0)
    return viaGdiplus(KxString::fromUtf8(argv[2]).kwszPtr(), KxString::fromUtf8(argv[3]).kwszPtr());
  if (argc >= 3 && std::strcmp(argv[1], "ex") == 0) {
    void* bitmap = nullptr;
    if (Vimg::ImageUtils::GetThumbnailEx(KxString::fromUtf8(argv[2]).kwszPtr(), &bitmap) != 0) return fail("no thumbnail");
    Vimg::deleteBitmapHandle(bitmap);
    return 0;
  }
  std::fprintf(stderr, "usage: thumbnail_run gdiplus IN OUT.png | thumbnail_run ex IN\n");
  return 2;
}
