#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/kxerror.h"
#include "host/kxstring.h"
#include "host/loader_block.h"
#include "host/os.h"
#include "host/vimg.h"

// The process-wide objects the loaded images share. They exist from the
// moment the module is loaded until it is unloaded, before and after every
// call of the host; nothing else is done for background loads at unload.
namespace KxLoader {

// A loader's block and mutex as the host holds them from the first look
// that finds them on: mapped and open, their names removed at once (POSIX),
// so that neither outlives the two processes, whichever of them dies when.
// The view is read and written only while this process owns the mutex, and
// each handle by one thread at a time (use).
struct LoaderChannel {
  KxOs::FileMapping* mapping = nullptr;
  KxOs::MappedView view;
  KxOs::NamedMutex* mutex = nullptr;
  std::mutex use;

  LoaderChannel() = default;
  ~LoaderChannel();
  LoaderChannel(const LoaderChannel&) = delete;
  LoaderChannel& operator=(const LoaderChannel&) = delete;

  // The block and mutex of those names, held; null while the block is not
  // there, or when the loader's mutex is gone already (it has left).
  static std::shared_ptr<LoaderChannel> open(const KxString& mappingName, const KxString& mutexName);
};

// One loader process this module started, and the shared names it made.
// Once it is seen to have ended it is reaped, and on POSIX the names of a
// killed loader (which could not remove them on its way out) are removed
// here, so that no shared object outlives both processes.
struct LoaderProcess {
  KxString mappingName;
  KxString mutexName;
  std::string pixelsName;  // once the block has named them
  KxOs::Process* process = nullptr;  // null once it is seen to have ended
  // Told "END", or asked to end: it is leaving.
  bool endSent = false;
  // Its block and mutex, once found, while the handover lasts.
  std::shared_ptr<LoaderChannel> channel;
  // Once it is seen to have ended: how, as KxOs::processHasEnded tells it.
  int exitCode = -1;

  ~LoaderProcess();
  // Whether the process has ended, reaping it and removing its names the
  // first time it is seen so.
  bool hasEnded();
};

// What a background load of one file is to the loaded images that show it.
enum class LoadOutcome {
  kPending,          // the loader is at work
  kDelivered,        // the pixels are in pixelSourceName
  // The loader delivers no pixels, or cannot for a want of its own (no
  // shared memory, its names taken, it cannot be run): each image decodes
  // the file itself.
  kDecodeInProcess,
  kFailed,  // the file failed the loader, or the loader died: the previews stay
};

// A background load of one file as the loaded images that take part in it
// see it: what the loader delivered, once a loaded image has read it, and
// the bookkeeping that ties it to its file, its loader and its users.
struct PendingLoadRecord {
  // The loader's "START": all zero and empty until then.
  KxLoaderBlock::StartFields delivered;
  int32_t userCount = 0;  // loaded images of this process that took the full image over

  // An image over the delivered pixels, kept while any image takes part in
  // the load: one that takes them over later still finds them mapped after
  // the loader has gone and every earlier image has let them go.
  std::shared_ptr<Vimg::Image> pixelsKeeper;
  KxOs::FileStamp stamp;  // the file as it was when the loader started
  std::shared_ptr<LoaderProcess> loader;
  LoadOutcome outcome = LoadOutcome::kPending;
  KxFailure failure;  // why, once the outcome is kFailed
  int32_t previewCount = 0;  // loaded images showing a preview while they wait for this load
};

// Background loads by source path. An entry is shared with the loaded images
// that take part in it, which keep it after it has left the registry (a
// failed load, a file changed on disk), so that a later opening starts anew.
using PendingLoadRegistry = std::map<KxString, std::shared_ptr<PendingLoadRecord>>;

// Serialises in-process file decodes (and the making of previews), so that
// the host process decodes one file at a time this way. Not recursive.
extern std::mutex loadLock;

// The background loads of the process, with their loader processes. Images
// may be released on any thread: everything in it, and the fields of its
// records and loader processes, is read and written under its lock, which
// lock() holds for as long as its result lives.
//
// Lock order: loadLock, then the registry's lock. The registry's lock is
// held only for bookkeeping: never while loadLock is taken, nor across a
// wait for a block's mutex or a decode.
class Registry {
 public:
  class Locked {
   public:
    explicit Locked(Registry& registry)
        : m_hold(registry.m_lock),
          pendingLoads(registry.m_pendingLoads),
          hostProcessIdText(registry.m_hostProcessIdText),
          loaderProcesses(registry.m_loaderProcesses) {}

   private:
    std::unique_lock<std::mutex> m_hold;

   public:
    PendingLoadRegistry& pendingLoads;
    // The host process's id in decimal, for the names of the shared
    // objects; empty until a background load is started.
    KxString& hostProcessIdText;
    // Every loader process started and not yet seen to have ended.
    std::vector<std::shared_ptr<LoaderProcess>>& loaderProcesses;

    // Drops the loaders seen to have ended (reaping them, removing what
    // they left).
    void forgetEndedLoaders();
  };

  Locked lock() { return Locked(*this); }

 private:
  std::mutex m_lock;
  PendingLoadRegistry m_pendingLoads;
  KxString m_hostProcessIdText;
  std::vector<std::shared_ptr<LoaderProcess>> m_loaderProcesses;
};

extern Registry registry;

}  // namespace KxLoader
