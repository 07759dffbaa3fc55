#include "host/kxerror.h"
#include "platform/imaging/codecs.h"

// PLACEHOLDER until the PNG decoder lands.
namespace Vimg {

std::unique_ptr<Bitmap> decodePng(const ByteSource&) {
  kxrxSetLastFailure(Kxcore::eUnknownImageFormat, u"PNG is not decoded yet");
  return nullptr;
}

bool readPngInfo(const ByteSource&, HeaderInfo&) {
  kxrxSetLastFailure(Kxcore::eUnknownImageFormat, u"PNG is not decoded yet");
  return false;
}

}  // namespace Vimg
