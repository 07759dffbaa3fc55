// The module's imageFromFile over a .bmp file holding the input.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/bmp_fallback_fuzz.h"
#include "fuzz/fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
#if defined(_WIN32)
  // wine's GDI+ keeps a file open after some loads it fails (BMPs of JPEG or
  // Huffman compression): each input gets a file of its own there.
  static unsigned inputs = 0;
  const FuzzFiles::InputFile file(FuzzFiles::inFolder("input" + std::to_string(inputs++) + ".bmp"));
#else
  static const FuzzFiles::InputFile file(FuzzFiles::inFolder("input.bmp"));
#endif
  return abortIfBroken("BMP fallback", BmpFallbackFuzz::checkInput(file, data, size));
}
