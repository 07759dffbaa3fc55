#include "host/kxerror.h"
#include "platform/imaging/codecs.h"

// PLACEHOLDER until the ICO decoder lands.
namespace Vimg {

std::unique_ptr<Bitmap> decodeIco(const ByteSource&) {
  kxrxSetLastFailure(Kxcore::eUnknownImageFormat, u"ICO is not decoded yet");
  return nullptr;
}

bool readIcoInfo(const ByteSource&, HeaderInfo&) {
  kxrxSetLastFailure(Kxcore::eUnknownImageFormat, u"ICO is not decoded yet");
  return false;
}

}  // namespace Vimg
