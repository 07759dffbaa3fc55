#include "host/kxerror.h"
#include "platform/imaging/codecs.h"

// PLACEHOLDER until the WIC decoders land.
namespace Vimg {

#define KX_PLACEHOLDER(Fn)                                                         \
  std::unique_ptr<Bitmap> decode##Fn(const ByteSource&) {                          \
    kxrxSetLastFailure(Kxcore::eUnknownImageFormat, u"not decoded yet");           \
    return nullptr;                                                                \
  }                                                                                \
  bool read##Fn##Info(const ByteSource&, HeaderInfo&) { return false; }
KX_PLACEHOLDER(Png)
KX_PLACEHOLDER(Jpeg)
KX_PLACEHOLDER(Tiff)
KX_PLACEHOLDER(Gif)
KX_PLACEHOLDER(Jpeg2000)

}  // namespace Vimg
