#pragma once
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <type_traits>

#include "host/kxmemory.h"

// A private growable array of trivially copyable elements: never shared,
// copying one copies its elements. Storage comes from the host allocator,
// which backs large blocks with memory that faults in cheaply (snapshot
// pixels are often hundreds of megabytes); a failed allocation throws
// std::bad_alloc, as operator new would.
template <class T>
class PlainArray {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  PlainArray() = default;

  // n elements, not initialised; a negative n gives none.
  explicit PlainArray(int n) {
    if (n > 0) {
      m_elements = allocate(std::max(n, kDefaultGrowStep));
      m_capacity = std::max(n, kDefaultGrowStep);
      m_length = n;
    }
  }

  PlainArray(const PlainArray& other) { *this = other; }
  PlainArray(PlainArray&& other) noexcept
      : m_elements(other.m_elements),
        m_capacity(other.m_capacity),
        m_length(other.m_length),
        m_growStep(other.m_growStep) {
    other.m_elements = nullptr;
    other.m_capacity = other.m_length = 0;
  }
  ~PlainArray() { kxrxFree(m_elements); }

  PlainArray& operator=(const PlainArray& other) {
    if (this != &other) {
      grow(other.m_length);
      m_length = other.m_length;
      if (m_length > 0) std::memcpy(m_elements, other.m_elements, bytes(m_length));
    }
    return *this;
  }
  PlainArray& operator=(PlainArray&& other) noexcept {
    if (this != &other) {
      kxrxFree(m_elements);
      m_elements = other.m_elements;
      m_capacity = other.m_capacity;
      m_length = other.m_length;
      m_growStep = other.m_growStep;
      other.m_elements = nullptr;
      other.m_capacity = other.m_length = 0;
    }
    return *this;
  }

  T* data() { return m_elements; }
  const T* data() const { return m_elements; }
  int length() const { return m_length; }
  int capacity() const { return m_capacity; }
  int growStep() const { return m_growStep; }
  bool isEmpty() const { return m_length == 0; }
  T& operator[](int i) { return m_elements[i]; }
  const T& operator[](int i) const { return m_elements[i]; }

  // Reallocates to exactly n elements, keeping the first min(length, n).
  void setCapacity(int n) {
    if (n == m_capacity || n < 0) return;
    T* fresh = nullptr;
    int kept = 0;
    if (n > 0) {
      fresh = allocate(n);
      kept = std::min(m_length, n);
      if (kept > 0) std::memcpy(fresh, m_elements, bytes(kept));
    }
    kxrxFree(m_elements);
    m_elements = fresh;
    m_capacity = n;
    m_length = kept;
  }

  // Grows when needed; new elements are not initialised.
  void resize(int n) {
    grow(n);
    m_length = std::max(n, 0);
  }

  void append(const T& value) {
    if (m_length >= m_capacity) grow(m_length + 1);
    m_elements[m_length++] = value;
  }

  void insertAt(int index, const T& value) {
    index = std::clamp(index, 0, m_length);
    if (m_length >= m_capacity) grow(m_length + 1);
    std::memmove(m_elements + index + 1, m_elements + index, bytes(m_length - index));
    m_elements[index] = value;
    ++m_length;
  }

  void free() {
    if (m_capacity > 0) {
      kxrxFree(m_elements);
      m_elements = nullptr;
      m_capacity = m_length = 0;
    }
  }

 private:
  static constexpr int kDefaultGrowStep = 8;
  // Once large, an array grows by at most 1 MiB of elements per step.
  static constexpr int kMaxGrowElements = int(0x100000 / sizeof(T));

  static T* allocate(int n) {
    void* block = kxrxAlloc(bytes(n));
    if (!block) throw std::bad_alloc();
    return static_cast<T*>(block);
  }
  static size_t bytes(int n) { return size_t(n) * sizeof(T); }

  void grow(int n) {
    n = std::max(n, 0);
    if (m_capacity >= n) return;
    const int64_t step = std::max<int64_t>(m_growStep, std::min<int64_t>(m_capacity, kMaxGrowElements));
    const int64_t wanted = std::max<int64_t>(n, m_capacity + step);
    setCapacity(int(std::min<int64_t>(wanted, INT32_MAX)));
  }

  T* m_elements = nullptr;
  int m_capacity = 0;
  int m_length = 0;
  int m_growStep = kDefaultGrowStep;
};
