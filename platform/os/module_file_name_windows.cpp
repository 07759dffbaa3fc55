#include "host/os.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

static_assert(sizeof(wchar_t) == sizeof(char16_t));

size_t KxOs::moduleFileName(void* instanceHandle, char16_t* buffer, size_t capacity) {
  if (!buffer || capacity == 0) return 0;
  const DWORD size = capacity > MAXDWORD ? MAXDWORD : DWORD(capacity);
  DWORD length = GetModuleFileNameW(static_cast<HMODULE>(instanceHandle),
                                    reinterpret_cast<wchar_t*>(buffer), size);
  // A cut path fills the whole buffer; older systems leave it unterminated.
  if (length >= size) length = size - 1;
  buffer[length] = 0;
  return length;
}
