/*
 * Serves reads from memory, cut short at the end; testing offset first stops the subtraction
 * wrapping.
 */
#include "platform/imaging/byte_source.h"

#include <algorithm>
#include <cstring>

namespace Vimg {

size_t MemorySource::readAt(uint64_t offset, void* dst, size_t count) const {
  if (offset >= size_) return 0;
  const size_t n = size_t(std::min<uint64_t>(count, size_ - offset));
  std::memcpy(dst, bytes_ + offset, n);
  return n;
}

}  // namespace Vimg
