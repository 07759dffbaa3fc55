#pragma once
// Shared pieces of the loaded-image tests: new loaded images, small BMP files
// the imaging library decodes, a folder for them, and large files with the
// registry's and the loaders' view of their background loads.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/kx_object_impl.h"
#include "host/kx_smart_ptr.h"
#include "host/os.h"
#include "host/vimg.h"
#include "loader/ex_gi_image_impl.h"
#include "loader/loader_objects.h"
#include "tests/host_path.h"
#include "tests/support/bmp_builder.h"
#include "tests/support/os_objects.h"
#include "tests/support/temp_folder.h"

namespace kxtest {

// A new counted loaded image (or a test's kind of one) whose only reference
// the holder has.
template <class T = KxExGiImageImpl>
KxSmartPtr<T> newLoadedImage() {
  KxSmartPtr<T> holder;
  holder.attach(KxRxObjectImpl<T>::createObject());
  return holder;
}

// A 24-bit BMP of the given size whose pixel bytes run from seed on; the
// padding of each row is zero.
inline Bytes bmp24(int32_t width, int32_t height, uint8_t seed = 1) {
  BmpParts parts;
  parts.width = width;
  parts.height = height;
  const size_t rowBytes = size_t(width * 3 + 3) / 4 * 4;
  parts.pixels.resize(rowBytes * size_t(height));
  for (size_t i = 0; i < parts.pixels.size(); ++i)
    parts.pixels[i] = i % rowBytes < size_t(width) * 3 ? uint8_t(seed + i) : 0;
  return parts.build();
}

// Width and height of the large test files: 4800 x 4800 RGB decodes to 69
// MB, above the 64 MiB that makes a file large, and compresses to little.
constexpr int32_t kLargeSide = 4800;

inline uint8_t sample(int32_t x, int32_t y, int channel) { return uint8_t(x * 3 + y * 5 + channel * 70); }

// The rows of a 24-bit image whose pixel (x, y) (y from the top) is
// sample(x, y, c) in RGB: BGR, bottom row first, as its bitmap holds them.
inline Bytes largeRows(int32_t width, int32_t height) {
  const size_t stride = (size_t(width) * 3 + 3) / 4 * 4;
  Bytes rows(stride * size_t(height));
  for (int32_t y = 0; y < height; ++y) {
    uint8_t* row = rows.data() + size_t(height - 1 - y) * stride;
    for (int32_t x = 0; x < width; ++x)
      for (int c = 0; c < 3; ++c) row[size_t(x) * 3 + size_t(c)] = sample(x, y, 2 - c);
  }
  return rows;
}

// A 24-bit RGB PNG of largeRows(width, height).
inline void writeLargePng(const std::filesystem::path& path, int32_t width, int32_t height) {
  const Bytes rows = largeRows(width, height);
  Vimg::BitmapInfo info{};
  info.bmiHeader = {40, width, height, 1, 24, 0, 0, 0, 0, 0, 0};
  ASSERT_TRUE(Vimg::ImageUtils::writeDibPng(toKxString(path).kwszPtr(), &info, rows.data()));
}

// Where the imaging library keeps its previews from now on.
inline void setCacheFolder(const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder);
#if defined(_WIN32)
  SetEnvironmentVariableW(L"LOCALAPPDATA", folder.wstring().c_str());
#else
  setenv("XDG_CACHE_HOME", folder.c_str(), 1);
#endif
}

inline uint32_t imageWidth(const Vimg::Image* image) { return image ? uint32_t(image->size().width) : 0; }

// Loaded images of large files, whose full image a loader process delivers.
using Loaded = KxSmartPtr<KxExGiImageImpl>;

constexpr auto kLoadLimit = std::chrono::seconds(60);

inline Loaded open(const KxString& path) {
  Loaded image = newLoadedImage();
  EXPECT_TRUE(image->loadFile(path.kwszPtr()));
  return image;
}

// Polls as the host does until the full image is in place or the load failed.
inline bool settles(KxExGiImageImpl& image) {
  return waitFor(
      [&] {
        image.image();
        return image.isUsingFullImage() || !image.isLoadOk();
      },
      kLoadLimit);
}

inline std::shared_ptr<KxLoader::PendingLoadRecord> entryOf(const KxString& path) {
  const std::lock_guard<std::mutex> hold(KxLoader::registryLock);
  const auto found = KxLoader::pendingLoadRegistry.find(path);
  return found == KxLoader::pendingLoadRegistry.end() ? nullptr : found->second;
}

// -1 when the file has no entry.
inline int32_t userCountOf(const KxString& path) {
  const auto entry = entryOf(path);
  return entry ? entry->userCount : -1;
}

// The ids of the loader processes the module started that still run, as
// the module's next poll or start finds them (which reaps the others).
inline std::vector<unsigned long> runningLoaders() {
  const std::lock_guard<std::mutex> hold(KxLoader::registryLock);
  std::vector<unsigned long> ids;
  for (const auto& loader : KxLoader::loaderProcesses)
    if (!loader->hasEnded()) ids.push_back(KxOs::processId(loader->process));
  return ids;
}

// A fresh folder for the test's files, removed with the test.
class LoaderFileTest : public ::testing::Test {
 protected:
  KxString writeFile(const std::string& name, const Bytes& bytes) const {
    const std::filesystem::path path = m_folder.file(name);
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return toKxString(path);
  }
  KxString missingFile(const std::string& name) const { return toKxString(m_folder.file(name)); }

 private:
  TempFolder m_folder{"kxloader"};
};

}  // namespace kxtest
