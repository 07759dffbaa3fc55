#include <memory>
#include <new>
#include <string>

#include "host/kxerror.h"
#include "host/vimg.h"
#include "platform/imaging/codecs.h"
#include "platform/imaging/png_writer.h"
#include "platform/imaging/preview_cache.h"
#include "platform/imaging/thumbnail.h"

namespace Vimg {

namespace {

// The longest side of the reduced renderings made for previews.
constexpr uint32_t kThumbnailSide = 1920;

// The file at path; null, with the reason recorded, when it cannot be opened.
std::unique_ptr<ByteSource> openNamed(const char16_t* path) {
  if (!path || !*path) {
    kxrxSetLastFailure(Kxcore::eCantOpenFile, u"the file name is empty");
    return nullptr;
  }
  return openFileSource(path);
}

// The headers of the file at path, never its pixels.
bool readFileInfo(const char16_t* path, HeaderInfo& info) {
  const std::unique_ptr<ByteSource> file = openNamed(path);
  return file && readAnyInfo(*file, info);
}

// A copy the caller owns; null, with the reason recorded, without memory.
CDib* newDib(const Bitmap& bitmap) {
  std::unique_ptr<CDib> dib(new (std::nothrow) CDib(bitmap.record()->bitmapInfo, bitmap.record()->bits));
  if (!dib) kxrxSetLastFailure(Kxcore::eOutOfMemory, u"not enough memory for the bitmap");
  // A CDib without a header is taken as a failed copy; it is deleted here and the caller gets
  // null.
  return dib && dib->GetBitmapInfo() ? dib.release() : nullptr;
}

}  // namespace

ImageInfo ImageUtils::fastGetImageInfo(const char16_t* path) {
  HeaderInfo info;
  if (!readFileInfo(path, info)) return ImageInfo{0, 0, 0, 0};
  // Whole bytes a pixel, rounded up: 24 bits give 3, and 1 or 4 bits give 1.
  return ImageInfo{int32_t((info.bitCount + 7) / 8), info.width, info.height, 1};
}

std::string ImageUtils::fileFormatName(const char16_t* path) {
  const std::unique_ptr<ByteSource> file = openNamed(path);
  return file ? formatName(sniffFormat(*file)) : "";
}

// The three results are set together, and only on success; on failure they keep the caller's
// values.
bool ImageUtils::readImageHeader(const char16_t* path, uint32_t& width, uint32_t& height, uint32_t& bitCount) {
  HeaderInfo info;
  if (!readFileInfo(path, info)) return false;
  width = info.width;
  height = info.height;
  bitCount = info.bitCount;
  return true;
}

CDib* ImageUtils::getThumbnail(const char16_t* path, uint32_t width, uint32_t height) {
  if (width == 0 || height == 0) {
    kxrxSetLastFailure(Kxcore::eInvalidImageData, u"a thumbnail has at least one pixel a side");
    return nullptr;
  }
  const std::unique_ptr<ByteSource> file = openNamed(path);
  if (!file) return nullptr;
  const std::unique_ptr<Bitmap> thumbnail = decodeThumbnail(*file, Extent{width, height});
  return thumbnail ? newDib(*thumbnail) : nullptr;
}

int ImageUtils::GetThumbnailEx(const char16_t* path, void** bitmap) {
  if (!bitmap) {
    kxrxSetLastFailure(Kxcore::eNotApplicable, u"there is nowhere to put the thumbnail");
    return 1;
  }
  *bitmap = nullptr;
  const std::unique_ptr<ByteSource> file = openNamed(path);
  HeaderInfo info;
  if (!file || !readAnyInfo(*file, info)) return 1;
  std::optional<std::unique_ptr<Bitmap>> thumbnail =
      decodeReduced(*file, sniffFormat(*file), thumbnailSize(info.width, info.height, kThumbnailSide));
  if (!thumbnail) {
    kxrxSetLastFailure(Kxcore::eNotApplicable, u"the file's format has no reduced decoding");
    return 1;
  }
  if (!*thumbnail) return 1;
  // Filed under the file that was decoded, as it was opened. A cache that
  // cannot be written only costs the next opening its time.
  std::u16string preview;
  previewFileFor(path, *file->stamp(), preview);
  if (!preview.empty()) writePreviewPng(**thumbnail, preview);
  const DibRecord& record = *(*thumbnail)->record();
  *bitmap = createBitmapHandle(record.bitmapInfo, record.bits);
  return *bitmap ? 0 : 1;
}

bool ImageUtils::getJP2Thumbnail(const char16_t* path, const char16_t* target) {
  if (!target || !*target) {
    kxrxSetLastFailure(Kxcore::eCantOpenFile, u"the file name is empty");
    return false;
  }
  const std::unique_ptr<ByteSource> file = openNamed(path);
  if (!file) return false;
  const Format format = sniffFormat(*file);
  if (format != Format::kJp2 && format != Format::kJ2k) {
    kxrxSetLastFailure(Kxcore::eUnknownImageFormat, u"the file is not a JPEG 2000 file");
    return false;
  }
  // The caller named the target before this opened the file; a file
  // replaced in between is not to have its rendering filed under the
  // name of the one it replaced.
  std::u16string preview;
  previewFileFor(path, *file->stamp(), preview);
  if (namesAnotherPreview(target, preview)) {
    kxrxSetLastFailure(Kxcore::eNotApplicable, u"the file has changed since its preview was named");
    return false;
  }
  HeaderInfo info;
  if (!readJpeg2000Info(*file, info)) return false;
  // The rendering GetThumbnailEx makes, so that the cache holds one size.
  std::optional<std::unique_ptr<Bitmap>> thumbnail =
      decodeReduced(*file, format, thumbnailSize(info.width, info.height, kThumbnailSide));
  return thumbnail && *thumbnail && writePreviewPng(**thumbnail, target);
}

// The file's decoder runs until it asks for the memory of the image's rows,
// which it does only once every check it makes of the headers (what the
// bytes can hold or expand to, the host's ceiling) has passed, and before it
// decodes a pixel. The rows are refused, so nothing of the image's size is
// allocated.
bool ImageUtils::checkFileDecodeability(const char16_t* path, void*) {
  const std::unique_ptr<ByteSource> file = openNamed(path);
  if (!file) return false;
  bool rowsAsked = false;
  const RowMemory refused{[](void* asked, uint64_t) -> void* {
                            *static_cast<bool*>(asked) = true;
                            return nullptr;
                          },
                          &rowsAsked};
  {
    const CallerRows probe(refused);
    decodeAny(*file);
  }
  if (!rowsAsked) return false;
  kxrxClearLastFailure();
  return true;
}

}  // namespace Vimg
