#pragma once
// The preview cache's pieces that each platform provides; GetMd5TempFile
// (preview_cache.cpp) names a file from them and the file's stamp.
#include <cstdint>
#include <string>
#include <string_view>

namespace Vimg {

// The MD5 digest of bytes; false when the system has none to give.
bool md5Digest(std::string_view bytes, uint8_t digest[16]);

// The cache folder, made if missing and checked to be the user's alone,
// ending in a separator. False, with the reason recorded, when there is no
// such folder.
bool previewFolder(std::u16string& folder);

#if !defined(_WIN32)
// Whether path names a file in the cache folder, as previewFolder names it
// (the folder is not made here): the PNG writer makes such files the user's
// alone. On Windows the folder's permissions pass to the files in it.
bool isInPreviewFolder(const std::string& path);
#endif

}  // namespace Vimg
