// The host's side of the handover from the loader process: starting it,
// reading the block it fills, taking its pixels over, and telling it "END".
#include <algorithm>
#include <chrono>
#include <functional>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "host/kxmemory.h"
#include "host/loader_block.h"
#include "host/os.h"
#include "host/vimg.h"
#include "loader/ex_gi_image_impl.h"
#include "loader/loader_objects.h"

namespace {

namespace Block = KxLoaderBlock;
using KxLoader::LoadOutcome;
using KxLoader::PendingLoadRecord;

// The longest the host waits for the block's mutex: a poll must never hold
// the host up.
constexpr uint32_t kMutexWaitMilliseconds = 10;
// The longest an opening waits for a loader told "END" to leave (it looks
// at its block every 50 ms).
constexpr auto kLeavingMilliseconds = std::chrono::milliseconds(1000);

// Asks until done says yes or the time is up.
void waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

// The character codes of the path, one decimal number a line, as the names
// of its shared objects are made from it.
void traceNames(const KxString& sourcePath) {
  std::string trace;
  for (int i = 0; i < sourcePath.length(); ++i) trace += std::to_string(unsigned(sourcePath.kwszPtr()[i])) + '\n';
  KxOs::writeStandardOutputNow(trace.data(), trace.size());
}

// What one look at the block found.
struct BlockReading {
  enum Kind { kNothing, kStart, kFailed } kind = kNothing;
  Block::StartFields fields;
};

// Under the mutex: a "START" or "FAILD" is read and answered with "END"; a
// block that cannot be trusted counts as "FAILD".
BlockReading readStatus(uint8_t* block, uint64_t size) {
  BlockReading reading;
  if (size < Block::kStatusSize) {
    reading.kind = BlockReading::kFailed;
    return reading;
  }
  switch (Block::statusOf(block)) {
    case Block::Status::kFailed: reading.kind = BlockReading::kFailed; break;
    case Block::Status::kStart:
      if (std::optional<Block::StartFields> fields = Block::StartFields::decode(block, size)) {
        reading.kind = BlockReading::kStart;
        reading.fields = std::move(*fields);
      } else {
        reading.kind = BlockReading::kFailed;
      }
      break;
    case Block::Status::kEnd:
    case Block::Status::kOther: return reading;
  }
  Block::writeStatus(block, Block::Status::kEnd);
  return reading;
}

// Runs use(block, size) on the block while this process owns its mutex;
// false when the block is not there yet, or its mutex is busy or was left
// by an owner that died holding it (*abandoned then; the mutex is released
// at once).
template <class Use>
bool withBlock(const KxString& mappingName, const KxString& mutexName, Use use, bool* abandoned = nullptr) {
  KxOs::FileMapping* mapping = KxOs::openFileMapping(mappingName, KxOs::Access::kAll);
  if (!mapping) return false;
  bool used = false;
  const KxOs::MappedView view = KxOs::mapViewOfFile(mapping, KxOs::Access::kAll);
  if (KxOs::NamedMutex* mutex = view.address ? KxOs::createMutex(mutexName) : nullptr) {
    switch (KxOs::waitForMutex(mutex, kMutexWaitMilliseconds)) {
      case KxOs::WaitResult::kAcquired:
        use(static_cast<uint8_t*>(view.address), view.size);
        used = true;
        KxOs::releaseMutex(mutex);
        break;
      case KxOs::WaitResult::kAbandoned:
        if (abandoned) *abandoned = true;
        KxOs::releaseMutex(mutex);
        break;
      case KxOs::WaitResult::kTimeout:
      case KxOs::WaitResult::kFailed: break;
    }
    KxOs::closeHandle(mutex);
  }
  if (view.address) KxOs::unmapViewOfFile(view);
  KxOs::closeHandle(mapping);
  return used;
}

// One look at the block: nothing when it is not there yet or its mutex is
// busy. A mutex its owner died holding counts as "FAILD".
BlockReading readBlock(const KxString& mappingName, const KxString& mutexName) {
  BlockReading reading;
  bool abandoned = false;
  withBlock(
      mappingName, mutexName, [&](uint8_t* block, uint64_t size) { reading = readStatus(block, size); }, &abandoned);
  if (abandoned) reading.kind = BlockReading::kFailed;
  return reading;
}

// Writes "END" into the block; false when it could not.
bool tellEnd(const KxString& mappingName, const KxString& mutexName) {
  bool told = false;
  withBlock(mappingName, mutexName, [&](uint8_t* block, uint64_t size) {
    if (size < Block::kStatusSize) return;
    Block::writeStatus(block, Block::Status::kEnd);
    told = true;
  });
  return told;
}

// The full image over the pixels the fields name, not a copy; null when
// they are not there or not as the fields say.
std::unique_ptr<Vimg::Image> attachFullImage(const Block::StartFields& fields) {
  try {
    auto image = std::make_unique<Vimg::Image>();
    Vimg::UserBuffer* buffer = image->getUserBuffer();
    const Vimg::DataModel model(fields.dataType, fields.bitsPerPixelCode, fields.dataValue);
    if (!buffer->attachPixels(uint32_t(fields.byteSize()), fields.stride(), {fields.width, fields.height}, model,
                              fields.pixelSourceName.c_str()))
      return nullptr;
    if (fields.paletteLength != 0 && !buffer->setPalette(fields.palette.data(), uint64_t(fields.paletteLength)))
      return nullptr;
    return image;
  } catch (...) {
    return nullptr;
  }
}

}  // namespace

std::shared_ptr<PendingLoadRecord> KxExGiImageImpl::joinBackgroundLoad() {
  const KxString path(m_sourcePath);
  KxOs::FileStamp stamp;
  if (!KxOs::fileStamp(path, stamp)) return nullptr;
  // A loader told "END" a moment ago (a file closed and opened again) is on
  // its way out: it is given a little time to leave its names free.
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::shared_ptr<KxLoader::LoaderProcess> leaving;
    if (std::shared_ptr<PendingLoadRecord> load = joinOrStart(path, stamp, attempt == 0 ? &leaving : nullptr))
      return load;
    if (!leaving) return nullptr;
    waitFor([&] {
      const KxLoader::Registry::Locked held = KxLoader::registry.lock();
      return leaving->hasEnded();
    }, kLeavingMilliseconds);
  }
  return nullptr;
}

std::shared_ptr<PendingLoadRecord> KxExGiImageImpl::joinOrStart(const KxString& path, const KxOs::FileStamp& stamp,
                                                                std::shared_ptr<KxLoader::LoaderProcess>* leaving) {
  KxLoader::Registry::Locked held = KxLoader::registry.lock();
  held.forgetEndedLoaders();
  KxLoader::PendingLoadRegistry& loads = held.pendingLoads;
  std::shared_ptr<PendingLoadRecord> record;
  if (const auto found = loads.find(path); found != loads.end()) {
    // A loader started for this file as it is now: wait for it too.
    if (found->second->stamp == stamp && found->second->outcome != LoadOutcome::kFailed) record = found->second;
    // Otherwise it is another file by now; its images keep their record.
    else loads.erase(found);
  }
  if (!record) {
    held.hostProcessIdText = KxString::fromUtf8(std::to_string(KxOs::currentProcessId()));
    const KxString prefix = KxLoaderBlock::namePrefix(path);
    auto loader = std::make_shared<KxLoader::LoaderProcess>();
    loader->mappingName = KxLoaderBlock::mappingName(prefix, held.hostProcessIdText);
    loader->mutexName = KxLoaderBlock::mutexName(prefix, held.hostProcessIdText);
    // Paths that differ only where one has a separator and the other an
    // underscore share names, and an edited file keeps its path: while a
    // loader holds the names, another loader could hand over the wrong
    // pixels.
    for (const auto& running : held.loaderProcesses) {
      if (running->mappingName != loader->mappingName) continue;
      if (leaving && running->endSent) *leaving = running;
      return nullptr;
    }
    // The loader decodes on this process's behalf: within its ceiling.
    const KxOs::EnvironmentVariable ceiling{
        KxString::fromUtf8(KxLoaderBlock::kDecodedBytesLimitVariable),
        KxString::fromUtf8(KxLoaderBlock::decodedBytesLimitText(kxrxDecodedBytesLimit()))};
    loader->process = KxOs::startLoaderProcess(KxOs::besideProgram(KxOs::kLoaderFileName), path,
                                               held.hostProcessIdText, {ceiling});
    if (!loader->process) return nullptr;
    held.loaderProcesses.push_back(loader);
    record = std::make_shared<PendingLoadRecord>();
    record->stamp = stamp;
    record->loader = loader;
    loads.emplace(path, record);
  }
  ++record->previewCount;
  return record;
}

// Whatever fails on the way (no memory for a name), the host asks again.
void KxExGiImageImpl::pollBackgroundLoader() {
  if (m_state != State::kPreviewWaiting) return;
  try {
    pollOnce();
  } catch (...) {
  }
}

void KxExGiImageImpl::pollOnce() {
  PendingLoadRecord& record = *m_backgroundLoad;
  LoadOutcome outcome;
  KxString mappingName, mutexName;
  {
    const KxLoader::Registry::Locked held = KxLoader::registry.lock();
    outcome = record.outcome;
    mappingName = record.loader->mappingName;
    mutexName = record.loader->mutexName;
  }
  if (outcome == LoadOutcome::kPending) {
    traceNames(KxString(m_sourcePath));
    BlockReading reading = readBlock(mappingName, mutexName);
    const KxLoader::Registry::Locked held = KxLoader::registry.lock();
    // Another image of the same file may have read the block meanwhile.
    if (record.outcome == LoadOutcome::kPending) {
      // A loader that died before it could say so has failed.
      if (reading.kind == BlockReading::kNothing && record.loader->hasEnded()) reading.kind = BlockReading::kFailed;
      if (reading.kind == BlockReading::kStart) {
        record.delivered = std::move(reading.fields);
        record.loader->pixelsName = record.delivered.pixelSourceName;
        record.outcome =
            record.delivered.pixelSourceName.empty() ? LoadOutcome::kDecodeInProcess : LoadOutcome::kDelivered;
      } else if (reading.kind == BlockReading::kFailed) {
        record.outcome = LoadOutcome::kFailed;
      }
      if (reading.kind != BlockReading::kNothing) record.loader->endSent = true;
    }
    outcome = record.outcome;
  }
  switch (outcome) {
    case LoadOutcome::kPending: return;
    case LoadOutcome::kDecodeInProcess: loadDirect(m_sourcePath); break;
    case LoadOutcome::kFailed: failBackgroundLoad(); break;
    case LoadOutcome::kDelivered:
      if (std::unique_ptr<Vimg::Image> full = attachFullImage(record.delivered))
        takeOver(std::move(full), attachFullImage(record.delivered));
      else
        failBackgroundLoad();
      break;
  }
  // A loader killed after it filled the block leaves its names behind.
  KxLoader::registry.lock().forgetEndedLoaders();
}

void KxExGiImageImpl::leaveBackgroundLoad() {
  if (!m_backgroundLoad) return;
  const std::shared_ptr<PendingLoadRecord> record = std::move(m_backgroundLoad);
  std::shared_ptr<KxLoader::LoaderProcess> leaving;
  std::shared_ptr<Vimg::Image> keeper;  // let go of outside the lock
  {
    const KxLoader::Registry::Locked held = KxLoader::registry.lock();
    if (m_state == State::kFullFromLoader) --record->userCount;
    if (m_state == State::kPreviewWaiting) --record->previewCount;
    if (record->userCount == 0 && record->previewCount == 0) {
      KxLoader::PendingLoadRegistry& loads = held.pendingLoads;
      const auto found = loads.find(KxString(m_sourcePath));
      if (found != loads.end() && found->second == record) loads.erase(found);
      keeper = std::move(record->pixelsKeeper);
      // Nobody waits for the loader any more, or its pixels are all let go.
      if (!record->loader->hasEnded()) leaving = record->loader;
    }
  }
  if (!leaving) return;
  traceNames(KxString(m_sourcePath));
  // A loader given up before its block exists, or while its mutex is
  // busy, would wait for "END" until the host is gone, holding the pixels:
  // it is asked to end instead, and cleans up as it leaves.
  const bool told = tellEnd(leaving->mappingName, leaving->mutexName);
  const KxLoader::Registry::Locked held = KxLoader::registry.lock();
  if (!told) KxOs::requestTermination(leaving->process);
  leaving->endSent = true;
}
