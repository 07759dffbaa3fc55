#include "module/module_entry.h"

#include <iterator>

#include "host/os.h"
#include "module/ex_raster_module.h"

namespace {

// The one module object of the process; the host creates and destroys it on
// one thread.
KxRasterModuleObject* g_module = nullptr;

}  // namespace

template <class T>
KxRxWin32Module<T>::~KxRxWin32Module() = default;

// Clears the singleton only when it is this object, so that destroying some
// other instance leaves the module object in place.
template <class T>
void KxRxWin32Module<T>::destroyModule() {
  if (g_module == this) g_module = nullptr;
  delete this;
}

template <class T>
KxString KxRxWin32Module<T>::moduleFileName() const {
  char16_t path[KxOs::kMaxPath];
  const size_t length = KxOs::moduleFileName(m_instanceHandle, path, std::size(path));
  return KxString(path, int(length));
}

template class KxRxWin32Module<ExRasterModule>;

// A null argument counts as a variable holding a null handle.
extern "C" KXRASTER_EXPORT KxRxModule* kxrxCreateModuleObject(void** instanceHandle) {
  if (g_module) return g_module;
  auto* created = new KxRasterModuleObject(instanceHandle ? *instanceHandle : nullptr);
  if (instanceHandle) *instanceHandle = nullptr;
  g_module = created;
  return created;
}

// Null pointers are skipped.
extern "C" KXRASTER_EXPORT int kxrxGetApiVersion(int32_t* major, int32_t* minor, int32_t* build,
                                                 int32_t* revision) {
  if (major) *major = 26;
  if (minor) *minor = 0;
  if (build) *build = 0;
  if (revision) *revision = 0;
  return 0;
}
