/*
 * Answers questions about files and processes, and flushes, renames and deletes files, through
 * POSIX calls that take paths as UTF-8. Failures show in the return value, with the reason left in
 * errno for lastErrorText, so a caller must ask for the text before another call overwrites it.
 * Injected test faults set errno themselves, so callers meet them as they would real failures.
 */
#include "host/os.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <system_error>

#include "platform/kxbase/fault_injection.h"

namespace {

std::string nativePath(const KxString& path) { return path.toUtf8(); }

// The most links one name may lead through, as the kernel allows.
constexpr int kMaxLinks = 40;

}  // namespace

unsigned long KxOs::currentProcessId() { return static_cast<unsigned long>(getpid()); }

// An id no pid_t holds names no process here.
bool KxOs::processIsGone(unsigned long processId) {
  // kill reads 0 and negative numbers as process groups, so neither may reach it; 4294967295 would
  // turn into -1 in the cast.
  if (processId == 0 || processId > static_cast<unsigned long>(INT_MAX)) return false;
  // Signal 0 sends nothing and only checks the target. EPERM means the process exists under
  // another user, so ESRCH alone counts as gone.
  return kill(pid_t(processId), 0) != 0 && errno == ESRCH;
}

KxString KxOs::lastErrorText() {
  return KxString::fromUtf8(std::generic_category().message(errno));
}

KxOs::FileKind KxOs::fileKind(const KxString& path) {
  struct stat info;
  // stat follows links, so a dangling link is kMissing.
  if (stat(nativePath(path).c_str(), &info) != 0)
    return errno == ENOENT || errno == ENOTDIR ? FileKind::kMissing : FileKind::kOther;
  return S_ISREG(info.st_mode) ? FileKind::kRegular : FileKind::kOther;
}

KxString KxOs::finalPathName(const KxString& path) {
  std::string name = nativePath(path);
  for (int i = 0; i < kMaxLinks; ++i) {
    struct stat info;
    if (lstat(name.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) break;
    // readlink cuts a long target silently and adds no terminator. The spare byte makes a cut
    // visible: a completely filled buffer is refused. Some file systems report size 0 for links,
    // hence the fallback of 255.
    std::string target(size_t(info.st_size > 0 ? info.st_size : 255) + 1, '\0');
    const ssize_t length = readlink(name.c_str(), target.data(), target.size());
    if (length <= 0 || size_t(length) >= target.size()) break;  // changed while we looked
    target.resize(size_t(length));
    if (target.front() == '/') {
      name = target;
    } else {
      const size_t slash = name.rfind('/');
      // A relative target counts from the link's own folder: /a/b pointing to c gives /a/c.
      name = (slash == std::string::npos ? std::string() : name.substr(0, slash + 1)) + target;
    }
  }
  return KxString::fromUtf8(name);
}

int KxOs::pathFindFileName(const KxString& path) { return path.reverseFind(u'/') + 1; }

bool KxOs::canWriteFile(const KxString& path) {
  // AT_EACCESS checks the effective user, as opening the file would, not the real one.
  return faccessat(AT_FDCWD, nativePath(path).c_str(), W_OK, AT_EACCESS) == 0;
}

bool KxOs::copyFilePermissions(const KxString& model, const KxString& file) {
  if (kxrxTestFaultHere(KxFaults::kWrite)) {
    errno = EPERM;
    return false;
  }
  struct stat info;
  // The mask drops the file type and keeps the permission, set-id and sticky bits.
  return stat(nativePath(model).c_str(), &info) == 0 && chmod(nativePath(file).c_str(), info.st_mode & 07777) == 0;
}

bool KxOs::flushFileBuffers(const KxString& path) {
  const int fd = open(nativePath(path).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  int result;
  do {
    result = kxrxTestFaultHere(KxFaults::kSync) ? (errno = EIO, -1) : fsync(fd);
  } while (result != 0 && errno == EINTR);
  // close may overwrite the errno of fsync.
  const int error = errno;
  close(fd);
  errno = error;
  return result == 0;
}

bool KxOs::moveFileReplacing(const KxString& from, const KxString& to) {
  if (kxrxTestFaultHere(KxFaults::kRename)) {
    errno = EIO;
    return false;
  }
  return rename(nativePath(from).c_str(), nativePath(to).c_str()) == 0;
}

bool KxOs::deleteFile(const KxString& path) { return unlink(nativePath(path).c_str()) == 0; }

std::vector<KxString> KxOs::fileNamesStartingWith(const KxString& folder, const KxString& prefix) {
  std::vector<KxString> names;
  DIR* entries = opendir(folder.isEmpty() ? "." : nativePath(folder).c_str());
  if (!entries) return names;
  const std::string start = nativePath(prefix);
  while (const dirent* entry = readdir(entries))
    if (std::strncmp(entry->d_name, start.c_str(), start.size()) == 0) names.push_back(KxString::fromUtf8(entry->d_name));
  closedir(entries);
  return names;
}

namespace {

KxOs::FileStamp stampOf(const struct stat& info) {
  // Nanoseconds since 1970: 2 s and 5 ns give 2000000005.
  return {uint64_t(info.st_size), uint64_t(info.st_mtim.tv_sec) * 1000000000u + uint64_t(info.st_mtim.tv_nsec)};
}

}  // namespace

bool KxOs::fileStamp(const KxString& path, FileStamp& stamp) {
  struct stat info;
  if (stat(nativePath(path).c_str(), &info) != 0) return false;
  stamp = stampOf(info);
  return true;
}

bool KxOs::openFileStamp(int file, FileStamp& stamp) {
  struct stat info;
  if (fstat(file, &info) != 0) return false;
  stamp = stampOf(info);
  return true;
}
