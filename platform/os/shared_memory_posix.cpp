// Named mappings and mutexes over POSIX shared memory.
#include <fcntl.h>
#include <nettle/sha2.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>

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

// The names this process created and has not closed, for a fault's way
// out, where no lock may be taken: a slot is claimed, filled and then
// published, and taken back the same way round.
struct CreatedName {
  enum State : int { kFree, kClaimed, kPublished };
  std::atomic<int> state{kFree};
  char name[NAME_MAX + 2];
};
static_assert(std::atomic<int>::is_always_lock_free);
// The loader makes three; a process with more left open goes without.
CreatedName createdNames[16];

// The slot that holds name; -1 when all are taken.
int remember(const std::string& name) {
  for (int slot = 0; slot < int(std::size(createdNames)); ++slot) {
    int free = CreatedName::kFree;
    if (!createdNames[slot].state.compare_exchange_strong(free, CreatedName::kClaimed)) continue;
    name.copy(createdNames[slot].name, sizeof createdNames[slot].name - 1);
    createdNames[slot].name[std::min(name.size(), sizeof createdNames[slot].name - 1)] = 0;
    createdNames[slot].state.store(CreatedName::kPublished, std::memory_order_release);
    return slot;
  }
  return -1;
}

void forget(int slot) {
  if (slot >= 0) createdNames[slot].state.store(CreatedName::kFree, std::memory_order_release);
}

// A name this process created, removed with the handle that created it
// (or when the object cannot be made after all); remembered for a fault's
// way out from the moment the name exists.
class CreatedNameHold {
 public:
  CreatedNameHold() = default;
  explicit CreatedNameHold(std::string created) : m_name(std::move(created)), m_slot(remember(m_name)) {}
  CreatedNameHold(CreatedNameHold&& other) noexcept
      : m_name(std::exchange(other.m_name, {})), m_slot(std::exchange(other.m_slot, -1)) {}
  CreatedNameHold& operator=(CreatedNameHold&& other) noexcept {
    remove();
    m_name = std::exchange(other.m_name, {});
    m_slot = std::exchange(other.m_slot, -1);
    return *this;
  }
  ~CreatedNameHold() { remove(); }

  // errno is kept: removing follows the failure it tells of.
  void remove() {
    if (m_name.empty()) return;
    const int error = errno;
    shm_unlink(m_name.c_str());
    forget(m_slot);
    m_name.clear();
    m_slot = -1;
    errno = error;
  }

 private:
  std::string m_name;  // empty: no name created through this handle
  int m_slot = -1;
};

constexpr int kFaults[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
struct sigaction actionsBefore[std::size(kFaults)];

// shm_unlink is unlink of a path in the system's fixed folder of shared
// memory, which a signal handler may call.
void removeCreatedNames(int signal, siginfo_t* info, void*) {
  for (CreatedName& created : createdNames)
    if (created.state.load(std::memory_order_acquire) == CreatedName::kPublished) shm_unlink(created.name);
  for (size_t i = 0; i < std::size(kFaults); ++i)
    if (kFaults[i] == signal) sigaction(signal, &actionsBefore[i], nullptr);
  // A fault of the program's own comes again as the handler returns, now to
  // the action there was before; a signal sent is sent again.
  if (info->si_code <= 0) raise(signal);
}

void closeKeepingErrno(int fd) {
  const int error = errno;
  close(fd);
  errno = error;
}

// A new object under the name, or -1 (EEXIST when the name is taken);
// created holds its name from the moment it exists.
int createShared(const std::string& name, uint64_t size, CreatedNameHold& created) {
  if (size == 0 || size > uint64_t(INT64_MAX)) {
    errno = EINVAL;
    return -1;
  }
  const int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  if (fd < 0) return -1;
  created = CreatedNameHold(name);
  // Reserved now: pages of a sparse object that /dev/shm cannot hold would
  // only fail when first touched, as SIGBUS.
  const int error = posix_fallocate(fd, 0, off_t(size));
  if (error != 0) {
    created.remove();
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
  CreatedNameHold created;  // on the handle that created the name
};

KxOs::FileMapping* KxOs::createFileMapping(const KxString& name, uint64_t size) {
  CreatedNameHold created;
  const int fd = createShared(sharedName(name), size, created);
  return fd < 0 ? nullptr : new FileMapping{fd, true, std::move(created)};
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
  return new FileMapping{fd, writable, CreatedNameHold()};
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
  CreatedNameHold created;  // on the handle that created the name
};

KxOs::NamedMutex* KxOs::createMutex(const KxString& name, bool* alreadyExisted) {
  const std::string shared = sharedName(name);
  // Between a creation that finds the name taken and the open, its creator
  // may remove it: then create again.
  for (int attempt = 0; attempt < 8; ++attempt) {
    CreatedNameHold created;
    int fd = createShared(shared, sizeof(SharedMutex), created);
    if (fd >= 0) {
      SharedMutex* mutex = mapMutex(fd);
      close(fd);
      if (!mutex || !setUp(mutex)) {
        const int error = errno;
        if (mutex) munmap(mutex, sizeof(SharedMutex));
        errno = error;
        return nullptr;
      }
      if (alreadyExisted) *alreadyExisted = false;
      return new NamedMutex{mutex, std::move(created)};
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
    return new NamedMutex{mutex, CreatedNameHold()};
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
  delete mutex;
}

bool KxOs::removeSharedName(const KxString& name) { return shm_unlink(sharedName(name).c_str()) == 0; }

void KxOs::removeCreatedNamesOnFault() {
  struct sigaction action = {};
  action.sa_sigaction = removeCreatedNames;
  action.sa_flags = SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  for (size_t i = 0; i < std::size(kFaults); ++i) sigaction(kFaults[i], &action, &actionsBefore[i]);
}
