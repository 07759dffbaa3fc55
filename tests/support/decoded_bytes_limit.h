#pragma once
// The host's ceiling on the bytes of one decoded image, set for one scope and
// restored after it.
#include "host/kxmemory.h"

namespace kxtest {

class DecodedBytesLimit {
 public:
  explicit DecodedBytesLimit(unsigned long long bytes) : m_saved(kxrxDecodedBytesLimit()) {
    kxrxSetDecodedBytesLimit(bytes);
  }
  ~DecodedBytesLimit() { kxrxSetDecodedBytesLimit(m_saved); }
  DecodedBytesLimit(const DecodedBytesLimit&) = delete;
  DecodedBytesLimit& operator=(const DecodedBytesLimit&) = delete;

 private:
  unsigned long long m_saved;
};

}  // namespace kxtest
