#pragma once
// Shared pieces of the module tests: a throwing abort handler, the folder of
// the test program (where the build puts KxRaster.qmx too) and loading a
// library as a host does.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "host/rxobject.h"

#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace kxtest {

namespace fs = std::filesystem;

// What a fatal error of the host becomes while an AbortThrows is alive.
struct AbortCalled {
  std::u16string message;
};

class AbortThrows {
 public:
  AbortThrows() : m_previous(kxrxSetAbortHandler(&AbortThrows::handler)) {}
  ~AbortThrows() { kxrxSetAbortHandler(m_previous); }
  AbortThrows(const AbortThrows&) = delete;
  AbortThrows& operator=(const AbortThrows&) = delete;

 private:
  static void handler(const char16_t* message) { throw AbortCalled{message}; }
  KxRxAbortHandler m_previous;
};

inline fs::path programPath() {
#if defined(_WIN32)
  wchar_t path[32768];
  const DWORD length = GetModuleFileNameW(nullptr, path, DWORD(std::size(path)));
  return fs::path(std::wstring(path, length));
#else
  return fs::read_symlink("/proc/self/exe");
#endif
}

inline fs::path builtModulePath() { return programPath().parent_path() / "KxRaster.qmx"; }

// A loaded library, unloaded with the object.
class Library {
 public:
  explicit Library(const fs::path& path) {
#if defined(_WIN32)
    m_handle = LoadLibraryW(path.wstring().c_str());
#else
    m_handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
#endif
  }
  ~Library() {
    if (!m_handle) return;
#if defined(_WIN32)
    FreeLibrary(static_cast<HMODULE>(m_handle));
#else
    dlclose(m_handle);
#endif
  }
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  void* handle() const { return m_handle; }

  void* symbol(const char* name) const {
#if defined(_WIN32)
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(m_handle), name));
#else
    return dlsym(m_handle, name);
#endif
  }

  template <class F>
  F function(const char* name) const {
    return reinterpret_cast<F>(symbol(name));
  }

 private:
  void* m_handle = nullptr;
};

}  // namespace kxtest
