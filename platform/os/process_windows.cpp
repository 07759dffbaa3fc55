// Starting the loader and watching processes end: the Windows calls.
#include "host/os.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>
#include <cwchar>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os/command_line.h"

namespace {

// The name of an environment entry "NAME=VALUE"; the hidden entries of the
// drives' folders ("=C:=C:\work") have names that begin with '='.
std::u16string_view entryName(std::u16string_view entry) {
  return entry.substr(0, std::min(entry.find(u'=', 1), entry.size()));
}

// Names compare as the system sorts its environment: by UTF-16 units, case
// ignored.
int compareNames(std::u16string_view a, std::u16string_view b) {
  return CompareStringOrdinal(reinterpret_cast<const wchar_t*>(a.data()), int(a.size()),
                              reinterpret_cast<const wchar_t*>(b.data()), int(b.size()), TRUE) -
         CSTR_EQUAL;
}

// This process's environment with the variables set over it, as the block
// CreateProcessW takes with CREATE_UNICODE_ENVIRONMENT: sorted entries, each
// ended by a zero, and one zero more. False for a variable the system
// cannot hold.
bool environmentBlock(const std::vector<KxOs::EnvironmentVariable>& variables, std::u16string& block) {
  std::vector<std::u16string> entries;
  if (wchar_t* inherited = GetEnvironmentStringsW()) {
    for (const wchar_t* entry = inherited; *entry; entry += wcslen(entry) + 1)
      entries.emplace_back(reinterpret_cast<const char16_t*>(entry));
    FreeEnvironmentStringsW(inherited);
  }
  for (const KxOs::EnvironmentVariable& variable : variables) {
    const std::u16string_view name(variable.name.kwszPtr(), size_t(variable.name.length()));
    const std::u16string_view value(variable.value.kwszPtr(), size_t(variable.value.length()));
    if (name.empty() || name.find(u'=') != name.npos || name.find(u'\0') != name.npos ||
        value.find(u'\0') != value.npos)
      return false;
    std::erase_if(entries, [&](const std::u16string& entry) { return compareNames(entryName(entry), name) == 0; });
    const auto after = std::find_if(entries.begin(), entries.end(), [&](const std::u16string& entry) {
      return compareNames(entryName(entry), name) > 0;
    });
    entries.insert(after, std::u16string(name) + u'=' + std::u16string(value));
  }
  for (const std::u16string& entry : entries) (block += entry) += u'\0';
  block += u'\0';
  return true;
}

}  // namespace

KxOs::Process* KxOs::startLoaderProcess(const KxString& executable, const KxString& sourcePath,
                                        const KxString& processIdText,
                                        const std::vector<EnvironmentVariable>& environment) {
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
  std::u16string block;
  if (!environment.empty() && !environmentBlock(environment, block)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  PROCESS_INFORMATION started{};
  if (!CreateProcessW(nullptr, commandLine, nullptr, nullptr, FALSE,
                      CREATE_NO_WINDOW | (block.empty() ? 0 : CREATE_UNICODE_ENVIRONMENT),
                      block.empty() ? nullptr : block.data(), nullptr, &startup, &started))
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
