// A stand-in module for kxhost's tests: it writes a trace line to standard
// output from each entry, as the real module's loader trace does, and gives
// no module object.
#include <cstdio>

#include "module/module_entry.h"

extern "C" KXRASTER_EXPORT int kxrxGetApiVersion(int32_t* major, int32_t* minor, int32_t* build,
                                                 int32_t* revision) {
  std::printf("trace: kxrxGetApiVersion\n");
  std::fflush(stdout);
  *major = 26;
  *minor = *build = *revision = 0;
  return 0;
}

extern "C" KXRASTER_EXPORT KxRxModule* kxrxCreateModuleObject(void**) {
  std::printf("trace: kxrxCreateModuleObject\n");
  std::fflush(stdout);
  return nullptr;
}
