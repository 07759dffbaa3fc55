#pragma once
// The process's resident memory from /proc, for tests that hold a decode to
// what it may take (Linux only).
#if defined(__linux__)
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string>

namespace kxtest {

// A field of /proc/self/status in bytes: VmRSS, resident now, or VmHWM, the
// peak since the last resetPeak().
inline uint64_t statusBytes(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string name;
  uint64_t kilobytes = 0;
  while (status >> name) {
    if (name == field + ":" && status >> kilobytes) return kilobytes << 10;
    status.ignore(1 << 10, '\n');
  }
  ADD_FAILURE() << "no " << field << " in /proc/self/status";
  return 0;
}

inline bool resetPeak() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  clear.flush();
  return bool(clear);
}

}  // namespace kxtest
#endif
