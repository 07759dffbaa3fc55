// The smallest host of the KxRaster module: it loads the module, opens one
// image file through it and prints the image's size and format.
//   minimal_host MODULE FILE
// A large file opens as a preview while the module's loader (loadImage,
// which must lie beside this program) decodes it; the sizes are the full
// image's either way.
#include <cstdint>
#include <cstdio>
#include <exception>
#include <string>

#include "host/ex_gi_image.h"
#include "host/kx_smart_ptr.h"
#include "host/kxerror.h"
#include "host/module_entry_types.h"
#include "host/raster_convert.h"
#include "host/raster_image.h"
#include "host/rx_module.h"
#include "host/service_table.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace {

// The host interface version this host was written against.
constexpr int32_t kInterfaceVersion = 26;

#if defined(_WIN32)
void* openLibrary(const char* path) { return LoadLibraryA(path); }
void* entry(void* library, const char* name) {
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
}
void closeLibrary(void* library) { FreeLibrary(static_cast<HMODULE>(library)); }
#else
void* openLibrary(const char* path) { return dlopen(path, RTLD_NOW | RTLD_LOCAL); }
void* entry(void* library, const char* name) { return dlsym(library, name); }
void closeLibrary(void* library) { dlclose(library); }
#endif

// The format the image was decoded from. The module's raster service
// (service slot 7, there while the module is initialised) names it for the
// loaded image behind a file view; an image without one was read whole by
// the module's own BMP reader.
std::string formatOf(const KxGiRasterImage& image) {
  auto* loaded = static_cast<KxExGiImage*>(image.internalData());
  if (!loaded) return "BMP";
  const auto* service = dynamic_cast<const KxRxRasterSvr*>(kxrxGetService(7));
  const char16_t* name = service ? service->imageFormatName(loaded) : nullptr;
  return name && *name ? KxString(name).toUtf8() : "an unnamed format";
}

int describe(KxRxRasterServices& services, const char* file) {
  const KxString path = KxString::fromUtf8(file);
  const KxSmartPtr<KxGiRasterImage> image = services.imageFromFile(path, nullptr);
  if (!image) {
    std::fprintf(stderr, "minimal_host: cannot open %s: %s\n", file,
                 kxrxLastFailure().reason.toUtf8().c_str());
    return 1;
  }
  std::printf("%s: %u x %u, %u bits per pixel, %s\n", file, image->pixelWidth(),
              image->pixelHeight(), image->colorDepth(), formatOf(*image).c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: minimal_host MODULE FILE\n");
    return 2;
  }
  void* library = openLibrary(argv[1]);
  if (!library) {
    std::fprintf(stderr, "minimal_host: cannot load %s\n", argv[1]);
    return 1;
  }
  const auto getApiVersion =
      reinterpret_cast<KxrxGetApiVersionFunc>(entry(library, "kxrxGetApiVersion"));
  const auto createModuleObject =
      reinterpret_cast<KxrxCreateModuleObjectFunc>(entry(library, "kxrxCreateModuleObject"));
  int32_t major = 0, minor = 0, build = 0, revision = 0;
  if (!getApiVersion || !createModuleObject ||
      (getApiVersion(&major, &minor, &build, &revision), major != kInterfaceVersion)) {
    std::fprintf(stderr, "minimal_host: %s is not a module of interface version %d\n", argv[1],
                 int(kInterfaceVersion));
    closeLibrary(library);
    return 1;
  }

  // The module takes the instance handle over; the library stays ours to unload.
  void* instanceHandle = library;
  KxRxModule* module = createModuleObject(&instanceHandle);
  KxRxRasterServices* services = module ? KxRxRasterServices::cast(module) : nullptr;
  int status = 1;
  if (!services) {
    std::fprintf(stderr, "minimal_host: %s gave no raster services module object\n", argv[1]);
  } else {
    try {
      module->initModule();
      status = describe(*services, argv[2]);
    } catch (const std::exception& failure) {
      std::fprintf(stderr, "minimal_host: %s\n", failure.what());
    }
    // Every image is released by now: shut the module down, then unload it.
    module->uninitModule();
  }
  if (module) module->destroyModule();
  closeLibrary(library);
  return status;
}
