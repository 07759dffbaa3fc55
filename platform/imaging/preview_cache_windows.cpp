// The per-user cache of preview files: %LOCALAPPDATA%\kxraster\previews,
// which the profile's permissions keep to the user.
#include <windows.h>
#include <bcrypt.h>

#include "host/kxerror.h"
#include "host/kxstring.h"
#include "platform/imaging/preview_cache.h"

namespace Vimg {

namespace {

// wchar_t is 16 bits wide on Windows, so both types hold the same UTF-16 units; the pointer is
// good only while text lives unchanged.
const wchar_t* wide(const std::u16string& text) { return reinterpret_cast<const wchar_t*>(text.c_str()); }

// A real folder, made if missing; a link could lead anywhere.
bool folderAt(const std::u16string& folder) {
  // Makes the last level only, so the parent must exist. ERROR_ALREADY_EXISTS also comes back for
  // a plain file of that name, which the attributes below rule out.
  if (!CreateDirectoryW(wide(folder), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
    kxrxSetLastFailure(Kxcore::eCantOpenFile, u"cannot make the cache folder");
    return false;
  }
  const DWORD attributes = GetFileAttributesW(wide(folder));
  if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY) ||
      (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    kxrxSetLastFailure(Kxcore::eCantOpenFile, u"the cache folder is not a folder of this user");
    return false;
  }
  return true;
}

}  // namespace

bool md5Digest(std::string_view bytes, uint8_t digest[16]) {
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  BCRYPT_HASH_HANDLE hash = nullptr;
  // The chain stops at the first failure, leaving handles not yet opened null for the cleanup
  // below.
  const bool done =
      BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_MD5_ALGORITHM, nullptr, 0) == 0 &&
      BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0) == 0 &&
      BCryptHashData(hash, reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data())), ULONG(bytes.size()), 0) == 0 &&
      BCryptFinishHash(hash, digest, 16, 0) == 0;
  if (hash) BCryptDestroyHash(hash);
  if (algorithm) BCryptCloseAlgorithmProvider(algorithm, 0);
  return done;
}

bool previewFolder(std::u16string& folder) {
  wchar_t base[MAX_PATH];
  // The length is 0 when the variable is unset, and the size needed, at least MAX_PATH, when base
  // is too small to be filled.
  const DWORD length = GetEnvironmentVariableW(L"LOCALAPPDATA", base, MAX_PATH);
  // Only an absolute folder: a drive letter and a colon, or a share.
  const bool absolute = length >= 3 && length < MAX_PATH &&
                        ((base[1] == L':' && base[2] == L'\\') || (base[0] == L'\\' && base[1] == L'\\'));
  if (!absolute) {
    kxrxSetLastFailure(Kxcore::eCantOpenFile, u"the user has no local application data folder");
    return false;
  }
  folder.assign(reinterpret_cast<const char16_t*>(base), length);
  // Grows folder in place, parent first: C:\Local becomes C:\Local\kxraster, then
  // C:\Local\kxraster\previews. On failure folder keeps the level that was refused.
  for (const char16_t* level : {u"\\kxraster", u"\\previews"})
    if (!folderAt(folder += level)) return false;
  folder += u'\\';
  return true;
}

}  // namespace Vimg
