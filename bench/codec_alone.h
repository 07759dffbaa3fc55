#pragma once
// The codec libraries alone, as a program that wants nothing but the pixels
// uses them: a PNG through libspng to 8-bit RGB (a palette image to its
// indices), a JPEG through TurboJPEG to BGR, a TIFF through libtiff strip by
// strip or tile by tile, each into one new block of the host allocator (the
// kind of memory the module's images get), top row first, rows packed. The
// floor the imaging library's decoders are held against.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace kxbench {

struct FreeBlock {
  void operator()(uint8_t* block) const;
};

struct Decoded {
  std::unique_ptr<uint8_t[], FreeBlock> pixels;
  size_t bytes = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t channels = 0;  // 1: palette indices, 3: RGB (BGR from JPEG)
};

// By the file's first bytes; throws std::runtime_error on anything it does
// not decode (not PNG, JPEG or TIFF, not 8 bits, a library's error).
Decoded decodeAlone(const std::string& path);

}  // namespace kxbench
