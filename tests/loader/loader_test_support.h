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
#include "tests/support/large_png.h"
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
  const KxLoader::Registry::Locked held = KxLoader::registry.lock();
  const auto found = held.pendingLoads.find(path);
  return found == held.pendingLoads.end() ? nullptr : found->second;
}

// -1 when the file has no entry.
inline int32_t userCountOf(const KxString& path) {
  const auto entry = entryOf(path);
  return entry ? entry->userCount : -1;
}

// The ids of the loader processes the module started that still run, as
// the module's next poll or start finds them (which reaps the others).
inline std::vector<unsigned long> runningLoaders() {
  const KxLoader::Registry::Locked held = KxLoader::registry.lock();
  std::vector<unsigned long> ids;
  for (const auto& loader : held.loaderProcesses)
    if (!loader->hasEnded()) ids.push_back(KxOs::processId(loader->process));
  return ids;
}

// At a test's end: its loaders gone and no entry left (what is left is
// cleared, so that the next test starts anew).
inline void expectNoLoadLeft() {
  EXPECT_TRUE(waitFor([] { return runningLoaders().empty(); }, std::chrono::seconds(10)))
      << "a loader outlived its images";
  const KxLoader::Registry::Locked held = KxLoader::registry.lock();
  EXPECT_TRUE(held.pendingLoads.empty());
  held.pendingLoads.clear();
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
