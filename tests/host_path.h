#pragma once
// A path as the host hands it to the module: on POSIX its bytes decoded as
// KxString decodes UTF-8 (a byte that is not UTF-8 as a lone surrogate), on
// Windows its UTF-16 units as they are.
#include <filesystem>

#include "host/kxstring.h"

namespace kxtest {

inline KxString toKxString(const std::filesystem::path& path) {
#if defined(_WIN32)
  static_assert(sizeof(wchar_t) == sizeof(char16_t));
  return KxString(reinterpret_cast<const char16_t*>(path.c_str()), int(path.native().size()));
#else
  return KxString::fromUtf8(path.native());
#endif
}

// The other way: the path a KxString from the module names.
inline std::filesystem::path toPath(const KxString& text) {
#if defined(_WIN32)
  return std::filesystem::path(reinterpret_cast<const wchar_t*>(text.kwszPtr()));
#else
  return std::filesystem::path(text.toUtf8());
#endif
}

}  // namespace kxtest
