/*
 * Opens a regular file by its path and serves bytes from any offset with pread, which moves no
 * shared file position, so threads can read one source at once. The size is taken once, at
 * opening, and no read starts at or past it. A failed read just comes back short; readFailed()
 * then tells it from the end of the file.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "host/kxerror.h"
#include "host/kxstring.h"
#include "platform/imaging/byte_source.h"
#include "platform/kxbase/fault_injection.h"

namespace Vimg {

namespace {

class FileSource final : public ByteSource {
 public:
  // Owns fd from here on: the destructor closes it.
  FileSource(int fd, KxOs::FileStamp stamp) : fd_(fd), stamp_(stamp) {}
  ~FileSource() override { ::close(fd_); }
  uint64_t size() const override { return stamp_.size; }
  std::optional<KxOs::FileStamp> stamp() const override { return stamp_; }

  size_t readAt(uint64_t offset, void* dst, size_t count) const override {
    size_t done = 0;
    while (done < count && offset + done < stamp_.size) {
      const ssize_t n = kxrxTestFaultHere(KxFaults::kRead)
                            ? (errno = EIO, -1)
                            : ::pread(fd_, static_cast<char*>(dst) + done, count - done, off_t(offset + done));
      // A signal came before any byte did: the same range is asked for again.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) failed_.store(true, std::memory_order_relaxed);
      // Zero bytes before the recorded size means the file has shrunk; that ends the read without
      // marking a failure.
      if (n <= 0) break;
      done += size_t(n);
    }
    return done;
  }

  bool readFailed() const override { return failed_.load(std::memory_order_relaxed); }

 private:
  int fd_;
  KxOs::FileStamp stamp_;
  // Decoders may read from several threads.
  mutable std::atomic<bool> failed_{false};
};

}  // namespace

std::unique_ptr<ByteSource> openFileSource(const std::u16string& path) {
  const std::string name = KxString(path.c_str()).toUtf8();
  // O_NONBLOCK: opening a FIFO must not wait for a writer; it is refused below.
  const int fd = kxrxTestFaultHere(KxFaults::kOpen) ? (errno = EMFILE, -1)
                                                     : ::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    kxrxSetLastFailure(Kxcore::eCantOpenFile, KxString::fromUtf8(std::strerror(errno)));
    return nullptr;
  }
  struct stat status {};
  KxOs::FileStamp stamp;
  // Checked on the open descriptor, not the path, which may name another file by now.
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || !KxOs::openFileStamp(fd, stamp)) {
    ::close(fd);
    kxrxSetLastFailure(Kxcore::eCantOpenFile, u"not a regular file");
    return nullptr;
  }
  return std::make_unique<FileSource>(fd, stamp);
}

}  // namespace Vimg
