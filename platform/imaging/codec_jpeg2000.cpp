#include "host/kxerror.h"
#include "platform/imaging/codecs.h"

// PLACEHOLDER until the JPEG 2000 decoder lands.
namespace Vimg {

std::unique_ptr<Bitmap> decodeJpeg2000(const ByteSource&) {
  kxrxSetLastFailure(Kxcore::eUnknownImageFormat, u"JPEG 2000 is not decoded yet");
  return nullptr;
}

bool readJpeg2000Info(const ByteSource&, HeaderInfo&) {
  kxrxSetLastFailure(Kxcore::eUnknownImageFormat, u"JPEG 2000 is not decoded yet");
  return false;
}

}  // namespace Vimg
