#pragma once
#include <type_traits>
#include <utility>

#include "host/kxerror.h"
#include "host/rxobject.h"

// Holds one counted reference to a T (or nothing).
template <class T>
class KxSmartPtr {
 public:
  KxSmartPtr() = default;

  KxSmartPtr(const T* object) : m_object(const_cast<T*>(object)) {
    if (m_object) kxrxAddRef(m_object);
  }

  // From an object of another class: the object must answer T's class.
  template <class U, std::enable_if_t<!std::is_base_of_v<T, U>, int> = 0>
  explicit KxSmartPtr(const U* object) {
    if (object) queryOrThrow(object);
  }

  KxSmartPtr(const KxSmartPtr& other) : KxSmartPtr(other.m_object) {}
  KxSmartPtr(KxSmartPtr&& other) noexcept : m_object(other.m_object) { other.m_object = nullptr; }
  ~KxSmartPtr() { release(); }

  KxSmartPtr& operator=(const KxSmartPtr& other) {
    if (m_object != other.m_object) {
      release();
      m_object = other.m_object;
      if (m_object) kxrxAddRef(m_object);
    }
    return *this;
  }

  KxSmartPtr& operator=(KxSmartPtr&& other) noexcept {
    if (this != &other) {
      release();
      m_object = other.m_object;
      other.m_object = nullptr;
    }
    return *this;
  }

  KxSmartPtr& operator=(const T* object) { return *this = KxSmartPtr(object); }

  // From an object of another class: releases the current target first, so
  // the holder is empty if the query throws.
  template <class U, std::enable_if_t<!std::is_base_of_v<T, U>, int> = 0>
  KxSmartPtr& operator=(const U* object) {
    release();
    if (object) queryOrThrow(object);
    return *this;
  }

  // Takes over a pointer that already carries a reference.
  void attach(T* object) {
    release();
    m_object = object;
  }
  // Gives up the pointer with its reference.
  T* detach() { return std::exchange(m_object, nullptr); }

  void release() {
    if (m_object) {
      T* object = std::exchange(m_object, nullptr);
      kxrxRelease(object);
    }
  }

  T* get() const { return m_object; }
  T* operator->() const { return m_object; }
  T& operator*() const { return *m_object; }
  bool isNull() const { return m_object == nullptr; }
  explicit operator bool() const { return m_object != nullptr; }

 private:
  void queryOrThrow(const KxRxObject* object) {
    KxRxObject* found = object->queryX(T::desc());
    if (!found) throw KxError_NotThatKindOfClass(object->isA(), T::desc());
    m_object = static_cast<T*>(found);
    kxrxAddRef(m_object);
  }

  T* m_object = nullptr;
};
