#pragma once
// Shared pieces of the loaded-image tests: new loaded images, small BMP files
// the imaging library decodes, and a folder for them.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "host/kx_object_impl.h"
#include "host/kx_smart_ptr.h"
#include "host/vimg.h"
#include "loader/ex_gi_image_impl.h"
#include "tests/host_path.h"
#include "tests/support/bmp_builder.h"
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
