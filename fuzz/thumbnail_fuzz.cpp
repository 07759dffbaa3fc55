/*
 * Feeds each fuzz input to the thumbnail checks; an empty answer means they held.
 */
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_target.h"
#include "fuzz/thumbnail_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return abortIfBroken("thumbnail", ThumbnailFuzz::checkInput(data, size));
}
