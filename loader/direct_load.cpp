#include <memory>
#include <mutex>
#include <string>

#include "host/vimg.h"
#include "loader/ex_gi_image_impl.h"
#include "loader/loader_objects.h"

std::unique_ptr<Vimg::Image> KxExGiImageImpl::decodeFileImage(const char16_t* path) {
  const size_t characters = std::char_traits<char16_t>::length(path);
  const Vimg::StringBuffer name(path, 2 * characters + 2, 2);
  const Vimg::FileSpecifier file(name, 0);
  // The image takes the descriptor over; its own memory is had first, so
  // that the descriptor never leaks.
  return std::unique_ptr<Vimg::Image>(
      new Vimg::Image(new Vimg::FileReadDescriptor(file), Vimg::DataModel::TileSize(5)));
}

// Whatever fails, the library or the lock, the object is left without an
// image and the lock free.
bool KxExGiImageImpl::loadDirect(const char16_t* path) {
  std::unique_lock<std::mutex> lock(KxLoader::loadLock, std::defer_lock);
  try {
    lock.lock();
    replaceImage(nullptr);
    std::unique_ptr<Vimg::Image> image = decodeFileImage(path);
    if (!image->isValid()) return false;
    replaceImage(std::move(image));
    m_loadOk = true;
    return true;
  } catch (...) {
    dropImage();
    return false;
  }
}

bool KxExGiImageImpl::loadFromMemory(const void* data, uint32_t size) {
  replaceImage(std::make_unique<Vimg::Image>());
  return m_currentImage->getUserBuffer()->decodeMemory(data, size) == 0;
}

bool KxExGiImageImpl::loadFromBitmapHandle(void* bitmap, void* second, bool flag) {
  replaceImage(std::make_unique<Vimg::Image>());
  return m_currentImage->getUserBuffer()->fromBitmapHandle(bitmap, second, flag) != 0;
}
