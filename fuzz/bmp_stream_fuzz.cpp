// Fuzz target for the BMP reader: the input is the stream's bytes.
// Built with -fsanitize=fuzzer it is a libFuzzer program (which also replays
// files given on its command line); built with KX_FUZZ_REPLAY it is a plain
// program that runs the same body over the files and folders it is given.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz/bmp_stream_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string broken = BmpStreamFuzz::checkInput(data, size);
  if (!broken.empty()) {
    std::fprintf(stderr, "BMP stream invariant broken: %s\n", broken.c_str());
    std::abort();
  }
  return 0;
}

#if defined(KX_FUZZ_REPLAY)
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

namespace {

int replayFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", path.string().c_str());
    return 1;
  }
  const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int failures = 0;
  int inputs = 0;
  for (int i = 1; i < argc; ++i) {
    const std::filesystem::path path(argv[i]);
    if (std::filesystem::is_directory(path)) {
      for (const auto& entry : std::filesystem::recursive_directory_iterator(path)) {
        if (!entry.is_regular_file()) continue;
        failures += replayFile(entry.path());
        ++inputs;
      }
    } else {
      failures += replayFile(path);
      ++inputs;
    }
  }
  std::printf("replayed %d inputs\n", inputs);
  return failures == 0 ? 0 : 1;
}
#endif
