#pragma once
// A fuzz input as a file on disk, for the targets that go through the
// entries a host calls with a path: the file source and its reads are then
// the ones a host's file meets. The folder is this process's own under the
// temporary folder (scripts/fuzz.sh points TMPDIR at a memory-backed one), and
// the preview cache is pointed into it, so that renderings the library
// writes for a file stay there and go with the process.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "host/kxstring.h"
#include "host/vimg.h"
#include "tests/host_path.h"
#include "tests/support/temp_folder.h"

#if defined(_WIN32)
#include <windows.h>
#endif

namespace FuzzFiles {

// This process's folder, made on first use, with the preview cache in it.
inline const kxtest::TempFolder& folder() {
  static const kxtest::TempFolder instance("kx_fuzz");
  return instance;
}

inline void usePrivateCache() {
  static const bool done = [] {
    const std::filesystem::path cache = folder().path() / "cache";
    std::filesystem::create_directories(cache);
#if defined(_WIN32)
    SetEnvironmentVariableW(L"LOCALAPPDATA", cache.wstring().c_str());
#else
    setenv("XDG_CACHE_HOME", cache.c_str(), 1);
#endif
    return true;
  }();
  (void)done;
}

// A file of the folder, by its name there.
inline std::filesystem::path inFolder(const std::string& name) { return folder().file(name); }

// A file that each input is written to in turn.
class InputFile {
 public:
  explicit InputFile(const std::filesystem::path& path) : m_path(path), m_name(kxtest::toKxString(m_path)) {
    usePrivateCache();
  }

  // False when the file cannot be written whole.
  bool write(const uint8_t* data, size_t size) const {
    std::ofstream out(m_path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), std::streamsize(size));
    return bool(out.flush());
  }

  const std::filesystem::path& path() const { return m_path; }
  const KxString& name() const { return m_name; }
  const char16_t* units() const { return m_name.kwszPtr(); }

 private:
  std::filesystem::path m_path;
  KxString m_name;
};

// Removes the cached preview of the file at path, if there is one: each
// input is a new modification time and so a new cache file.
inline void removePreview(const char16_t* path) {
  std::u16string preview;
  Vimg::GetMd5TempFile(path, preview);
  if (preview.empty()) return;
  std::error_code ignored;
  std::filesystem::remove(kxtest::toPath(KxString(preview.c_str())), ignored);
}

}  // namespace FuzzFiles
