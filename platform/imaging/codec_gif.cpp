#include "host/kxerror.h"
#include "platform/imaging/codecs.h"

// PLACEHOLDER until the GIF decoder lands.
namespace Vimg {

std::unique_ptr<Bitmap> decodeGif(const ByteSource&) {
  kxrxSetLastFailure(Kxcore::eUnknownImageFormat, u"GIF is not decoded yet");
  return nullptr;
}

bool readGifInfo(const ByteSource&, HeaderInfo&) {
  kxrxSetLastFailure(Kxcore::eUnknownImageFormat, u"GIF is not decoded yet");
  return false;
}

}  // namespace Vimg
