#pragma once
// A program the tests start, watch and stop: the built kxhost, a helper
// program killed in the middle of its work, a loader. Arguments are handed
// over one by one, as the C runtime of the child splits them.
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace kxtest {

// The folder of the running test program, where the build puts the programs
// the tests start.
std::filesystem::path testProgramFolder();

struct ChildOptions {
  // Standard output and error go to these files; empty: the test's own.
  std::filesystem::path outFile;
  std::filesystem::path errFile;
  std::filesystem::path workingFolder;  // empty: the current folder
  // On Linux the child gets an address space of addressSpaceMiB (0: no
  // limit), so that an allocation of gigabytes fails it instead of taking the
  // machine's memory. Under AddressSanitizer, which reserves terabytes of
  // address space, any one allocation above that size fails it instead.
  unsigned addressSpaceMiB = 0;
  // On POSIX, as root, the child runs as nobody, for whom permissions hold.
  bool unprivileged = false;
};

class ChildProcess {
 public:
  // Throws std::runtime_error when the program cannot be started.
  ChildProcess(const std::filesystem::path& program, const std::vector<std::string>& arguments,
               const ChildOptions& options = {});
  // A child still running is killed.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  unsigned long id() const { return m_id; }
  void kill();
  // The exit code once the child has ended; -1 when it was killed or did not
  // end within timeout (it is killed then, and timedOut() is true).
  int wait(std::chrono::milliseconds timeout = std::chrono::hours(1));
  bool timedOut() const { return m_timedOut; }

 private:
  void* m_process = nullptr;  // the process handle on Windows
  unsigned long m_id = 0;
  bool m_waited = false;
  bool m_timedOut = false;
  int m_exitCode = -1;
};

}  // namespace kxtest
