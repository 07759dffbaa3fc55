#include "loader/loader_objects.h"

// Defined in one file, so that they are made in this order when the module
// is loaded and destroyed in the reverse order when it is unloaded.
namespace KxLoader {

std::mutex loadLock;
PendingLoadRegistry pendingLoadRegistry;
KxString hostProcessIdText;
std::mutex registryLock;
std::vector<std::shared_ptr<LoaderProcess>> loaderProcesses;

// A loader still at work when the module goes keeps running: it ends by
// itself once the host process has.
LoaderProcess::~LoaderProcess() { KxOs::closeHandle(process); }

bool LoaderProcess::hasEnded() {
  if (ended) return true;
  int exitCode = -1;
  if (!KxOs::processHasEnded(process, &exitCode)) return false;
  ended = true;
  KxOs::closeHandle(process);
  process = nullptr;
  // A loader that left by itself removed its names, or never made them
  // (another process holds them): only one killed, or whose end nobody
  // knows, may have left them.
  if (exitCode >= 0 && exitCode < 128) return true;
  KxOs::removeSharedName(mappingName);
  KxOs::removeSharedName(mutexName);
  if (!pixelsName.empty()) KxOs::removeSharedName(KxString::fromUtf8(pixelsName));
  return true;
}

}  // namespace KxLoader
