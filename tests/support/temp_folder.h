#pragma once
// A folder of the tests' own under the system's temporary folder, removed
// with the object. The name is random and the folder is made only if it does
// not exist yet, so that test programs running at the same time, or twice at
// once, never share or empty each other's folders.
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>

namespace kxtest {

class TempFolder {
 public:
  explicit TempFolder(const std::string& prefix) {
    std::random_device random;
    for (;;) {
      char suffix[24];
      std::snprintf(suffix, sizeof suffix, "%08x%08x", unsigned(random()), unsigned(random()));
      m_path = std::filesystem::temp_directory_path() / (prefix + "_" + suffix);
      // false: the name is taken; an error other than that throws.
      if (std::filesystem::create_directory(m_path)) return;
    }
  }
  ~TempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(m_path, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::filesystem::path& path() const { return m_path; }
  // name is UTF-8, as the tests write it.
  std::filesystem::path file(const std::string& name) const { return m_path / std::filesystem::u8path(name); }

 private:
  std::filesystem::path m_path;
};

}  // namespace kxtest
