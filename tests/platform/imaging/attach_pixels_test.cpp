// Taking over the pixels a loader process put in shared memory.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "host/kxerror.h"
#include "host/os.h"
#include "host/vimg.h"
#include "tests/support/os_objects.h"

namespace {

using kxtest::Mapping;
using kxtest::View;
using Vimg::DataModel;
using Vimg::Image;

// Rows of 1024 pixels at 8 bits, 8 of them: whole pages, so that the view
// ends where the rows do on every system.
constexpr int32_t kWidth = 1024;
constexpr int32_t kHeight = 8;
constexpr uint64_t kStride = 1024;
constexpr uint64_t kBytes = kStride * kHeight;

// A pixel object as the loader leaves one: rows whose bytes tell where they are.
struct PixelObject {
  explicit PixelObject(const KxString& name)
      : mapping(KxOs::createFileMapping(name, kBytes)), view(mapping.get(), KxOs::Access::kAll) {
    for (uint64_t i = 0; view.bytes() && i < kBytes; ++i) view.bytes()[i] = uint8_t(i * 7 + i / kStride);
  }
  Mapping mapping;
  View view;
};

bool attach(Image& image, const std::string& name, uint64_t byteSize = kBytes, uint64_t stride = kStride,
            Vimg::Size size = {kWidth, kHeight}, DataModel model = DataModel(DataModel::kDibRows, 8, 11811)) {
  return image.getUserBuffer()->attachPixels(byteSize, stride, size, model, name.c_str());
}

TEST(AttachPixels, RowsAreAViewOfTheLoadersObjectSharedByName) {
  const KxString name = kxtest::uniqueSharedName("pixels");
  auto object = std::make_unique<PixelObject>(name);
  ASSERT_NE(object->view.bytes(), nullptr);

  auto first = std::make_unique<Image>();
  ASSERT_TRUE(attach(*first, name.toUtf8())) << KxString(kxrxLastFailure().reason).toUtf8();
  ASSERT_TRUE(first->isValid());
  EXPECT_EQ(first->size().width, kWidth);
  EXPECT_EQ(first->size().height, kHeight);
  const Vimg::DibRecord* record = first->getUserBuffer()->dibRecord(0);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->rowCount, uint32_t(kHeight));
  EXPECT_EQ(record->stride, kStride);
  EXPECT_EQ(record->bitCount, 8u);
  EXPECT_EQ(record->bitmapInfo->bmiHeader.biWidth, kWidth);
  EXPECT_EQ(record->bitmapInfo->bmiHeader.biXPelsPerMeter, 11811);
  EXPECT_DOUBLE_EQ(record->resolutionX, 118.11);
  EXPECT_EQ(first->getUserBuffer()->resolutionUnit(), 2);
  EXPECT_EQ(std::memcmp(record->bits, object->view.bytes(), kBytes), 0);
  // A view, not a copy: what the loader's side changes shows.
  object->view.bytes()[kBytes - 1] ^= 0xFF;
  EXPECT_EQ(record->bits[kBytes - 1], object->view.bytes()[kBytes - 1]);

  // The colours come afterwards, as the block gives them.
  EXPECT_EQ(record->bitmapInfo->bmiHeader.biClrUsed, 256u);
  const uint8_t palette[8] = {1, 2, 3, 0, 4, 5, 6, 0};
  ASSERT_TRUE(first->getUserBuffer()->setPalette(palette, sizeof palette));
  record = first->getUserBuffer()->dibRecord(0);
  EXPECT_EQ(std::memcmp(record->bitmapInfo->bmiColors, palette, sizeof palette), 0);

  // A copy owns its rows.
  const Image copy(*first);
  const Vimg::DibRecord* copied = copy.getUserBuffer()->dibRecord(0);
  ASSERT_NE(copied, nullptr);
  EXPECT_NE(copied->bits, record->bits);
  EXPECT_EQ(std::memcmp(copied->bits, record->bits, kBytes), 0);

  // Another image of the name maps nothing new, also once the loader has
  // closed its object and (on POSIX) removed the name with it.
  object.reset();
  Image second;
  ASSERT_TRUE(attach(second, name.toUtf8())) << KxString(kxrxLastFailure().reason).toUtf8();
  EXPECT_EQ(second.getUserBuffer()->dibRecord(0)->bits, record->bits);
  first.reset();
  Image third;
  ASSERT_TRUE(attach(third, name.toUtf8()));
  EXPECT_EQ(third.getUserBuffer()->dibRecord(0)->bits[0], 0);

  // With the last image gone, so is the mapping, and with it the name.
  second.getUserBuffer()->clear();
  third.getUserBuffer()->clear();
  Image gone;
  EXPECT_FALSE(attach(gone, name.toUtf8()));
}

TEST(AttachPixels, ValuesThatDoNotDescribeTheObjectAreRefused) {
  const KxString name = kxtest::uniqueSharedName("pixels");
  const PixelObject object(name);
  ASSERT_NE(object.view.bytes(), nullptr);
  const std::string good = name.toUtf8();
  struct Case {
    const char* what;
    std::string name;
    uint64_t byteSize;
    uint64_t stride;
    Vimg::Size size;
    DataModel model;
  };
  const DataModel rows(DataModel::kDibRows, 8, 0);
  const Case cases[] = {
      {"no name", "", kBytes, kStride, {kWidth, kHeight}, rows},
      {"a name nobody made", good + "_missing", kBytes, kStride, {kWidth, kHeight}, rows},
      {"another data type", good, kBytes, kStride, {kWidth, kHeight}, DataModel(2, 8, 0)},
      {"16 bits per pixel", good, kBytes, 2 * kStride, {kWidth, kHeight / 2}, DataModel(DataModel::kDibRows, 16, 0)},
      {"a negative resolution", good, kBytes, kStride, {kWidth, kHeight}, DataModel(DataModel::kDibRows, 8, -1)},
      {"no width", good, 0, 0, {0, kHeight}, rows},
      {"a negative height", good, kStride, kStride, {kWidth, -1}, rows},
      {"a stride that is not the row size", good, kBytes - kHeight * 4, kStride - 4, {kWidth, kHeight}, rows},
      {"a byte size that is not the rows", good, kBytes - 1, kStride, {kWidth, kHeight}, rows},
      {"more rows than the object holds", good, kBytes + kStride, kStride, {kWidth, kHeight + 1}, rows},
      {"rows wider than the object", good, 4 * kBytes, 4 * kStride, {kWidth, kHeight}, DataModel(DataModel::kDibRows, 32, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Image image;
    kxrxClearLastFailure();
    EXPECT_FALSE(attach(image, c.name, c.byteSize, c.stride, c.size, c.model));
    EXPECT_FALSE(image.isValid());
    EXPECT_EQ(image.getUserBuffer()->dibRecord(0), nullptr);
    EXPECT_NE(kxrxLastFailure().status, Kxcore::eOk);
  }
  Image image;
  EXPECT_FALSE(image.getUserBuffer()->attachPixels(kBytes, kStride, {kWidth, kHeight}, rows, nullptr));
}

#if !defined(_WIN32)
TEST(AttachPixelsDeathTest, AttachedRowsAreReadOnly) {
  const KxString name = kxtest::uniqueSharedName("pixels");
  const PixelObject object(name);
  Image image;
  ASSERT_TRUE(attach(image, name.toUtf8()));
  uint8_t* bits = image.getUserBuffer()->dibRecord(0)->bits;
  EXPECT_DEATH(static_cast<volatile uint8_t*>(bits)[0] = 1, "");
}
#endif

}  // namespace
