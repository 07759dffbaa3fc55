#pragma once
#include <cstdint>

#include "host/rx_module.h"

// The types of a module's two exported entries, kxrxCreateModuleObject and
// kxrxGetApiVersion, for hosts that look them up by name.
using KxrxCreateModuleObjectFunc = KxRxModule* (*)(void** instanceHandle);
using KxrxGetApiVersionFunc = int (*)(int32_t* major, int32_t* minor, int32_t* build,
                                      int32_t* revision);
