#pragma once
// Setting a file's modification time to the system's last unit, for the
// tests of what tells one state of a file from another.
#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#endif

#include <cstdint>

#include "host/kxstring.h"

namespace kxtest {

// Seconds since 1970 and nanoseconds (to 100 ns on Windows); false when the
// time cannot be set.
inline bool setModified(const KxString& path, int64_t seconds, int64_t nanoseconds) {
#if defined(_WIN32)
  const HANDLE file = CreateFileW(reinterpret_cast<const wchar_t*>(path.kwszPtr()), FILE_WRITE_ATTRIBUTES,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  const uint64_t units = uint64_t(seconds + 11644473600) * 10000000 + uint64_t(nanoseconds / 100);
  const FILETIME time{DWORD(units), DWORD(units >> 32)};
  const bool set = SetFileTime(file, nullptr, nullptr, &time);
  CloseHandle(file);
  return set;
#else
  const timespec times[2] = {{0, UTIME_OMIT}, {time_t(seconds), long(nanoseconds)}};
  return utimensat(AT_FDCWD, path.toUtf8().c_str(), times, 0) == 0;
#endif
}

}  // namespace kxtest
