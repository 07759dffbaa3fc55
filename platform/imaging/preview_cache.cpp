#include "platform/imaging/preview_cache.h"

#include <cstring>

#include "host/kxerror.h"
#include "host/kxstring.h"
#include "host/os.h"
#include "host/vimg.h"
#include "platform/imaging/codecs.h"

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

namespace {

uint32_t bigEndian32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

bool notAPreview(const char16_t* reason) {
  kxrxSetLastFailure(Kxcore::eInvalidImageData, reason);
  return false;
}

// The signature and IHDR chunk at the start, the IEND chunk at the end.
bool looksLikePreview(const ByteSource& input, Size size) {
  static constexpr uint8_t kStart[16] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
  static constexpr uint8_t kEnd[12] = {0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82};
  uint8_t start[25], end[sizeof kEnd];
  if (input.readAt(0, start, sizeof start) != sizeof start || std::memcmp(start, kStart, sizeof kStart) != 0)
    return notAPreview(u"the cached preview is not a PNG file");
  if (bigEndian32(start + 16) != uint32_t(size.width) || bigEndian32(start + 20) != uint32_t(size.height))
    return notAPreview(u"the cached preview is not of the preview's size");
  if (start[24] > 8) return notAPreview(u"the cached preview has samples of more than 8 bits");
  // A preview is renamed into place whole; one cut short since (a full
  // disk, a copy broken off) would still decode, to rows it no longer holds.
  if (input.size() < sizeof start + sizeof end ||
      input.readAt(input.size() - sizeof end, end, sizeof end) != sizeof end || std::memcmp(end, kEnd, sizeof end) != 0)
    return notAPreview(u"the cached preview is cut short");
  return true;
}

}  // namespace

PreviewFile decodeCachedPreview(const ByteSource& input, Size size, std::unique_ptr<Bitmap>& preview) {
  preview.reset();
  if (size.width <= 0 || size.height <= 0) {
    kxrxSetLastFailure(Kxcore::eNotApplicable, u"a preview has at least one pixel a side");
    return PreviewFile::kBad;
  }
  if (looksLikePreview(input, size)) preview = decodeWholePng(input);
  // What was decoded of a file that failed a read lacks bytes it has.
  if (input.readFailed()) {
    preview.reset();
    kxrxSetLastFailure(Kxcore::eFileReadError, u"reading the file failed");
    return PreviewFile::kBad;
  }
  if (preview) return PreviewFile::kDecoded;
  // What only this process lacks says nothing of the file.
  const Kxcore::ErrorStatus status = kxrxLastFailure().status;
  return status == Kxcore::eOverDecodedBytesLimit || status == Kxcore::eOutOfMemory ? PreviewFile::kNotNow
                                                                                     : PreviewFile::kBad;
}

}  // namespace Vimg
