#pragma once
#include <cstdint>
#include <type_traits>

#include "host/module_entry_types.h"
#include "host/rx_module.h"

// The library's only exported symbols: everything else in KxRaster.qmx is
// hidden.
#if defined(_WIN32)
#define KXRASTER_EXPORT __declspec(dllexport)
#else
#define KXRASTER_EXPORT __attribute__((visibility("default")))
#endif

extern "C" {

// The module object. instanceHandle points to a variable holding the
// module's instance handle (the dlopen handle on POSIX). The first call takes
// the handle over and sets the variable to null; later calls return the same
// object and leave the variable alone.
KXRASTER_EXPORT KxRxModule* kxrxCreateModuleObject(void** instanceHandle);

// The host programming-interface version the module was built against:
// 26.0.0.0. Returns 0.
KXRASTER_EXPORT int kxrxGetApiVersion(int32_t* major, int32_t* minor, int32_t* build,
                                      int32_t* revision);
}

// The entries have the types hosts look them up by.
static_assert(std::is_same_v<decltype(&kxrxCreateModuleObject), KxrxCreateModuleObjectFunc>);
static_assert(std::is_same_v<decltype(&kxrxGetApiVersion), KxrxGetApiVersionFunc>);
