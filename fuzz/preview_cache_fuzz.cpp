// The module's reading of a cached preview, the input being the preview.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_target.h"
#include "fuzz/preview_cache_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The large file whose preview it is: only its name and stamp count.
  static const FuzzFiles::InputFile source = [] {
    FuzzFiles::InputFile made(FuzzFiles::inFolder("source.png"));
    const uint8_t bytes[] = {'s', 'o', 'u', 'r', 'c', 'e'};
    made.write(bytes, sizeof bytes);
    return made;
  }();
  return abortIfBroken("preview cache", PreviewCacheFuzz::checkInput(source, data, size));
}
