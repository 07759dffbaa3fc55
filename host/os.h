#pragma once
#include <cstddef>

// The operating-system calls the module makes, behind one small interface
// shaped after the Windows calls. platform/os implements it: with the Windows
// API on Windows, with our own code elsewhere.
namespace KxOs {

// Size of the path buffers the Windows calls fill, in UTF-16 units with the
// terminating zero.
inline constexpr size_t kMaxPath = 260;

// Writes the full path of the loaded module whose instance handle is given
// into buffer, zero-terminated; a longer path is cut to capacity - 1 units.
// A null handle names the program itself. On POSIX the instance handle is
// the module's dlopen handle. Returns the number of units before the zero,
// 0 (with an empty buffer) when the path cannot be had.
size_t moduleFileName(void* instanceHandle, char16_t* buffer, size_t capacity);

}  // namespace KxOs
