#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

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
// The full path of the running program, however long; empty when it cannot
// be had.
KxString programPath();
// The file of that name in the running program's folder, where the loader
// lies beside the host executable.
KxString besideProgram(const char16_t* fileName);

unsigned long currentProcessId();

// Whether no process with this id runs any more: on POSIX kill(id, 0) fails
// with ESRCH; on Windows no process of that id can be opened, or the one
// opened has ended. A process that runs, whoever it belongs to, is not gone,
// and neither is id 0, which names no process a file could have been made by.
bool processIsGone(unsigned long processId);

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

// The names of the entries of folder (a path that ends in a separator; empty:
// the current folder) that begin with prefix: on POSIX byte for byte, on
// Windows ignoring case, as the system compares names. None when the folder
// cannot be read.
std::vector<KxString> fileNamesStartingWith(const KxString& folder, const KxString& prefix);

// What tells one state of a file from another: its size and its last
// modification time in nanoseconds of the system's clock (since 1970 on
// POSIX, 1601 on Windows), modulo 2^64. False when the file cannot be asked
// (lastErrorText says why).
struct FileStamp {
  uint64_t size = 0;
  uint64_t modified = 0;
  bool operator==(const FileStamp&) const = default;
};
bool fileStamp(const KxString& path, FileStamp& stamp);
// The same of the file an open file reads (a file descriptor on POSIX, a
// HANDLE on Windows), which stays the file it was opened as, whatever its
// path names since.
#if defined(_WIN32)
bool openFileStamp(void* file, FileStamp& stamp);
#else
bool openFileStamp(int file, FileStamp& stamp);
#endif

// Writes bytes to the process's standard output if it can take them now:
// never waits for a full pipe and never raises a signal (a closed pipe).
// Bytes it cannot write at once are dropped.
void writeStandardOutputNow(const char* bytes, size_t length);

// The separator of the system's paths, and the file name of the loader
// executable, which lies beside the host executable.
#if defined(_WIN32)
inline constexpr char16_t kPathSeparator = u'\\';
inline constexpr char16_t kLoaderFileName[] = u"loadImage.exe";
#else
inline constexpr char16_t kPathSeparator = u'/';
inline constexpr char16_t kLoaderFileName[] = u"loadImage";
#endif

// Named shared memory and named mutexes, through which the loader process
// and the host meet. Names are Windows object names. On POSIX each becomes a
// POSIX shared-memory name (mappings and mutexes share one namespace, as on
// Windows); a name that does not fit one (empty, "." or "..", with '/' or a
// zero inside, longer than NAME_MAX bytes of UTF-8) is replaced by a stable
// hash of its UTF-8 followed by its last characters, so that every name
// stays distinct and readable.
//
// How long a name lives: on Windows, while any handle to its object is open.
// On POSIX, until the handle that created it is closed: the creator (the
// loader process) removes its names when done, and what others opened or
// mapped stays usable after that. A process killed outright removes nothing;
// removeSharedName removes what it left behind.
//
// Each handle is for one thread at a time.

struct FileMapping;
enum class Access { kRead, kAll };
struct MappedView {
  void* address = nullptr;  // null: no view
  uint64_t size = 0;        // the bytes the view lets one use
};

// Creates a mapping of size bytes, all zero, under a name nobody uses: null
// when the name is taken (ERROR_ALREADY_EXISTS / EEXIST) or the memory cannot
// be had. On POSIX the object is private to the user (mode 0600) and its
// memory is reserved at once, so that a full /dev/shm fails here rather than
// as a fault on first use.
FileMapping* createFileMapping(const KxString& name, uint64_t size);
// Opens an existing mapping, as OpenFileMappingW with access 0xF001F (kAll)
// or FILE_MAP_READ. On POSIX only one this user made for itself is taken:
// one that another user owns, or that others may read or write, is refused
// (EACCES), and one still empty (its creator has not sized it yet) is not
// there (ENOENT).
FileMapping* openFileMapping(const KxString& name, Access access);
// A view of the whole mapping, as MapViewOfFile with FILE_MAP_ALL_ACCESS or
// FILE_MAP_READ; empty on failure. A read view's pages fault when written.
MappedView mapViewOfFile(FileMapping* mapping, Access access);
bool unmapViewOfFile(const MappedView& view);
// Faults the pages of bytes of a writable view from address on in, leaving
// their bytes as they are, so that the writes that fill them later take no
// faults; several threads may do so for parts of one view while another
// writes it. Advice only: false where the system offers no such call
// (Windows: the pages fault in on first use) or the pages cannot be had.
bool faultInForWriting(void* address, uint64_t bytes);
void closeHandle(FileMapping* mapping);

// A named mutex, opened or created as CreateMutexW does (not initially
// owned); *alreadyExisted tells which. On POSIX it is a robust, process-shared
// pthread mutex in a shared-memory object of its own (mode 0600), made ready
// exactly once by its creator; one owned by another user, or open to
// others, is refused. Like a Windows mutex, the owning thread may wait on it
// again (it counts).
struct NamedMutex;
NamedMutex* createMutex(const KxString& name, bool* alreadyExisted = nullptr);

// WaitForSingleObject's outcomes: kAbandoned means the previous owner ended
// while holding the mutex; the caller now owns it, as with kAcquired, and
// must release it.
enum class WaitResult { kAcquired, kAbandoned, kTimeout, kFailed };
WaitResult waitForMutex(NamedMutex* mutex, uint32_t milliseconds);
bool releaseMutex(NamedMutex* mutex);
// Release the mutex first: a mutex closed while owned stays owned.
void closeHandle(NamedMutex* mutex);

// Removes a name that a mapping or mutex was created under, as the creator's
// close would have (POSIX). On Windows names go with their last handle:
// nothing to do, true.
bool removeSharedName(const KxString& name);

// For a program that creates shared objects: should it be ended by a fault
// (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT), the names it created and has
// not closed are removed first, and the fault then takes the course it had
// before. On Windows the system closes a process's handles, and so its
// names, however it ends: nothing to do.
void removeCreatedNamesOnFault();

// A process: one this process started, or one opened by its id.
struct Process;

// The command line the loader is started with, in its Windows form, holds
// at most this many UTF-16 units with the terminating zero.
inline constexpr size_t kMaxCommandLine = 1024;

// A variable of a started process's environment.
struct EnvironmentVariable {
  KxString name;
  KxString value;
};

// Starts executable with the two arguments sourcePath and processIdText. On
// Windows the command line is "EXECUTABLE" "PATH" PID, run hidden
// (CREATE_NO_WINDOW, SW_HIDE) with no handles inherited; an argument holding
// a double quote, which no Windows path has, is refused. On POSIX the
// arguments are separate argv entries (no shell), standard input and output
// and error are /dev/null, no other descriptor is inherited, the signal mask
// and dispositions start clear, and the process leads a session of its own.
// Its environment is this process's with the given variables set over it
// (on Windows an environment block of UTF-16 text); this process's own is
// left as it is. A command line that does not fit kMaxCommandLine, a
// variable whose name is empty or holds '=' or whose name or value holds a
// zero start nothing, on every system. Null on failure.
Process* startLoaderProcess(const KxString& executable, const KxString& sourcePath,
                            const KxString& processIdText,
                            const std::vector<EnvironmentVariable>& environment = {});
// Opens the running process with that id, so that processHasEnded can ask
// about that very process; null when there is none.
Process* openProcess(unsigned long processId);
// Whether the process has ended. A process this one started is reaped the
// moment it is seen to have ended (no zombie stays); *exitCode then is its
// exit status (on POSIX 128 + the signal that ended it), -1 when unknown.
bool processHasEnded(Process* process, int* exitCode = nullptr);
unsigned long processId(const Process* process);
// Asks a process this one started to end: on POSIX a termination request
// (SIGTERM), which the loader answers by removing its shared objects and
// leaving; on Windows TerminateProcess, whose end closes its handles and so
// its names. False when it has ended already or cannot be asked.
bool requestTermination(Process* process);
// A started process that is still running is left running; on POSIX it is
// reaped by a later call of these process functions once it has ended.
void closeHandle(Process* process);

// For a program that cleans up before it ends: SIGTERM, SIGINT and SIGHUP
// are held back from the calling thread and the threads it starts afterwards
// (call it first), to be taken by sleepUntilTerminationRequest. On Windows
// a process is ended without being asked, and the system closes its handles.
void holdTerminationRequests();
// Sleeps for milliseconds; true when a held termination request came.
bool sleepUntilTerminationRequest(uint32_t milliseconds);

}  // namespace KxOs
