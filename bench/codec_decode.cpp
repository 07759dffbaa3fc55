// The floor of bench/process_runs.py for an encoded image: the codec library
// alone decoding FILE, in a process of its own, into fresh memory of the kind
// the module's images get.
//
//   codec_decode FILE
#include <cstdio>
#include <stdexcept>

#include "bench/codec_alone.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: codec_decode FILE\n");
    return 2;
  }
  try {
    kxbench::decodeAlone(argv[1]);
  } catch (const std::runtime_error& error) {
    std::fprintf(stderr, "codec_decode: %s\n", error.what());
    return 1;
  }
  return 0;
}
