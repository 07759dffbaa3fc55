/*
 * Runs kxhost as a child process with a time limit and returns its exit code together with what it
 * wrote. Both output streams go to files in the caller's folder and are read back after the child
 * object is gone. Environment overrides change this process itself, so they must be in place
 * before the run that should see them, and nested overrides of one variable must end in reverse
 * order.
 */
#include "tests/tools/kxhost_runner.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>

namespace fs = std::filesystem;

namespace kxtest {

namespace {

// A file that cannot be opened reads as an empty string; binary mode keeps line ends as written.
std::string readText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

ScopedEnvironment::ScopedEnvironment(std::string name, const std::string& value)
    : m_name(std::move(name)) {
  // Copied before the change below, which may invalidate the pointer getenv returned.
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
  // The flag tells a variable that was set but empty from one that was unset.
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
  const fs::path built = testProgramFolder() / "kxhost.exe";
#else
  const fs::path built = testProgramFolder() / "kxhost";
#endif
  const fs::path program = options.program.empty() ? built : options.program;
  // Fresh files for every run: on Windows a finished program's handles may
  // close a little after it ends.
  static int runs = 0;
  const std::string name = "kxhost" + std::to_string(++runs);
  ChildOptions child;
  child.outFile = temp / (name + ".out");
  child.errFile = temp / (name + ".err");
  child.workingFolder = options.workingFolder;
  child.addressSpaceMiB = options.littleMemory ? kLittleAddressSpaceMiB : 0;
  child.unprivileged = options.unprivileged;
  RunResult result;
  try {
    ChildProcess kxhost(program, arguments, child);
    result.exitCode = kxhost.wait(std::chrono::seconds(kRunTimeoutSeconds));
    result.timedOut = kxhost.timedOut();
  } catch (const std::runtime_error&) {
    // A runtime_error becomes exit code -1 with timedOut still false; other exceptions reach the
    // caller.
    result.exitCode = -1;
  }
  result.out = readText(child.outFile);
  result.err = readText(child.errFile);
  return result;
}

}  // namespace kxtest
