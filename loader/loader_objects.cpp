#include "loader/loader_objects.h"

#include <algorithm>

#include "host/loader_block.h"

namespace {

// The pixel object's name as the block of that name holds it, also before
// "START"; empty when there is no block or no name ended within its field.
std::string pixelsNameIn(const KxString& mappingName) {
  std::string name;
  KxOs::FileMapping* mapping = KxOs::openFileMapping(mappingName, KxOs::Access::kRead);
  if (!mapping) return name;
  const KxOs::MappedView view = KxOs::mapViewOfFile(mapping, KxOs::Access::kRead);
  if (view.address && view.size >= KxLoaderBlock::kPalette)
    KxLoaderBlock::readPixelSourceName(static_cast<const uint8_t*>(view.address), name);
  if (view.address) KxOs::unmapViewOfFile(view);
  KxOs::closeHandle(mapping);
  return name;
}

}  // namespace

// Defined in one file, so that they are made in this order when the module
// is loaded and destroyed in the reverse order when it is unloaded.
namespace KxLoader {

std::mutex loadLock;
Registry registry;

void Registry::Locked::forgetEndedLoaders() {
  loaderProcesses.erase(std::remove_if(loaderProcesses.begin(), loaderProcesses.end(),
                                       [](const auto& loader) { return loader->hasEnded(); }),
                        loaderProcesses.end());
}

// A loader still at work when the module goes keeps running: it ends by
// itself once the host process has.
LoaderProcess::~LoaderProcess() { KxOs::closeHandle(process); }

bool LoaderProcess::hasEnded() {
  if (!process) return true;
  int exitCode = -1;
  if (!KxOs::processHasEnded(process, &exitCode)) return false;
  KxOs::closeHandle(process);
  process = nullptr;
  // A loader that left by itself removed its names, or never made them
  // (another process holds them): only one killed, or whose end nobody
  // knows, may have left them.
  if (exitCode >= 0 && exitCode < 128) return true;
  // A loader names its pixel object in the block as soon as it makes it.
  if (pixelsName.empty()) pixelsName = pixelsNameIn(mappingName);
  KxOs::removeSharedName(mappingName);
  KxOs::removeSharedName(mutexName);
  if (!pixelsName.empty()) KxOs::removeSharedName(KxString::fromUtf8(pixelsName));
  return true;
}

}  // namespace KxLoader
