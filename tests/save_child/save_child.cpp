// Saves one image to a file again and again, so that tests can kill a save
// at any moment or race two saves to one name.
//   save_child TARGET SEED WIDTH HEIGHT COUNT [STARTED]
// The image is 24-bit, its bytes made from SEED. COUNT 0 saves until killed.
// STARTED, when given, is created once the image is ready, just before the
// first save.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "host/kx_object_impl.h"
#include "host/kx_smart_ptr.h"
#include "host/kxerror.h"
#include "image/ex_gi_raster_image.h"
#include "module/ex_raster_module.h"

int main(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr, "usage: save_child TARGET SEED WIDTH HEIGHT COUNT [STARTED]\n");
    return 2;
  }
  const KxString target = KxString::fromUtf8(argv[1]);
  const unsigned seed = unsigned(std::strtoul(argv[2], nullptr, 10));
  const unsigned width = unsigned(std::strtoul(argv[3], nullptr, 10));
  const unsigned height = unsigned(std::strtoul(argv[4], nullptr, 10));
  const long count = std::strtol(argv[5], nullptr, 10);

  KxExGiRasterImage* image = KxRxObjectImpl<KxExGiRasterImage>::createObject();
  KxSmartPtr<KxGiRasterImage> holder;
  holder.attach(image);
  image->setSizeAndDepth(width, height, 24);
  const int size = int(image->scanLineSize() * height);
  image->pixels().resize(size);
  uint8_t* pixels = image->pixels().asArrayPtr();
  for (int i = 0; i < size; ++i) pixels[i] = uint8_t(i * 7 + (i >> 11) + seed * 101);

  if (argc > 6) std::ofstream(argv[6]).put('1');
  KxRasterModuleObject module{nullptr};
  try {
    for (long i = 0; count == 0 || i < count; ++i) {
      if (!module.saveImageToFile(image, target, 0x20504D42u, nullptr)) {
        std::fprintf(stderr, "save_child: the save returned false\n");
        return 1;
      }
    }
  } catch (const KxError& error) {
    std::fprintf(stderr, "save_child: %s\n", error.what());
    return 1;
  }
  return 0;
}
