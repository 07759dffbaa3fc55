// The host's reading of a loader's block, the input being the block.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_target.h"
#include "fuzz/loader_block_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return abortIfBroken("loader block", LoaderBlockFuzz::checkInput(data, size));
}
