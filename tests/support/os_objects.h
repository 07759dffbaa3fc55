#pragma once
// Handles of the OS layer for the tests of the OS layer, the imaging library
// and the loader: shared memory closed with its holder, programs beside the
// test program, a process that is never left behind, and waiting for
// something with a deadline.
#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <signal.h>
#endif

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "host/kxstring.h"
#include "host/os.h"

namespace kxtest {

struct HandleCloser {
  template <class Handle>
  void operator()(Handle* handle) const {
    KxOs::closeHandle(handle);
  }
};
using Mapping = std::unique_ptr<KxOs::FileMapping, HandleCloser>;
using Mutex = std::unique_ptr<KxOs::NamedMutex, HandleCloser>;

// A view, unmapped with the object.
class View {
 public:
  View(KxOs::FileMapping* mapping, KxOs::Access access) : m_view(KxOs::mapViewOfFile(mapping, access)) {}
  ~View() {
    if (m_view.address) KxOs::unmapViewOfFile(m_view);
  }
  View(const View&) = delete;
  View& operator=(const View&) = delete;

  uint8_t* bytes() const { return static_cast<uint8_t*>(m_view.address); }
  uint64_t size() const { return m_view.size; }

 private:
  KxOs::MappedView m_view;
};

// A name for shared objects that no other test program uses at the same time.
inline KxString uniqueSharedName(const std::string& what) {
  static int counter = 0;
  return KxString::fromUtf8("kxtest_" + std::to_string(KxOs::currentProcessId()) + "_" + what +
                            std::to_string(++counter));
}

#if defined(_WIN32)
inline const char16_t* const kOsChild = u"os_child.exe";
#else
inline const char16_t* const kOsChild = u"os_child";
#endif

// Ends the process at once, as the system's kill does: SIGKILL, or
// posixSignal where the system has signals.
inline void killProcess(unsigned long id, [[maybe_unused]] int posixSignal = 9) {
#if defined(_WIN32)
  if (const HANDLE process = OpenProcess(PROCESS_TERMINATE, FALSE, DWORD(id))) {
    TerminateProcess(process, 9);
    CloseHandle(process);
  }
#else
  kill(pid_t(id), posixSignal);
#endif
}

// Asks until done says yes or the time is up; whether it did.
inline bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// A process started through the OS layer; killed and reaped with the object
// if it still runs.
class StartedProcess {
 public:
  StartedProcess(const KxString& program, const KxString& path, const KxString& idText)
      : m_process(KxOs::startLoaderProcess(program, path, idText)) {}
  ~StartedProcess() {
    if (!m_process) return;
    if (!KxOs::processHasEnded(m_process)) {
      killProcess(id());
      waitUntilEnded();
    }
    KxOs::closeHandle(m_process);
  }
  StartedProcess(const StartedProcess&) = delete;
  StartedProcess& operator=(const StartedProcess&) = delete;

  bool started() const { return m_process != nullptr; }
  unsigned long id() const { return KxOs::processId(m_process); }
  KxOs::Process* handle() const { return m_process; }
  // Whether it ended within the limit; its exit code in exitCode.
  bool waitUntilEnded(std::chrono::milliseconds limit = std::chrono::seconds(10), int* exitCode = nullptr) {
    return waitFor([&] { return KxOs::processHasEnded(m_process, exitCode); }, limit);
  }

 private:
  KxOs::Process* m_process;
};

}  // namespace kxtest
