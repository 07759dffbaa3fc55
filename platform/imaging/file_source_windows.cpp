/*
 * Opens a disk file by its path and reads it at explicit offsets, so no read depends on where an
 * earlier one left the handle. The size recorded at opening is the limit past which no read
 * starts. An error shows in readAt() only as a short count; readFailed() tells it from the file's
 * end.
 */
#include <windows.h>

#include <atomic>

#include "host/kxerror.h"
#include "host/kxstring.h"
#include "platform/imaging/byte_source.h"
#include "platform/kxbase/fault_injection.h"

namespace Vimg {

namespace {

class FileSource final : public ByteSource {
 public:
  FileSource(HANDLE file, KxOs::FileStamp stamp) : file_(file), stamp_(stamp) {}
  ~FileSource() override { CloseHandle(file_); }
  uint64_t size() const override { return stamp_.size; }
  std::optional<KxOs::FileStamp> stamp() const override { return stamp_; }

  size_t readAt(uint64_t offset, void* dst, size_t count) const override {
    size_t done = 0;
    while (done < count && offset + done < stamp_.size) {
      OVERLAPPED at{};
      const uint64_t position = offset + done;
      // The 64-bit position goes in two halves: 0x180000000 becomes Offset 0x80000000 and
      // OffsetHigh 1.
      at.Offset = DWORD(position);
      at.OffsetHigh = DWORD(position >> 32);
      // ReadFile counts in 32 bits, where 4 GiB would become 0, so 2.5 GiB goes as reads of 1, 1
      // and 0.5 GiB.
      const DWORD chunk = DWORD(count - done < 0x40000000u ? count - done : 0x40000000u);
      DWORD n = 0;
      const bool read = kxrxTestFaultHere(KxFaults::kRead)
                            ? (SetLastError(ERROR_READ_FAULT), false)
                            : ReadFile(file_, static_cast<char*>(dst) + done, chunk, &n, &at);
      if (!read) {
        // A file cut while it is read ends early; that is no error.
        if (GetLastError() != ERROR_HANDLE_EOF) failed_.store(true, std::memory_order_relaxed);
        break;
      }
      // Without this, a read that succeeds with no bytes would repeat forever.
      if (n == 0) break;
      done += n;
    }
    return done;
  }

  bool readFailed() const override { return failed_.load(std::memory_order_relaxed); }

 private:
  HANDLE file_;
  KxOs::FileStamp stamp_;
  // Decoders may read from several threads.
  mutable std::atomic<bool> failed_{false};
};

}  // namespace

std::unique_ptr<ByteSource> openFileSource(const std::u16string& path) {
  // The share flags let other programs write, rename or delete the file while it is open here.
  const HANDLE file = kxrxTestFaultHere(KxFaults::kOpen)
                          ? INVALID_HANDLE_VALUE
                          : CreateFileW(reinterpret_cast<const wchar_t*>(path.c_str()), GENERIC_READ,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    kxrxSetLastFailure(Kxcore::eCantOpenFile, u"the file cannot be opened");
    return nullptr;
  }
  KxOs::FileStamp stamp;
  // Pipes and character devices can be opened by name too; they are refused here.
  if (GetFileType(file) != FILE_TYPE_DISK || !KxOs::openFileStamp(file, stamp)) {
    CloseHandle(file);
    kxrxSetLastFailure(Kxcore::eCantOpenFile, u"not a regular file");
    return nullptr;
  }
  return std::make_unique<FileSource>(file, stamp);
}

}  // namespace Vimg
