#pragma once
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "host/kxarray_buffer.h"
#include "host/kxerror.h"
#include "host/kxmemory.h"

// The host's reference-counted copy-on-write array. The object is one pointer
// to the elements, which follow a KxArrayBuffer header. Copies share the
// buffer; a shared buffer is copied before it is written. Every empty array
// points at the host's one shared empty buffer.
template <class T>
class KxArray {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  KxArray() : m_data(elementsOf(&KxArrayBuffer::g_empty_array_buffer)) { addRef(header()); }
  KxArray(const KxArray& other) : m_data(other.m_data) { addRef(header()); }
  ~KxArray() { releaseBuffer(header()); }

  // The increment comes first, so assigning an array to itself is harmless.
  KxArray& operator=(const KxArray& other) {
    addRef(other.header());
    releaseBuffer(header());
    m_data = other.m_data;
    return *this;
  }

  int length() const { return header()->length; }
  int capacity() const { return header()->capacity; }
  int growLength() const { return header()->growStep; }
  bool isEmpty() const { return length() == 0; }
  const KxArrayBuffer* buffer() const { return header(); }

  // Read-only elements; null when empty.
  const T* getPtr() const { return isEmpty() ? nullptr : m_data; }
  // Writable elements (the buffer is made private first); null when empty.
  T* asArrayPtr() {
    makePrivate();
    return isEmpty() ? nullptr : m_data;
  }
  // One past the last element, for writing; null when empty.
  T* endArrayPtr() {
    if (isEmpty()) return nullptr;
    makePrivate();
    return m_data + length();
  }

  const T& at(int i) const {
    if (i < 0 || i >= length()) throw KxError(Kxcore::eInvalidIndex);
    return m_data[i];
  }
  T& at(int i) {
    if (i < 0 || i >= length()) throw KxError(Kxcore::eInvalidIndex);
    makePrivate();
    return m_data[i];
  }

  // Sets the number of elements in use; elements added are not initialised.
  // A shrinking resize never reallocates a private buffer.
  KxArray& resize(int n) {
    n = std::max(n, 0);
    const int d = n - length();
    if (d > 0) {
      if (isShared()) {
        reallocate(unsigned(n), false);
      } else if (capacity() < n) {
        reallocate(unsigned(n), true);
      }
    } else if (d < 0 && isShared()) {
      reallocate(unsigned(n), false);
    }
    // An unchanged length is not written: the buffer may still be shared.
    if (d != 0) header()->length = n;
    return *this;
  }

  KxArray& reserve(int n) {
    n = std::max(n, 0);
    if (isShared()) {
      // Never below length: reserving must not drop elements.
      reallocate(unsigned(std::max(n, length())), false);
    } else if (capacity() < n) {
      reallocate(unsigned(n), true);
    }
    return *this;
  }

  // Removes elements first..last inclusive.
  KxArray& removeSubArray(int first, int last) {
    const int len = length();
    if (first < 0 || first >= len || last < first) return *this;
    if (last >= len) return resize(first);
    makePrivate();
    std::memmove(m_data + first, m_data + last + 1, size_t(len - (last + 1)) * sizeof(T));
    header()->length = len - (last - first + 1);
    return *this;
  }

  KxArray& clear() { return removeSubArray(0, length() - 1); }

  // Gives the array a private buffer with this growth step.
  KxArray& setGrowLength(int step) {
    if (isShared() || header() == &KxArrayBuffer::g_empty_array_buffer)
      reallocate(unsigned(capacity()), false);
    header()->growStep = step;
    return *this;
  }

 private:
  static T* elementsOf(KxArrayBuffer* h) { return reinterpret_cast<T*>(h + 1); }
  KxArrayBuffer* header() const { return reinterpret_cast<KxArrayBuffer*>(m_data) - 1; }

  static int32_t loadCount(KxArrayBuffer* h) { return std::atomic_ref<int32_t>(h->refCount).load(); }
  static void addRef(KxArrayBuffer* h) { std::atomic_ref<int32_t>(h->refCount).fetch_add(1); }
  static void releaseBuffer(KxArrayBuffer* h) {
    if (std::atomic_ref<int32_t>(h->refCount).fetch_sub(1) == 1 &&
        h != &KxArrayBuffer::g_empty_array_buffer)
      kxrxFree(h);
  }

  bool isShared() const { return loadCount(header()) > 1; }
  void makePrivate() {
    if (isShared()) reallocate(unsigned(capacity()), false);
  }

  // Capacity chosen from the growth step, computed wide and kept within the
  // header's signed 32-bit field (n itself always fits).
  static int32_t grownCapacity(const KxArrayBuffer* h, unsigned n) {
    uint64_t c;
    if (h->growStep > 0) {
      const uint64_t step = unsigned(h->growStep);
      const uint64_t e = (n > unsigned(h->capacity) && n > step) ? 2 * uint64_t(n) : n + step;
      c = ((e - 1) / step) * step;
    } else {
      const uint64_t len = unsigned(h->length);
      c = len + (len * unsigned(-int64_t(h->growStep))) / 100;
      if (c < n) c = n;
    }
    const uint64_t limit = uint64_t(INT32_MAX) / sizeof(T);
    return int32_t(std::max<uint64_t>(std::min(c, limit), n));
  }

  void reallocate(unsigned n, bool inPlaceAllowed) {
    KxArrayBuffer* h = header();
    const int32_t c = grownCapacity(h, n);
    const size_t newBytes = size_t(c) * sizeof(T) + sizeof(KxArrayBuffer);
    if (inPlaceAllowed && h->length != 0) {
      const size_t oldBytes = size_t(h->capacity) * sizeof(T) + sizeof(KxArrayBuffer);
      auto* grown = static_cast<KxArrayBuffer*>(kxrxRealloc(h, newBytes, oldBytes));
      if (!grown) throw KxError(Kxcore::eOutOfMemory);
      grown->capacity = c;
      grown->length = std::min(grown->length, int32_t(n));
      m_data = elementsOf(grown);
      return;
    }
    auto* fresh = static_cast<KxArrayBuffer*>(kxrxAlloc(newBytes));
    if (!fresh) throw KxError(Kxcore::eOutOfMemory);
    std::atomic_ref<int32_t>(fresh->refCount).store(1);
    fresh->capacity = c;
    fresh->growStep = h->growStep;
    fresh->length = 0;
    // The shared empty buffer has no elements to copy (saying so also keeps
    // the compiler from seeing a copy out of that 16-byte object).
    const int32_t kept = h == &KxArrayBuffer::g_empty_array_buffer ? 0 : std::min(h->length, int32_t(n));
    if (kept > 0) std::memcpy(elementsOf(fresh), m_data, size_t(kept) * sizeof(T));
    fresh->length = kept;
    m_data = elementsOf(fresh);
    releaseBuffer(h);
  }

  T* m_data;
};
