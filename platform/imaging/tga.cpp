#include "host/kxerror.h"
#include "platform/imaging/codecs.h"

// PLACEHOLDER until the TGA decoder lands.
namespace Vimg {

std::unique_ptr<Bitmap> decodeTga(const ByteSource&) {
  kxrxSetLastFailure(Kxcore::eUnknownImageFormat, u"TGA is not decoded yet");
  return nullptr;
}

bool readTgaInfo(const ByteSource&, HeaderInfo&) {
  kxrxSetLastFailure(Kxcore::eUnknownImageFormat, u"TGA is not decoded yet");
  return false;
}

}  // namespace Vimg
