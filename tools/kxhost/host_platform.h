#pragma once
// The few operating-system services kxhost needs of its own: its arguments,
// its location, the environment, loading a library, and a standard output
// that the module cannot write to.
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kxhost {

// The command-line arguments after the program name, as UTF-8.
std::vector<std::string> utf8Arguments(int argc, char** argv);

// A UTF-8 text as a path, and back: on POSIX the bytes as they are, on
// Windows the UTF-16 units KxString converts them to and from, so a byte that
// is not UTF-8 is a lone surrogate and back; any other lone surrogate (which
// Windows names may hold) becomes U+FFFD.
std::filesystem::path pathFromUtf8(const std::string& text);
std::string utf8FromPath(const std::filesystem::path& path);

// Why path cannot be read as a regular file, in words: the system's
// ("No such file or directory", "Permission denied") or "not a regular file
// (a FIFO)". Empty when it can be read. Opens nothing but a regular file, so a
// FIFO or a device never makes it wait.
std::string unreadableReason(const std::filesystem::path& path);

// The full path of the running program.
std::filesystem::path executablePath();

// The value of an environment variable as a path; empty when it is unset or
// empty.
std::optional<std::filesystem::path> environmentPath(const char* name);

// Whether standard error is a terminal, where a line on a long wait helps.
bool standardErrorIsTerminal();

// Where the module's standard output goes once kxhost has taken its own:
// the module's trace is a line per character of a path at every poll of a
// large file, thousands of lines on one wait.
enum class ModuleOutput {
  dropped,  // the null device
  shown     // where standard output went, beside kxhost's own output
};

// Keeps kxhost's own output apart from the module's: the returned stream
// writes where standard output went, and the module's standard output from
// now on goes where moduleOutput says. Null when the stream cannot be had.
std::FILE* takeStandardOutput(ModuleOutput moduleOutput);

// Whether writeText sends text for stream through the console's
// wide-character interface (WriteConsoleW): on Windows when the stream is a
// console, whose code page would show UTF-8 as other characters (x for the
// multiplication sign, names beyond ASCII garbled). Never on POSIX, nor for a
// file or a pipe, which get the UTF-8 bytes.
bool writesThroughConsole(std::FILE* stream);

// Writes UTF-8 text to stream: through the console where
// writesThroughConsole says so, after what the stream holds, else as bytes.
// A byte that is not UTF-8 reaches the console as the name it stands for (a
// lone surrogate, as KxString keeps it). A failed write to a file or a pipe
// shows in ferror(stream); a console that takes no text is not told.
void writeText(std::FILE* stream, std::string_view utf8);

// A loaded library; unloaded by closeLibrary.
struct LibraryHandle {
  void* handle = nullptr;
};

// Loads the library; on failure returns a null handle and sets error.
LibraryHandle openLibrary(const std::filesystem::path& path, std::string& error);
void* librarySymbol(LibraryHandle library, const char* name);
void closeLibrary(LibraryHandle library);

}  // namespace kxhost
