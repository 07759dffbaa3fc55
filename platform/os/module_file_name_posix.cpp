#include "host/os.h"

#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <memory>
#include <string>

#include "host/kxstring.h"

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

}  // namespace

size_t KxOs::moduleFileName(void* instanceHandle, char16_t* buffer, size_t capacity) {
  if (!buffer || capacity == 0) return 0;
  const KxString path = KxString::fromUtf8(loadedObjectPath(instanceHandle));
  const char16_t* units = path.kwszPtr();
  size_t length = std::min(size_t(path.length()), capacity - 1);
  // A cut never keeps half of a surrogate pair.
  if (length < size_t(path.length()) && length > 0 && units[length - 1] >= 0xD800 &&
      units[length - 1] <= 0xDBFF)
    --length;
  std::copy_n(units, length, buffer);
  buffer[length] = 0;
  return length;
}
