/*
 * Answers questions about files and processes, and flushes, renames and deletes files, through the
 * Win32 API. Queries that need a handle open one for the length of the call and close it before
 * returning. Failures show in the return value, with the reason left as the thread's last error
 * for lastErrorText, so a caller must ask for the text before making another system call. Where no
 * system call failed, as with injected test faults, the code sets that error itself.
 */
#include "host/os.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <shlwapi.h>

#include <string>

#include "platform/kxbase/fault_injection.h"

namespace {

// wchar_t has 16 bits on Windows, so the text is passed without conversion. The pointer must not
// be used after the string it came from is gone.
const wchar_t* wide(const KxString& text) { return reinterpret_cast<const wchar_t*>(text.kwszPtr()); }

// Sharing everything lets a file be opened while others read, write or delete it, and keeps our
// short-lived handles from making their opens fail.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// A handle that reads no data, only what the file is; folders open too.
HANDLE openForQuery(const KxString& path) {
  // Without FILE_FLAG_OPEN_REPARSE_POINT a link is followed, so the handle stands for its target;
  // finalPathName relies on this.
  return CreateFileW(wide(path), 0, kShareAll, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

void closeKeepingError(HANDLE handle) {
  const DWORD error = GetLastError();
  CloseHandle(handle);
  SetLastError(error);
}

}  // namespace

unsigned long KxOs::currentProcessId() { return GetCurrentProcessId(); }

// ERROR_INVALID_PARAMETER: no process has that id; any other failure (access
// denied) is a process that runs.
bool KxOs::processIsGone(unsigned long processId) {
  // OpenProcess refuses id 0 with ERROR_INVALID_PARAMETER, which the test below would take for a
  // process that is gone.
  if (processId == 0) return false;
  const HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, DWORD(processId));
  if (!process) return GetLastError() == ERROR_INVALID_PARAMETER;
  // A process that has ended can still be opened while someone holds a handle to it. Its object is
  // then signalled, which a wait of zero milliseconds reads without blocking.
  const bool ended = WaitForSingleObject(process, 0) == WAIT_OBJECT_0;
  CloseHandle(process);
  return ended;
}

KxString KxOs::lastErrorText() {
  // Read first, since the calls below may change it.
  const DWORD error = GetLastError();
  wchar_t* text = nullptr;
  // With ALLOCATE_BUFFER the system allocates the text and stores its address through the pointer,
  // hence the cast; LocalFree releases it. IGNORE_INSERTS leaves marks such as %1 alone, as there
  // are no arguments to fill them.
  DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  // The system's sentences end in a full stop and a line break.
  while (length && (text[length - 1] == L'\n' || text[length - 1] == L'\r' || text[length - 1] == L'.')) --length;
  const KxString result = length ? KxString(reinterpret_cast<const char16_t*>(text), int(length))
                                 : KxString::fromUtf8("system error " + std::to_string(error));
  LocalFree(text);
  return result;
}

KxOs::FileKind KxOs::fileKind(const KxString& path) {
  const HANDLE handle = openForQuery(path);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? FileKind::kMissing : FileKind::kOther;
  }
  BY_HANDLE_FILE_INFORMATION info;
  // The disk test keeps out devices and pipes, which can be opened by name as well.
  const bool regular = GetFileType(handle) == FILE_TYPE_DISK && GetFileInformationByHandle(handle, &info) &&
                       !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
  CloseHandle(handle);
  return regular ? FileKind::kRegular : FileKind::kOther;
}

KxString KxOs::finalPathName(const KxString& path) {
  const DWORD attributes = GetFileAttributesW(wide(path));
  // Only a path whose last part is itself a reparse point is resolved. An ordinary file reached
  // through a linked folder keeps the path it was given.
  if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) return path;
  const HANDLE handle = openForQuery(path);
  if (handle == INVALID_HANDLE_VALUE) return path;
  std::wstring name(32768, L'\0');
  const DWORD length = GetFinalPathNameByHandleW(handle, name.data(), DWORD(name.size()), VOLUME_NAME_DOS);
  CloseHandle(handle);
  // Zero is a failure; a length that does not fit is the size the buffer would have needed. Either
  // way the path is returned unchanged.
  if (length == 0 || length >= name.size()) return path;
  name.resize(length);
  // The answer comes in the long-path form: \\?\C:\... or \\?\UNC\server\...
  if (name.starts_with(L"\\\\?\\UNC\\"))
    name.replace(0, 8, L"\\\\");
  else if (name.starts_with(L"\\\\?\\"))
    name.erase(0, 4);
  // By now \\?\C:\a has become C:\a, and \\?\UNC\server\share has become \\server\share.
  return KxString(reinterpret_cast<const char16_t*>(name.c_str()));
}

int KxOs::pathFindFileName(const KxString& path) {
  // The function returns a pointer into the same text, so the difference is an index: 5 for
  // C:\a\b.jpg.
  return int(PathFindFileNameW(wide(path)) - wide(path));
}

bool KxOs::canWriteFile(const KxString& path) {
  const DWORD attributes = GetFileAttributesW(wide(path));
  if (attributes == INVALID_FILE_ATTRIBUTES) return false;
  if (!(attributes & FILE_ATTRIBUTE_READONLY)) return true;
  // The attribute query succeeded and left no error, so one is set for lastErrorText.
  SetLastError(ERROR_ACCESS_DENIED);
  return false;
}

bool KxOs::copyFilePermissions(const KxString& model, const KxString& file) {
  if (kxrxTestFaultHere(KxFaults::kWrite)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  constexpr DWORD kKept = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                          FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
  const DWORD attributes = GetFileAttributesW(wide(model));
  if (attributes == INVALID_FILE_ATTRIBUTES) return false;
  const DWORD kept = attributes & kKept;
  // FILE_ATTRIBUTE_NORMAL stands for no attributes and is valid only alone. A model that is
  // read-only and archive passes on archive only.
  return SetFileAttributesW(wide(file), kept ? kept : FILE_ATTRIBUTE_NORMAL);
}

bool KxOs::flushFileBuffers(const KxString& path) {
  // FlushFileBuffers demands a handle opened for writing, so a read-only file fails here.
  const HANDLE handle =
      CreateFileW(wide(path), GENERIC_WRITE, kShareAll, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return false;
  const bool flushed = kxrxTestFaultHere(KxFaults::kSync) ? (SetLastError(ERROR_WRITE_FAULT), false)
                                                          : FlushFileBuffers(handle);
  closeKeepingError(handle);
  return flushed;
}

bool KxOs::moveFileReplacing(const KxString& from, const KxString& to) {
  if (kxrxTestFaultHere(KxFaults::kRename)) {
    SetLastError(ERROR_WRITE_FAULT);
    return false;
  }
  // A file that any process holds open cannot be replaced: another save
  // looking at it, a scanner or an indexer holds it for a moment, a mapping
  // for as long as it lives. Moments are waited out, for a tenth of a second.
  for (int attempt = 1;; ++attempt) {
    // Without MOVEFILE_COPY_ALLOWED a move to another volume fails instead of turning into a copy.
    if (MoveFileExW(wide(from), wide(to), MOVEFILE_REPLACE_EXISTING)) return true;
    const DWORD error = GetLastError();
    // Other errors return at once. The tenth failure returns before sleeping, so there are at most
    // nine pauses of 10 ms.
    if ((error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION) || attempt == 10) return false;
    Sleep(10);
  }
}

bool KxOs::deleteFile(const KxString& path) { return DeleteFileW(wide(path)); }

// The pattern also matches short (8.3) names: each long name is checked.
std::vector<KxString> KxOs::fileNamesStartingWith(const KxString& folder, const KxString& prefix) {
  std::vector<KxString> names;
  WIN32_FIND_DATAW found;
  const HANDLE search = FindFirstFileExW(wide(folder + prefix + KxString(u"*")), FindExInfoBasic, &found,
                                         FindExSearchNameMatch, nullptr, 0);
  if (search == INVALID_HANDLE_VALUE) return names;
  do {
    const int length = int(wcslen(found.cFileName));
    // The length test comes first because the comparison reads prefix.length() characters of the
    // name. TRUE ignores case, as Windows file names do.
    if (length >= prefix.length() &&
        CompareStringOrdinal(found.cFileName, prefix.length(), wide(prefix), prefix.length(), TRUE) == CSTR_EQUAL)
      names.push_back(KxString(reinterpret_cast<const char16_t*>(found.cFileName), length));
  } while (FindNextFileW(search, &found));
  FindClose(search);
  return names;
}

namespace {

// FILETIME counts 100-nanosecond steps.
KxOs::FileStamp stampOf(DWORD sizeHigh, DWORD sizeLow, const FILETIME& written) {
  // The high halves are widened before the shift, which would otherwise lose them: high 1 and low
  // 0 make 4294967296 bytes. Times become nanoseconds since 1601.
  return {uint64_t(sizeHigh) << 32 | sizeLow, (uint64_t(written.dwHighDateTime) << 32 | written.dwLowDateTime) * 100};
}

}  // namespace

bool KxOs::fileStamp(const KxString& path, FileStamp& stamp) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(wide(path), GetFileExInfoStandard, &data)) return false;
  stamp = stampOf(data.nFileSizeHigh, data.nFileSizeLow, data.ftLastWriteTime);
  return true;
}

bool KxOs::openFileStamp(void* file, FileStamp& stamp) {
  BY_HANDLE_FILE_INFORMATION information;
  // Asking the handle, not a path, keeps the answer about the opened file even if its name now
  // belongs to another.
  if (!GetFileInformationByHandle(file, &information)) return false;
  stamp = stampOf(information.nFileSizeHigh, information.nFileSizeLow, information.ftLastWriteTime);
  return true;
}
