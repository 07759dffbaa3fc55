// loadImage PATH PID: decodes the image file PATH in a process of its own,
// so that a decoder that fails badly never takes the host down, and hands
// the pixels to the host process PID through shared memory.
//
// It creates the mutex and then the block (host/loader_block.h) under the
// names the host derives from PATH and PID, decodes the rows straight into a
// pixel object of its own naming (no copy: the library asks this program for
// the rows' memory once it has checked the image's size against the host's
// ceiling, which it finds in its environment) and fills the block under the
// mutex: "START" with the fields, or "FAILD" with why. It keeps everything
// until the block reads "END" or the host process has ended, then removes
// its shared objects and exits 0. Every other way out removes them too
// (host/loader_block.h names the exit statuses): a termination request
// (SIGTERM, SIGINT, SIGHUP), a block or mutex that cannot be made (a name
// already in use: another loader holds it, or someone else made it first;
// no shared memory), and a fault, which ends the process by its signal;
// wrong arguments, and a host that is gone already, end it before anything
// is made. It writes nothing to standard output or error.
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <random>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "host/kxerror.h"
#include "host/kxmemory.h"
#include "host/kxstring.h"
#include "host/loader_block.h"
#include "host/os.h"
#include "host/vimg.h"

namespace {

namespace Block = KxLoaderBlock;

// How often the host and the block are looked at (and, while it runs, the
// decode, whose end the host waits for), and the longest a look waits for
// the mutex (the host holds it for as long as a poll).
constexpr uint32_t kPollMilliseconds = 50;
constexpr uint32_t kDecodePollMilliseconds = 5;
constexpr uint32_t kMutexWaitMilliseconds = 10;

// A few threads fault the pixel object's pages in while the decode fills
// them, as the host allocator does for large blocks: a single writer taking
// each fault itself spends half as long again as the decode. Each claims a
// span after the other from the end of the rows, where the top row, which
// most decoders write first, lies.
constexpr unsigned kPrefaultThreads = 4;
constexpr uint64_t kPrefaultSpan = uint64_t(2) << 20;

bool parseProcessId(const KxString& text, unsigned long& id) {
  if (text.isEmpty() || text.length() > 10) return false;
  uint64_t value = 0;
  for (int i = 0; i < text.length(); ++i) {
    const char16_t digit = text.kwszPtr()[i];
    if (digit < u'0' || digit > u'9') return false;
    value = value * 10 + (digit - u'0');
  }
  if (value == 0 || value > 0xFFFFFFFFu) return false;
  id = static_cast<unsigned long>(value);
  return true;
}

// Null when the file does not decode, with the reason in this thread's
// failure record.
std::unique_ptr<Vimg::Image> decode(const KxString& path, const Vimg::RowMemory& rows) {
  try {
    auto image = std::make_unique<Vimg::Image>();
    if (image->getUserBuffer()->decodeFileInto(path.kwszPtr(), rows) == 0) return image;
  } catch (const std::bad_alloc&) {
    kxrxSetLastFailure(Kxcore::eOutOfMemory, u"not enough memory to decode the image");
  } catch (...) {
    kxrxSetLastFailure(Kxcore::eInvalidImageData, u"the image's decoder failed");
  }
  return nullptr;
}

// The decode runs beside the watching, so that the host's end or a
// termination request is answered at once even while a huge file decodes.
class Decoder {
 public:
  Decoder(const KxString& path, const Vimg::RowMemory& rows)
      : m_thread([this, path, rows] {
          m_image = decode(path, rows);
          if (!m_image) m_failure = kxrxLastFailure();
          m_done.store(true, std::memory_order_release);
        }) {}
  ~Decoder() {
    if (m_thread.joinable()) m_thread.join();
  }
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  bool running() const { return !m_done.load(std::memory_order_acquire); }
  // Once it is done: the image, null when the file did not decode (failure
  // then says why).
  std::unique_ptr<Vimg::Image> take() {
    m_thread.join();
    return std::move(m_image);
  }
  const KxFailure& failure() const { return m_failure; }

 private:
  std::unique_ptr<Vimg::Image> m_image;
  KxFailure m_failure;
  std::atomic<bool> m_done{false};
  std::thread m_thread;
};

// The shared objects of one handover, in the order they are made; each is
// closed, and on POSIX its name removed, with the object. The pixel object
// is made on the decoding thread while the main thread may be closing
// everything to leave: a lock keeps the two apart.
class SharedObjects {
 public:
  SharedObjects() = default;
  ~SharedObjects() {
    close();
    joinPrefaults();
  }
  SharedObjects(const SharedObjects&) = delete;
  SharedObjects& operator=(const SharedObjects&) = delete;

  // The view of the pixels stays: a decode may still be writing it while
  // the process leaves, which unmaps it.
  void close() {
    const std::lock_guard<std::mutex> hold(m_pixelsLock);
    m_closed = true;
    // The block first, so that a host stops finding anything to poll.
    if (m_view.address) KxOs::unmapViewOfFile(m_view);
    m_view = {};
    KxOs::closeHandle(m_block);
    KxOs::closeHandle(m_pixels);
    KxOs::closeHandle(m_mutex);
    m_block = m_pixels = nullptr;
    m_mutex = nullptr;
  }

  // The mutex comes first: when a host finds the block, the mutex exists.
  // Names already in use are left to whoever holds them.
  bool create(const KxString& mappingName, const KxString& mutexName) {
    m_mappingName = mappingName;
    bool existed = false;
    m_mutex = KxOs::createMutex(mutexName, &existed);
    if (!m_mutex || existed) return false;
    m_block = KxOs::createFileMapping(mappingName, Block::kSize);
    if (!m_block) return false;
    m_view = KxOs::mapViewOfFile(m_block, KxOs::Access::kAll);
    return m_view.address != nullptr && m_view.size >= Block::kSize;
  }

  uint8_t* block() const { return static_cast<uint8_t*>(m_view.address); }
  KxOs::NamedMutex* mutex() const { return m_mutex; }

  // The memory of the decode's rows: a new pixel object of size bytes under
  // a name made of the block's and a random part, mapped for writing. Null
  // once everything is closed, when the object cannot be made, or for a
  // second object (a handover has one image).
  void* createPixels(uint64_t size);
  // Why the rows' memory could not be had; empty when nothing was refused.
  std::string pixelsRefusal();
  // The pixel object's mapped rows and name, once made.
  const void* pixelRows() const { return m_pixelsView.address; }
  const KxString& pixelsName() const { return m_pixelsName; }
  // Once the image that wrote them is gone: this process needs the rows no more.
  void unmapPixels();
  // Rows that are never to be handed over: the pixel object goes, name and all.
  void removePixels();

 private:
  void startPrefaults();
  void joinPrefaults();

  KxOs::NamedMutex* m_mutex = nullptr;
  KxOs::FileMapping* m_block = nullptr;
  KxOs::MappedView m_view;
  KxString m_mappingName;
  std::mutex m_pixelsLock;
  bool m_closed = false;
  KxOs::FileMapping* m_pixels = nullptr;
  KxOs::MappedView m_pixelsView;
  KxString m_pixelsName;
  std::string m_pixelsRefusal;
  std::atomic<uint64_t> m_prefaultSpans{0};
  std::vector<std::thread> m_prefaults;
};

// The longest end of name whose UTF-8 fits in bytes, never half a pair.
KxString tailWithin(const KxString& name, size_t bytes) {
  int start = 0;
  while (name.mid(start).toUtf8().size() > bytes) ++start;
  const char16_t first = name.kwszPtr()[start];
  if (first >= 0xDC00 && first <= 0xDFFF && start > 0 && name.kwszPtr()[start - 1] >= 0xD800 &&
      name.kwszPtr()[start - 1] <= 0xDBFF)
    ++start;
  return name.mid(start);
}

void* SharedObjects::createPixels(uint64_t size) {
  const std::lock_guard<std::mutex> hold(m_pixelsLock);
  if (m_closed || m_pixels) return nullptr;
  // Rows of more than 4 GiB are more than the block can tell the host of.
  if (size > 0xFFFFFFFFu) {
    m_pixelsRefusal = "the image's rows take more than 4 GiB, more than a handover carries";
    return nullptr;
  }
  std::random_device random;
  KxString name;
  for (int attempt = 0; attempt < 8 && !m_pixels; ++attempt) {
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, "_pixels_%08x%08x", unsigned(random()), unsigned(random()));
    // The block's field holds the name with its terminating zero.
    name = tailWithin(m_mappingName, Block::kPixelSourceNameSize - 1 - std::strlen(suffix)) +
           KxString::fromUtf8(suffix);
    // Named in the block before it exists, so that a host that sees this
    // process killed before "START" can still remove the object. The host
    // reads the field only then, or under the mutex once "START" is set,
    // and the main thread writes the fields only after the decode.
    Block::writePixelSourceName(block(), name.toUtf8());
    m_pixels = KxOs::createFileMapping(name, size);
  }
  const auto refused = [&](const char* what) -> void* {
    m_pixelsRefusal = what + (": " + KxOs::lastErrorText().toUtf8());
    return nullptr;
  };
  if (!m_pixels) return refused("no shared memory for the image's rows");
  m_pixelsName = name;
  m_pixelsView = KxOs::mapViewOfFile(m_pixels, KxOs::Access::kAll);
  if (m_pixelsView.size < size) return refused("the shared memory for the image's rows cannot be mapped");
  startPrefaults();
  return m_pixelsView.address;
}

std::string SharedObjects::pixelsRefusal() {
  const std::lock_guard<std::mutex> hold(m_pixelsLock);
  return m_pixelsRefusal;
}

void SharedObjects::startPrefaults() {
  const auto rows = static_cast<uint8_t*>(m_pixelsView.address);
  const uint64_t size = m_pixelsView.size;
  const auto prefault = [this, rows, size] {
    for (uint64_t span = m_prefaultSpans++; span * kPrefaultSpan < size; span = m_prefaultSpans++) {
      const uint64_t end = size - span * kPrefaultSpan;
      const uint64_t begin = end > kPrefaultSpan ? end - kPrefaultSpan : 0;
      if (!KxOs::faultInForWriting(rows + begin, end - begin)) return;  // the writes fault them in
    }
  };
  for (unsigned i = 0; i < kPrefaultThreads && uint64_t(i) * kPrefaultSpan < size; ++i) {
    try {
      m_prefaults.emplace_back(prefault);
    } catch (const std::system_error&) {
      break;  // no thread to be had: the pages fault in on first use
    }
  }
}

void SharedObjects::joinPrefaults() {
  for (std::thread& prefault : m_prefaults) prefault.join();
  m_prefaults.clear();
}

void SharedObjects::unmapPixels() {
  const std::lock_guard<std::mutex> hold(m_pixelsLock);
  joinPrefaults();
  if (m_pixelsView.address) KxOs::unmapViewOfFile(m_pixelsView);
  m_pixelsView = {};
}

void SharedObjects::removePixels() {
  unmapPixels();
  const std::lock_guard<std::mutex> hold(m_pixelsLock);
  KxOs::closeHandle(m_pixels);
  m_pixels = nullptr;
}

// The library's request for the rows' memory.
void* allocatePixels(void* objects, uint64_t bytes) { return static_cast<SharedObjects*>(objects)->createPixels(bytes); }

// Dots per metre, the same across and down, as the data model carries them;
// 0 when unknown or not the same both ways.
int32_t dotsPerMetre(const Vimg::DibRecord& record, int unit) {
  const double perMetre = unit == 1 ? 1000.0 / 25.4 : unit == 2 ? 100.0 : 0.0;
  const double x = std::round(record.resolutionX * perMetre);
  const double y = std::round(record.resolutionY * perMetre);
  return x == y && x > 0 && x <= 2147483647.0 ? int32_t(x) : 0;
}

// The block's fields for a decoded image, whose rows are the pixel object's;
// false when it cannot be handed over (rows elsewhere, beyond what the host
// can take, a palette too long).
bool prepareHandover(const Vimg::Image& image, const SharedObjects& objects, std::vector<uint8_t>& fields) {
  const Vimg::UserBuffer* buffer = image.getUserBuffer();
  const Vimg::DibRecord* record = buffer->dibRecord(0);
  if (!record || record->bits != objects.pixelRows() || record->rowCount > 0x7FFFFFFFu ||
      record->colorTableSize > Block::kMaxPaletteSize)
    return false;

  Block::StartFields start;
  start.width = record->bitmapInfo->bmiHeader.biWidth;
  start.height = int32_t(record->rowCount);
  start.dataType = Vimg::DataModel::kDibRows;
  start.bitsPerPixelCode = int32_t(record->bitCount);
  start.dataValue = dotsPerMetre(*record, buffer->resolutionUnit());
  start.bitsPerPixel = int32_t(record->bitCount);
  start.paletteLength = int32_t(record->colorTableSize);
  start.pixelSourceName = objects.pixelsName().toUtf8();
  std::memcpy(start.palette.data(), record->bitmapInfo->bmiColors, size_t(record->colorTableSize));
  start.encode(fields.data());
  return true;
}

// The block's fields when the decode gave no image to hand over (or one
// that cannot be handed over, decoded): why, and whether the fault is the
// file's or this process's.
void prepareFailure(const Decoder& decoder, bool decoded, SharedObjects& objects, std::vector<uint8_t>& fields) {
  Block::FailedFields failed;
  if (std::string refusal = objects.pixelsRefusal(); !refusal.empty()) {
    failed.status = Kxcore::eOutOfMemory;
    failed.cause = Block::FailedFields::Cause::kLoader;
    failed.reason = std::move(refusal);
  } else if (decoded) {
    failed.status = Kxcore::eImageTooLarge;
    failed.cause = Block::FailedFields::Cause::kLoader;
    failed.reason = "the decoded image cannot be handed over through shared memory";
  } else {
    failed.status = decoder.failure().status;
    failed.reason = decoder.failure().reason.toUtf8();
  }
  failed.encode(fields.data());
}

struct CloseProcess {
  void operator()(KxOs::Process* process) const { KxOs::closeHandle(process); }
};

int run(const std::vector<KxString>& arguments) {
  unsigned long hostId = 0;
  if (arguments.size() != 2 || arguments[0].isEmpty() || !parseProcessId(arguments[1], hostId))
    return Block::kExitUsage;
  KxOs::holdTerminationRequests();
  KxOs::removeCreatedNamesOnFault();
  // The host's ceiling, which the host hands over in the environment; without
  // one that is a count of bytes, the default.
  unsigned long long ceiling = 0;
  if (Block::parseDecodedBytesLimit(std::getenv(Block::kDecodedBytesLimitVariable), ceiling))
    kxrxSetDecodedBytesLimit(ceiling);
  const std::unique_ptr<KxOs::Process, CloseProcess> host(KxOs::openProcess(hostId));
  if (!host) return Block::kExitDone;  // nobody is left to hand the image to

  const KxString prefix = Block::namePrefix(arguments[0]);
  const KxString mappingName = Block::mappingName(prefix, arguments[1]);
  SharedObjects objects;
  if (!objects.create(mappingName, Block::mutexName(prefix, arguments[1]))) return Block::kExitNoSharedObjects;

  auto decoder = std::make_unique<Decoder>(arguments[0], Vimg::RowMemory{allocatePixels, &objects});
  // A decode cannot be stopped: leaving during one ends the process without
  // it, once the shared objects are gone.
  const auto leave = [&](Block::LoaderExit code) {
    if (decoder) {
      objects.close();
      std::_Exit(code);
    }
    return code;
  };
  // What the block is to say once the decode is done: the status (kOther
  // until then, and once written), and the fields after it.
  std::vector<uint8_t> fields;
  Block::Status status = Block::Status::kOther;
  // Let go of once the block is filled, and not while the mutex is held:
  // unmapping the rows takes a while.
  std::unique_ptr<Vimg::Image> image;
  for (;;) {
    if (decoder && !decoder->running()) {
      image = decoder->take();
      fields.assign(Block::kSize, 0);
      if (image && prepareHandover(*image, objects, fields)) {
        status = Block::Status::kStart;
      } else {
        status = Block::Status::kFailed;
        prepareFailure(*decoder, image != nullptr, objects, fields);
        // Rows never to be handed over go at once: nothing of them is left
        // should this process be killed before "END".
        image.reset();
        objects.removePixels();
      }
      decoder.reset();
    }
    const KxOs::WaitResult wait = KxOs::waitForMutex(objects.mutex(), kMutexWaitMilliseconds);
    if (wait == KxOs::WaitResult::kAcquired || wait == KxOs::WaitResult::kAbandoned) {
      uint8_t* block = objects.block();
      // "END" comes from the host: once it has the image, or has given up.
      const bool ended = Block::statusOf(block) == Block::Status::kEnd;
      if (!ended && status != Block::Status::kOther) {
        std::memcpy(block + Block::kStatusSize, fields.data() + Block::kStatusSize,
                    Block::kSize - Block::kStatusSize);
        Block::writeStatus(block, status);
        status = Block::Status::kOther;
        fields.clear();
      }
      KxOs::releaseMutex(objects.mutex());
      if (ended) return leave(Block::kExitDone);
    }
    if (status == Block::Status::kOther && !decoder) {
      image.reset();
      objects.unmapPixels();
    }
    if (KxOs::sleepUntilTerminationRequest(decoder ? kDecodePollMilliseconds : kPollMilliseconds))
      return leave(Block::kExitTerminated);
    if (KxOs::processHasEnded(host.get())) return leave(Block::kExitDone);
  }
}

}  // namespace

#if defined(_WIN32)
// wmain: the arguments as the system has them, in UTF-16.
int wmain(int argc, wchar_t** argv) {
  std::vector<KxString> arguments;
  for (int i = 1; i < argc; ++i) arguments.emplace_back(reinterpret_cast<const char16_t*>(argv[i]));
  return run(arguments);
}
#else
int main(int argc, char** argv) {
  std::vector<KxString> arguments;
  for (int i = 1; i < argc; ++i) arguments.push_back(KxString::fromUtf8(argv[i]));
  return run(arguments);
}
#endif
