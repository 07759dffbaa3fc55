#include "host/stream.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include "host/kx_object_impl.h"
#include "platform/kxbase/fault_injection.h"

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <sys/stat.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

[[noreturn]] void fail(Kxcore::ErrorStatus status, const KxString& name, const KxString& reason = KxString()) {
  throw KxError_FileException(status, name, reason);
}

// The C library's words for an errno value.
KxString systemReason(int error) { return KxString::fromUtf8(std::generic_category().message(error)); }

// The position origin + offset, refused before the start or past what a file
// offset can express.
uint64_t seekTarget(uint64_t position, uint64_t length, int64_t offset, int origin, const KxString& name) {
  // Seeking past the end is allowed. From position 10, an offset of -4 gives 6 and one of -11 is
  // refused.
  uint64_t base;
  switch (origin) {
    case KxRxStream::kSeekFromStart: base = 0; break;
    case KxRxStream::kSeekFromCurrent: base = position; break;
    case KxRxStream::kSeekFromEnd: base = length; break;
    default: fail(Kxcore::eFileSeekError, name);
  }
  constexpr uint64_t kLimit = uint64_t(INT64_MAX);
  if (offset < 0) {
    // Adding 1 before negating keeps INT64_MIN in range: -(INT64_MIN + 1) is INT64_MAX, and the
    // final 1 is added unsigned to give 2^63.
    const uint64_t back = uint64_t(-(offset + 1)) + 1;
    if (back > base) fail(Kxcore::eFileSeekError, name);
    return base - back;
  }
  // Compared by subtraction, because base + offset might pass the limit before it could be tested.
  if (base > kLimit || uint64_t(offset) > kLimit - base) fail(Kxcore::eFileSeekError, name);
  return base + uint64_t(offset);
}

// ---------------------------------------------------------------- OS files

#if defined(_WIN32)
using OsOffset = __int64;
int osClose(int fd) { return _close(fd); }
long long osRead(int fd, void* buffer, uint64_t count) {
  // _read and _write take an unsigned count but return int, so a request is capped at 1 GiB;
  // readAt and writeAt loop over the remainder.
  return _read(fd, buffer, unsigned(std::min<uint64_t>(count, 1u << 30)));
}
long long osWrite(int fd, const void* buffer, uint64_t count) {
  return _write(fd, buffer, unsigned(std::min<uint64_t>(count, 1u << 30)));
}
bool osSeek(int fd, uint64_t offset) { return _lseeki64(fd, OsOffset(offset), SEEK_SET) >= 0; }
bool osTruncate(int fd, uint64_t size) { return _chsize_s(fd, OsOffset(size)) == 0; }
#else
int osClose(int fd) { return close(fd); }
long long osRead(int fd, void* buffer, uint64_t count) {
  return read(fd, buffer, size_t(std::min<uint64_t>(count, 1u << 30)));
}
long long osWrite(int fd, const void* buffer, uint64_t count) {
  return write(fd, buffer, size_t(std::min<uint64_t>(count, 1u << 30)));
}
bool osSeek(int fd, uint64_t offset) { return lseek(fd, off_t(offset), SEEK_SET) >= 0; }
bool osTruncate(int fd, uint64_t size) { return ftruncate(fd, off_t(size)) == 0; }
#endif

// Owns one open file descriptor.
class OsFile {
 public:
  explicit OsFile(int fd) : m_fd(fd) {}
  OsFile(OsFile&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
  OsFile(const OsFile&) = delete;
  OsFile& operator=(const OsFile&) = delete;
  ~OsFile() { close(); }
  int fd() const { return m_fd; }

  // False, with errno set, when the system reports an error; the descriptor
  // is closed all the same.
  bool close() {
    if (m_fd < 0) return true;
    const bool closed = osClose(std::exchange(m_fd, -1)) == 0;
    if (closed && kxrxTestFaultHere(KxFaults::kClose)) {
      errno = EIO;
      return false;
    }
    return closed;
  }

 private:
  int m_fd;
};

struct OpenedFile {
  OsFile file;
  uint64_t size;
};

// Opens without waiting: a FIFO without a writer or a device that waits for
// a carrier must not block. Reading takes regular files only, since reading
// a FIFO or a device may never end; writing goes to whatever the name is.
OpenedFile openOsFile(const KxString& path, bool read, bool write, uint32_t share, uint32_t disposition) {
  int flags = read && write ? O_RDWR : (write ? O_WRONLY : O_RDONLY);
  switch (disposition) {
    case 1: flags |= O_CREAT | O_EXCL; break;   // create new
    case 2: flags |= O_CREAT | O_TRUNC; break;  // create always
    case 3: break;                              // open existing
    case 4: flags |= O_CREAT; break;            // open always
    default: fail(Kxcore::eCantOpenFile, path, u"unknown disposition");
  }
  int fd = -1;
#if defined(_WIN32)
  // The share values are the C runtime's own _SH_ codes.
  const int shareFlag = (share == _SH_DENYRW || share == _SH_DENYWR || share == _SH_DENYRD) ? int(share) : _SH_DENYNO;
  const auto* wide = reinterpret_cast<const wchar_t*>(path.kwszPtr());
  // _O_BINARY stops the runtime from translating line ends, which would upset the byte positions
  // kept by FileStream.
  const int error = _wsopen_s(&fd, wide, flags | _O_BINARY | _O_NOINHERIT, shareFlag, _S_IREAD | _S_IWRITE);
  if (error != 0) fail(Kxcore::eCantOpenFile, path, systemReason(error));
  OsFile file(fd);
  struct _stati64 info;
  if (_fstati64(fd, &info) != 0) fail(Kxcore::eCantOpenFile, path, systemReason(errno));
  const int kind = info.st_mode & _S_IFMT;
  const bool regular = kind == _S_IFREG;
  const bool folder = kind == _S_IFDIR;
#else
  (void)share;
  // A signal may interrupt the open before it is done; it is then tried again.
  do {
    // O_CLOEXEC keeps the descriptor out of programs started later, and O_NOCTTY keeps a terminal
    // from becoming the controlling one. The mode 0666 is reduced by the process's umask.
    fd = open(path.toUtf8().c_str(), flags | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) fail(Kxcore::eCantOpenFile, path, systemReason(errno));
  // Owned from here on, so the failures below close the descriptor while the exception unwinds.
  OsFile file(fd);
  struct stat info;
  if (fstat(fd, &info) != 0) fail(Kxcore::eCantOpenFile, path, systemReason(errno));
  const bool regular = S_ISREG(info.st_mode);
  const bool folder = S_ISDIR(info.st_mode);
#endif
  // On POSIX a folder can be opened for reading, so it has to be turned away here by its type.
  if (folder) fail(Kxcore::eCantOpenFile, path, systemReason(EISDIR));
  if (read && !regular) fail(Kxcore::eCantOpenFile, path, u"not a regular file");
#if !defined(_WIN32)
  // Once open, a FIFO or device is written as any file: waiting for a slow
  // reader is what writing to it means.
  const int status = fcntl(fd, F_GETFL);
  if (status < 0 || fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0)
    fail(Kxcore::eCantOpenFile, path, systemReason(errno));
#endif
  // For a device or FIFO st_size is no usable length, so those start at 0.
  return {std::move(file), regular && info.st_size > 0 ? uint64_t(info.st_size) : 0};
}

// ---------------------------------------------------------------- file stream

// A file with one 64 KiB buffer, holding either bytes read ahead or bytes
// not yet written. Requests of a buffer's size or more bypass it, so a large
// read lands straight in the caller's memory.
class FileStream : public KxRxStream {
 public:
  static constexpr size_t kBufferSize = size_t(64) << 10;

  FileStream(OpenedFile opened, const KxString& path, bool canRead, bool canWrite)
      : m_file(std::move(opened.file)),
        m_path(path),
        m_canRead(canRead),
        m_canWrite(canWrite),
        m_buffer(new uint8_t[kBufferSize]),
        m_fileSize(opened.size) {}

  // A caller that has to know whether the last writes succeeded calls flush before letting the
  // stream go.
  ~FileStream() override {
    try {
      flushWrites();
    } catch (const KxError&) {
      // Nothing can report a failure from a destructor.
    }
  }

  KxString fileName() const override { return m_path; }
  bool atEnd() const override { return m_position >= dataLength(); }
  uint64_t position() const override { return m_position; }
  uint64_t dataLength() const override {
    // Unwritten bytes count too: a 100-byte file with 20 dirty bytes starting at 90 reports 110.
    return m_dirty ? std::max(m_fileSize, m_bufferStart + m_bufferLength) : m_fileSize;
  }

  // Cuts the file at the position, or extends it if the position lies past the end. Dirty bytes go
  // out first; written later, they could lengthen the file again.
  void truncate() override {
    if (!m_canWrite) fail(Kxcore::eFileWriteError, m_path);
    flushWrites();
    m_bufferLength = 0;
    if (!osTruncate(m_file.fd(), m_position)) fail(Kxcore::eFileWriteError, m_path, systemReason(errno));
    m_fileSize = m_position;
  }

  void flush() override { flushWrites(); }

  // A close can report what the writes before it met, where the file lives
  // on a file server.
  void close() {
    flushWrites();
    if (!m_file.close()) fail(Kxcore::eFileWriteError, m_path, systemReason(errno));
  }

  uint64_t seekTo(int64_t offset, int origin) override {
    // No system call and no flush: the buffer stays as it is, and a step back inside a read buffer
    // needs no new read.
    m_position = seekTarget(m_position, dataLength(), offset, origin, m_path);
    return m_position;
  }

  uint8_t readByte() override {
    if (!inReadBuffer()) fillBuffer();
    // Still outside after a fill: the position is at or past the end, the file isn't readable, or
    // the read failed.
    if (!inReadBuffer()) fail(Kxcore::eEndOfFile, m_path);
    return m_buffer[m_position++ - m_bufferStart];
  }

  void readBytes(void* buffer, uint64_t count) override {
    if (count == 0) return;
    if (!buffer) fail(Kxcore::eEndOfFile, m_path);
    auto* out = static_cast<uint8_t*>(buffer);
    // Serves what the buffer holds, then either reads the rest straight into out or refills once.
    // One refill is enough, because rest is then below the buffer size. Asking for 70000 bytes
    // with 1000 buffered leaves 69000, which is above 65536 and bypasses the buffer.
    uint64_t done = takeBuffered(out, count);
    if (done < count) {
      const uint64_t rest = count - done;
      if (rest >= kBufferSize) {
        flushWrites();
        const uint64_t got = readAt(m_position, out + done, rest);
        m_position += got;
        done += got;
      } else {
        fillBuffer();
        done += takeBuffered(out + done, rest);
      }
    }
    if (done < count) {
      // A short read still fills the front of the caller's buffer and leaves the position at the
      // end of the data, unless it was already beyond.
      m_position = std::max(m_position, dataLength());
      fail(Kxcore::eEndOfFile, m_path);
    }
  }

  void writeByte(uint8_t value) override { writeBytes(&value, 1); }

  void writeBytes(const void* buffer, uint64_t count) override {
    if (!m_canWrite || (!buffer && count)) fail(Kxcore::eFileWriteError, m_path);
    if (count == 0) return;
    if (m_position > uint64_t(INT64_MAX) - count) fail(Kxcore::eFileWriteError, m_path);
    // Writes collect in the buffer as long as each begins where the last one ended; a gap, a step
    // back or an overfull buffer starts a new run.
    const bool appends = m_dirty && m_position == m_bufferStart + m_bufferLength;
    if (!appends || count > kBufferSize - m_bufferLength) {
      flushWrites();
      m_bufferLength = 0;  // bytes read ahead may be overwritten now
      // The buffer is empty now, so a large block can go out directly without overtaking earlier
      // bytes.
      if (count >= kBufferSize) {
        writeAt(m_position, buffer, count);
        m_position += count;
        return;
      }
      m_dirty = true;
      m_bufferStart = m_position;
    }
    std::memcpy(m_buffer.get() + m_bufferLength, buffer, size_t(count));
    m_bufferLength += size_t(count);
    m_position += count;
  }

 private:
  bool inReadBuffer() const {
    // The buffer covers m_bufferStart up to but not including m_bufferStart + m_bufferLength. A
    // dirty buffer isn't read from: it is written out and refilled first.
    return !m_dirty && m_position >= m_bufferStart && m_position - m_bufferStart < m_bufferLength;
  }

  uint64_t takeBuffered(uint8_t* out, uint64_t count) {
    if (!inReadBuffer()) return 0;
    const uint64_t n = std::min<uint64_t>(count, m_bufferLength - (m_position - m_bufferStart));
    std::memcpy(out, m_buffer.get() + (m_position - m_bufferStart), size_t(n));
    m_position += n;
    return n;
  }

  void fillBuffer() {
    flushWrites();
    m_bufferStart = m_position;
    // Set to 0 before the read, so a seek that throws doesn't leave old bytes marked as lying at
    // the new start.
    m_bufferLength = 0;
    m_bufferLength = size_t(readAt(m_position, m_buffer.get(), kBufferSize));
  }

  void flushWrites() {
    if (!m_dirty) return;
    // The state is cleared before the write. If writeAt throws, the buffered bytes are given up,
    // so the failure is reported once and not repeated by the next call or the destructor.
    const size_t length = std::exchange(m_bufferLength, 0);
    m_dirty = false;
    writeAt(m_bufferStart, m_buffer.get(), length);
  }

  void moveTo(uint64_t offset, Kxcore::ErrorStatus status) {
    // Sequential transfers need no seek, which also lets a FIFO be written, as it can't seek.
    if (m_osPosition == offset) return;
    // Unknown until the seek succeeds, so a failure forces a new seek next time.
    m_osPosition = UINT64_MAX;
    if (!osSeek(m_file.fd(), offset)) fail(status, m_path, systemReason(errno));
    m_osPosition = offset;
  }

  // Reads until count bytes or the end of the file; returns the bytes read.
  // A read the system fails throws (eFileReadError): the data does not end
  // there, and what follows would be missing, not cut.
  uint64_t readAt(uint64_t offset, uint8_t* out, uint64_t count) {
    // Nothing lies at or past the end: that is the end of the data, even
    // where the file system would refuse to seek so far.
    if (!m_canRead || offset >= m_fileSize) return 0;
    if (count == 0) return 0;
    moveTo(offset, Kxcore::eFileSeekError);
    uint64_t done = 0;
    while (done < count) {
      const long long got =
          kxrxTestFaultHere(KxFaults::kRead) ? (errno = EIO, -1) : osRead(m_file.fd(), out + done, count - done);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        m_osPosition = UINT64_MAX;
        fail(Kxcore::eFileReadError, m_path, systemReason(errno));
      }
      if (got == 0) break;
      done += uint64_t(got);
    }
    m_osPosition = offset + done;
    return done;
  }

  void writeAt(uint64_t offset, const void* data, uint64_t count) {
    if (count == 0) return;
    moveTo(offset, Kxcore::eFileWriteError);
    const auto* bytes = static_cast<const uint8_t*>(data);
    uint64_t done = 0;
    while (done < count) {
      const long long put = kxrxTestFaultHere(KxFaults::kWrite)
                                ? (errno = ENOSPC, -1)
                                : osWrite(m_file.fd(), bytes + done, count - done);
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) {
        const KxString reason = put < 0 ? systemReason(errno) : KxString(u"nothing was written");
        m_osPosition = UINT64_MAX;
        if (done) m_fileSize = std::max(m_fileSize, offset + done);
        fail(Kxcore::eFileWriteError, m_path, reason);
      }
      done += uint64_t(put);
    }
    m_osPosition = offset + done;
    m_fileSize = std::max(m_fileSize, offset + done);
  }

  OsFile m_file;
  KxString m_path;
  bool m_canRead;
  bool m_canWrite;
  std::unique_ptr<uint8_t[]> m_buffer;
  uint64_t m_bufferStart = 0;
  size_t m_bufferLength = 0;
  bool m_dirty = false;  // the buffer holds bytes to write, else bytes read
  // Where the caller reads or writes next; it may lie past the end.
  uint64_t m_position = 0;
  // Taken at opening and then changed by this stream's own writes and truncations.
  uint64_t m_fileSize;
  uint64_t m_osPosition = 0;  // UINT64_MAX: not known
};

// ---------------------------------------------------------------- memory stream

class MemoryStream : public KxRxStream {
 public:
  MemoryStream() = default;
  MemoryStream(const void* bytes, uint64_t count) {
    if (bytes && count) {
      const auto* begin = static_cast<const uint8_t*>(bytes);
      m_data.assign(begin, begin + count);
    }
  }

  KxString fileName() const override { return {}; }
  bool atEnd() const override { return m_position >= m_data.size(); }
  uint64_t position() const override { return m_position; }
  uint64_t dataLength() const override { return m_data.size(); }

  // As with files, a position past the end lengthens the data with zeros.
  void truncate() override { resizeTo(m_position); }
  void flush() override {}

  uint64_t seekTo(int64_t offset, int origin) override {
    m_position = seekTarget(m_position, m_data.size(), offset, origin, KxString());
    return m_position;
  }

  uint8_t readByte() override {
    if (m_position >= m_data.size()) fail(Kxcore::eEndOfFile, KxString());
    return m_data[size_t(m_position++)];
  }

  void readBytes(void* buffer, uint64_t count) override {
    if (count == 0) return;
    if (!buffer) fail(Kxcore::eEndOfFile, KxString());
    // The position may lie past the end after a seek, where a plain subtraction would wrap.
    const uint64_t available = m_position < m_data.size() ? m_data.size() - m_position : 0;
    const uint64_t n = std::min(count, available);
    if (n) std::memcpy(buffer, m_data.data() + m_position, size_t(n));
    // A short read hands over what there is before it throws.
    m_position += n;
    if (n < count) fail(Kxcore::eEndOfFile, KxString());
  }

  void writeByte(uint8_t value) override { writeBytes(&value, 1); }

  void writeBytes(const void* buffer, uint64_t count) override {
    if (count == 0) return;
    if (!buffer || m_position > uint64_t(INT64_MAX) - count) fail(Kxcore::eFileWriteError, KxString());
    const uint64_t end = m_position + count;
    // Writing past the end fills the gap with zeros.
    if (end > m_data.size()) resizeTo(end);
    std::memcpy(m_data.data() + m_position, buffer, size_t(count));
    m_position = end;
  }

 private:
  void resizeTo(uint64_t size) {
    // Turns std::length_error and std::bad_alloc into the write error that file streams give.
    try {
      if (size > m_data.max_size()) throw std::length_error("memory stream");
      m_data.resize(size_t(size));
    } catch (const std::exception&) {
      fail(Kxcore::eFileWriteError, KxString());
    }
  }

  std::vector<uint8_t> m_data;
  uint64_t m_position = 0;
};

}  // namespace

void KxRxSystemServices::openFile(KxSmartPtr<KxRxStream>& result, const KxString& path, uint32_t access,
                                  uint32_t share, uint32_t disposition) {
  result.release();
  const bool read = access & kAccessRead;
  const bool write = access & kAccessWrite;
  if (!read && !write) fail(Kxcore::eCantOpenFile, path, u"neither read nor write access");
  if (path.isEmpty()) fail(Kxcore::eCantOpenFile, path, u"no file name");
  // A name with an embedded zero would open a different, shorter path.
  if (path.find(u'\0') >= 0) fail(Kxcore::eCantOpenFile, path, u"a zero inside the file name");
  if (kxrxTestFaultHere(KxFaults::kOpen)) fail(Kxcore::eCantOpenFile, path, systemReason(EMFILE));
  result = kxrxCreateCounted<KxRxStream, FileStream>(openOsFile(path, read, write, share, disposition), path,
                                                     read, write);
}

void kxrxCloseStream(KxRxStream& stream) {
  if (auto* file = dynamic_cast<FileStream*>(&stream))
    file->close();
  else
    stream.flush();
}

KxRxSystemServices* kxrxSystemServices() {
  // Created on first use and shared by the callers, who don't own it and must not delete it.
  static KxRxSystemServices services;
  return &services;
}

KxSmartPtr<KxRxStream> kxrxCreateMemoryStream() { return kxrxCreateCounted<KxRxStream, MemoryStream>(); }

KxSmartPtr<KxRxStream> kxrxCreateMemoryStream(const void* bytes, uint64_t count) {
  return kxrxCreateCounted<KxRxStream, MemoryStream>(bytes, count);
}
