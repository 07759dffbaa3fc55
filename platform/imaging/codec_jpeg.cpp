#include "host/kxerror.h"
#include "platform/imaging/codecs.h"

// PLACEHOLDER until the JPEG decoder lands.
namespace Vimg {

std::unique_ptr<Bitmap> decodeJpeg(const ByteSource&) {
  kxrxSetLastFailure(Kxcore::eUnknownImageFormat, u"JPEG is not decoded yet");
  return nullptr;
}

bool readJpegInfo(const ByteSource&, HeaderInfo&) {
  kxrxSetLastFailure(Kxcore::eUnknownImageFormat, u"JPEG is not decoded yet");
  return false;
}

}  // namespace Vimg
