// Named mappings and mutexes over POSIX shared memory.
#include <fcntl.h>
#include <nettle/sha2.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <string>
#include <string_view>

#include "host/os.h"

namespace {

constexpr std::string_view kHashedPrefix = "kxh-";
// Bytes of the hash (hex digits twice as many) and of the name's end kept
// beside it: 1 + 4 + 32 + 1 + 120 stays well within NAME_MAX.
constexpr size_t kHashBytes = 16;
constexpr size_t kReadableTail = 120;

bool readable(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

// The POSIX shared-memory name for an object name. A name we hash never
// passes as given, so that no given name can take a hashed one's place.
std::string sharedName(const KxString& name) {
  const std::string utf8 = name.toUtf8();
  const bool fits = !utf8.empty() && utf8.size() <= NAME_MAX && utf8 != "." && utf8 != ".." &&
                    utf8.find('/') == std::string::npos && utf8.find('\0') == std::string::npos &&
                    !utf8.starts_with(kHashedPrefix);
  if (fits) return "/" + utf8;

  sha256_ctx context;
  sha256_init(&context);
  sha256_update(&context, utf8.size(), reinterpret_cast<const uint8_t*>(utf8.data()));
  uint8_t digest[kHashBytes];
  sha256_digest(&context, sizeof digest, digest);
  std::string hashed = "/";
  hashed += kHashedPrefix;
  for (const uint8_t byte : digest) {
    hashed += "0123456789abcdef"[byte >> 4];
    hashed += "0123456789abcdef"[byte & 15];
  }
  hashed += '-';
  const size_t tail = utf8.size() > kReadableTail ? utf8.size() - kReadableTail : 0;
  for (size_t i = tail; i < utf8.size(); ++i) hashed += readable(utf8[i]) ? utf8[i] : '_';
  return hashed;
}

void closeKeepingErrno(int fd) {
  const int error = errno;
  close(fd);
  errno = error;
}

// A new object under the name, or -1 (EEXIST when the name is taken).
int createShared(const std::string& name, uint64_t size) {
  if (size == 0 || size > uint64_t(INT64_MAX)) {
    errno = EINVAL;
    return -1;
  }
  const int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  if (fd < 0) return -1;
  // Reserved now: pages of a sparse object that /dev/shm cannot hold would
  // only fail when first touched, as SIGBUS.
  const int error = posix_fallocate(fd, 0, off_t(size));
  if (error != 0) {
    shm_unlink(name.c_str());
    close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

// The object must be a regular one this user made for itself, as
// createShared makes them: another user could have made the name ours to
// find, with contents of its choosing, or could write into one that others
// may write.
bool ours(int fd, struct stat& info) {
  if (fstat(fd, &info) != 0) return false;
  if (!S_ISREG(info.st_mode) || info.st_uid != geteuid() || (info.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    errno = EACCES;
    return false;
  }
  return true;
}

}  // namespace

struct KxOs::FileMapping {
  int fd;
  bool writable;
  std::string createdName;  // set on the handle that created the name
};

KxOs::FileMapping* KxOs::createFileMapping(const KxString& name, uint64_t size) {
  const std::string shared = sharedName(name);
  const int fd = createShared(shared, size);
  return fd < 0 ? nullptr : new FileMapping{fd, true, shared};
}

KxOs::FileMapping* KxOs::openFileMapping(const KxString& name, Access access) {
  const bool writable = access == Access::kAll;
  const int fd = shm_open(sharedName(name).c_str(), writable ? O_RDWR : O_RDONLY, 0);
  if (fd < 0) return nullptr;
  struct stat info;
  if (!ours(fd, info)) {
    closeKeepingErrno(fd);
    return nullptr;
  }
  if (info.st_size == 0) {
    close(fd);
    errno = ENOENT;
    return nullptr;
  }
  return new FileMapping{fd, writable, {}};
}

KxOs::MappedView KxOs::mapViewOfFile(FileMapping* mapping, Access access) {
  if (!mapping) {
    errno = EINVAL;
    return {};
  }
  const bool writable = access == Access::kAll;
  if (writable && !mapping->writable) {
    errno = EACCES;
    return {};
  }
  struct stat info;
  if (fstat(mapping->fd, &info) != 0) return {};
  if (info.st_size <= 0 || uint64_t(info.st_size) > SIZE_MAX) {
    errno = info.st_size <= 0 ? EINVAL : ENOMEM;
    return {};
  }
  void* address = mmap(nullptr, size_t(info.st_size), writable ? PROT_READ | PROT_WRITE : PROT_READ,
                       MAP_SHARED, mapping->fd, 0);
  if (address == MAP_FAILED) return {};
  return MappedView{address, uint64_t(info.st_size)};
}

bool KxOs::unmapViewOfFile(const MappedView& view) {
  if (!view.address) {
    errno = EINVAL;
    return false;
  }
  return munmap(view.address, size_t(view.size)) == 0;
}

bool KxOs::faultInForWriting(void* address, uint64_t bytes) {
  // Pages of a mapping start on page boundaries: the range is widened to them.
  const auto pageSize = uintptr_t(sysconf(_SC_PAGESIZE));
  const uintptr_t begin = reinterpret_cast<uintptr_t>(address) & ~(pageSize - 1);
  const uintptr_t end = reinterpret_cast<uintptr_t>(address) + size_t(bytes);
  return madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE) == 0;
}

void KxOs::closeHandle(FileMapping* mapping) {
  if (!mapping) return;
  close(mapping->fd);
  if (!mapping->createdName.empty()) shm_unlink(mapping->createdName.c_str());
  delete mapping;
}

namespace {

// The shared-memory object of a named mutex. Its creator sizes it, sets the
// mutex up and only then marks it ready; whoever opens it meanwhile waits.
struct SharedMutex {
  std::atomic<uint32_t> ready;
  pthread_mutex_t mutex;
};
static_assert(std::atomic<uint32_t>::is_always_lock_free);
constexpr uint32_t kReady = 0x584D584B;  // "KXMX"

// How long an opener waits for the creator to finish: setting a mutex up
// takes microseconds, so an object that stays unready was left by a creator
// that died on the way.
constexpr long kReadyWaitNanoseconds = 10'000'000;
constexpr long kReadyPollNanoseconds = 100'000;

bool setUp(SharedMutex* shared) {
  pthread_mutexattr_t attributes;
  if (pthread_mutexattr_init(&attributes) != 0) return false;
  // Robust, so that an owner that dies never wedges the others; recursive,
  // as a Windows mutex is for its owning thread.
  const bool made = pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED) == 0 &&
                    pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST) == 0 &&
                    pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE) == 0 &&
                    pthread_mutex_init(&shared->mutex, &attributes) == 0;
  pthread_mutexattr_destroy(&attributes);
  if (made) shared->ready.store(kReady, std::memory_order_release);
  return made;
}

SharedMutex* mapMutex(int fd) {
  void* address = mmap(nullptr, sizeof(SharedMutex), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  return address == MAP_FAILED ? nullptr : static_cast<SharedMutex*>(address);
}

void pause(long& waited) {
  const timespec step{0, kReadyPollNanoseconds};
  nanosleep(&step, nullptr);
  waited += kReadyPollNanoseconds;
}

// Maps an existing mutex object once its creator has made it ready. An
// object of another size is no mutex (a mapping of that name: Windows, too,
// refuses a mutex under a mapping's name).
SharedMutex* openExisting(int fd) {
  struct stat info;
  if (!ours(fd, info)) return nullptr;
  long waited = 0;
  while (info.st_size == 0 && waited < kReadyWaitNanoseconds) {
    pause(waited);
    if (fstat(fd, &info) != 0) return nullptr;
  }
  if (info.st_size != off_t(sizeof(SharedMutex))) {
    errno = info.st_size == 0 ? EAGAIN : EINVAL;
    return nullptr;
  }
  SharedMutex* shared = mapMutex(fd);
  if (!shared) return nullptr;
  while (shared->ready.load(std::memory_order_acquire) != kReady && waited < kReadyWaitNanoseconds)
    pause(waited);
  if (shared->ready.load(std::memory_order_acquire) != kReady) {
    munmap(shared, sizeof(SharedMutex));
    errno = EAGAIN;
    return nullptr;
  }
  return shared;
}

}  // namespace

struct KxOs::NamedMutex {
  SharedMutex* shared;
  std::string createdName;  // set on the handle that created the name
};

KxOs::NamedMutex* KxOs::createMutex(const KxString& name, bool* alreadyExisted) {
  const std::string shared = sharedName(name);
  // Between a creation that finds the name taken and the open, its creator
  // may remove it: then create again.
  for (int attempt = 0; attempt < 8; ++attempt) {
    int fd = createShared(shared, sizeof(SharedMutex));
    if (fd >= 0) {
      SharedMutex* mutex = mapMutex(fd);
      close(fd);
      if (!mutex || !setUp(mutex)) {
        const int error = errno;
        if (mutex) munmap(mutex, sizeof(SharedMutex));
        shm_unlink(shared.c_str());
        errno = error;
        return nullptr;
      }
      if (alreadyExisted) *alreadyExisted = false;
      return new NamedMutex{mutex, shared};
    }
    if (errno != EEXIST) return nullptr;
    fd = shm_open(shared.c_str(), O_RDWR, 0);
    if (fd < 0) {
      if (errno == ENOENT) continue;
      return nullptr;
    }
    SharedMutex* mutex = openExisting(fd);
    closeKeepingErrno(fd);
    if (!mutex) return nullptr;
    if (alreadyExisted) *alreadyExisted = true;
    return new NamedMutex{mutex, {}};
  }
  errno = EAGAIN;
  return nullptr;
}

KxOs::WaitResult KxOs::waitForMutex(NamedMutex* mutex, uint32_t milliseconds) {
  if (!mutex) {
    errno = EINVAL;
    return WaitResult::kFailed;
  }
  // pthread_mutex_timedlock measures against CLOCK_REALTIME.
  timespec deadline;
  clock_gettime(CLOCK_REALTIME, &deadline);
  deadline.tv_sec += time_t(milliseconds / 1000);
  deadline.tv_nsec += long(milliseconds % 1000) * 1'000'000;
  if (deadline.tv_nsec >= 1'000'000'000) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1'000'000'000;
  }
  const int result = pthread_mutex_timedlock(&mutex->shared->mutex, &deadline);
  switch (result) {
    case 0:
      return WaitResult::kAcquired;
    case EOWNERDEAD:
      // The owner died holding it: the mutex is ours and usable again.
      if (pthread_mutex_consistent(&mutex->shared->mutex) == 0) return WaitResult::kAbandoned;
      pthread_mutex_unlock(&mutex->shared->mutex);
      errno = ENOTRECOVERABLE;
      return WaitResult::kFailed;
    case ETIMEDOUT:
      return WaitResult::kTimeout;
    default:
      errno = result;
      return WaitResult::kFailed;
  }
}

bool KxOs::releaseMutex(NamedMutex* mutex) {
  if (!mutex) {
    errno = EINVAL;
    return false;
  }
  const int result = pthread_mutex_unlock(&mutex->shared->mutex);
  if (result != 0) errno = result;
  return result == 0;
}

void KxOs::closeHandle(NamedMutex* mutex) {
  if (!mutex) return;
  munmap(mutex->shared, sizeof(SharedMutex));
  if (!mutex->createdName.empty()) shm_unlink(mutex->createdName.c_str());
  delete mutex;
}

bool KxOs::removeSharedName(const KxString& name) { return shm_unlink(sharedName(name).c_str()) == 0; }
