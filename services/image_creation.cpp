#include <new>

#include "host/kx_smart_ptr.h"
#include "host/kxerror.h"
#include "host/stream.h"
#include "module/ex_raster_module.h"
#include "services/raster_types.h"

namespace {

// Only the last three characters count: ".rle" and ".DIB" qualify, ".bmpx"
// does not.
bool hasBmpFileExtension(const KxString& path) {
  KxString extension = path.right(3);
  extension.makeLower();
  return extension == u"bmp" || extension == u"dib" || extension == u"rle";
}

}  // namespace

// Decoding through the imaging library comes with the file-backed view; until
// then no encoded file in memory, bitmap handle or imaging-library image
// gives an image.
KxSmartPtr<KxGiRasterImage> ExRasterModule::imageFromMemory(const void*, uint32_t) { return {}; }

KxSmartPtr<KxGiRasterImage> ExRasterModule::imageFromBitmapHandle(void*, void*, unsigned char) {
  return {};
}

// A null image gives an empty result now and later.
KxSmartPtr<KxGiRasterImage> ExRasterModule::imageFromImagingImage(const Vimg::Image*) {
  return {};
}

KxSmartPtr<KxGiRasterImage> ExRasterModule::imageFromFile(const KxString& path,
                                                         KxRxFlagsChain flags) {
  kxrxClearLastFailure();
  const uint32_t requested = RasterType::requestedType(flags);

  // Until the file-backed view exists, no file opens through the imaging
  // library, and every file goes on to the module's own BMP reader.

  if (!hasBmpFileExtension(path)) {
    kxrxSetLastFailure(Kxcore::eUnknownImageFormat, u"only BMP files can be opened for now");
    return {};
  }
  if (requested != RasterType::kNone && requested != RasterType::kBmp) {
    kxrxSetLastFailure(Kxcore::eUnknownImageFormat, u"the type asked for is not BMP");
    return {};
  }

  const KxSmartPtr<KxRxStream> stream = openFileForReading(path);
  if (!stream) return {};

  // A file is a whole: what the reader throws (a file cut inside its headers,
  // no memory for the pixels) is a file that does not open, with the reason
  // the reader recorded.
  KxSmartPtr<KxGiRasterImage> image;
  try {
    image = imageFromStream(stream.get(), flags);
  } catch (const KxError& error) {
    if (kxrxLastFailure().status == Kxcore::eOk) kxrxSetLastFailure(error.code(), u"the file cannot be read");
    return {};
  } catch (const std::bad_alloc&) {
    kxrxSetLastFailure(Kxcore::eOutOfMemory, u"not enough memory for the image");
    return {};
  }
  if (image) image->changeImageSource(0, path.kwszPtr());
  return image;
}
