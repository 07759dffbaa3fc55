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
  Block::StartFields fields;    // kStart
  Block::FailedFields failure;  // kFailed: why
};

BlockReading failedReading(Kxcore::ErrorStatus status, Block::FailedFields::Cause cause, std::string reason) {
  BlockReading reading;
  reading.kind = BlockReading::kFailed;
  reading.failure = {int32_t(status), cause, std::move(reason)};
  return reading;
}

BlockReading untrustedBlock() {
  return failedReading(Kxcore::eInvalidImageData, Block::FailedFields::Cause::kFile,
                       "the loader's block is not one the host can take");
}

// Under the mutex: a "START" or "FAILD" is read and answered with "END"; a
// block that cannot be trusted counts as "FAILD".
BlockReading readStatus(uint8_t* block, uint64_t size) {
  if (size < Block::kStatusSize) return untrustedBlock();
  BlockReading reading;
  switch (Block::statusOf(block)) {
    case Block::Status::kFailed:
      reading.kind = BlockReading::kFailed;
      reading.failure = Block::FailedFields::decode(block, size);
      break;
    case Block::Status::kStart:
      if (std::optional<Block::StartFields> fields = Block::StartFields::decode(block, size)) {
        reading.kind = BlockReading::kStart;
        reading.fields = std::move(*fields);
      } else {
        reading = untrustedBlock();
      }
      break;
    case Block::Status::kEnd:
    case Block::Status::kOther: return reading;
  }
  Block::writeStatus(block, Block::Status::kEnd);
  return reading;
}

// Runs use(block, size) on the block while this process owns its mutex;
// false when the mutex is busy or was left by an owner that died holding it
// (*abandoned then; the mutex is released at once).
template <class Use>
bool withBlock(KxLoader::LoaderChannel& channel, Use use, bool* abandoned = nullptr) {
  const std::lock_guard<std::mutex> hold(channel.use);
  switch (KxOs::waitForMutex(channel.mutex, kMutexWaitMilliseconds)) {
    case KxOs::WaitResult::kAcquired:
      use(static_cast<uint8_t*>(channel.view.address), channel.view.size);
      KxOs::releaseMutex(channel.mutex);
      return true;
    case KxOs::WaitResult::kAbandoned:
      if (abandoned) *abandoned = true;
      KxOs::releaseMutex(channel.mutex);
      return false;
    case KxOs::WaitResult::kTimeout:
    case KxOs::WaitResult::kFailed: break;
  }
  return false;
}

// One look at the block: nothing when its mutex is busy. A mutex its owner
// died holding counts as "FAILD".
BlockReading readBlock(KxLoader::LoaderChannel& channel) {
  BlockReading reading;
  bool abandoned = false;
  withBlock(channel, [&](uint8_t* block, uint64_t size) { reading = readStatus(block, size); }, &abandoned);
  if (abandoned)
    return failedReading(Kxcore::eInvalidImageData, Block::FailedFields::Cause::kFile,
                         "the loader ended while it wrote its block");
  return reading;
}

// Writes "END" into the block; false when it could not. The pixels the
// block names go too: a loader given up removes them on its way out, but
// one killed before it could would leave them.
bool tellEnd(KxLoader::LoaderChannel& channel) {
  bool told = false;
  std::string pixels;
  withBlock(channel, [&](uint8_t* block, uint64_t size) {
    if (size < Block::kStatusSize) return;
    if (size >= Block::kPalette) Block::readPixelSourceName(block, pixels);
    Block::writeStatus(block, Block::Status::kEnd);
    told = true;
  });
  if (!pixels.empty()) KxOs::removeSharedName(KxString::fromUtf8(pixels));
  return told;
}

// The loader's block and mutex, held from the first look that finds them
// on; null while its block is not there.
std::shared_ptr<KxLoader::LoaderChannel> holdChannel(KxLoader::LoaderProcess& loader) {
  KxString mappingName, mutexName;
  {
    const KxLoader::Registry::Locked held = KxLoader::registry.lock();
    if (loader.channel) return loader.channel;
    mappingName = loader.mappingName;
    mutexName = loader.mutexName;
  }
  std::shared_ptr<KxLoader::LoaderChannel> found = KxLoader::LoaderChannel::open(mappingName, mutexName);
  if (!found) return nullptr;
  const KxLoader::Registry::Locked held = KxLoader::registry.lock();
  // Another image of the load may have found it meanwhile.
  if (!loader.channel) loader.channel = std::move(found);
  return loader.channel;
}

// Why a loader that ended without a word in its block did not deliver. A
// loader that could not run or make its shared objects says nothing of the
// file, which the host then decodes itself; one ended by a signal may have
// been ended by the file's decode, which is not tried in the host.
Block::FailedFields failureOfEnd(int exitCode) {
  using Cause = Block::FailedFields::Cause;
  const auto loaders = [](Kxcore::ErrorStatus status, std::string reason) {
    return Block::FailedFields{int32_t(status), Cause::kLoader, std::move(reason)};
  };
  switch (exitCode) {
    case Block::kExitDone: return loaders(Kxcore::eCantOpenFile, "the loader ended without a word");
    case Block::kExitTerminated: return loaders(Kxcore::eCantOpenFile, "the loader was asked to end");
    case Block::kExitUsage: return loaders(Kxcore::eCantOpenFile, "the loader did not take its arguments");
    case Block::kExitNoSharedObjects:
      return loaders(Kxcore::eCantOpenFile,
                     "the loader could not make its shared memory: its names are taken, or there is none to be had");
    case 126:
    case 127:
      return loaders(Kxcore::eCantOpenFile,
                     "the loader cannot be run (exit status " + std::to_string(exitCode) + ")");
    default: break;
  }
  const std::string end = exitCode > 128 && exitCode < 256 ? "signal " + std::to_string(exitCode - 128)
                                                           : "exit status " + std::to_string(exitCode);
  return {int32_t(Kxcore::eInvalidImageData), Cause::kFile, "the loader was ended by " + end};
}

KxFailure failureOf(const Block::FailedFields& failed) {
  const auto status = Kxcore::ErrorStatus(failed.status != 0 ? failed.status : Kxcore::eInvalidImageData);
  return {status, failed.reason.empty() ? KxString(u"the loader could not decode the file")
                                        : KxString::fromUtf8(failed.reason)};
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
// Loaders that have ended meanwhile, of this file or another, are reaped at
// each look: none stays a zombie while another load is waited for.
void KxExGiImageImpl::pollBackgroundLoader() {
  if (m_state != State::kPreviewWaiting) return;
  try {
    pollOnce();
    KxLoader::registry.lock().forgetEndedLoaders();
  } catch (...) {
  }
}

void KxExGiImageImpl::pollOnce() {
  PendingLoadRecord& record = *m_backgroundLoad;
  LoadOutcome outcome;
  std::shared_ptr<KxLoader::LoaderProcess> loader;
  {
    const KxLoader::Registry::Locked held = KxLoader::registry.lock();
    outcome = record.outcome;
    loader = record.loader;
  }
  if (outcome == LoadOutcome::kPending) {
    traceNames(KxString(m_sourcePath));
    BlockReading reading;
    if (const std::shared_ptr<KxLoader::LoaderChannel> channel = holdChannel(*loader)) reading = readBlock(*channel);
    const KxLoader::Registry::Locked held = KxLoader::registry.lock();
    // Another image of the same file may have read the block meanwhile.
    if (record.outcome == LoadOutcome::kPending) {
      if (reading.kind == BlockReading::kNothing && loader->hasEnded()) {
        reading.kind = BlockReading::kFailed;
        reading.failure = failureOfEnd(loader->exitCode);
      }
      if (reading.kind == BlockReading::kStart) {
        record.delivered = std::move(reading.fields);
        loader->pixelsName = record.delivered.pixelSourceName;
        record.outcome =
            record.delivered.pixelSourceName.empty() ? LoadOutcome::kDecodeInProcess : LoadOutcome::kDelivered;
      } else if (reading.kind == BlockReading::kFailed) {
        if (reading.failure.cause == Block::FailedFields::Cause::kLoader) {
          record.outcome = LoadOutcome::kDecodeInProcess;
        } else {
          record.outcome = LoadOutcome::kFailed;
          record.failure = failureOf(reading.failure);
        }
      }
      // The handover is over: "END" is written, or the loader is gone.
      if (reading.kind != BlockReading::kNothing) {
        loader->endSent = true;
        loader->channel.reset();
      }
    }
    outcome = record.outcome;
  }
  switch (outcome) {
    case LoadOutcome::kPending: return;
    case LoadOutcome::kDecodeInProcess: decodeHere(); return;
    case LoadOutcome::kFailed: failBackgroundLoad(record.failure); return;
    case LoadOutcome::kDelivered: break;
  }
  std::unique_ptr<Vimg::Image> full = attachFullImage(record.delivered);
  if (!full) {
    failBackgroundLoad(kxrxLastFailure());
    return;
  }
  // Mapped now, in one mapping for every image of the load (the keeper
  // holds it for those that come later): the name is needed no more.
  KxOs::removeSharedName(KxString::fromUtf8(record.delivered.pixelSourceName));
  takeOver(std::move(full), attachFullImage(record.delivered));
}

void KxExGiImageImpl::leaveBackgroundLoad() {
  if (!m_backgroundLoad) return;
  const std::shared_ptr<PendingLoadRecord> record = std::move(m_backgroundLoad);
  std::shared_ptr<KxLoader::LoaderProcess> leaving;
  bool toldBefore = false;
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
      toldBefore = record->loader->endSent;
    }
  }
  if (!leaving) return;
  traceNames(KxString(m_sourcePath));
  // A loader given up before its block exists, or while its mutex is
  // busy, would wait for "END" until the host is gone, holding the pixels:
  // it is asked to end instead, and cleans up as it leaves. So is one told
  // "END" already that is still there: on its way out, or never told,
  // should the block that was answered not have been its own.
  const std::shared_ptr<KxLoader::LoaderChannel> channel = toldBefore ? nullptr : holdChannel(*leaving);
  const bool told = channel && tellEnd(*channel);
  const KxLoader::Registry::Locked held = KxLoader::registry.lock();
  if (!told) KxOs::requestTermination(leaving->process);
  leaving->endSent = true;
}
