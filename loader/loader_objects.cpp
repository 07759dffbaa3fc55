#include "loader/loader_objects.h"

#include <algorithm>

#include "host/loader_block.h"

namespace {

// The pixel object's name as the block holds it, also before "START"
// (the loader names it there before it makes it); empty without one ended
// within its field. The host never writes that field.
std::string pixelsNameIn(const KxOs::MappedView& view) {
  std::string name;
  if (view.address && view.size >= KxLoaderBlock::kPalette)
    KxLoaderBlock::readPixelSourceName(static_cast<const uint8_t*>(view.address), name);
  return name;
}

// As above, of the block of that name.
std::string pixelsNameIn(const KxString& mappingName) {
  KxOs::FileMapping* mapping = KxOs::openFileMapping(mappingName, KxOs::Access::kRead);
  if (!mapping) return {};
  const KxOs::MappedView view = KxOs::mapViewOfFile(mapping, KxOs::Access::kRead);
  std::string name = pixelsNameIn(view);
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

LoaderChannel::~LoaderChannel() {
  KxOs::closeHandle(mutex);
  if (view.address) KxOs::unmapViewOfFile(view);
  KxOs::closeHandle(mapping);
}

std::shared_ptr<LoaderChannel> LoaderChannel::open(const KxString& mappingName, const KxString& mutexName) {
  auto channel = std::make_shared<LoaderChannel>();
  channel->mapping = KxOs::openFileMapping(mappingName, KxOs::Access::kAll);
  if (!channel->mapping) return nullptr;
  channel->view = KxOs::mapViewOfFile(channel->mapping, KxOs::Access::kAll);
  if (!channel->view.address) return nullptr;
  // The loader makes its mutex before its block: one made here means that
  // the loader has left (and the handle's close removes it again).
  bool existed = false;
  channel->mutex = KxOs::createMutex(mutexName, &existed);
  if (!channel->mutex || !existed) return nullptr;
  KxOs::removeSharedName(mappingName);
  KxOs::removeSharedName(mutexName);
  return channel;
}

// A loader still at work when the module goes keeps running: it ends by
// itself once the host process has.
LoaderProcess::~LoaderProcess() { KxOs::closeHandle(process); }

bool LoaderProcess::hasEnded() {
  if (!process) return true;
  if (!KxOs::processHasEnded(process, &exitCode)) return false;
  KxOs::closeHandle(process);
  process = nullptr;
  const std::shared_ptr<LoaderChannel> held = std::move(channel);
  // A loader that left by itself removed its names, or never made them
  // (another process holds them): only one killed, or whose end nobody
  // knows, may have left them.
  if (exitCode >= 0 && exitCode < 128) return true;
  if (pixelsName.empty()) pixelsName = held ? pixelsNameIn(held->view) : pixelsNameIn(mappingName);
  KxOs::removeSharedName(mappingName);
  KxOs::removeSharedName(mutexName);
  if (!pixelsName.empty()) KxOs::removeSharedName(KxString::fromUtf8(pixelsName));
  return true;
}

}  // namespace KxLoader
