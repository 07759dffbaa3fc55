#include <memory>

#include "host/kxerror.h"
#include "host/vimg.h"
#include "platform/imaging/codecs.h"
#include "platform/imaging/png_writer.h"

namespace Vimg {

namespace {

// The longest side of the reduced renderings made for previews.
constexpr uint32_t kThumbnailSide = 1920;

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

bool ImageUtils::getJP2Thumbnail(const char16_t* path, const char16_t* target) {
  if (!path || !*path || !target || !*target) {
    kxrxSetLastFailure(Kxcore::eCantOpenFile, u"the file name is empty");
    return false;
  }
  const std::unique_ptr<ByteSource> file = openFileSource(path);
  if (!file) return false;
  const Format format = sniffFormat(*file);
  if (format != Format::kJp2 && format != Format::kJ2k) {
    kxrxSetLastFailure(Kxcore::eUnknownImageFormat, u"the file is not a JPEG 2000 file");
    return false;
  }
  const std::unique_ptr<Bitmap> thumbnail = decodeJpeg2000Reduced(*file, kThumbnailSide);
  return thumbnail && writeBitmapPng(*thumbnail, target);
}

bool ImageUtils::checkFileDecodeability(const char16_t* path, void*) {
  HeaderInfo info;
  return readFileInfo(path, info);
}

}  // namespace Vimg
