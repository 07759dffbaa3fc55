// The BMP reader, the BMP writer and the reader again, over the input.
#include <cstddef>
#include <cstdint>

#include "fuzz/bmp_round_trip_fuzz.h"
#include "fuzz/fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return abortIfBroken("BMP round trip", BmpRoundTripFuzz::checkInput(data, size));
}
