/*
 * Checks a bitmap's memory layout, size limits, grey palette and copying through its public calls.
 * Each test makes its own bitmaps with create, passing width, height, bits per pixel, palette
 * entries and a ceiling on pixel bytes. A refused create gives a null result and records a status,
 * so tests that go on to use a bitmap assert it first.
 */
#include "platform/imaging/bitmap.h"

#include <gtest/gtest.h>

#include <cstring>

#include "host/kxerror.h"
#include "host/kxmemory.h"

namespace {

using Vimg::Bitmap;

TEST(Bitmap, RecordDescribesRowsBottomFirstWithBmpStride) {
  auto bitmap = Bitmap::create(3, 2, 24, 0, 1000);
  ASSERT_TRUE(bitmap);
  const Vimg::DibRecord& record = *bitmap->record();
  // Three 24-bit pixels take 9 bytes, rounded up to a multiple of four.
  EXPECT_EQ(record.stride, 12u);
  EXPECT_EQ(record.rowCount, 2u);
  EXPECT_EQ(record.bitCount, 24u);
  EXPECT_EQ(record.colorTableSize, 0u);
  EXPECT_EQ(record.bitmapInfo->bmiHeader.biSize, 40u);
  EXPECT_EQ(record.bitmapInfo->bmiHeader.biHeight, 2);
  // The top row is stored last.
  EXPECT_EQ(bitmap->row(0), record.bits + 12);
  EXPECT_EQ(bitmap->row(1), record.bits);
}

TEST(Bitmap, FinishZeroesPaddingSpareBitsAndMissingRows) {
  auto bitmap = Bitmap::create(3, 3, 1, 2, 1000);
  ASSERT_TRUE(bitmap);
  // Three rows of 4 bytes, dirtied so that finish has something to clear.
  std::memset(bitmap->bits(), 0xFF, 12);
  bitmap->finish(1);  // only the top row was decoded
  // Three 1-bit pixels fill the top three bits; the other five and the three padding bytes must be
  // zero.
  const uint8_t top[4] = {0xE0, 0, 0, 0};
  EXPECT_EQ(std::memcmp(bitmap->row(0), top, 4), 0);
  const uint8_t zero[4] = {};
  EXPECT_EQ(std::memcmp(bitmap->row(1), zero, 4), 0);
  EXPECT_EQ(std::memcmp(bitmap->row(2), zero, 4), 0);
}

TEST(Bitmap, RefusesSizesBeforeAllocating) {
  struct Case {
    uint32_t width, height, bits, entries;
    uint64_t plausible;
    Kxcore::ErrorStatus status;
  };
  // A ceiling of ~0 rules out eImageTooLarge, so those rows reach the other checks.
  const Case cases[] = {
      {0, 1, 24, 0, 1000, Kxcore::eInvalidImageData},
      {1, 0x80000000u, 8, 256, ~0ull, Kxcore::eInvalidImageData},
      {1, 1, 16, 0, 1000, Kxcore::eInvalidImageData},
      {1, 1, 1, 3, 1000, Kxcore::eInvalidImageData},
      {1000, 1000, 24, 0, 2999999, Kxcore::eImageTooLarge},
      {0x7FFFFFFF, 0x7FFFFFFF, 32, 0, ~0ull, Kxcore::eOverDecodedBytesLimit},
  };
  for (const Case& c : cases) {
    // Without this, a status left by the previous case could pass for this one's.
    kxrxClearLastFailure();
    EXPECT_FALSE(Bitmap::create(c.width, c.height, c.bits, c.entries, c.plausible))
        << c.width << "x" << c.height << "x" << c.bits;
    EXPECT_EQ(kxrxLastFailure().status, c.status) << c.width << "x" << c.height;
  }
  // 1000 rows of 3000 bytes meet the ceiling exactly, which is allowed.
  EXPECT_TRUE(Bitmap::create(1000, 1000, 24, 0, 3000000));
}

TEST(Bitmap, GreyPaletteSpansBlackToWhite) {
  auto bitmap = Bitmap::create(1, 1, 4, 16, 100);
  ASSERT_TRUE(bitmap);
  bitmap->setGreyPalette();
  EXPECT_EQ(bitmap->palette()[0].rgbRed, 0);
  // Sixteen greys are 255 / 15 = 17 apart.
  EXPECT_EQ(bitmap->palette()[1].rgbGreen, 17);
  EXPECT_EQ(bitmap->palette()[15].rgbBlue, 255);
}

TEST(Bitmap, CopySharesNothing) {
  auto bitmap = Bitmap::create(2, 2, 8, 256, 100);
  ASSERT_TRUE(bitmap);
  bitmap->setGreyPalette();
  std::memset(bitmap->bits(), 7, 8);
  bitmap->setResolution(300, 150, 1);
  auto twin = bitmap->copy();
  ASSERT_TRUE(twin);
  // Overwriting the source after the copy would show through if the pixels were shared.
  std::memset(bitmap->bits(), 9, 8);
  EXPECT_EQ(twin->bits()[0], 7);
  EXPECT_EQ(twin->palette()[255].rgbRed, 255);
  EXPECT_EQ(twin->record()->resolutionX, 300);
  EXPECT_EQ(twin->resolutionUnit(), 1);
}

}  // namespace
