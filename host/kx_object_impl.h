#pragma once
#include <atomic>
#include <cstdint>
#include <utility>

#include "host/kx_smart_ptr.h"
#include "host/rxobject.h"

// Adds a reference count to T. The count is answered through subQueryX, which
// is how kxrxAddRef, kxrxRelease and kxrxNumRefs reach it.
template <class T>
class KxRxObjectImpl : public T {
 public:
  // The creator receives the only reference.
  template <class... Args>
  static KxRxObjectImpl* createObject(Args&&... args) {
    return new KxRxObjectImpl(std::forward<Args>(args)...);
  }

 protected:
  KxRxObject* subQueryX(const KxRxClass* wanted) const override {
    if (kxrxIsAddRef(wanted)) {
      m_refCount.fetch_add(1);
      return nullptr;
    }
    if (kxrxIsRelease(wanted)) {
      if (m_refCount.fetch_sub(1) == 1) delete this;
      return nullptr;
    }
    if (kxrxIsNumRefs(wanted))
      return reinterpret_cast<KxRxObject*>(static_cast<intptr_t>(m_refCount.load()));
    return T::subQueryX(wanted);
  }

 private:
  template <class... Args>
  explicit KxRxObjectImpl(Args&&... args) : T(std::forward<Args>(args)...) {}

  mutable std::atomic<int32_t> m_refCount{1};
};

// The creation pattern of every factory: create the counted object (count 1),
// query it into the result holder as I (count 2), drop the creating reference.
template <class I, class T, class... Args>
KxSmartPtr<I> kxrxCreateCounted(Args&&... args) {
  T* created = KxRxObjectImpl<T>::createObject(std::forward<Args>(args)...);
  KxSmartPtr<I> result;
  try {
    result = static_cast<const KxRxObject*>(created);
  } catch (...) {
    kxrxRelease(created);
    throw;
  }
  kxrxRelease(created);
  return result;
}
