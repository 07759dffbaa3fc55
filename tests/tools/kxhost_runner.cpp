#include "tests/tools/kxhost_runner.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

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
extern char** environ;
#endif

#include "tools/kxhost/host_platform.h"

namespace fs = std::filesystem;

namespace kxtest {

namespace {

std::string readText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

#if defined(_WIN32)

// Converted as kxhost converts its arguments back.
std::wstring wide(const std::string& utf8) { return kxhost::pathFromUtf8(utf8).wstring(); }

// One argument as the C runtime splits a command line.
std::wstring quoted(const std::wstring& argument) {
  if (!argument.empty() && argument.find_first_of(L" \t\"") == std::wstring::npos) return argument;
  std::wstring out = L"\"";
  size_t backslashes = 0;
  for (wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, L'\\');
  return out + L"\"";
}

HANDLE inheritableFile(const fs::path& path) {
  SECURITY_ATTRIBUTES attributes{sizeof attributes, nullptr, TRUE};
  return CreateFileW(path.wstring().c_str(), GENERIC_WRITE, FILE_SHARE_READ, &attributes,
                     CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
}

int run(const fs::path& program, const std::vector<std::string>& arguments, const fs::path& outPath,
        const fs::path& errPath, const RunOptions& options, bool& timedOut) {
  std::wstring commandLine = quoted(program.wstring());
  for (const std::string& argument : arguments) commandLine += L" " + quoted(wide(argument));
  HANDLE out = inheritableFile(outPath);
  HANDLE err = inheritableFile(errPath);
  if (out == INVALID_HANDLE_VALUE || err == INVALID_HANDLE_VALUE) {
    if (out != INVALID_HANDLE_VALUE) CloseHandle(out);
    if (err != INVALID_HANDLE_VALUE) CloseHandle(err);
    return -1;
  }
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = out;
  startup.hStdError = err;
  PROCESS_INFORMATION process{};
  int exitCode = -1;
  const std::wstring folder = options.workingFolder.wstring();
  if (CreateProcessW(program.wstring().c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                     CREATE_NO_WINDOW, nullptr, folder.empty() ? nullptr : folder.c_str(), &startup,
                     &process)) {
    if (WaitForSingleObject(process.hProcess, kRunTimeoutSeconds * 1000) == WAIT_TIMEOUT) {
      timedOut = true;
      TerminateProcess(process.hProcess, 1);
      WaitForSingleObject(process.hProcess, INFINITE);
    } else {
      DWORD code = 0;
      if (GetExitCodeProcess(process.hProcess, &code)) exitCode = int(code);
    }
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
  }
  CloseHandle(out);
  CloseHandle(err);
  return exitCode;
}

#else

// The environment for kxhost: this one, with AddressSanitizer told to refuse
// large allocations when the run is to take little memory.
std::vector<std::string> childEnvironment([[maybe_unused]] const RunOptions& options) {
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
  if (options.littleMemory) {
    if (!sanitizerOptions.empty()) sanitizerOptions += ':';
    sanitizerOptions += "max_allocation_size_mb=" + std::to_string(kLittleAddressSpaceMiB);
  }
#endif
  if (!sanitizerOptions.empty()) variables.push_back("ASAN_OPTIONS=" + sanitizerOptions);
  return variables;
}

std::vector<char*> pointers(std::vector<std::string>& words) {
  std::vector<char*> list;
  for (std::string& word : words) list.push_back(word.data());
  list.push_back(nullptr);
  return list;
}

// In the child between fork and exec: only calls that are safe there.
[[noreturn]] void becomeKxhost(const char* program, char** argv, char** envp, const char* outPath,
                               const char* errPath, const RunOptions& options) {
  const int in = open("/dev/null", O_RDONLY);
  const int out = open(outPath, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const int err = open(errPath, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (in < 0 || out < 0 || err < 0 || dup2(in, STDIN_FILENO) < 0 || dup2(out, STDOUT_FILENO) < 0 ||
      dup2(err, STDERR_FILENO) < 0)
    _exit(127);
  if (!options.workingFolder.empty() && chdir(options.workingFolder.c_str()) != 0) _exit(127);
#if defined(__linux__) && !defined(__SANITIZE_ADDRESS__)
  if (options.littleMemory) {
    const rlim_t bytes = rlim_t(kLittleAddressSpaceMiB) << 20;
    const rlimit limit{bytes, bytes};
    if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(127);
  }
#endif
  constexpr uid_t kNobody = 65534;
  if (options.unprivileged && geteuid() == 0 && (setgid(kNobody) != 0 || setuid(kNobody) != 0))
    _exit(127);
  execve(program, argv, envp);
  _exit(127);
}

int run(const fs::path& program, const std::vector<std::string>& arguments, const fs::path& outPath,
        const fs::path& errPath, const RunOptions& options, bool& timedOut) {
  std::vector<std::string> words{program.string()};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv = pointers(words);
  std::vector<std::string> variables = childEnvironment(options);
  std::vector<char*> envp = pointers(variables);

  const pid_t child = fork();
  if (child < 0) return -1;
  if (child == 0)
    becomeKxhost(program.c_str(), argv.data(), envp.data(), outPath.c_str(), errPath.c_str(), options);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kRunTimeoutSeconds);
  int status = 0;
  pid_t ended = 0;
  while ((ended = waitpid(child, &status, WNOHANG)) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      timedOut = true;
      kill(child, SIGKILL);
      ended = waitpid(child, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (ended != child || timedOut || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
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

ScopedEnvironment::ScopedEnvironment(std::string name, const std::string& value)
    : m_name(std::move(name)) {
  if (const char* old = std::getenv(m_name.c_str())) {
    m_hadValue = true;
    m_oldValue = old;
  }
#if defined(_WIN32)
  // An empty value removes the variable; the change reaches started programs.
  _putenv_s(m_name.c_str(), value.c_str());
#else
  if (value.empty()) {
    unsetenv(m_name.c_str());
  } else {
    setenv(m_name.c_str(), value.c_str(), 1);
  }
#endif
}

ScopedEnvironment::~ScopedEnvironment() {
#if defined(_WIN32)
  _putenv_s(m_name.c_str(), m_hadValue ? m_oldValue.c_str() : "");
#else
  if (m_hadValue) {
    setenv(m_name.c_str(), m_oldValue.c_str(), 1);
  } else {
    unsetenv(m_name.c_str());
  }
#endif
}

RunResult runKxhost(const std::vector<std::string>& arguments, const fs::path& temp,
                    const RunOptions& options) {
#if defined(_WIN32)
  const fs::path program = testProgramFolder() / "kxhost.exe";
#else
  const fs::path program = testProgramFolder() / "kxhost";
#endif
  // Fresh files for every run: on Windows a finished program's handles may
  // close a little after it ends.
  static int runs = 0;
  const std::string name = "kxhost" + std::to_string(++runs);
  const fs::path outPath = temp / (name + ".out");
  const fs::path errPath = temp / (name + ".err");
  RunResult result;
  result.exitCode = run(program, arguments, outPath, errPath, options, result.timedOut);
  result.out = readText(outPath);
  result.err = readText(errPath);
  return result;
}

}  // namespace kxtest
