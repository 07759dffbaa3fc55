#include "host/os.h"

#if defined(_WIN32)

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

static_assert(sizeof(wchar_t) == sizeof(char16_t));

// The library's process entry. It lives in this file so that the linker,
// which takes this file for moduleFileName, takes the entry with it. The
// module keeps no per-thread state, so thread notifications are switched off.
extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) DisableThreadLibraryCalls(instance);
  return TRUE;
}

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

#else

#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <memory>
#include <string>

namespace {

std::string programPath() {
  char path[PATH_MAX];
  const ssize_t length = readlink("/proc/self/exe", path, sizeof path);
  return length > 0 ? std::string(path, size_t(length)) : std::string();
}

// The path the dynamic linker loaded the object from: as dlopen was given it,
// so made absolute here.
std::string loadedObjectPath(void* handle) {
  std::string path;
  link_map* map = nullptr;
  if (handle && dlinfo(handle, RTLD_DI_LINKMAP, &map) == 0 && map && map->l_name)
    path = map->l_name;
  // The program itself has an empty name in the link map.
  if (path.empty()) return programPath();
  if (path.front() != '/') {
    std::unique_ptr<char, decltype(&std::free)> absolute(realpath(path.c_str(), nullptr),
                                                         &std::free);
    if (absolute) path = absolute.get();
  }
  return path;
}

// Continuation bytes a lead byte announces; -1 for a byte that cannot lead.
int continuationCount(unsigned char lead) {
  if (lead < 0x80) return 0;
  if (lead >= 0xC2 && lead <= 0xDF) return 1;
  if (lead >= 0xE0 && lead <= 0xEF) return 2;
  if (lead >= 0xF0 && lead <= 0xF4) return 3;
  return -1;
}

// The code point at text[i], advancing i past it; U+FFFD, advancing one
// byte, for a malformed sequence.
char32_t decodeUtf8(const std::string& text, size_t& i) {
  const unsigned char lead = static_cast<unsigned char>(text[i]);
  const int extra = continuationCount(lead);
  ++i;
  if (extra == 0) return lead;
  if (extra < 0 || text.size() - (i - 1) <= size_t(extra)) return 0xFFFD;
  char32_t value = lead & (0x3F >> extra);
  for (int k = 0; k < extra; ++k) {
    const unsigned char next = static_cast<unsigned char>(text[i + k]);
    if ((next & 0xC0) != 0x80) return 0xFFFD;
    value = value << 6 | (next & 0x3F);
  }
  static constexpr char32_t kSmallest[] = {0, 0x80, 0x800, 0x10000};
  if (value < kSmallest[extra] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
    return 0xFFFD;
  i += size_t(extra);
  return value;
}

// UTF-8 to UTF-16 into at most capacity - 1 units and a zero, never
// splitting a surrogate pair.
size_t toUtf16(const std::string& text, char16_t* buffer, size_t capacity) {
  const size_t limit = capacity - 1;
  size_t out = 0;
  for (size_t i = 0; i < text.size();) {
    const char32_t code = decodeUtf8(text, i);
    if (code >= 0x10000) {
      if (limit - out < 2) break;
      buffer[out++] = char16_t(0xD800 + ((code - 0x10000) >> 10));
      buffer[out++] = char16_t(0xDC00 + ((code - 0x10000) & 0x3FF));
    } else {
      if (limit == out) break;
      buffer[out++] = char16_t(code);
    }
  }
  buffer[out] = 0;
  return out;
}

}  // namespace

size_t KxOs::moduleFileName(void* instanceHandle, char16_t* buffer, size_t capacity) {
  if (!buffer || capacity == 0) return 0;
  return toUtf16(loadedObjectPath(instanceHandle), buffer, capacity);
}

#endif
