#include "host/kxerror.h"
#include "platform/imaging/codecs.h"

// PLACEHOLDER until the BMP decoder lands.
namespace Vimg {

std::unique_ptr<Bitmap> decodeBmp(const ByteSource&) {
  kxrxSetLastFailure(Kxcore::eUnknownImageFormat, u"BMP is not decoded yet");
  return nullptr;
}

bool readBmpInfo(const ByteSource&, HeaderInfo&) {
  kxrxSetLastFailure(Kxcore::eUnknownImageFormat, u"BMP is not decoded yet");
  return false;
}

}  // namespace Vimg
