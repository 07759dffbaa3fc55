#pragma once
#include <cstddef>
#include <cstdint>

#include "host/kxstring.h"

// The operating-system calls the module makes, behind one small interface
// shaped after the Windows calls. platform/os implements it: with the Windows
// API on Windows, with our own code elsewhere.
namespace KxOs {

// Size of the path buffers the Windows calls fill, in UTF-16 units with the
// terminating zero.
inline constexpr size_t kMaxPath = 260;

// Writes the full path of the loaded module whose instance handle is given
// into buffer, zero-terminated; a longer path is cut to capacity - 1 units.
// A null handle names the program itself. On POSIX the instance handle is
// the module's dlopen handle, and the path's bytes come as KxString::fromUtf8
// gives them. Returns the number of units before the zero, 0 (with an empty
// buffer) when the path cannot be had.
size_t moduleFileName(void* instanceHandle, char16_t* buffer, size_t capacity);

unsigned long currentProcessId();

// The calls below that return false leave the system's error for
// lastErrorText, as GetLastError does; read it before the next call.
KxString lastErrorText();

// What a path names once symbolic links are followed. kOther is a folder, a
// device, a FIFO, or anything whose kind the system would not tell.
enum class FileKind { kMissing, kRegular, kOther };
FileKind fileKind(const KxString& path);

// The name a chain of symbolic links ends at, the file it names missing or
// not; path itself when it is no link. Folders on the way are kept as given.
KxString finalPathName(const KxString& path);

// Index of the file name part of path (after its last separator), as
// PathFindFileNameW finds it; 0 when the path has no folder part.
int pathFindFileName(const KxString& path);

// Whether this process may write the existing file in place.
bool canWriteFile(const KxString& path);

// Gives file the permission bits (POSIX mode bits; Windows attributes) that
// model has.
bool copyFilePermissions(const KxString& model, const KxString& file);

// Makes the file's written bytes durable on its disk, as FlushFileBuffers.
bool flushFileBuffers(const KxString& path);

// Renames from to to in one step, replacing a file of that name: whoever
// opens to sees the old file or the new one, never a mix.
bool moveFileReplacing(const KxString& from, const KxString& to);

bool deleteFile(const KxString& path);

}  // namespace KxOs
