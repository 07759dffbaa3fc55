// The process the OS-layer and loader tests start, told what to be by its
// second argument (where the loader takes the host's process id):
//   os_child FILE report   writes what it was started with into FILE
//   os_child NAME hold     owns the named mutex NAME until it is killed
//   os_child ANY wait      stands in for a host process until it is killed
// Each ends by itself after a minute, so that a failed test leaves nothing.
#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "host/kxstring.h"
#include "host/os.h"

namespace {

constexpr auto kLifetime = std::chrono::seconds(60);

#if !defined(_WIN32)
bool isDevNull(int fd) {
  struct stat stream;
  struct stat null;
  return fstat(fd, &stream) == 0 && stat("/dev/null", &null) == 0 && stream.st_rdev == null.st_rdev &&
         S_ISCHR(stream.st_mode);
}

// Descriptors open beyond the standard three, the one reading the list aside.
int inheritedDescriptors() {
  DIR* folder = opendir("/proc/self/fd");
  if (!folder) return -1;
  int count = 0;
  while (const dirent* entry = readdir(folder))
    if (entry->d_name[0] != '.' && std::stoi(entry->d_name) > 2 && std::stoi(entry->d_name) != dirfd(folder))
      ++count;
  closedir(folder);
  return count;
}

bool signalsClear() {
  sigset_t blocked;
  sigprocmask(SIG_BLOCK, nullptr, &blocked);
  struct sigaction hangUp;
  sigaction(SIGHUP, nullptr, &hangUp);
  return sigisemptyset(&blocked) && hangUp.sa_handler == SIG_DFL;
}
#endif

// Fields ended by zero bytes: the arguments may hold any other byte.
int report(const std::vector<KxString>& arguments) {
  std::string fields = std::to_string(arguments.size()) + '\0';
  for (const KxString& argument : arguments) fields += argument.toUtf8() + '\0';
  fields += std::to_string(KxOs::currentProcessId()) + '\0';
#if !defined(_WIN32)
  fields += std::string(isDevNull(0) && isDevNull(1) && isDevNull(2) ? "null-streams" : "own-streams") + '\0';
  fields += std::string(getsid(0) == getpid() ? "session-leader" : "in-parent-session") + '\0';
  fields += std::to_string(inheritedDescriptors()) + '\0';
  fields += std::string(signalsClear() ? "signals-clear" : "signals-inherited") + '\0';
  std::FILE* file = std::fopen(arguments[0].toUtf8().c_str(), "wb");
#else
  std::FILE* file = _wfopen(reinterpret_cast<const wchar_t*>(arguments[0].kwszPtr()), L"wb");
#endif
  if (!file) return 1;
  const bool written = std::fwrite(fields.data(), 1, fields.size(), file) == fields.size();
  return std::fclose(file) == 0 && written ? 0 : 1;
}

int hold(const KxString& name) {
  KxOs::NamedMutex* mutex = KxOs::createMutex(name);
  if (!mutex) return 1;
  while (KxOs::waitForMutex(mutex, 10) == KxOs::WaitResult::kTimeout) {
  }
  std::this_thread::sleep_for(kLifetime);
  return 0;
}

int run(const std::vector<KxString>& arguments) {
  if (arguments.size() != 2) return 2;
  if (arguments[1] == u"report") return report(arguments);
  if (arguments[1] == u"hold") return hold(arguments[0]);
  if (arguments[1] == u"wait") {
    std::this_thread::sleep_for(kLifetime);
    return 0;
  }
  return 2;
}

}  // namespace

#if defined(_WIN32)
int wmain(int argc, wchar_t** argv) {
  std::vector<KxString> arguments;
  for (int i = 1; i < argc; ++i) arguments.emplace_back(reinterpret_cast<const char16_t*>(argv[i]));
  return run(arguments);
}
#else
int main(int argc, char** argv) {
  std::vector<KxString> arguments;
  for (int i = 1; i < argc; ++i) arguments.push_back(KxString::fromUtf8(argv[i]));
  return run(arguments);
}
#endif
