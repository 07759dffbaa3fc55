// The raster conversion of an image drawn from the input.
#include <cstddef>
#include <cstdint>

#include "fuzz/convert_fuzz.h"
#include "fuzz/fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return abortIfBroken("Conversion", ConvertFuzz::checkInput(data, size));
}
