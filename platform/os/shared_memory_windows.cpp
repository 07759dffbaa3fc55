// Named mappings and mutexes: the Windows calls themselves. The handles are
// the opaque pointers host/os.h hands out.
#include "host/os.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

namespace {

const wchar_t* wide(const KxString& text) { return reinterpret_cast<const wchar_t*>(text.kwszPtr()); }

// FILE_MAP_ALL_ACCESS, as the host opens the loader's block.
constexpr DWORD kAllAccess = 0xF001F;

DWORD mapAccess(KxOs::Access access) { return access == KxOs::Access::kAll ? kAllAccess : FILE_MAP_READ; }

}  // namespace

KxOs::FileMapping* KxOs::createFileMapping(const KxString& name, uint64_t size) {
  // The 64-bit size goes in as two halves: 0x180000000 becomes high 1 and low 0x80000000.
  // INVALID_HANDLE_VALUE backs the mapping with the paging file, where a size of 0 fails.
  const HANDLE mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, DWORD(size >> 32),
                                            DWORD(size), wide(name));
  if (!mapping) return nullptr;
  // An existing mapping of that name comes back as it is: not a new one.
  if (GetLastError() == ERROR_ALREADY_EXISTS) {
    CloseHandle(mapping);
    // CloseHandle may change the last error, so it is set again for the caller to tell a taken
    // name from other failures.
    SetLastError(ERROR_ALREADY_EXISTS);
    return nullptr;
  }
  return reinterpret_cast<FileMapping*>(mapping);
}

KxOs::FileMapping* KxOs::openFileMapping(const KxString& name, Access access) {
  return reinterpret_cast<FileMapping*>(OpenFileMappingW(mapAccess(access), FALSE, wide(name)));
}

KxOs::MappedView KxOs::mapViewOfFile(FileMapping* mapping, Access access) {
  void* address = MapViewOfFile(reinterpret_cast<HANDLE>(mapping), mapAccess(access), 0, 0, 0);
  if (!address) return {};
  // The view covers the whole mapping, in whole pages.
  MEMORY_BASIC_INFORMATION region;
  if (VirtualQuery(address, &region, sizeof region) != sizeof region) {
    // Kept across the unmapping, which may overwrite it.
    const DWORD error = GetLastError();
    UnmapViewOfFile(address);
    SetLastError(error);
    return {};
  }
  // RegionSize is rounded up to pages: with 4 KiB pages, a 5000-byte mapping reports 8192.
  return MappedView{address, uint64_t(region.RegionSize)};
}

bool KxOs::unmapViewOfFile(const MappedView& view) { return UnmapViewOfFile(view.address); }

bool KxOs::faultInForWriting(void*, uint64_t) { return false; }

void KxOs::closeHandle(FileMapping* mapping) {
  if (mapping) CloseHandle(reinterpret_cast<HANDLE>(mapping));
}

KxOs::NamedMutex* KxOs::createMutex(const KxString& name, bool* alreadyExisted) {
  // FALSE leaves even a new mutex unowned, so its creator must still go through waitForMutex.
  // Unlike createFileMapping, an existing name yields a usable handle.
  const HANDLE mutex = CreateMutexW(nullptr, FALSE, wide(name));
  // On failure *alreadyExisted keeps its old value.
  if (mutex && alreadyExisted) *alreadyExisted = GetLastError() == ERROR_ALREADY_EXISTS;
  return reinterpret_cast<NamedMutex*>(mutex);
}

KxOs::WaitResult KxOs::waitForMutex(NamedMutex* mutex, uint32_t milliseconds) {
  switch (WaitForSingleObject(reinterpret_cast<HANDLE>(mutex), milliseconds)) {
    case WAIT_OBJECT_0:
      return WaitResult::kAcquired;
    // The previous owner's thread ended without releasing. The caller now owns the mutex and must
    // release it, but the data it guards may be half-written.
    case WAIT_ABANDONED:
      return WaitResult::kAbandoned;
    case WAIT_TIMEOUT:
      return WaitResult::kTimeout;
    default:
      return WaitResult::kFailed;
  }
}

// Succeeds only on the owning thread, and each successful wait needs its own release.
bool KxOs::releaseMutex(NamedMutex* mutex) { return ReleaseMutex(reinterpret_cast<HANDLE>(mutex)); }

void KxOs::closeHandle(NamedMutex* mutex) {
  if (mutex) CloseHandle(reinterpret_cast<HANDLE>(mutex));
}

// Windows drops a name with the last reference to its object, so there is nothing to remove.
bool KxOs::removeSharedName(const KxString&) { return true; }

// The system closes a process's handles however it ends.
void KxOs::removeCreatedNamesOnFault() {}
