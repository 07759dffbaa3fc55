// The module's imageFromFile over a .bmp file holding the input.
#include <cstddef>
#include <cstdint>

#include "fuzz/bmp_fallback_fuzz.h"
#include "fuzz/fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const FuzzFiles::InputFile file(FuzzFiles::inFolder("input.bmp"));
  return abortIfBroken("BMP fallback", BmpFallbackFuzz::checkInput(file, data, size));
}
