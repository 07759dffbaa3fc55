// File and memory streams against a model of a file.
#include <cstddef>
#include <cstdint>

#include "fuzz/stream_fuzz.h"
#include "fuzz/fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return abortIfBroken("Stream", StreamFuzz::checkInput(data, size));
}
