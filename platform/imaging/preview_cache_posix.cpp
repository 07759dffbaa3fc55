// The per-user cache of preview files: $XDG_CACHE_HOME/kxraster/previews or
// ~/.cache/kxraster/previews, private to the user.
#include <nettle/md5.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "host/kxerror.h"
#include "host/kxstring.h"
#include "platform/imaging/preview_cache.h"

namespace Vimg {

namespace {

void failWithErrno(const char* what) {
  kxrxSetLastFailure(Kxcore::eCantOpenFile,
                     KxString::fromUtf8(std::string(what) + ": " + std::strerror(errno)));
}

// Only an absolute $XDG_CACHE_HOME counts, as the base directory rules say.
// False when the user has no home folder either.
bool cacheBase(std::string& base) {
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  if (xdg && xdg[0] == '/') {
    base = xdg;
    return true;
  }
  const char* home = std::getenv("HOME");
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if ((!home || home[0] != '/') &&
      ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found)
    home = found->pw_dir;
  if (!home || home[0] != '/') return false;
  base = std::string(home) + "/.cache";
  return true;
}

constexpr char kPreviewLevels[] = "/kxraster/previews/";

// Makes the folder if it is missing. A folder of ours must be a real folder
// (no link), owned by this user and closed to everyone else: a folder others
// can write could have a preview put in it for a file that it does not show.
bool privateFolder(const std::string& folder, bool ours) {
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    failWithErrno("cannot make the cache folder");
    return false;
  }
  if (!ours) return true;
  struct stat status {};
  if (::lstat(folder.c_str(), &status) != 0) {
    failWithErrno("cannot see the cache folder");
    return false;
  }
  if (!S_ISDIR(status.st_mode) || status.st_uid != ::geteuid() || (status.st_mode & 077) != 0) {
    kxrxSetLastFailure(Kxcore::eCantOpenFile, u"the cache folder is not private to this user");
    return false;
  }
  return true;
}

}  // namespace

bool md5Digest(std::string_view bytes, uint8_t digest[16]) {
  md5_ctx context;
  md5_init(&context);
  md5_update(&context, bytes.size(), reinterpret_cast<const uint8_t*>(bytes.data()));
  md5_digest(&context, MD5_DIGEST_SIZE, digest);
  return true;
}

bool previewFolder(std::u16string& folder) {
  std::string base;
  if (!cacheBase(base)) {
    kxrxSetLastFailure(Kxcore::eCantOpenFile, u"the user has no home folder for a cache");
    return false;
  }
  if (!privateFolder(base, false)) return false;
  for (const char* level : {"/kxraster", "/kxraster/previews"})
    if (!privateFolder(base + level, true)) return false;
  folder = KxString::fromUtf8(base + kPreviewLevels).kwszPtr();
  return true;
}

bool isInPreviewFolder(const std::string& path) {
  std::string folder;
  if (!cacheBase(folder)) return false;
  folder += kPreviewLevels;
  return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
         path.find('/', folder.size()) == std::string::npos;
}

}  // namespace Vimg
