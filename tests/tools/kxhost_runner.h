#pragma once
// Runs the built kxhost (beside the test program) with its standard output
// and standard error captured in files, as a user's shell would run it.
#include <filesystem>
#include <string>
#include <vector>

namespace kxtest {

struct RunResult {
  int exitCode = -1;
  std::string out;  // kxhost's own output
  std::string err;
};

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

// Runs kxhost with the arguments, from the current folder; temp is a folder
// for the captured output.
RunResult runKxhost(const std::vector<std::string>& arguments, const std::filesystem::path& temp);

}  // namespace kxtest
