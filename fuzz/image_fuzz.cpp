// One format's decoder over the input in memory. The build names the format
// (fuzz/CMakeLists.txt): KX_IMAGE_DECODER, KX_IMAGE_INFO, KX_IMAGE_FORMAT (as
// the library names it) and KX_IMAGE_NAME.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_target.h"
#include "fuzz/image_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return abortIfBroken(KX_IMAGE_NAME,
                       ImageFuzz::checkInput(KX_IMAGE_DECODER, KX_IMAGE_INFO, KX_IMAGE_FORMAT, data, size));
}
