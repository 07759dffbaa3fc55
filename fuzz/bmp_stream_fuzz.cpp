// The BMP reader over a memory stream holding the input.
#include <cstddef>
#include <cstdint>

#include "fuzz/bmp_stream_fuzz.h"
#include "fuzz/fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return abortIfBroken("BMP stream", BmpStreamFuzz::checkInput(data, size));
}
