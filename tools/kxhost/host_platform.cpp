/*
 * Implements the operating-system services twice, once for Windows and once for POSIX, and ends
 * with one shared test of whether a file can be read. On Windows text passes between UTF-8 and
 * UTF-16 through KxString, while on POSIX the bytes go through unchanged. Each branch supplies its
 * own statusOf and openForReading, and unreadableReason calls them in that order so that the kind
 * of file is known before it is opened. takeStandardOutput redirects a descriptor of the whole
 * process, so it has to run before any code whose output is to be kept apart.
 */
#include "tools/kxhost/host_platform.h"

#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
// windows.h comes first: the other headers rely on its definitions.
#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <shellapi.h>
#include <sys/stat.h>
#else
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "host/kxstring.h"

namespace fs = std::filesystem;

namespace kxhost {

#if defined(_WIN32)

// The casts between wchar_t and char16_t pointers below reinterpret whole UTF-16 units, which
// needs both types to have the same size.
static_assert(sizeof(wchar_t) == sizeof(char16_t));

fs::path pathFromUtf8(const std::string& text) {
  const KxString wide = KxString::fromUtf8(text);
  return fs::path(std::wstring(reinterpret_cast<const wchar_t*>(wide.kwszPtr()), size_t(wide.length())));
}

std::string utf8FromPath(const fs::path& path) {
  const std::wstring& wide = path.native();
  return KxString(reinterpret_cast<const char16_t*>(wide.c_str()), int(wide.size())).toUtf8();
}

namespace {

using FileStatus = struct _stat64;

int statusOf(const fs::path& path, FileStatus& status) { return _wstat64(path.c_str(), &status); }

int openForReading(const fs::path& path) { return _wopen(path.c_str(), _O_RDONLY | _O_BINARY); }

}  // namespace

// Ignores argc and argv, which the C runtime gives in the narrow code page, and splits the wide
// command line again, so names outside that code page survive.
std::vector<std::string> utf8Arguments(int, char**) {
  std::vector<std::string> arguments;
  int count = 0;
  // The array and its strings are one block, released by the single LocalFree once each argument
  // has been copied.
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (!wide) return arguments;
  for (int i = 1; i < count; ++i) arguments.push_back(utf8FromPath(fs::path(wide[i])));
  LocalFree(wide);
  return arguments;
}

fs::path executablePath() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = GetModuleFileNameW(nullptr, path.data(), DWORD(path.size()));
    if (length == 0) return {};
    // A path that does not fit is cut and the returned length equals the buffer size; one that
    // fits returns fewer, as the terminator is not counted. So the buffer doubles, from 260 units
    // to 520 and on, until the length is below its size.
    if (length < path.size()) {
      path.resize(length);
      return fs::path(path);
    }
    path.resize(path.size() * 2);
  }
}

std::optional<fs::path> environmentPath(const char* name) {
  const std::wstring wideName = pathFromUtf8(name).wstring();
  const wchar_t* value = _wgetenv(wideName.c_str());
  if (!value || !*value) return std::nullopt;
  return fs::path(value);
}

// _isatty says yes for any character device, NUL among them: only a console
// has a console mode.
bool standardErrorIsTerminal() {
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

std::FILE* takeStandardOutput(ModuleOutput moduleOutput) {
  // Text already buffered must leave before the descriptor is redirected, or it would follow the
  // module's output.
  std::fflush(stdout);
  const int own = _dup(_fileno(stdout));
  if (own < 0) return nullptr;
  if (moduleOutput == ModuleOutput::dropped) {
    const int null = _open("NUL", _O_WRONLY | _O_BINARY);
    // When the null device cannot be opened, the module's output stays where it was and the caller
    // still gets its stream.
    if (null >= 0) {
      _dup2(null, _fileno(stdout));
      _close(null);
      // The module writes to the process's standard output handle, not to
      // the C library's descriptor.
      SetStdHandle(STD_OUTPUT_HANDLE, reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stdout))));
    }
  }
  // Line ends as written, the same on every system, for messages too.
  _setmode(own, _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  return _fdopen(own, "wb");
}

namespace {

// A stream with no descriptor gives an invalid handle, for which GetConsoleMode fails, so
// writesThroughConsole treats it as no console.
HANDLE streamHandle(std::FILE* stream) {
  const int descriptor = _fileno(stream);
  return descriptor < 0 ? INVALID_HANDLE_VALUE : reinterpret_cast<HANDLE>(_get_osfhandle(descriptor));
}

}  // namespace

bool writesThroughConsole(std::FILE* stream) {
  DWORD mode = 0;
  return GetConsoleMode(streamHandle(stream), &mode) != 0;
}

void writeText(std::FILE* stream, std::string_view utf8) {
  if (!writesThroughConsole(stream)) {
    std::fwrite(utf8.data(), 1, utf8.size(), stream);
    return;
  }
  // WriteConsoleW bypasses the stream's buffer, so what the stream holds goes out first to keep
  // the order.
  std::fflush(stream);
  const KxString wide = KxString::fromUtf8(utf8);
  const auto* units = reinterpret_cast<const wchar_t*>(wide.kwszPtr());
  const HANDLE console = streamHandle(stream);
  // In pieces, as older consoles take only so much at once; a piece never
  // ends between the two halves of a surrogate pair.
  constexpr int kPiece = 8192;
  // 10000 units go as 8192 and 1808; if the unit at index 8191 is a high surrogate, the first
  // piece is 8191 and the second 1809.
  for (int left = wide.length(); left > 0;) {
    int piece = std::min(left, kPiece);
    if (piece < left && IS_HIGH_SURROGATE(units[piece - 1])) --piece;
    DWORD written = 0;
    // Stopping when nothing was written keeps the loop from running for ever.
    if (!WriteConsoleW(console, units, DWORD(piece), &written, nullptr) || written == 0) return;
    // Advances by what the console took, which may be less than the piece asked for.
    units += written;
    left -= int(written);
  }
}

LibraryHandle openLibrary(const fs::path& path, std::string& error) {
  HMODULE module = LoadLibraryW(path.wstring().c_str());
  if (!module)
    error = "cannot load " + utf8FromPath(path) + " (error " + std::to_string(GetLastError()) + ")";
  return LibraryHandle{module};
}

void* librarySymbol(LibraryHandle library, const char* name) {
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library.handle), name));
}

void closeLibrary(LibraryHandle library) {
  // A null handle is skipped, so the result of a failed openLibrary may be passed here.
  if (library.handle) FreeLibrary(static_cast<HMODULE>(library.handle));
}

#else

namespace {

using FileStatus = struct stat;

// stat follows symbolic links, so a link is judged by the file it leads to.
int statusOf(const fs::path& path, FileStatus& status) { return stat(path.c_str(), &status); }

// Only ever called for a regular file; O_NONBLOCK keeps even a file swapped
// for a FIFO in between from blocking.
int openForReading(const fs::path& path) {
  return open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
}

}  // namespace

fs::path pathFromUtf8(const std::string& text) { return fs::path(text); }

std::string utf8FromPath(const fs::path& path) { return path.native(); }

std::vector<std::string> utf8Arguments(int argc, char** argv) {
  // With argc 0 there is no program name to skip, and starting at argv + 1 would put the start of
  // the range past its end.
  return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

fs::path executablePath() {
  std::error_code error;
  // The overload with an error code returns an empty path on failure instead of throwing.
  return fs::read_symlink("/proc/self/exe", error);
}

std::optional<fs::path> environmentPath(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !*value) return std::nullopt;
  return fs::path(value);
}

bool standardErrorIsTerminal() { return isatty(STDERR_FILENO) == 1; }

std::FILE* takeStandardOutput(ModuleOutput moduleOutput) {
  std::fflush(stdout);
  const int own = dup(STDOUT_FILENO);
  if (own < 0) return nullptr;
  if (moduleOutput == ModuleOutput::dropped) {
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) {
      // The copy on standard output does not inherit O_CLOEXEC, so it stays open in a program
      // started later.
      dup2(null, STDOUT_FILENO);
      close(null);
    }
  }
  return fdopen(own, "w");
}

bool writesThroughConsole(std::FILE*) { return false; }

void writeText(std::FILE* stream, std::string_view utf8) { std::fwrite(utf8.data(), 1, utf8.size(), stream); }

LibraryHandle openLibrary(const fs::path& path, std::string& error) {
  // RTLD_NOW resolves the library's symbols here, so a missing function is an error of loading and
  // not of its first call.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* reason = dlerror();
    error = reason ? reason : "cannot load " + path.string();
  }
  return LibraryHandle{handle};
}

void* librarySymbol(LibraryHandle library, const char* name) { return dlsym(library.handle, name); }

void closeLibrary(LibraryHandle library) {
  if (library.handle) dlclose(library.handle);
}

#endif

namespace {

std::string kindOfFile(const FileStatus& status) {
  const auto type = status.st_mode & S_IFMT;
  if (type == S_IFDIR) return "a folder";
  if (type == S_IFCHR) return "a character device";
#if !defined(_WIN32)
  if (type == S_IFIFO) return "a FIFO";
  if (type == S_IFBLK) return "a block device";
  if (type == S_IFSOCK) return "a socket";
#endif
  return "a special file";
}

}  // namespace

std::string unreadableReason(const fs::path& path) {
  FileStatus status{};
  if (statusOf(path, status) != 0) return std::strerror(errno);
  if ((status.st_mode & S_IFMT) != S_IFREG) return "not a regular file (" + kindOfFile(status) + ")";
  // Status alone does not tell whether this process may read the file, so it is opened and closed
  // at once.
  const int file = openForReading(path);
  if (file < 0) return std::strerror(errno);
#if defined(_WIN32)
  _close(file);
#else
  close(file);
#endif
  return {};
}

}  // namespace kxhost
