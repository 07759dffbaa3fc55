#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "host/os.h"

namespace Vimg {

// The encoded bytes a decoder reads: a file read as it goes, or bytes in
// memory. Decoders read at offsets and never assume more than size().
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual uint64_t size() const = 0;
  // Reads up to count bytes at offset into dst; returns how many it read,
  // fewer at the end of the input or on a read error.
  virtual size_t readAt(uint64_t offset, void* dst, size_t count) const = 0;
  // The whole input when it is in memory, else null.
  virtual const uint8_t* data() const { return nullptr; }
  // Whether a read met an error of the system (not the end of the input):
  // what was decoded then lacks bytes the input has.
  virtual bool readFailed() const { return false; }
  // A file's stamp (size and modification time) as it was when it was
  // opened, from the open file itself: what a path names later may be
  // another file. None for bytes in memory.
  virtual std::optional<KxOs::FileStamp> stamp() const { return std::nullopt; }
};

class MemorySource final : public ByteSource {
 public:
  MemorySource(const void* bytes, uint64_t size)
      : bytes_(static_cast<const uint8_t*>(bytes)), size_(bytes ? size : 0) {}
  uint64_t size() const override { return size_; }
  size_t readAt(uint64_t offset, void* dst, size_t count) const override;
  const uint8_t* data() const override { return bytes_; }

 private:
  const uint8_t* bytes_;
  uint64_t size_;
};

// A regular file opened for reading; null, with the reason in the thread's
// failure record, when it cannot be opened or is not a regular file.
std::unique_ptr<ByteSource> openFileSource(const std::u16string& path);

}  // namespace Vimg
