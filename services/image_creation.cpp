#include <new>

#include "host/kx_smart_ptr.h"
#include "host/kxerror.h"
#include "host/stream.h"
#include "host/vimg.h"
#include "image/ex_gi_raster_image_main.h"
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

KxSmartPtr<KxGiRasterImage> asRasterImage(const KxSmartPtr<KxExGiRasterImageMain>& view) {
  return KxSmartPtr<KxGiRasterImage>(view.get());
}

}  // namespace

KxSmartPtr<KxGiRasterImage> ExRasterModule::imageFromMemory(const void* bytes, uint32_t count) {
  kxrxClearLastFailure();
  const KxSmartPtr<KxExGiRasterImageMain> view = KxExGiRasterImageMain::create();
  if (view->loadFromMemory(bytes, count)) return asRasterImage(view);
  recordFailureUnlessKnown(Kxcore::eUnknownImageFormat, u"the data cannot be decoded");
  return {};
}

KxSmartPtr<KxGiRasterImage> ExRasterModule::imageFromBitmapHandle(void* bitmap, void* second,
                                                                 unsigned char flag) {
  kxrxClearLastFailure();
  const KxSmartPtr<KxExGiRasterImageMain> view = KxExGiRasterImageMain::create();
  if (view->loadedImage().loadFromBitmapHandle(bitmap, second, flag != 0)) return asRasterImage(view);
  recordFailureUnlessKnown(Kxcore::eInvalidImageData, u"no image can be made from the bitmap");
  return {};
}

KxSmartPtr<KxGiRasterImage> ExRasterModule::imageFromImagingImage(const Vimg::Image* image) {
  kxrxClearLastFailure();
  if (!image) {
    kxrxSetLastFailure(Kxcore::eNotApplicable, u"no image was given");
    return {};
  }
  const KxSmartPtr<KxExGiRasterImageMain> view = KxExGiRasterImageMain::create();
  view->loadedImage().setImage(*image);
  return asRasterImage(view);
}

KxSmartPtr<KxGiRasterImage> ExRasterModule::imageFromFile(const KxString& path,
                                                         KxRxFlagsChain flags) {
  kxrxClearLastFailure();
  const uint32_t requested = RasterType::requestedType(flags);
  {
    const KxSmartPtr<KxExGiRasterImageMain> view = KxExGiRasterImageMain::create();
    if (view->openFile(path)) {
      // What the library tried on the way (its fast measure) is no failure.
      kxrxClearLastFailure();
      return asRasterImage(view);
    }
  }

  // The library's reason stands when the module's own BMP reader is not tried.
  if (!hasBmpFileExtension(path)) {
    recordFailureUnlessKnown(Kxcore::eUnknownImageFormat, u"the file cannot be decoded");
    return {};
  }
  if (requested != RasterType::kNone && requested != RasterType::kBmp) {
    recordFailureUnlessKnown(Kxcore::eUnknownImageFormat, u"the type asked for is not BMP");
    return {};
  }

  const KxSmartPtr<KxRxStream> stream = openFileForReading(path);
  if (!stream) return {};

  // A file is a whole: what the reader throws (a file cut inside its headers,
  // no memory for the pixels) is a file that does not open, with the reason
  // the reader recorded rather than the library's.
  kxrxClearLastFailure();
  KxSmartPtr<KxGiRasterImage> image;
  try {
    image = imageFromStream(stream.get(), flags);
  } catch (const KxError& error) {
    recordFailureUnlessKnown(error.code(), u"the file cannot be read");
    return {};
  } catch (const std::bad_alloc&) {
    kxrxSetLastFailure(Kxcore::eOutOfMemory, u"not enough memory for the image");
    return {};
  }
  if (image) image->changeImageSource(0, path.kwszPtr());
  return image;
}
