/*
 * Runs one child program per object, with one implementation for Windows and one for POSIX
 * systems. The constructor prepares the arguments, streams and folder before it starts the child;
 * wait() then collects the exit code once and caches it. The m_waited flag ties the calls
 * together: it is set when the child has ended, makes later wait() calls return the cached code,
 * and turns kill() into a no-op. The destructor kills and waits for a child nobody waited for, so
 * no object leaves one running.
 */
#include "tests/support/child_process.h"

#include <stdexcept>
#include <thread>

#include "host/kxstring.h"

#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
extern char** environ;
#endif

namespace fs = std::filesystem;

namespace kxtest {

namespace {

#if defined(_WIN32)

// One argument as the C runtime splits a command line.
std::wstring quoted(const std::wstring& argument) {
  // An empty argument has to be quoted too, or it would vanish from the command line and shift
  // those after it.
  if (!argument.empty() && argument.find_first_of(L" \t\"") == std::wstring::npos) return argument;
  std::wstring out = L"\"";
  size_t backslashes = 0;
  for (wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes are special only in front of a quote, so a run is held back until the next
    // character is known. For a\"b the one backslash becomes three and then the quote follows; for
    // a\b c it stays one.
    out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, L'\\');
  return out + L"\"";
}

// Arguments are UTF-8 as KxString reads it, so that bytes that are not UTF-8
// reach the child as the lone surrogates a host would hand it.
std::wstring wide(const std::string& utf8) {
  const KxString text = KxString::fromUtf8(utf8);
  return std::wstring(reinterpret_cast<const wchar_t*>(text.kwszPtr()), size_t(text.length()));
}

// The TRUE in the attributes makes the handle inheritable, without which the child could not use
// it. The caller closes the result only when path was not empty; otherwise it is the test's own
// stream. A failed open gives INVALID_HANDLE_VALUE.
HANDLE inheritableFile(const fs::path& path, HANDLE otherwise) {
  if (path.empty()) return otherwise;
  SECURITY_ATTRIBUTES attributes{sizeof attributes, nullptr, TRUE};
  return CreateFileW(path.wstring().c_str(), GENERIC_WRITE, FILE_SHARE_READ, &attributes, CREATE_ALWAYS,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
}

#else

// The environment for the child: this one, with AddressSanitizer told to
// refuse large allocations when the child is to take little memory.
std::vector<std::string> childEnvironment([[maybe_unused]] const ChildOptions& options) {
  // ASAN_OPTIONS is held out of the list and added back once at the end, so the child gets a
  // single entry with the inherited options and the limit joined by a colon.
  std::vector<std::string> variables;
  std::string sanitizerOptions;
  for (char** variable = environ; *variable; ++variable) {
    const std::string text = *variable;
    if (text.starts_with("ASAN_OPTIONS=")) {
      sanitizerOptions = text.substr(13);
    } else {
      variables.push_back(text);
    }
  }
#if defined(__SANITIZE_ADDRESS__)
  if (options.addressSpaceMiB) {
    if (!sanitizerOptions.empty()) sanitizerOptions += ':';
    sanitizerOptions += "max_allocation_size_mb=" + std::to_string(options.addressSpaceMiB);
  }
#endif
  if (!sanitizerOptions.empty()) variables.push_back("ASAN_OPTIONS=" + sanitizerOptions);
  return variables;
}

// The pointers refer into words, which must outlive the list and stay unchanged. execve finds the
// end by the final null.
std::vector<char*> pointers(std::vector<std::string>& words) {
  std::vector<char*> list;
  for (std::string& word : words) list.push_back(word.data());
  list.push_back(nullptr);
  return list;
}

// Standard output or error onto path, when one is given.
bool redirect(int stream, const char* path) {
  if (!*path) return true;
  const int file = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  return file >= 0 && dup2(file, stream) >= 0;
}

// In the child between fork and exec: only calls that are safe there.
[[noreturn]] void becomeChild(const char* program, char** argv, char** envp, const char* outPath,
                              const char* errPath, const char* folder, const ChildOptions& options) {
  const int in = open("/dev/null", O_RDONLY);
  if (in < 0 || dup2(in, STDIN_FILENO) < 0 || !redirect(STDOUT_FILENO, outPath) ||
      !redirect(STDERR_FILENO, errPath))
    _exit(127);
  // The folder changes after the output files are opened, so relative output paths refer to the
  // parent's folder.
  if (*folder && chdir(folder) != 0) _exit(127);
#if defined(__linux__) && !defined(__SANITIZE_ADDRESS__)
  if (options.addressSpaceMiB) {
    // MiB to bytes: 512 becomes 536870912.
    const rlim_t bytes = rlim_t(options.addressSpaceMiB) << 20;
    const rlimit limit{bytes, bytes};
    if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(127);
  }
#endif
  constexpr uid_t kNobody = 65534;
  // The group goes first, because after setuid the process no longer has the right to change it.
  if (options.unprivileged && geteuid() == 0 && (setgid(kNobody) != 0 || setuid(kNobody) != 0))
    _exit(127);
  execve(program, argv, envp);
  // Reached only when execve fails. _exit skips the exit handlers and stream buffers copied from
  // the parent, which would otherwise run or be written twice.
  _exit(127);
}

#endif

}  // namespace

fs::path testProgramFolder() {
#if defined(_WIN32)
  wchar_t path[32768];
  const DWORD length = GetModuleFileNameW(nullptr, path, DWORD(std::size(path)));
  return fs::path(std::wstring(path, length)).parent_path();
#else
  return fs::read_symlink("/proc/self/exe").parent_path();
#endif
}

#if defined(_WIN32)

ChildProcess::ChildProcess(const fs::path& program, const std::vector<std::string>& arguments,
                           const ChildOptions& options) {
  std::wstring commandLine = quoted(program.wstring());
  for (const std::string& argument : arguments) commandLine += L" " + quoted(wide(argument));
  const HANDLE out = inheritableFile(options.outFile, GetStdHandle(STD_OUTPUT_HANDLE));
  const HANDLE err = inheritableFile(options.errFile, GetStdHandle(STD_ERROR_HANDLE));
  // No console, the streams handed over: wine would make a hidden console
  // for the child, which may outlive it holding the test runner's output.
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = out;
  startup.hStdError = err;
  PROCESS_INFORMATION process{};
  const std::wstring folder = options.workingFolder.wstring();
  // CreateProcessW may write into the command line, hence the mutable data().
  const bool started = out != INVALID_HANDLE_VALUE && err != INVALID_HANDLE_VALUE &&
                       CreateProcessW(program.wstring().c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                                      DETACHED_PROCESS, nullptr, folder.empty() ? nullptr : folder.c_str(),
                                      &startup, &process);
  // The child has its own copies by now. Closing before the throw below keeps a failed start from
  // leaking the files.
  if (!options.outFile.empty() && out != INVALID_HANDLE_VALUE) CloseHandle(out);
  if (!options.errFile.empty() && err != INVALID_HANDLE_VALUE) CloseHandle(err);
  if (!started) throw std::runtime_error("cannot start " + program.string());
  CloseHandle(process.hThread);
  m_process = process.hProcess;
  m_id = process.dwProcessId;
}

ChildProcess::~ChildProcess() {
  if (!m_waited) {
    kill();
    wait();
  }
  CloseHandle(m_process);
}

void ChildProcess::kill() {
  // The 9 is the exit code that wait() reports as -1.
  if (!m_waited) TerminateProcess(m_process, 9);
}

int ChildProcess::wait(std::chrono::milliseconds timeout) {
  if (m_waited) return m_exitCode;
  if (WaitForSingleObject(m_process, DWORD(timeout.count())) == WAIT_TIMEOUT) {
    m_timedOut = true;
    TerminateProcess(m_process, 9);
    // TerminateProcess only requests the end; this waits until the process is really gone.
    WaitForSingleObject(m_process, INFINITE);
  }
  m_waited = true;
  DWORD code = 0;
  m_exitCode = !m_timedOut && GetExitCodeProcess(m_process, &code) && code != 9 ? int(code) : -1;
  return m_exitCode;
}

#else

ChildProcess::ChildProcess(const fs::path& program, const std::vector<std::string>& arguments,
                           const ChildOptions& options) {
  std::vector<std::string> words{program.string()};
  words.insert(words.end(), arguments.begin(), arguments.end());
  // Both arrays are built before fork, since allocating in the child could deadlock on a lock
  // another thread held at that moment.
  std::vector<char*> argv = pointers(words);
  std::vector<std::string> variables = childEnvironment(options);
  std::vector<char*> envp = pointers(variables);
  const pid_t child = fork();
  if (child < 0) throw std::runtime_error("cannot start " + program.string());
  if (child == 0)
    becomeChild(program.c_str(), argv.data(), envp.data(), options.outFile.c_str(), options.errFile.c_str(),
                options.workingFolder.c_str(), options);
  m_id = static_cast<unsigned long>(child);
}

ChildProcess::~ChildProcess() {
  if (!m_waited) {
    kill();
    wait();
  }
}

void ChildProcess::kill() {
  // Once the child is reaped its id may belong to another process, so no signal is sent after
  // wait().
  if (!m_waited) ::kill(pid_t(m_id), SIGKILL);
}

int ChildProcess::wait(std::chrono::milliseconds timeout) {
  if (m_waited) return m_exitCode;
  const pid_t child = pid_t(m_id);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  pid_t ended = 0;
  // Zero means the child still runs, and an interrupted call is simply repeated.
  while ((ended = waitpid(child, &status, WNOHANG)) == 0 || (ended < 0 && errno == EINTR)) {
    if (std::chrono::steady_clock::now() > deadline) {
      m_timedOut = true;
      ::kill(child, SIGKILL);
      // A killed child stays a zombie until it is reaped, so this call blocks.
      while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
      }
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  m_waited = true;
  // An exit with 3 gives 3; a child ended by a signal fails WIFEXITED and gives -1, as does a
  // timeout.
  m_exitCode = !m_timedOut && ended == child && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return m_exitCode;
}

#endif

}  // namespace kxtest
