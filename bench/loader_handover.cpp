// The loader's handover of a huge file, timed as the host waits for it, next
// to libjpeg-turbo alone decoding the same file on one thread (codec_alone)
// and to the imaging library's decodeFile, both in this process.
//
//   loader_handover FILE [ROUNDS]
//
// A handover runs as a host starts one: loadImage beside this program,
// started through KxOs::startLoaderProcess with this process's id, its block
// polled under the mutex every millisecond until it reads "START", then
// "END" written. Timed: from the start of the process to "START"; the
// loader's peak resident memory is its VmHWM, read before "END". The first
// round is the first call of each in this process (the codec's and the
// library's in fresh memory, as every loader's is); ROUNDS more follow
// (default 4), each pass after the allocator's kept blocks are given back
// and a pause. Target: the loader within 1.1x the codec alone; the exit
// status is 1 when every round misses it, 2 on a failure. Each round also
// writes the rows' bytes once into new shared memory (as the loader's) and
// into new private memory (as the codec's), to show what the memory costs.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/codec_alone.h"
#include "host/kxmemory.h"
#include "host/kxstring.h"
#include "host/loader_block.h"
#include "host/os.h"
#include "host/vimg.h"

namespace {

namespace Block = KxLoaderBlock;
using Clock = std::chrono::steady_clock;

constexpr double kTarget = 1.1;
constexpr auto kPause = std::chrono::seconds(2);

double secondsSince(Clock::time_point begin) {
  return std::chrono::duration<double>(Clock::now() - begin).count();
}

[[noreturn]] void fail(const std::string& why) { throw std::runtime_error(why); }

// The process's peak resident memory in MiB, from /proc.
double peakResidentMiB(unsigned long processId) {
  std::ifstream status("/proc/" + std::to_string(processId) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmHWM:")) return std::strtod(line.c_str() + 6, nullptr) / 1024;
  fail("no VmHWM for process " + std::to_string(processId));
}

struct Handover {
  double seconds;
  double peakMiB;
};

// One handover of file, as the host makes it.
Handover handOver(const KxString& loader, const KxString& file) {
  const KxString hostId = KxString::fromUtf8(std::to_string(KxOs::currentProcessId()));
  const KxString prefix = Block::namePrefix(file);
  const Clock::time_point begin = Clock::now();
  KxOs::Process* process = KxOs::startLoaderProcess(loader, file, hostId);
  if (!process) fail("loadImage does not start: " + KxOs::lastErrorText().toUtf8());
  KxOs::FileMapping* mapping = nullptr;
  KxOs::MappedView view;
  KxOs::NamedMutex* mutex = nullptr;
  double seconds = 0;
  std::string outcome;
  while (outcome.empty()) {
    if (!mapping && (mapping = KxOs::openFileMapping(Block::mappingName(prefix, hostId), KxOs::Access::kAll))) {
      view = KxOs::mapViewOfFile(mapping, KxOs::Access::kAll);
      mutex = KxOs::createMutex(Block::mutexName(prefix, hostId));
      if (!view.address || view.size < Block::kSize || !mutex) fail("the loader's block cannot be used");
    }
    const KxOs::WaitResult wait = mutex ? KxOs::waitForMutex(mutex, 10) : KxOs::WaitResult::kTimeout;
    if (wait == KxOs::WaitResult::kAcquired || wait == KxOs::WaitResult::kAbandoned) {
      const auto* block = static_cast<const uint8_t*>(view.address);
      const Block::Status status = Block::statusOf(block);
      if (status == Block::Status::kStart || status == Block::Status::kFailed) {
        seconds = secondsSince(begin);
        outcome.assign(reinterpret_cast<const char*>(block), Block::kStatusSize);
      }
      KxOs::releaseMutex(mutex);
    }
    if (outcome.empty() && KxOs::processHasEnded(process)) fail("loadImage ended without an outcome");
    if (outcome.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (outcome != "START") fail("loadImage says " + outcome);
  const double peak = peakResidentMiB(KxOs::processId(process));
  if (KxOs::waitForMutex(mutex, 1000) != KxOs::WaitResult::kAcquired) fail("the loader's mutex is not to be had");
  Block::writeStatus(static_cast<uint8_t*>(view.address), Block::Status::kEnd);
  KxOs::releaseMutex(mutex);
  int exitCode = -1;
  while (!KxOs::processHasEnded(process, &exitCode)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  KxOs::unmapViewOfFile(view);
  KxOs::closeHandle(mapping);
  KxOs::closeHandle(mutex);
  KxOs::closeHandle(process);
  if (exitCode != 0) fail("loadImage exits with " + std::to_string(exitCode));
  return {seconds, peak};
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double codecAlone(const std::string& file) {
  const Clock::time_point begin = Clock::now();
  kxbench::decodeAlone(file);
  return secondsSince(begin);
}

double libraryDecode(const KxString& file) {
  const Clock::time_point begin = Clock::now();
  {
    Vimg::Image image;
    if (image.getUserBuffer()->decodeFile(file.kwszPtr()) != 0) fail("the imaging library does not decode it");
  }
  return secondsSince(begin);
}

// What the handover's memory costs on this machine beside the memory the
// codec alone decodes into: bytes written once into a new shared object
// (reserved at once, as the loader's is) and into a new private block.
struct Fill {
  double shared;
  double privately;
};

Fill fillTimes(uint64_t bytes) {
  const KxString name = KxString::fromUtf8("kxbench_fill_" + std::to_string(KxOs::currentProcessId()));
  Clock::time_point begin = Clock::now();
  KxOs::FileMapping* mapping = KxOs::createFileMapping(name, bytes);
  if (!mapping) fail("no shared object of " + std::to_string(bytes) + " bytes");
  const KxOs::MappedView view = KxOs::mapViewOfFile(mapping, KxOs::Access::kAll);
  if (!view.address) fail("the shared object does not map");
  std::memset(view.address, 1, size_t(bytes));
  const double shared = secondsSince(begin);
  KxOs::unmapViewOfFile(view);
  KxOs::closeHandle(mapping);
  std::this_thread::sleep_for(kPause);
  begin = Clock::now();
  void* block = kxrxAlloc(size_t(bytes));
  if (!block) fail("no private block of " + std::to_string(bytes) + " bytes");
  std::memset(block, 1, size_t(bytes));
  const double privately = secondsSince(begin);
  kxrxFree(block);
  kxrxReleaseKeptBlocks();
  return {shared, privately};
}

int run(const std::string& file, int rounds) {
  const KxString path = KxString::fromUtf8(file);
  const KxString loader = KxOs::besideProgram(KxOs::kLoaderFileName);
  std::printf("%s, loadImage from its start to \"START\" next to the same file decoded in this process:\n",
              file.c_str());
  uint32_t width = 0, height = 0, bitCount = 0;
  if (!Vimg::ImageUtils::readImageHeader(path.kwszPtr(), width, height, bitCount)) fail("no header");
  const uint64_t bytes = (uint64_t(width) * bitCount + 31) / 32 * 4 * height;
  std::printf("%-8s %12s %12s %14s %14s %7s %13s %14s\n", "round", "loader s", "peak MiB", "libjpeg-turbo s",
              "decodeFile s", "ratio", "shared fill s", "private fill s");
  int missed = 0;
  std::vector<double> sharedFills, privateFills;
  for (int round = 0; round <= rounds; ++round) {
    if (round > 0) std::this_thread::sleep_for(kPause);
    const Handover handover = handOver(loader, path);
    kxrxReleaseKeptBlocks();
    std::this_thread::sleep_for(kPause);
    const double codec = codecAlone(file);
    kxrxReleaseKeptBlocks();
    std::this_thread::sleep_for(kPause);
    const double library = libraryDecode(path);
    kxrxReleaseKeptBlocks();
    std::this_thread::sleep_for(kPause);
    const Fill fill = fillTimes(bytes);
    const double ratio = handover.seconds / codec;
    if (ratio > kTarget) ++missed;
    sharedFills.push_back(fill.shared);
    privateFills.push_back(fill.privately);
    std::printf("%-8s %12.3f %12.0f %14.3f %14.3f %7.2f %13.3f %14.3f\n",
                round == 0 ? "first" : std::to_string(round).c_str(), handover.seconds, handover.peakMiB, codec,
                library, ratio, fill.shared, fill.privately);
  }
  std::printf("target: the loader within %.1fx libjpeg-turbo alone; missed in %d of %d rounds\n", kTarget, missed,
              rounds + 1);
  // The loader's rows must be shared memory, the codec's are private: what
  // the two cost here to write once tells how much of the gap is the memory.
  std::printf("the rows' %.0f MB written once, median: into new shared memory %.3f s, into new private memory %.3f s\n",
              double(bytes) / 1e6, median(sharedFills), median(privateFills));
  return missed == rounds + 1 ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: loader_handover FILE [ROUNDS]\n");
    return 2;
  }
  try {
    return run(argv[1], argc == 3 ? std::atoi(argv[2]) : 4);
  } catch (const std::runtime_error& error) {
    std::fprintf(stderr, "loader_handover: %s\n", error.what());
    return 2;
  }
}
