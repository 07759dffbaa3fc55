// The imaging library's entries for a file by name, over the input written
// to a file of the name the build gives (KX_HOST_FILE, fuzz/CMakeLists.txt).
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_target.h"
#include "fuzz/host_image_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const FuzzFiles::InputFile file(FuzzFiles::inFolder(KX_HOST_FILE));
  return abortIfBroken(KX_HOST_FILE, HostImageFuzz::checkInput(file, data, size));
}
