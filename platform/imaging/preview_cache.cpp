#include "platform/imaging/preview_cache.h"

#include "host/kxerror.h"
#include "host/kxstring.h"
#include "host/os.h"
#include "host/vimg.h"

namespace Vimg {

// The name is the hexadecimal MD5 of the path's UTF-8 bytes followed by the
// file's size and modification time (64 bits each, little-endian): a changed
// file gets a new name, so that a stale rendering is never found.
void previewFileFor(const char16_t* path, const KxOs::FileStamp& stamp, std::u16string& cacheFile) {
  cacheFile.clear();
  std::u16string folder;
  if (!previewFolder(folder)) return;
  std::string message = KxString(path).toUtf8();
  // Fixed-width fields after the path: no two sources share a message.
  for (const uint64_t value : {stamp.size, stamp.modified})
    for (int shift = 0; shift < 64; shift += 8) message += char(uint8_t(value >> shift));
  uint8_t digest[16];
  if (!md5Digest(message, digest)) {
    kxrxSetLastFailure(Kxcore::eNotApplicable, u"the system has no MD5 digest");
    return;
  }
  cacheFile = folder;
  for (const uint8_t byte : digest) {
    cacheFile += u"0123456789abcdef"[byte >> 4];
    cacheFile += u"0123456789abcdef"[byte & 15];
  }
  cacheFile += u".png";
}

void GetMd5TempFile(const char16_t* path, std::u16string& cacheFile) {
  cacheFile.clear();
  if (!path || !*path) {
    kxrxSetLastFailure(Kxcore::eCantOpenFile, u"the file name is empty");
    return;
  }
  KxOs::FileStamp stamp;
  if (!KxOs::fileStamp(KxString(path), stamp)) {
    kxrxSetLastFailure(Kxcore::eCantOpenFile, KxOs::lastErrorText());
    return;
  }
  previewFileFor(path, stamp, cacheFile);
}

bool namesAnotherPreview(const std::u16string& target, const std::u16string& preview) {
  const size_t folderEnd = preview.find_last_of(KxOs::kPathSeparator) + 1;
  return !preview.empty() && target != preview && target.size() > folderEnd &&
         target.compare(0, folderEnd, preview, 0, folderEnd) == 0 &&
         target.find(KxOs::kPathSeparator, folderEnd) == std::u16string::npos;
}

}  // namespace Vimg
