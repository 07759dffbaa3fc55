#pragma once
// Runs the built kxhost (beside the test program) with its standard output
// and standard error captured in files, as a user's shell would run it.
#include <filesystem>
#include <string>
#include <vector>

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

std::filesystem::path testProgramFolder();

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

// Runs kxhost with the arguments, from workingFolder (empty: the current
// folder); temp is a folder for the captured output.
RunResult runKxhost(const std::vector<std::string>& arguments, const std::filesystem::path& temp,
                    const std::filesystem::path& workingFolder = {});

}  // namespace kxtest
