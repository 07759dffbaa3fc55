// Starting the loader and watching processes end: the Windows calls.
#include "host/os.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>
#include <string>

#include "platform/os/command_line.h"

KxOs::Process* KxOs::startLoaderProcess(const KxString& executable, const KxString& sourcePath,
                                        const KxString& processIdText) {
  // Inside quotes a quote would end the argument early.
  for (const KxString* argument : {&executable, &sourcePath, &processIdText})
    if (argument->find(u'"') >= 0) {
      SetLastError(ERROR_INVALID_NAME);
      return nullptr;
    }
  const std::u16string line = loaderCommandLine(executable, sourcePath, processIdText);
  if (line.size() >= kMaxCommandLine) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return nullptr;
  }
  // CreateProcessW may write into the command line.
  wchar_t commandLine[kMaxCommandLine];
  std::copy(line.begin(), line.end(), commandLine);
  commandLine[line.size()] = 0;

  STARTUPINFOW startup;
  GetStartupInfoW(&startup);
  startup.lpReserved = nullptr;
  startup.lpDesktop = nullptr;
  startup.lpTitle = nullptr;
  // The C runtime passes its descriptors' handles here; none is inherited,
  // so a child that read them would take other objects' handles for its own.
  startup.cbReserved2 = 0;
  startup.lpReserved2 = nullptr;
  startup.dwFlags = STARTF_USESHOWWINDOW;
  startup.wShowWindow = SW_HIDE;
  PROCESS_INFORMATION started{};
  if (!CreateProcessW(nullptr, commandLine, nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                      &startup, &started))
    return nullptr;
  CloseHandle(started.hThread);
  return reinterpret_cast<Process*>(started.hProcess);
}

KxOs::Process* KxOs::openProcess(unsigned long processId) {
  return reinterpret_cast<Process*>(
      OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, DWORD(processId)));
}

bool KxOs::processHasEnded(Process* process, int* exitCode) {
  const HANDLE handle = reinterpret_cast<HANDLE>(process);
  if (WaitForSingleObject(handle, 0) != WAIT_OBJECT_0) return false;
  DWORD code = 0;
  if (exitCode) *exitCode = GetExitCodeProcess(handle, &code) ? int(code) : -1;
  return true;
}

unsigned long KxOs::processId(const Process* process) {
  return GetProcessId(reinterpret_cast<HANDLE>(const_cast<Process*>(process)));
}

bool KxOs::requestTermination(Process* process) {
  return process && !processHasEnded(process) && TerminateProcess(reinterpret_cast<HANDLE>(process), 1);
}

void KxOs::closeHandle(Process* process) {
  if (process) CloseHandle(reinterpret_cast<HANDLE>(process));
}

void KxOs::holdTerminationRequests() {}

bool KxOs::sleepUntilTerminationRequest(uint32_t milliseconds) {
  Sleep(milliseconds);
  return false;
}
