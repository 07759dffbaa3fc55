#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#endif

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "host/os.h"
#include "tests/host_path.h"
#include "tests/support/os_objects.h"
#include "tests/support/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using kxtest::StartedProcess;

KxString osChild() { return KxOs::besideProgram(kxtest::kOsChild); }

// The fields os_child's report mode writes, each ended by a zero byte.
std::vector<std::string> readReport(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> fields;
  for (size_t start = 0, end; (end = bytes.find('\0', start)) != std::string::npos; start = end + 1)
    fields.push_back(bytes.substr(start, end - start));
  return fields;
}

#if !defined(_WIN32)
// What the host may have that the loader must not get: a descriptor without
// close-on-exec, a blocked signal and an ignored one, all in the starting
// thread.
class HostLeftovers {
 public:
  HostLeftovers() : m_descriptor(open("/dev/null", O_RDONLY)) {
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &block, &m_mask);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGHUP, &ignore, &m_hangUp);
  }
  ~HostLeftovers() {
    sigaction(SIGHUP, &m_hangUp, nullptr);
    pthread_sigmask(SIG_SETMASK, &m_mask, nullptr);
    close(m_descriptor);
  }

 private:
  int m_descriptor;
  sigset_t m_mask;
  struct sigaction m_hangUp;
};
#endif

// Each argument reaches the program as one argument, byte for byte: no
// shell and no splitting sees it.
TEST(LoaderProcess, ArgumentsArriveAsGiven) {
  const kxtest::TempFolder folder("kxos_process");
#if defined(_WIN32)
  const std::string name = "a  report with spaces \xC3\xA9 \xE6\xBC\xA2.txt";
#else
  const std::string name = "a \"quoted\"  'report' $HOME `x` ; * \\ \xC3\xA9\n\xE6\xBC\xA2.txt";
#endif
  const fs::path file = folder.file(name);
  const KxString path = kxtest::toKxString(file);
  int exitCode = -1;
  unsigned long id = 0;
  {
#if !defined(_WIN32)
    const HostLeftovers leftovers;
#endif
    StartedProcess child(osChild(), path, u"report");
    ASSERT_TRUE(child.started()) << KxString(KxOs::lastErrorText()).toUtf8();
    id = child.id();
    ASSERT_TRUE(child.waitUntilEnded(std::chrono::seconds(10), &exitCode));
  }
  EXPECT_EQ(exitCode, 0);
  const std::vector<std::string> fields = readReport(file);
  ASSERT_GE(fields.size(), 4u) << "no report at the path given";
  EXPECT_EQ(fields[0], "2");
  EXPECT_EQ(fields[1], path.toUtf8());
  EXPECT_EQ(fields[2], "report");
  EXPECT_EQ(fields[3], std::to_string(id));
#if !defined(_WIN32)
  const std::vector<std::string> started = {"null-streams", "session-leader", "0", "signals-clear"};
  EXPECT_EQ(std::vector<std::string>(fields.begin() + 4, fields.end()), started);
#endif
}

TEST(LoaderProcess, WhatCannotBePassedStartsNothing) {
  const KxString id = u"4242";
  // The Windows form "EXECUTABLE" "PATH" ID must fit 1023 units.
  const auto pathOfLine = [&](size_t units) {
    return KxString::fromUtf8(std::string(units - 6 - osChild().length() - id.length(), 'p'));
  };
  {
    StartedProcess fits(osChild(), pathOfLine(KxOs::kMaxCommandLine - 1), id);
    EXPECT_TRUE(fits.started());
    int exitCode = -1;
    EXPECT_TRUE(fits.waitUntilEnded(std::chrono::seconds(10), &exitCode));
    EXPECT_EQ(exitCode, 2) << "os_child knows no mode 4242";
  }
  EXPECT_FALSE(StartedProcess(osChild(), pathOfLine(KxOs::kMaxCommandLine), id).started());
  EXPECT_FALSE(StartedProcess(u"/no/such/program", u"x", id).started());
  EXPECT_FALSE(KxOs::lastErrorText().isEmpty());
#if defined(_WIN32)
  EXPECT_FALSE(StartedProcess(osChild(), u"a\"b", id).started()) << "a quote would end the argument";
#else
  EXPECT_FALSE(StartedProcess(osChild(), KxString(u"a\0b", 3), id).started()) << "a zero would end the argument";
#endif
  // Variables an environment cannot hold as given.
  const KxOs::EnvironmentVariable unfit[] = {
      {u"", u"1"}, {u"A=B", u"1"}, {KxString(u"A\0B", 3), u"1"}, {u"A", KxString(u"1\0" u"2", 3)}};
  for (const KxOs::EnvironmentVariable& variable : unfit) {
    KxOs::Process* process = KxOs::startLoaderProcess(osChild(), u"-", u"wait", {variable});
    EXPECT_EQ(process, nullptr) << variable.name.toUtf8();
    KxOs::closeHandle(process);
  }
}

// A started process is reaped the moment it is seen to have ended, and one
// whose handle was closed while it ran by a later call: no zombie is left.
TEST(LoaderProcess, EndedProcessesAreReaped) {
  StartedProcess child(osChild(), u"-", u"wait");
  ASSERT_TRUE(child.started());
  const unsigned long id = child.id();
  KxOs::Process* opened = KxOs::openProcess(id);
  ASSERT_NE(opened, nullptr);
  EXPECT_FALSE(KxOs::processHasEnded(child.handle()));
  EXPECT_FALSE(KxOs::processHasEnded(opened));
  kxtest::killProcess(id);
  int exitCode = 0;
  ASSERT_TRUE(child.waitUntilEnded(std::chrono::seconds(10), &exitCode));
#if defined(_WIN32)
  EXPECT_EQ(exitCode, 9);
#else
  EXPECT_EQ(exitCode, 128 + SIGKILL);
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(id)));
#endif
  EXPECT_TRUE(KxOs::processHasEnded(opened));
  KxOs::closeHandle(opened);

  KxOs::Process* closed = KxOs::startLoaderProcess(osChild(), u"-", u"wait");
  ASSERT_NE(closed, nullptr);
  const unsigned long closedId = KxOs::processId(closed);
  KxOs::closeHandle(closed);
  kxtest::killProcess(closedId);
#if !defined(_WIN32)
  EXPECT_TRUE(kxtest::waitFor(
      [&] {
        KxOs::processHasEnded(child.handle());  // any process call reaps what was closed
        return !fs::exists("/proc/" + std::to_string(closedId));
      },
      std::chrono::seconds(10)));
#endif
  EXPECT_EQ(KxOs::openProcess(0), nullptr);
}

}  // namespace
