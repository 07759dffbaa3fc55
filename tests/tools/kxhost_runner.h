#pragma once
// Runs the built kxhost (beside the test program) with its standard output
// and standard error captured in files, as a user's shell would run it.
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/child_process.h"

namespace kxtest {

struct RunResult {
  int exitCode = -1;
  // kxhost had not ended after kRunTimeoutSeconds and was killed: a hang
  // fails the test instead of stopping the run.
  bool timedOut = false;
  std::string out;  // kxhost's own output
  std::string err;
};

inline constexpr int kRunTimeoutSeconds = 60;

// Sets an environment variable (empty value: unsets it) for programs started
// while the object lives; the old value comes back afterwards.
class ScopedEnvironment {
 public:
  ScopedEnvironment(std::string name, const std::string& value);
  ~ScopedEnvironment();
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  std::string m_name;
  bool m_hadValue = false;
  std::string m_oldValue;
};

struct RunOptions {
  std::filesystem::path workingFolder = {};  // empty: the current folder
  std::filesystem::path program = {};        // empty: the built kxhost beside the test program
  // On Linux kxhost gets an address space of kLittleAddressSpaceMiB, so that
  // an allocation of gigabytes fails the run instead of taking the machine's
  // memory. Under AddressSanitizer, which reserves terabytes of address
  // space, any one allocation above that size fails the run instead.
  bool littleMemory = false;
  // On POSIX, as root, kxhost runs as nobody, for whom permissions hold.
  bool unprivileged = false;
};

inline constexpr unsigned kLittleAddressSpaceMiB = 256;

// Runs kxhost with the arguments; temp is a folder for the captured output.
RunResult runKxhost(const std::vector<std::string>& arguments, const std::filesystem::path& temp,
                    const RunOptions& options = {});

}  // namespace kxtest
