// Starting the loader and watching processes end.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "host/os.h"
#include "platform/os/command_line.h"

extern char** environ;

struct KxOs::Process {
  pid_t pid;
  bool child;  // started here: ours to reap
  int pidfd;   // for an opened process: -1 when the system gives none
  bool ended = false;
  int exitCode = -1;
};

namespace {

// Started processes whose handles were closed while they ran: reaped as
// they end, by the next call that starts, asks about or closes a process.
// Plain storage, never torn down: a module may close its handles while the
// program's objects go at exit. A child closed while the list is full stays
// a zombie until this process ends, which takes hundreds of loaders at once.
std::mutex closedChildrenLock;
std::array<pid_t, 256> closedChildren;
size_t closedChildCount = 0;

void reapClosedChildren() {
  const std::lock_guard<std::mutex> hold(closedChildrenLock);
  size_t kept = 0;
  for (size_t i = 0; i < closedChildCount; ++i)
    if (waitpid(closedChildren[i], nullptr, WNOHANG) == 0) closedChildren[kept++] = closedChildren[i];
  closedChildCount = kept;
}

// The status as a shell reports it.
int exitCodeOf(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
}

bool hasZero(const std::string& text) { return text.find('\0') != std::string::npos; }

// environ with the variables set over it, as the entries of a child's
// environment ("NAME=VALUE"); false for a variable the system cannot hold.
bool childEnvironment(const std::vector<KxOs::EnvironmentVariable>& variables, std::vector<std::string>& entries) {
  std::vector<std::string> set;
  for (const KxOs::EnvironmentVariable& variable : variables) {
    const std::string name = variable.name.toUtf8();
    const std::string value = variable.value.toUtf8();
    if (name.empty() || name.find('=') != std::string::npos || hasZero(name) || hasZero(value)) return false;
    set.push_back(name + '=' + value);
  }
  for (char** entry = environ; *entry; ++entry) {
    const std::string_view text(*entry);
    const bool replaced = std::any_of(set.begin(), set.end(), [&](const std::string& variable) {
      return text.starts_with(std::string_view(variable).substr(0, variable.find('=') + 1));
    });
    if (!replaced) entries.emplace_back(text);
  }
  entries.insert(entries.end(), set.begin(), set.end());
  return true;
}

// posix_spawn's setup objects, destroyed with the spawn.
class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  ~SpawnSetup() {
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  int prepare() {
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    int error = 0;
    for (const int fd : {0, 1, 2})
      if (!error)
        error = posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    if (!error) error = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    if (!error) error = posix_spawnattr_setsigmask(&attributes, &none);
    if (!error) error = posix_spawnattr_setsigdefault(&attributes, &all);
    if (!error)
      error = posix_spawnattr_setflags(
          &attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    return error;
  }

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
};

}  // namespace

KxOs::Process* KxOs::startLoaderProcess(const KxString& executable, const KxString& sourcePath,
                                        const KxString& processIdText,
                                        const std::vector<EnvironmentVariable>& environment) {
  reapClosedChildren();
  if (loaderCommandLine(executable, sourcePath, processIdText).size() >= kMaxCommandLine) {
    errno = E2BIG;
    return nullptr;
  }
  std::string program = executable.toUtf8();
  std::string path = sourcePath.toUtf8();
  std::string id = processIdText.toUtf8();
  std::vector<std::string> entries;
  // The system would stop at a zero and hand over another argument than the one given.
  if (hasZero(program) || hasZero(path) || hasZero(id) ||
      (!environment.empty() && !childEnvironment(environment, entries))) {
    errno = EINVAL;
    return nullptr;
  }
  std::vector<char*> childEnviron;
  for (std::string& entry : entries) childEnviron.push_back(entry.data());
  childEnviron.push_back(nullptr);
  SpawnSetup setup;
  int error = setup.prepare();
  pid_t pid = 0;
  char* arguments[] = {program.data(), path.data(), id.data(), nullptr};
  if (!error)
    error = posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attributes, arguments,
                        environment.empty() ? environ : childEnviron.data());
  if (error) {
    errno = error;
    return nullptr;
  }
  return new Process{pid, true, -1};
}

KxOs::Process* KxOs::openProcess(unsigned long processId) {
  if (processId == 0 || processId > static_cast<unsigned long>(INT_MAX)) {
    errno = ESRCH;
    return nullptr;
  }
  const auto pid = pid_t(processId);
  // A process descriptor names that very process: its id, once it has ended
  // and been reaped, may be given to another.
  const int pidfd = int(syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) return new Process{pid, false, pidfd};
  if (errno == ESRCH) return nullptr;
  // Systems or sandboxes without process descriptors: ask by id.
  if (kill(pid, 0) != 0 && errno == ESRCH) return nullptr;
  return new Process{pid, false, -1};
}

bool KxOs::processHasEnded(Process* process, int* exitCode) {
  reapClosedChildren();
  if (!process) {
    errno = EINVAL;
    return false;
  }
  if (!process->ended) {
    if (process->child) {
      int status = 0;
      const pid_t result = waitpid(process->pid, &status, WNOHANG);
      // ECHILD: someone else reaped it, and its status is gone.
      process->ended = result != 0;
      if (result == process->pid) process->exitCode = exitCodeOf(status);
    } else if (process->pidfd >= 0) {
      pollfd watch{process->pidfd, POLLIN, 0};
      process->ended = poll(&watch, 1, 0) > 0;
    } else {
      process->ended = kill(process->pid, 0) != 0 && errno == ESRCH;
    }
  }
  if (process->ended && exitCode) *exitCode = process->exitCode;
  return process->ended;
}

unsigned long KxOs::processId(const Process* process) { return process ? static_cast<unsigned long>(process->pid) : 0; }

// Only a child not yet reaped: its id cannot have gone to another process.
bool KxOs::requestTermination(Process* process) {
  return process && process->child && !processHasEnded(process) && kill(process->pid, SIGTERM) == 0;
}

void KxOs::closeHandle(Process* process) {
  if (!process) return;
  if (process->child && !processHasEnded(process)) {
    const std::lock_guard<std::mutex> hold(closedChildrenLock);
    if (closedChildCount < closedChildren.size()) closedChildren[closedChildCount++] = process->pid;
  }
  if (process->pidfd >= 0) close(process->pidfd);
  delete process;
}

namespace {

sigset_t terminationRequests() {
  sigset_t set;
  sigemptyset(&set);
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&set, signal);
  return set;
}

}  // namespace

void KxOs::holdTerminationRequests() {
  const sigset_t set = terminationRequests();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

bool KxOs::sleepUntilTerminationRequest(uint32_t milliseconds) {
  const sigset_t set = terminationRequests();
  const timespec wait{time_t(milliseconds / 1000), long(milliseconds % 1000) * 1'000'000};
  return sigtimedwait(&set, nullptr, &wait) > 0;
}
