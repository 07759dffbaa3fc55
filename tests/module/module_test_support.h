#pragma once
// Shared pieces of the module tests: the folder of
// the test program (where the build puts KxRaster.qmx too) and loading a
// library as a host does.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/support/abort_handler.h"
#include "tools/kxhost/host_platform.h"

namespace kxtest {

namespace fs = std::filesystem;

inline fs::path programPath() { return kxhost::executablePath(); }

inline fs::path builtModulePath() { return programPath().parent_path() / "KxRaster.qmx"; }

// A loaded library, unloaded with the object.
class Library {
 public:
  explicit Library(const fs::path& path) {
    std::string ignored;
    m_library = kxhost::openLibrary(path, ignored);
  }
  ~Library() { kxhost::closeLibrary(m_library); }
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  void* handle() const { return m_library.handle; }
  void* symbol(const char* name) const { return kxhost::librarySymbol(m_library, name); }

  template <class F>
  F function(const char* name) const {
    return reinterpret_cast<F>(symbol(name));
  }

 private:
  kxhost::LibraryHandle m_library;
};

}  // namespace kxtest
