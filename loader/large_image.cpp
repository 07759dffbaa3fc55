#include <algorithm>
#include <string>

#include "host/vimg.h"
#include "loader/ex_gi_image_impl.h"

// Measures the file, then decodes it directly: no file is large until previews and the loader process arrive.
bool KxExGiImageImpl::loadLargeImage(const char16_t* path) {
  // A path too long for the background load's names is never loaded in the
  // background and keeps no source path.
  const size_t characters = std::char_traits<char16_t>::length(path);
  const size_t kept = characters < kSourcePathCapacity ? characters : 0;
  std::copy(path, path + kept, m_sourcePath);
  m_sourcePath[kept] = 0;
  const Vimg::ImageInfo info = Vimg::ImageUtils::fastGetImageInfo(path);
  m_sourceWidth = info.status == 1 ? info.width : 0;
  m_sourceHeight = info.status == 1 ? info.height : 0;
  return loadDirect(path);
}
