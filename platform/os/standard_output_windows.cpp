#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include "host/os.h"

// A pipe is switched to not waiting for the one write, so that a pipe
// nobody reads never holds the host; a closed pipe just fails the write.
void KxOs::writeStandardOutputNow(const char* bytes, size_t length) {
  const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  if (out == nullptr || out == INVALID_HANDLE_VALUE) return;
  const DWORD savedError = GetLastError();
  const bool pipe = GetFileType(out) == FILE_TYPE_PIPE;
  DWORD noWait = PIPE_READMODE_BYTE | PIPE_NOWAIT;
  if (pipe && !SetNamedPipeHandleState(out, &noWait, nullptr, nullptr)) {
    SetLastError(savedError);
    return;
  }
  DWORD written = 0;
  WriteFile(out, bytes, DWORD(length), &written, nullptr);
  if (pipe) {
    DWORD wait = PIPE_READMODE_BYTE | PIPE_WAIT;
    SetNamedPipeHandleState(out, &wait, nullptr, nullptr);
  }
  SetLastError(savedError);
}
