#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

// The module's process entry, linked into the module alone (the C runtime's
// start-up code of a DLL calls DllMain). The module keeps no per-thread
// state, so thread notifications are switched off.
extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) DisableThreadLibraryCalls(instance);
  return TRUE;
}
