// The image encoders GDI+ has, as it lists them.
#include <windows.h>
#include <gdiplus.h>

#include <cstring>
#include <cwchar>
#include <vector>

#include "host/kxerror.h"
#include "host/vimg.h"

namespace Vimg {

static_assert(sizeof(Guid) == sizeof(CLSID));

int GetEncoderClassID(const char16_t* mimeType, Guid* clsid) {
  // Started here too, so that the list can be had whether or not the caller
  // has started GDI+ (starts nest).
  ULONG_PTR token = 0;
  const Gdiplus::GdiplusStartupInput input;
  if (!mimeType || Gdiplus::GdiplusStartup(&token, &input, nullptr) != Gdiplus::Ok) {
    kxrxSetLastFailure(Kxcore::eNotApplicable, u"no encoder writes that type");
    return -1;
  }
  UINT count = 0, bytes = 0;
  std::vector<unsigned char> list;
  int found = -1;
  if (Gdiplus::DllExports::GdipGetImageEncodersSize(&count, &bytes) == Gdiplus::Ok && bytes != 0) {
    list.resize(bytes);
    auto* encoders = reinterpret_cast<Gdiplus::ImageCodecInfo*>(list.data());
    if (Gdiplus::DllExports::GdipGetImageEncoders(count, bytes, encoders) == Gdiplus::Ok) {
      for (UINT i = 0; i < count && found < 0; ++i) {
        if (std::wcscmp(encoders[i].MimeType, reinterpret_cast<const wchar_t*>(mimeType)) != 0) continue;
        if (clsid) std::memcpy(clsid, &encoders[i].Clsid, sizeof *clsid);
        found = int(i);
      }
    }
  }
  Gdiplus::GdiplusShutdown(token);
  if (found < 0) kxrxSetLastFailure(Kxcore::eNotApplicable, u"no encoder writes that type");
  return found;
}

}  // namespace Vimg
