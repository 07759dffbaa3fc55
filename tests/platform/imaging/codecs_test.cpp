#include "platform/imaging/codecs.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using Vimg::Format;

TEST(SniffFormat, TellsFormatsByTheirFirstBytes) {
  struct Case {
    std::string bytes;
    Format format;
  };
  // A TGA header: ID length, colour map type, image type, colour map origin
  // (2), length (2), entry bits, x, y, width, height (2 each), depth, descriptor.
  const std::string tga24 = std::string("\0\0\2\0\0\0\0\0\0\0\0\0\x10\0\x08\0\x18\0", 18);
  const Case cases[] = {
      {"BM" + std::string(16, '\0'), Format::kBmp},
      {"\x89PNG\r\n\x1a\n", Format::kPng},
      {"\xFF\xD8\xFF\xE0", Format::kJpeg},
      {std::string("II*\0", 4), Format::kTiff},
      {std::string("MM\0*", 4), Format::kTiff},
      {"GIF89a", Format::kGif},
      {std::string("\0\0\0\x0CjP  \r\n\x87\n", 12), Format::kJp2},
      {"\xFF\x4F\xFF\x51", Format::kJ2k},
      {std::string("\0\0\1\0\1\0", 6), Format::kIco},
      {std::string("\0\0\2\0\1\0", 6), Format::kIco},
      // Starts like a cursor directory, but with no image in it: a TGA file.
      {tga24, Format::kTga},
      {std::string("\0\0\1\0\0\0", 6), Format::kUnknown},
      {"hello, world", Format::kUnknown},
      {"", Format::kUnknown},
  };
  for (const Case& c : cases) {
    const Vimg::MemorySource input(c.bytes.data(), c.bytes.size());
    EXPECT_EQ(Vimg::sniffFormat(input), c.format) << Vimg::formatName(c.format) << " " << c.bytes.size();
  }
}

}  // namespace
