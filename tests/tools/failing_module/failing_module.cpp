// A stand-in module for kxhost's tests: the real module's code, except that
// it fails the way a module reports failures, so that the tests see what
// kxhost makes of the reasons given.
//   imageFromFile of a name holding "corrupt": empty, with eInvalidImageData
//   imageFromFile of a name holding "large": empty, with eImageTooLarge and
//     the decode ceiling the module sees
//   saveImageByExtension: KxError_FileException with the system's reason
#include <string>

#include "host/kxerror.h"
#include "host/kxmemory.h"
#include "module/ex_raster_module.h"
#include "module/module_entry.h"

namespace {

class FailingModule : public ExRasterModule {
 public:
  void* moduleInstance() const override { return nullptr; }
  void destroyModule() override { delete this; }
  KxString moduleFileName() const override { return {}; }

  KxSmartPtr<KxGiRasterImage> imageFromFile(const KxString& path, KxRxFlagsChain flags) override {
    if (path.find(u"corrupt") >= 0) {
      kxrxSetLastFailure(Kxcore::eInvalidImageData, u"header size 77 is not a BMP header");
      return {};
    }
    if (path.find(u"large") >= 0) {
      const std::string reason = "it needs more than " + std::to_string(kxrxDecodedBytesLimit()) +
                                 " bytes";
      kxrxSetLastFailure(Kxcore::eImageTooLarge, KxString::fromUtf8(reason));
      return {};
    }
    return ExRasterModule::imageFromFile(path, flags);
  }

  bool saveImageByExtension(const KxGiRasterImage*, const KxString& fileName,
                            KxRxFlagsChain) override {
    throw KxError_FileException(Kxcore::eFileWriteError, fileName, u"No space left on device");
  }
};

}  // namespace

extern "C" KXRASTER_EXPORT int kxrxGetApiVersion(int32_t* major, int32_t* minor, int32_t* build,
                                                 int32_t* revision) {
  *major = 26;
  *minor = *build = *revision = 0;
  return 0;
}

extern "C" KXRASTER_EXPORT KxRxModule* kxrxCreateModuleObject(void**) {
  return new FailingModule;
}
