#pragma once
// The module's imageFromFile over a .bmp file holding the input: the imaging
// library's view of the file, or the module's own BMP reader where the
// library gives up, and then every row and the palette read through the
// raster image interface as a host reads them. A plain function, so that
// the fuzz target and its replay program run the very same checks.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/bmp_stream_fuzz.h"
#include "fuzz/heap_peak.h"
#include "fuzz/image_fuzz.h"
#include "fuzz/input_file.h"
#include "host/kxerror.h"
#include "host/kxmemory.h"
#include "host/vimg.h"
#include "module/ex_raster_module.h"

namespace BmpFallbackFuzz {

// Bit 0 of the last byte (which stays part of the data) lowers the ceiling,
// bit 1 asks for type BMP in the flags. An image comes with a depth and
// rows it can show; no image comes with a reason. Either way the input takes no more
// heap than the library's reading of its format or the module's BMP
// reader may.
inline std::string checkInput(const FuzzFiles::InputFile& file, const uint8_t* data, size_t size) {
  static KxRasterModuleObject module(nullptr);
  const uint8_t options = size > 0 ? data[size - 1] : 0;
  const uint64_t ceiling = options & 1 ? ImageFuzz::kSmallCeiling : ImageFuzz::kCeiling;
  kxrxSetDecodedBytesLimit(ceiling);
  const uint32_t askBmp[] = {0x20544D46u, 0x20504D42u, 0, 0};
  const KxRxFlagsChain flags = options & 2 ? askBmp : nullptr;
  if (!file.write(data, size)) return "cannot write the input's file";

  const std::string format = Vimg::ImageUtils::fileFormatName(file.units());
  const uint64_t bound = std::max(ImageFuzz::heapBound(format, data, size, ceiling),
                                  ImageFuzz::heapBound("BMP", data, size, ceiling));
  std::string broken;
  {
    const HeapPeak::Scope heap;
    kxrxClearLastFailure();
    KxSmartPtr<KxGiRasterImage> image = module.imageFromFile(file.name(), flags);
    if (!image) {
      if (kxrxLastFailure().status == Kxcore::eOk) broken = "no image and no reason";
    } else {
      // The module's reader keeps an uncompressed image of no rows as it is.
      const unsigned depth = image->colorDepth();
      if (depth != 1 && depth != 2 && depth != 4 && depth != 8 && depth != 16 && depth != 24 && depth != 32)
        broken = "depth " + std::to_string(depth);
      else if (image->scanLineSize() < kxrxBmpRowBytes(image->pixelWidth(), depth))
        broken = "rows shorter than the width needs";
      else
        BmpStreamFuzz::copyEverything(*image);
    }
    if (broken.empty()) broken = ImageFuzz::checkHeap(heap, bound);
  }
  FuzzFiles::removePreview(file.units());
  return broken;
}

}  // namespace BmpFallbackFuzz
