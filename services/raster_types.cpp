#include "services/raster_types.h"

#include "host/kx_smart_ptr.h"
#include "host/kxerror.h"
#include "host/stream.h"
#include "host/vimg.h"
#include "module/ex_raster_module.h"

namespace {

struct KnownType {
  uint32_t code;
  const char16_t* extension;
  const char16_t* filter;
};

// The filter texts are the ones the host shows; the TIFF one is kept as hosts
// have always seen it.
constexpr KnownType kKnownTypes[] = {
    {RasterType::kBmp, u".bmp", u"Bitmap (*.bmp)"},
    {RasterType::kJpeg, u".jpg", u"JPEG (*.jpg;*.jpeg)"},
    {RasterType::kTga, u".tga", u"Targa (*.tga)"},
    {RasterType::kGif, u".gif", u"GIF (*.gif)"},
    {RasterType::kPng, u".png", u"PNG (*.png)"},
    {RasterType::kIco, u".ico", u"ICO (*.ico)"},
    {RasterType::kTiff, u".tif", u"TIFF (*.tif;*tiff)"},
};

}  // namespace

// Walks key and value pairs up to a zero key. Stepping by two keeps a value that happens to equal
// kFormatKey from being taken for a key.
uint32_t RasterType::requestedType(KxRxFlagsChain flags) {
  if (!flags) return kNone;
  for (const uint32_t* pair = flags; pair[0] != 0; pair += 2) {
    if (pair[0] == kFormatKey) return pair[1];
  }
  return kNone;
}

PlainArray<uint32_t> ExRasterModule::supportedImageTypes() const {
  PlainArray<uint32_t> types;
  types.append(RasterType::kBmp);
  return types;
}

// The filter may be null. An unlisted code leaves both texts empty, so nothing of an earlier
// answer stays in the caller's filter.
KxString ExRasterModule::typeExtension(uint32_t type, KxString* filter) const {
  if (filter) filter->setEmpty();
  KxString extension;
  KxString filterText;
  for (const KnownType& known : kKnownTypes) {
    if (known.code == type) {
      extension = known.extension;
      filterText = known.filter;
      break;
    }
  }
  if (filter) *filter = filterText;
  return extension;
}

uint32_t ExRasterModule::typeFromFileName(const KxString& name) const {
  KxString fileName(name);
  // A bare extension such as "bmp" is taken as a file name with it.
  if (fileName.find(u'.') < 0) fileName.insert(0, u"a.");
  // "bmp" has become "a.bmp" here and matches in either case, while "x.bmpx" ends in "bmpx" and
  // does not.
  return fileName.right(4).compareNoCase(u".bmp") == 0 ? RasterType::kBmp : RasterType::kNone;
}

uint32_t ExRasterModule::typeFromStream(KxRxStream* stream) const {
  if (!stream) return RasterType::kNone;
  const uint64_t start = stream->position();
  uint8_t signature[2];
  try {
    stream->readBytes(signature, sizeof signature);
  } catch (...) {
    // A stream too short to tell still ends where it was.
    stream->seekTo(int64_t(start), KxRxStream::kSeekFromStart);
    throw;
  }
  stream->seekTo(int64_t(start), KxRxStream::kSeekFromStart);
  return signature[0] == 'B' && signature[1] == 'M' ? RasterType::kBmp : RasterType::kNone;
}

KxSmartPtr<KxRxStream> openFileForReading(const KxString& path) {
  KxSmartPtr<KxRxStream> stream;
  try {
    kxrxSystemServices()->openFile(stream, path, KxRxSystemServices::kAccessRead,
                                   KxRxSystemServices::kShareDenyNo,
                                   KxRxSystemServices::kOpenExisting);
  } catch (const KxError_FileException& error) {
    // The system's own reason goes into the record when it has one, and the general text stands in
    // for an empty one.
    kxrxSetLastFailure(error.code(),
                       error.reason().isEmpty() ? KxString(u"the file cannot be opened") : error.reason());
    return {};
  } catch (...) {
    kxrxSetLastFailure(Kxcore::eCantOpenFile, u"the file cannot be opened");
    return {};
  }
  if (!stream) kxrxSetLastFailure(Kxcore::eCantOpenFile, u"the file cannot be opened");
  return stream;
}

uint32_t ExRasterModule::typeFromFile(const KxString& path) const {
  const KxSmartPtr<KxRxStream> stream = openFileForReading(path);
  if (!stream) return RasterType::kNone;
  return typeFromStream(stream.get());
}

void recordFailureUnlessKnown(Kxcore::ErrorStatus status, const char16_t* reason) {
  // The first reason wins. A stale failure left in the record would suppress this one, so the
  // record has to be cleared before the operation begins.
  if (kxrxLastFailure().status == Kxcore::eOk) kxrxSetLastFailure(status, reason);
}

// The imaging library reads the file's headers and applies every check its
// decoder makes before decoding a pixel: what the file's bytes can hold or
// expand to, and the host's ceiling of decoded bytes. What such a check
// cannot know is damage inside compressed pixel data (a cut or corrupt
// stream, a tag the codec refuses only when it reads the pixels): a file may
// be called decodable and still fail to open.
bool ExRasterModule::isFileDecodable(const char16_t* path) const {
  return Vimg::ImageUtils::checkFileDecodeability(path, nullptr);
}
