#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

// The library's process entry. The C runtime's start-up code of a DLL calls
// DllMain, so the linker takes this file from the OS layer's archive into the
// module (and into no program). The module keeps no per-thread state, so
// thread notifications are switched off.
extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) DisableThreadLibraryCalls(instance);
  return TRUE;
}
