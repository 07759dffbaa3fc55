#pragma once
#include <cstdint>

#include "host/kxbase_api.h"

// Header in front of the elements of every KxArray buffer. refCount is only
// ever changed atomically (std::atomic_ref).
struct KXBASE_API KxArrayBuffer {
  int32_t refCount;
  int32_t growStep;  // > 0: grow in multiples; <= 0: grow by -growStep percent
  int32_t capacity;
  int32_t length;

  // The one shared, never freed buffer every empty array points at.
  static KxArrayBuffer g_empty_array_buffer;
};

static_assert(sizeof(KxArrayBuffer) == 16);
