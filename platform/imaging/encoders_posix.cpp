// The image encoders GDI+ lists, in its order, and their classes, by which
// the GDI+ calls of the OS layer know what to write.
#include <iterator>
#include <string_view>

#include "host/kxerror.h"
#include "host/vimg.h"

namespace Vimg {

namespace {

struct Encoder {
  std::u16string_view mimeType;
  Guid clsid;
};

// The classes differ only in the last byte of data1.
constexpr Guid encoderClass(uint32_t kind) {
  return Guid{0x557CF400u | kind, 0x1A04, 0x11D3, {0x9A, 0x73, 0x00, 0x00, 0xF8, 0x1E, 0xF3, 0x2E}};
}

constexpr Encoder kEncoders[] = {
    {u"image/bmp", encoderClass(0)},  {u"image/jpeg", encoderClass(1)}, {u"image/gif", encoderClass(2)},
    {u"image/tiff", encoderClass(5)}, {u"image/png", encoderClass(6)},
};

}  // namespace

int GetEncoderClassID(const char16_t* mimeType, Guid* clsid) {
  for (int i = 0; mimeType && i < int(std::size(kEncoders)); ++i) {
    if (kEncoders[i].mimeType != mimeType) continue;
    if (clsid) *clsid = kEncoders[i].clsid;
    return i;
  }
  kxrxSetLastFailure(Kxcore::eNotApplicable, u"no encoder writes that type");
  return -1;
}

}  // namespace Vimg
