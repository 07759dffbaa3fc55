#pragma once
// The preview cache: how its files are named (preview_cache.cpp), from the
// pieces each platform provides and the stamp of the file a preview shows.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "host/os.h"
#include "host/vimg.h"
#include "platform/imaging/bitmap.h"
#include "platform/imaging/byte_source.h"

namespace Vimg {

// The name GetMd5TempFile gives the preview of the file at path when the
// file has that stamp; empty, with the reason recorded, when there is no
// cache folder. A preview made from an open file is filed under the stamp
// of that open file, never under what a second look at the path finds:
// the file may have been replaced in between.
void previewFileFor(const char16_t* path, const KxOs::FileStamp& stamp, std::u16string& cacheFile);

// Whether target is a file of the cache folder other than preview, a name
// previewFileFor gave: a rendering written there would be found for
// another file, or another state of this one.
bool namesAnotherPreview(const std::u16string& target, const std::u16string& preview);

// The preview file the input holds, as UserBuffer::decodePreviewFile
// decodes it, into preview.
PreviewFile decodeCachedPreview(const ByteSource& input, Size size, std::unique_ptr<Bitmap>& preview);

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
