#pragma once
// The most heap one input has in use at once, from the sanitizer allocator's
// hooks, so that a target can hold an input to what it may legitimately
// take. Without AddressSanitizer (the plain replay programs) nothing is
// measured and available() says so.
#include <atomic>
#include <cstddef>
#include <cstdint>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KX_FUZZ_HEAP_HOOKS 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define KX_FUZZ_HEAP_HOOKS 1
#endif

#if defined(KX_FUZZ_HEAP_HOOKS)
// The sanitizer allocator's interface (gcc ships no header for it).
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, size_t),
                                                         void (*free_hook)(const volatile void*));
extern "C" size_t __sanitizer_get_allocated_size(const volatile void* p);
#endif

namespace HeapPeak {

inline std::atomic<int64_t> inUse{0};
inline std::atomic<int64_t> peak{0};

#if defined(KX_FUZZ_HEAP_HOOKS)
inline void onMalloc(const volatile void*, size_t bytes) {
  const int64_t now = inUse.fetch_add(int64_t(bytes), std::memory_order_relaxed) + int64_t(bytes);
  int64_t seen = peak.load(std::memory_order_relaxed);
  while (now > seen && !peak.compare_exchange_weak(seen, now, std::memory_order_relaxed)) {
  }
}
inline void onFree(const volatile void* p) {
  inUse.fetch_sub(int64_t(__sanitizer_get_allocated_size(p)), std::memory_order_relaxed);
}
#endif

// Whether peaks are measured in this build.
inline bool available() {
#if defined(KX_FUZZ_HEAP_HOOKS)
  static const bool installed = __sanitizer_install_malloc_and_free_hooks(onMalloc, onFree) != 0;
  return installed;
#else
  return false;
#endif
}

// Measures the heap an input takes above what is in use when it starts
// (the program's own long-lived memory, and the fuzzer's).
class Scope {
 public:
  Scope() : m_base(available() ? inUse.load() : 0) { peak.store(m_base); }
  uint64_t bytes() const { return uint64_t(peak.load() - m_base); }

 private:
  int64_t m_base;
};

}  // namespace HeapPeak
