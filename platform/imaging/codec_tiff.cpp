#include "host/kxerror.h"
#include "platform/imaging/codecs.h"

// PLACEHOLDER until the TIFF decoder lands.
namespace Vimg {

std::unique_ptr<Bitmap> decodeTiff(const ByteSource&) {
  kxrxSetLastFailure(Kxcore::eUnknownImageFormat, u"TIFF is not decoded yet");
  return nullptr;
}

bool readTiffInfo(const ByteSource&, HeaderInfo&) {
  kxrxSetLastFailure(Kxcore::eUnknownImageFormat, u"TIFF is not decoded yet");
  return false;
}

}  // namespace Vimg
