#pragma once
#include <cstddef>
#include <cstring>
#include <vector>

#include "host/kxmemory.h"

namespace kxtest {

// Leaves freed blocks of the size code under test will ask the host
// allocator for full of garbage, so that bytes it fails to set show up: the
// allocator hands those blocks out next (and under AddressSanitizer fresh
// blocks hold garbage anyway). The allocator may clear the first 16 bytes
// of a block it hands out again: the bytes a check looks at lie beyond.
inline void dirtyHeapFor(size_t bytes, int blocks = 1) {
  std::vector<void*> taken;
  for (int i = 0; i < blocks; ++i) {
    void* block = kxrxAlloc(bytes);
    std::memset(block, 0xCD, bytes);
    taken.push_back(block);
  }
  for (void* block : taken) kxrxFree(block);
}

}  // namespace kxtest
