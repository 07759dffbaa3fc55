// Decoding into a loaded image: files under the process-wide lock, encoded
// files in memory, and the measuring that precedes a file's decode.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <mutex>
#include <string>

#include "loader/loader_objects.h"
#include "tests/loader/loader_test_support.h"

namespace {

using kxtest::Bytes;
using kxtest::imageWidth;
using kxtest::newLoadedImage;

class DirectLoad : public kxtest::LoaderFileTest {};

bool lockIsFree() {
  if (!KxLoader::loadLock.try_lock()) return false;
  KxLoader::loadLock.unlock();
  return true;
}

TEST_F(DirectLoad, AFileThatDoesNotDecodeLeavesNoImageAndTheLockFree) {
  const Bytes bmp = kxtest::bmp24(3, 2);
  const Bytes cut(bmp.begin(), bmp.begin() + 20);
  const struct {
    const char* what;
    KxString path;
  } cases[] = {
      {"missing", missingFile("gone.bmp")},
      {"not an image", writeFile("notes.bmp", Bytes(64, 'x'))},
      {"empty", writeFile("empty.png", {})},
      {"cut in its header", writeFile("cut.bmp", cut)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const KxSmartPtr<KxExGiImageImpl> loaded = newLoadedImage();
    ASSERT_TRUE(loaded->loadFromMemory(bmp.data(), uint32_t(bmp.size())));
    EXPECT_FALSE(loaded->loadDirect(c.path.kwszPtr()));
    EXPECT_EQ(loaded->image(), nullptr);
    EXPECT_TRUE(loaded->isUsingFullImage());
    EXPECT_EQ(loaded->width(), 0u);
    EXPECT_TRUE(lockIsFree());
  }
}

// While another holds the lock, no decode gets anywhere, not even as far as
// dropping the image it replaces; once the lock is free both go on, one
// after the other, and leave it free.
TEST_F(DirectLoad, DecodesWaitForTheLock) {
  const KxString path = writeFile("three.bmp", kxtest::bmp24(3, 2));
  const Bytes held = kxtest::bmp24(5, 1);
  const KxSmartPtr<KxExGiImageImpl> first = newLoadedImage();
  const KxSmartPtr<KxExGiImageImpl> second = newLoadedImage();
  ASSERT_TRUE(first->loadFromMemory(held.data(), uint32_t(held.size())));
  ASSERT_TRUE(second->loadFromMemory(held.data(), uint32_t(held.size())));

  std::unique_lock<std::mutex> lock(KxLoader::loadLock);
  auto decode = [&path](KxExGiImageImpl* loaded) { return loaded->loadDirect(path.kwszPtr()); };
  std::future<bool> firstDone = std::async(std::launch::async, decode, first.get());
  std::future<bool> secondDone = std::async(std::launch::async, decode, second.get());
  // Loads that ignored the lock would be done long before.
  EXPECT_EQ(firstDone.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  EXPECT_EQ(secondDone.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  EXPECT_EQ(imageWidth(first->currentImage()), 5u);
  EXPECT_EQ(imageWidth(second->currentImage()), 5u);
  lock.unlock();

  EXPECT_TRUE(firstDone.get());
  EXPECT_TRUE(secondDone.get());
  EXPECT_EQ(first->width(), 3u);
  EXPECT_EQ(second->width(), 3u);
  EXPECT_TRUE(lockIsFree());
}

TEST(LoadFromMemory, BytesTheLibraryRejectsLeaveAnImageWithoutABitmap) {
  const KxSmartPtr<KxExGiImageImpl> loaded = newLoadedImage();
  const Bytes garbage(40, 0x77);
  EXPECT_FALSE(loaded->loadFromMemory(garbage.data(), uint32_t(garbage.size())));
  ASSERT_NE(loaded->image(), nullptr);
  EXPECT_EQ(loaded->dibRecord(), nullptr);
  EXPECT_EQ(loaded->width(), 0u);
  EXPECT_FALSE(loaded->loadFromMemory(nullptr, 0));
  EXPECT_EQ(loaded->dibRecord(), nullptr);
}

TEST_F(DirectLoad, ALoadMeasuresTheFileFirst) {
  const KxString path = writeFile("measured.bmp", kxtest::bmp24(6, 4));
  const KxSmartPtr<KxExGiImageImpl> loaded = newLoadedImage();
  ASSERT_TRUE(loaded->loadLargeImage(path.kwszPtr()));
  EXPECT_EQ(std::u16string(loaded->sourcePath()), std::u16string(path.kwszPtr()));
  EXPECT_EQ(loaded->sourceWidth(), 6u);
  EXPECT_EQ(loaded->sourceHeight(), 4u);
  EXPECT_TRUE(loaded->isUsingFullImage());
  EXPECT_EQ(loaded->width(), 6u);

  // A path too long to name a background load is kept nowhere.
  const std::u16string longPath = std::u16string(path.kwszPtr()) + u"/" + std::u16string(600, u'a');
  EXPECT_FALSE(loaded->loadLargeImage(longPath.c_str()));
  EXPECT_EQ(std::u16string(loaded->sourcePath()), u"");
  EXPECT_EQ(loaded->image(), nullptr);
}

}  // namespace
