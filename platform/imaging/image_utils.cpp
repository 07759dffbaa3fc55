#include <memory>

#include "host/kxerror.h"
#include "host/vimg.h"
#include "platform/imaging/codecs.h"

namespace Vimg {

namespace {

// The headers of the file at path, never its pixels.
bool readFileInfo(const char16_t* path, HeaderInfo& info) {
  if (!path || !*path) {
    kxrxSetLastFailure(Kxcore::eCantOpenFile, u"the file name is empty");
    return false;
  }
  const std::unique_ptr<ByteSource> file = openFileSource(path);
  return file && readAnyInfo(*file, info);
}

}  // namespace

ImageInfo ImageUtils::fastGetImageInfo(const char16_t* path) {
  HeaderInfo info;
  if (!readFileInfo(path, info)) return ImageInfo{0, 0, 0, 0};
  return ImageInfo{int32_t((info.bitCount + 7) / 8), info.width, info.height, 1};
}

bool ImageUtils::checkFileDecodeability(const char16_t* path, void*) {
  HeaderInfo info;
  return readFileInfo(path, info);
}

}  // namespace Vimg
