/*
 * Checks byteCountText against a table of exact texts, mostly at the edges between units.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "image/byte_count_text.h"

namespace {

TEST(ByteCountText, BytesThenBinaryUnitsToATenth) {
  const struct {
    // A double, as the last rows exceed 64-bit integers; units stop at EiB, so 2^80 / 2^60 gives
    // 1048576.0.
    double bytes;
    const char* text;
  } cases[] = {
      {0, "0 bytes"},
      {1, "1 byte"},
      {1023, "1023 bytes"},
      {1024, "1.0 KiB"},
      {1536, "1.5 KiB"},
      {1024.0 * 1024 - 1, "1024.0 KiB"},  // rounded, not yet the next unit
      {1024.0 * 1024, "1.0 MiB"},
      {27.9 * 1024 * 1024 * 1024, "27.9 GiB"},
      {std::ldexp(1.0, 66), "64.0 EiB"},  // past what 64 bits count
      {std::ldexp(1.0, 80), "1048576.0 EiB"},
  };
  // A mismatch doesn't end the loop; the streamed count identifies its row.
  for (const auto& c : cases) EXPECT_EQ(byteCountText(c.bytes), c.text) << c.bytes;
}

}  // namespace
