// The loaded image as the host sees it: options, the host's DIB, size and
// resolution, replacing the image, loading and reloading files.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "tests/loader/loader_test_support.h"

namespace {

using kxtest::Bytes;
using kxtest::imageWidth;
using kxtest::newLoadedImage;

// All steps run on one object, so a row expects what the earlier rows left behind: the -3 written
// at index 2 in the fifth row is still expected in the last one. Rows therefore can't be reordered
// or dropped alone. Options 0 and 1 turn any nonzero number into true, while a null value and the
// indexes 5 and -1 change nothing.
TEST(LoadedImage, OptionsAreKeptForTheHost) {
  const KxSmartPtr<KxExGiImageImpl> loaded = newLoadedImage();
  const int32_t seven = 7, zero = 0, minus = -3;
  const struct Step {
    int32_t index;
    const int32_t* value;
    bool option0, option1;
    int32_t option2, option3, option4;
  } steps[] = {
      {0, nullptr, false, false, 0, 0, 255},  // the new object's options
      {0, &seven, true, false, 0, 0, 255},
      {1, &seven, true, true, 0, 0, 255},
      {1, &zero, true, false, 0, 0, 255},
      {2, &minus, true, false, -3, 0, 255},
      {3, &seven, true, false, -3, 7, 255},
      {4, &zero, true, false, -3, 7, 0},
      {4, nullptr, true, false, -3, 7, 0},
      {5, &seven, true, false, -3, 7, 0},
      {-1, &seven, true, false, -3, 7, 0},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.index);
    loaded->setImageOption(step.index, step.value);
    // imageOption hands back an untyped pointer, so the cast has to match the stored type: bool
    // for 0 and 1, int32_t for 2 to 4.
    EXPECT_EQ(*static_cast<const bool*>(loaded->imageOption(0)), step.option0);
    EXPECT_EQ(*static_cast<const bool*>(loaded->imageOption(1)), step.option1);
    EXPECT_EQ(*static_cast<const int32_t*>(loaded->imageOption(2)), step.option2);
    EXPECT_EQ(*static_cast<const int32_t*>(loaded->imageOption(3)), step.option3);
    EXPECT_EQ(*static_cast<const int32_t*>(loaded->imageOption(4)), step.option4);
  }
  // Index 5 is left out of the null checks because it answers with the format name, even when
  // there is no image.
  EXPECT_EQ(loaded->imageOption(6), nullptr);
  EXPECT_EQ(loaded->imageOption(-1), nullptr);
}

TEST(LoadedImage, FormatNameIsEmptyTextWithoutAnImage) {
  const KxSmartPtr<KxExGiImageImpl> loaded = newLoadedImage();
  const auto* none = static_cast<const char16_t*>(loaded->imageOption(5));
  ASSERT_NE(none, nullptr);
  EXPECT_EQ(std::u16string(none), u"");

  const Bytes bmp = kxtest::bmp24(3, 2);
  ASSERT_TRUE(loaded->loadFromMemory(bmp.data(), uint32_t(bmp.size())));
  EXPECT_EQ(std::u16string(static_cast<const char16_t*>(loaded->imageOption(5))), u"BMP");
  EXPECT_EQ(std::u16string(loaded->formatName()), u"BMP");
}

// A DIB that counts its deletions.
class CountingDib : public Vimg::CDib {
 public:
  // The bitmap data is static, so it exists before the base constructor receives it and outlasts
  // every CountingDib.
  explicit CountingDib(int& deletions) : CDib(&kInfo, kBits), m_deletions(deletions) {}
  ~CountingDib() override { ++m_deletions; }

 private:
  // Two 24-bit pixels take 6 bytes, and a row is padded to a multiple of four, hence the image
  // size of 8 and the two zero bytes ending kBits.
  static constexpr Vimg::BitmapInfo kInfo{{40, 2, 1, 1, 24, 0, 8, 0, 0, 0, 0}, {}};
  static constexpr uint8_t kBits[8] = {1, 2, 3, 4, 5, 6, 0, 0};
  // The count lives outside the object so that a test can read it after the deletion.
  int& m_deletions;
};

// setDib only borrows the pointer. Whatever releaseDib has not deleted still belongs to the test,
// which must delete it itself.
TEST(LoadedImage, TheHostsDibIsDeletedOnlyByReleaseDibAndOnlyOnce) {
  KxSmartPtr<KxExGiImageImpl> loaded = newLoadedImage();
  EXPECT_EQ(loaded->dib(), nullptr);
  EXPECT_EQ(loaded->dibWidth(), 0);
  EXPECT_EQ(loaded->dibBits(), nullptr);

  int firstDeletions = 0, secondDeletions = 0, thirdDeletions = 0;
  auto* first = new CountingDib(firstDeletions);
  auto* second = new CountingDib(secondDeletions);
  loaded->setDib(first);
  EXPECT_EQ(loaded->dib(), first);
  EXPECT_EQ(loaded->dibWidth(), 2);
  EXPECT_EQ(loaded->dibHeight(), 1);
  EXPECT_EQ(loaded->dibNumber(), first->GetNumColors());
  EXPECT_EQ(loaded->dibPointer(), first->GetBitmapInfo());
  EXPECT_EQ(loaded->dibBits(), first->GetBits());

  // Replacing a DIB drops the old pointer without deleting it, so first stays valid until the test
  // deletes it below.
  loaded->setDib(second);
  EXPECT_EQ(firstDeletions, 0);
  EXPECT_EQ(loaded->dib(), second);
  loaded->releaseDib();
  // The second call finds no DIB, because the first one cleared the pointer as well as deleting. A
  // pointer left behind would be deleted twice.
  loaded->releaseDib();
  EXPECT_EQ(secondDeletions, 1);
  EXPECT_EQ(loaded->dib(), nullptr);
  EXPECT_EQ(loaded->dibHeight(), 0);
  delete first;

  auto* third = new CountingDib(thirdDeletions);
  loaded->setDib(third);
  // Letting go of the loaded image with a DIB still set must not delete that DIB, or the delete
  // that follows would be the second.
  loaded.release();
  EXPECT_EQ(thirdDeletions, 0);
  delete third;
}

TEST(LoadedImage, SetImageTakesACopyAlsoOfTheImageItHolds) {
  const KxSmartPtr<KxExGiImageImpl> loaded = newLoadedImage();
  const Bytes bmp = kxtest::bmp24(3, 2, 40);
  ASSERT_TRUE(loaded->loadFromMemory(bmp.data(), uint32_t(bmp.size())));
  // The pixels start after the 14-byte file header and the 40-byte info header. A row of three
  // pixels is 9 bytes padded to 12, so two rows give 24 bytes.
  const Bytes rows(bmp.begin() + 54, bmp.end());

  // The source is the very image being replaced, so its pixels must be copied before it is let go.
  Vimg::Image* copy = loaded->setImage(*loaded->image());
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(loaded->image(), copy);
  const Vimg::DibRecord* record = loaded->dibRecord();
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(Bytes(record->bits, record->bits + rows.size()), rows);

  // A copy of someone else's image outlives it.
  {
    const KxSmartPtr<KxExGiImageImpl> other = newLoadedImage();
    const Bytes wider = kxtest::bmp24(5, 1);
    ASSERT_TRUE(other->loadFromMemory(wider.data(), uint32_t(wider.size())));
    EXPECT_NE(loaded->setImage(*other->image()), other->image());
  }
  // The other loaded image is gone by now, so these sizes can only come from the copy.
  EXPECT_EQ(loaded->width(), 5u);
  EXPECT_EQ(loaded->height(), 1u);
}

class LoadedImageFiles : public kxtest::LoaderFileTest {};

// The library's units (1 per inch, 2 per centimetre, 0 none) become the
// host's codes 5, 2 and 0.
TEST_F(LoadedImageFiles, ResolutionUnitsBecomeTheHostsCodes) {
  kxtest::BmpParts perMetre;
  perMetre.pixels = Bytes(24, 0);
  perMetre.pixelsPerMetreX = 2835;
  perMetre.pixelsPerMetreY = 3780;
  kxtest::BmpParts none = perMetre;
  none.pixelsPerMetreX = none.pixelsPerMetreY = 0;
  const struct {
    const char* what;
    KxString path;
    unsigned char code;
    double x, y;
  } cases[] = {
      {"BMP per metre", writeFile("per-metre.bmp", perMetre.build()), 2, 28.35, 37.8},
      {"BMP without", writeFile("none.bmp", none.build()), 0, 0.0, 0.0},
      {"TIFF per inch", kxtest::toKxString("../shared/imagecorpus/tiff/hopper.tif"), 5, 96.0, 96.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const KxSmartPtr<KxExGiImageImpl> loaded = newLoadedImage();
    ASSERT_TRUE(loaded->loadFile(c.path.kwszPtr()));
    // Starting from -1 shows that the zeros expected for the BMP without a resolution are really
    // written. For the other BMP, 2835 per metre becomes 28.35 per centimetre.
    double x = -1.0, y = -1.0;
    EXPECT_EQ(loaded->resolution(x, y), c.code);
    EXPECT_DOUBLE_EQ(x, c.x);
    EXPECT_DOUBLE_EQ(y, c.y);
  }
}

// Both cases return 0 but treat the arguments differently: with no image at all they are set to
// zero, and with an image that has no bitmap they are left alone.
TEST(LoadedImage, ResolutionWithoutABitmapLeavesTheCallersValues) {
  const KxSmartPtr<KxExGiImageImpl> loaded = newLoadedImage();
  double x = -1.0, y = -1.0;
  EXPECT_EQ(loaded->resolution(x, y), 0);
  EXPECT_EQ(x, 0.0);
  EXPECT_EQ(y, 0.0);

  // A default-constructed image gives the object an image to hold, but one without a bitmap.
  loaded->setImage(Vimg::Image());
  x = -1.0;
  y = -2.0;
  EXPECT_EQ(loaded->resolution(x, y), 0);
  EXPECT_EQ(x, -1.0);
  EXPECT_EQ(y, -2.0);
}

// A loaded image whose load mode a test sets.
class ModeImage : public KxExGiImageImpl {
 public:
  void setLoadMode(int32_t mode) { m_loadMode = mode; }
};

// Modes 0 and 2 load the file. Any other mode tried here is refused before the held image is
// touched.
TEST_F(LoadedImageFiles, LoadFileTakesOnlyTheTwoLoadModes) {
  const KxString path = writeFile("three.bmp", kxtest::bmp24(3, 2));
  const Bytes held = kxtest::bmp24(5, 1);
  for (const auto& [mode, loads] : {std::pair{0, true}, {2, true}, {1, false}, {-1, false}, {3, false}}) {
    SCOPED_TRACE(mode);
    const KxSmartPtr<ModeImage> loaded = newLoadedImage<ModeImage>();
    ASSERT_TRUE(loaded->loadFromMemory(held.data(), uint32_t(held.size())));
    // Comparing the pointer as well as the width shows that a refused load keeps the same image
    // object, not an equal replacement.
    const Vimg::Image* before = loaded->image();
    loaded->setLoadMode(mode);
    EXPECT_EQ(loaded->loadFile(path.kwszPtr()), loads);
    EXPECT_TRUE(loaded->isUsingFullImage());
    if (loads) {
      EXPECT_EQ(loaded->width(), 3u);
    } else {
      EXPECT_EQ(loaded->image(), before);
      EXPECT_EQ(loaded->width(), 5u);
      EXPECT_FALSE(loaded->reload());
    }
  }
}

// A reload that fails keeps the options and the image, while one that succeeds also sets options 0
// and 1 back to false.
TEST_F(LoadedImageFiles, ReloadLoadsTheFileOfTheImageAgainAndNothingElse) {
  const KxSmartPtr<KxExGiImageImpl> loaded = newLoadedImage();
  const int32_t on = 1;
  loaded->setImageOption(0, &on);
  EXPECT_FALSE(loaded->reload());
  EXPECT_TRUE(*static_cast<const bool*>(loaded->imageOption(0)));

  const Bytes held = kxtest::bmp24(5, 1);
  ASSERT_TRUE(loaded->loadFromMemory(held.data(), uint32_t(held.size())));
  const Vimg::Image* fromMemory = loaded->image();
  EXPECT_FALSE(loaded->reload());
  EXPECT_EQ(loaded->image(), fromMemory);

  const KxString path = writeFile("changing.bmp", kxtest::bmp24(3, 2));
  ASSERT_TRUE(loaded->loadFile(path.kwszPtr()));
  EXPECT_EQ(imageWidth(loaded->image()), 3u);
  // The same name now holds a wider picture, so a width of 7 proves that reload reads the file
  // again.
  writeFile("changing.bmp", kxtest::bmp24(7, 2));
  // Set after loadFile, so only the reload can have cleared it.
  loaded->setImageOption(1, &on);
  EXPECT_TRUE(loaded->reload());
  EXPECT_EQ(imageWidth(loaded->image()), 7u);
  EXPECT_FALSE(*static_cast<const bool*>(loaded->imageOption(0)));
  EXPECT_FALSE(*static_cast<const bool*>(loaded->imageOption(1)));

  // An image from elsewhere is not the file's.
  const Vimg::Image* given = loaded->setImage(Vimg::Image());
  // The file is still there and has just been reloaded, so it is setImage that makes this reload
  // fail.
  EXPECT_FALSE(loaded->reload());
  EXPECT_EQ(loaded->image(), given);
}

}  // namespace
