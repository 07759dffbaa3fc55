// One opening of a large file through the module object's imageFromFile, as
// a host opens it, in a process of its own; bench/large_open.py runs it and
// holds its figures against the peers'.
//
//   large_open_run FILE OUT.json [--launched=SECONDS] [--full] [--warm=N]
//
// Writes to OUT.json (standard output carries the module's own trace):
//   the opening: the files in the preview cache before it, whether
//     imageFromFile gave a reduced preview (usingOriRaster false, the loader
//     at work) or the full image at once, imageFromFile's time, from the
//     process's launch as well when --launched gives the launcher's
//     CLOCK_MONOTONIC reading, and the host's peak resident memory (VmHWM)
//     by then;
//   --full: the time from imageFromFile's call (and from the launch) until
//     usingOriRaster, asked every 2 ms, is true, as the user waits for the
//     full image; the loader process's peak resident memory, its VmHWM read
//     every millisecond while it runs (the host reaps it, so wait4 cannot be
//     had); the host's memory before the handover and after it with every
//     page of the pixels read (its peak by then too), and the mapping the
//     pixels lie in (/proc/self/smaps);
//   --warm=N: after the first opening, N openings in this process (after one
//     not counted) with the preview cache emptied before each, then N with it
//     kept: imageFromFile's time, the host's peak resident memory during it
//     (the peak reset through clear_refs before each), and the time from
//     imageFromFile's call to the full image.
// Every image is let go once its figures are taken, and the end of its
// loader awaited (the module ends a loader nobody waits for), so that no
// loader is at work when the next opening, or the next process, starts.
// The preview cache is $XDG_CACHE_HOME/kxraster: set it to a bench folder.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/bench_main.h"
#include "host/ex_gi_image.h"
#include "host/kx_smart_ptr.h"
#include "host/kxerror.h"
#include "host/raster_image.h"
#include "host/rx_module.h"
#include "tests/host_path.h"

// getpid: the loader is a child of this process.
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

constexpr unsigned kPreviewSide = 1920;
constexpr auto kPollPause = std::chrono::milliseconds(2);
constexpr auto kGiveUp = std::chrono::minutes(5);

double milliseconds(Clock::duration duration) { return std::chrono::duration<double, std::milli>(duration).count(); }

double monotonicSeconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
}

// The "Key: N kB" fields of a /proc file, in bytes; empty when it cannot be
// read (a process that has ended, or a zombie's status, has no Vm fields).
std::map<std::string, uint64_t> kilobyteFields(const std::string& path) {
  std::map<std::string, uint64_t> fields;
  std::ifstream file(path);
  for (std::string line; std::getline(file, line);) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos || !line.ends_with(" kB")) continue;
    fields[line.substr(0, colon)] = std::strtoull(line.c_str() + colon + 1, nullptr, 10) * 1024;
  }
  return fields;
}

// The host's own figures that the handover is judged by.
struct HostMemory {
  uint64_t peak = 0, rss = 0, anonymous = 0, shmem = 0, pss = 0;
};

HostMemory hostMemory() {
  const auto status = kilobyteFields("/proc/self/status");
  const auto rollup = kilobyteFields("/proc/self/smaps_rollup");
  auto get = [](const auto& fields, const char* key) {
    const auto found = fields.find(key);
    return found == fields.end() ? uint64_t(0) : found->second;
  };
  return {get(status, "VmHWM"), get(status, "VmRSS"), get(status, "RssAnon"), get(status, "RssShmem"),
          get(rollup, "Pss")};
}

void resetPeak() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
}

// The loader process the module started: a child of this process named
// loadImage; 0 when there is none.
pid_t findLoader() {
  const pid_t self = getpid();
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // pid (comm) state ppid ...: comm may hold spaces and parentheses.
    const size_t open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    long parent = 0;
    rest >> state >> parent;
    if (parent == self && line.substr(open + 1, close - open - 1) == "loadImage" && state != 'Z')
      return pid_t(std::stol(name));
  }
  return 0;
}

// Gone or a zombie: it holds no memory and no names any more.
bool hasEnded(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  const size_t close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() || line[close + 2] == 'Z';
}

void awaitEnd(pid_t pid) {
  const auto until = Clock::now() + kGiveUp;
  while (pid != 0 && !hasEnded(pid) && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Reads the loader's VmHWM every millisecond until it has ended.
class LoaderPeak {
 public:
  explicit LoaderPeak(pid_t pid) : m_path("/proc/" + std::to_string(pid) + "/status"), m_thread([this] { watch(); }) {}
  ~LoaderPeak() {
    m_stop = true;
    m_thread.join();
  }
  LoaderPeak(const LoaderPeak&) = delete;
  LoaderPeak& operator=(const LoaderPeak&) = delete;

  // The highest reading, once the loader has ended (or after the wait).
  uint64_t peak() {
    const auto until = Clock::now() + kGiveUp;
    while (!m_ended && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return m_peak;
  }
  unsigned readings() const { return m_readings; }

 private:
  void watch() {
    while (!m_stop) {
      const auto fields = kilobyteFields(m_path);
      const auto found = fields.find("VmHWM");
      if (found == fields.end()) break;
      m_peak = std::max<uint64_t>(m_peak, found->second);
      ++m_readings;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    m_ended = true;
  }

  std::string m_path;
  std::atomic<uint64_t> m_peak{0};
  std::atomic<unsigned> m_readings{0};
  std::atomic<bool> m_ended{false}, m_stop{false};
  std::thread m_thread;
};

// The /proc/self/smaps entry holding address: its first line and fields.
struct Mapping {
  std::string header;
  std::map<std::string, uint64_t> fields;
  bool found = false;
};

Mapping mappingOf(const void* address) {
  const auto at = reinterpret_cast<uintptr_t>(address);
  std::ifstream smaps("/proc/self/smaps");
  Mapping mapping;
  bool inside = false;
  for (std::string line; std::getline(smaps, line);) {
    const size_t dash = line.find('-'), space = line.find(' ');
    const bool header = dash != std::string::npos && space != std::string::npos && dash < space &&
                        line.find(':') > space;
    if (header) {
      if (inside) break;
      const uintptr_t start = std::strtoull(line.c_str(), nullptr, 16);
      const uintptr_t end = std::strtoull(line.c_str() + dash + 1, nullptr, 16);
      inside = start <= at && at < end;
      if (inside) {
        mapping.header = line;
        mapping.found = true;
      }
    } else if (inside && line.ends_with(" kB")) {
      const size_t colon = line.find(':');
      mapping.fields[line.substr(0, colon)] = std::strtoull(line.c_str() + colon + 1, nullptr, 10) * 1024;
    }
  }
  return mapping;
}

// Every page of the pixels read once, as a host drawing them would fault
// them in.
uint64_t touch(const unsigned char* pixels, uint64_t bytes) {
  uint64_t sum = 0;
  for (uint64_t at = 0; at < bytes; at += 4096) sum += *static_cast<const volatile unsigned char*>(pixels + at);
  return sum;
}

std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    if (static_cast<unsigned char>(c) >= 0x20) out += c;
  }
  return out + '"';
}

// The JSON object written to OUT.json, in the order the fields are added.
class Report {
 public:
  void add(const std::string& key, double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%.6g", value);
    add(key, std::string(text), false);
  }
  void add(const std::string& key, const std::string& value, bool quote = true) {
    m_text += (m_text.empty() ? "{" : ", ") + quoted(key) + ": " + (quote ? quoted(value) : value);
  }
  void addList(const std::string& key, const std::vector<double>& values) {
    std::string list = "[";
    for (const double value : values) {
      char text[64];
      std::snprintf(text, sizeof text, "%s%.6g", list.size() > 1 ? ", " : "", value);
      list += text;
    }
    add(key, list + "]", false);
  }
  bool write(const std::string& path) const {
    std::ofstream out(path);
    out << m_text << "}\n";
    return bool(out);
  }

 private:
  std::string m_text;
};

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "large_open_run: %s\n", why.c_str());
  std::exit(1);
}

const KxExGiImage* loadedImageOf(const KxGiRasterImage& image) {
  return static_cast<const KxExGiImage*>(image.internalData());
}

// One imageFromFile as a host calls it, and when it was called.
struct Opening {
  KxSmartPtr<KxGiRasterImage> image;
  Clock::time_point called;
  double ms = 0;
  // A reduced preview, the full image to follow; else the full image at once.
  bool preview = false;
};

// imageFromFile, and a check of what it gave: a preview of a large image
// (the full size reported, a current image whose longer side is 1920), or
// the full image in place.
Opening openImage(KxRxRasterServices& services, const KxString& path) {
  kxrxClearLastFailure();
  Opening opening;
  opening.called = Clock::now();
  opening.image = services.imageFromFile(path, nullptr);
  opening.ms = milliseconds(Clock::now() - opening.called);
  const KxGiRasterImage* image = opening.image.get();
  if (!image) fail("imageFromFile gives no image: " + kxrxLastFailure().reason.toUtf8());
  if (!loadedImageOf(*image)) fail("imageFromFile gives an image without a loaded image behind it");
  opening.preview = !loadedImageOf(*image)->isUsingFullImage();
  if (opening.preview) {
    const unsigned longer = std::max(image->realPixelWidth(), image->realPixelHeight());
    if (longer != kPreviewSide) fail("the preview's longer side is " + std::to_string(longer));
  } else if (image->realPixelWidth() != image->pixelWidth() || image->realPixelHeight() != image->pixelHeight()) {
    fail("imageFromFile gives neither a preview nor the full image");
  }
  return opening;
}

// Asks usingOriRaster every 2 ms, as a host redrawing a preview would, until
// the full pixels are in place; their time since imageFromFile's call.
double awaitFull(const Opening& opening) {
  const KxGiRasterImage& image = *opening.image.get();
  const auto until = opening.called + kGiveUp;
  while (!image.usingOriRaster()) {
    if (!loadedImageOf(image)->isLoadOk()) fail("the full image's load failed");
    if (Clock::now() > until) fail("the full image did not come within 5 minutes");
    std::this_thread::sleep_for(kPollPause);
  }
  const double ms = milliseconds(Clock::now() - opening.called);
  if (!image.scanLinesAddr() || image.realPixelWidth() != image.pixelWidth() ||
      image.realPixelHeight() != image.pixelHeight())
    fail("the full image is not in place after usingOriRaster");
  return ms;
}

// The loader a preview's opening started; 0 for the full image at once.
pid_t loaderOf(const Opening& opening) {
  if (!opening.preview) return 0;
  const pid_t loader = findLoader();
  if (loader == 0) fail("no loader process is running after imageFromFile gave a preview");
  return loader;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> positional;
  double launched = -1;
  bool full = false;
  int warm = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with("--launched="))
      launched = std::strtod(argv[i] + 11, nullptr);
    else if (arg == "--full")
      full = true;
    else if (arg.starts_with("--warm="))
      warm = std::atoi(argv[i] + 7);
    else
      positional.emplace_back(arg);
  }
  if (positional.size() != 2 || warm < 0) {
    std::fprintf(stderr, "usage: large_open_run FILE OUT.json [--launched=SECONDS] [--full] [--warm=N]\n");
    return 2;
  }
  const char* cacheHome = std::getenv("XDG_CACHE_HOME");
  if (!cacheHome || *cacheHome != '/') fail("XDG_CACHE_HOME must name the bench's cache folder");
  const std::filesystem::path cache = std::filesystem::path(cacheHome) / "kxraster";

  const kxbench::ModuleSession session;
  if (!session.services()) return 1;
  KxRxRasterServices& services = *session.services();
  const KxString path = kxtest::toKxString(positional[0]);
  Report report;

  // Counted before the clock: whether this opening may find its preview there.
  std::error_code absent;
  const auto previews = std::filesystem::directory_iterator(cache / "previews", absent);
  report.add("cached_previews_before", absent ? 0.0 : double(std::distance(begin(previews), end(previews))));
  Opening first = openImage(services, path);
  const double returnedAt = monotonicSeconds();
  const HostMemory atPreview = hostMemory();
  const pid_t loader = loaderOf(first);
  report.add("preview", first.preview ? 1.0 : 0.0);
  report.add("preview_ms", first.ms);
  if (launched >= 0) report.add("preview_from_launch_ms", (returnedAt - launched) * 1e3);
  report.add("host_peak_preview_bytes", double(atPreview.peak));
  report.add("width", double(first.image->pixelWidth()));
  report.add("height", double(first.image->pixelHeight()));
  report.add("preview_width", double(first.image->realPixelWidth()));
  report.add("preview_height", double(first.image->realPixelHeight()));

  if (full) {
    std::optional<LoaderPeak> loaderPeak;
    if (loader != 0) loaderPeak.emplace(loader);
    report.add("full_ms", awaitFull(first));
    if (launched >= 0) report.add("full_from_launch_ms", (monotonicSeconds() - launched) * 1e3);
    const HostMemory handedOver = hostMemory();
    const unsigned char* pixels = first.image->scanLinesAddr();
    const uint64_t bytes = uint64_t(first.image->scanLineSize()) * first.image->pixelHeight();
    const uint64_t sum = touch(pixels, bytes);
    const HostMemory touched = hostMemory();
    const Mapping mapping = mappingOf(pixels);
    if (loaderPeak) {
      const uint64_t loaderBytes = loaderPeak->peak();
      if (loaderBytes == 0) fail("the loader's memory could not be read while it ran");
      report.add("loader_peak_bytes", double(loaderBytes));
      report.add("loader_readings", double(loaderPeak->readings()));
    } else {
      report.add("loader_peak_bytes", 0.0);
    }
    report.add("image_bytes", double(bytes));
    report.add("page_sum", double(sum));  // keeps the reads
    report.add("host_peak_full_bytes", double(touched.peak));
    const std::pair<const char*, HostMemory> stages[] = {
        {"preview", atPreview}, {"handover", handedOver}, {"touched", touched}};
    for (const auto& [when, memory] : stages) {
      const std::string prefix = std::string("host_") + when + "_";
      report.add(prefix + "rss_bytes", double(memory.rss));
      report.add(prefix + "anon_bytes", double(memory.anonymous));
      report.add(prefix + "shmem_bytes", double(memory.shmem));
      report.add(prefix + "pss_bytes", double(memory.pss));
    }
    report.add("pixels_mapping", mapping.found ? mapping.header : "none");
    for (const char* field : {"Size", "Rss", "Pss", "Shared_Clean", "Shared_Dirty", "Private_Clean", "Private_Dirty",
                              "Anonymous"}) {
      const auto found = mapping.fields.find(field);
      report.add(std::string("pixels_mapping_") + field, double(found == mapping.fields.end() ? 0 : found->second));
    }
  }
  first.image = KxSmartPtr<KxGiRasterImage>();
  awaitEnd(loader);

  if (warm > 0) {
    for (const bool emptied : {true, false}) {
      std::vector<double> times, peaks, fullTimes;
      for (int i = 0; i <= warm; ++i) {
        std::error_code ignored;
        if (emptied) std::filesystem::remove_all(cache, ignored);
        resetPeak();
        Opening opening = openImage(services, path);
        const uint64_t peak = hostMemory().peak;
        const pid_t started = loaderOf(opening);
        const double fullMs = awaitFull(opening);
        opening.image = KxSmartPtr<KxGiRasterImage>();
        awaitEnd(started);
        if (i == 0) continue;  // the one not counted
        times.push_back(opening.ms);
        peaks.push_back(double(peak));
        fullTimes.push_back(fullMs);
      }
      const std::string prefix = emptied ? "warm_empty_cache_" : "warm_cached_";
      report.addList(prefix + "ms", times);
      report.addList(prefix + "peak_bytes", peaks);
      report.addList(prefix + "full_ms", fullTimes);
    }
  }
  if (!report.write(positional[1])) fail("cannot write " + positional[1]);
  return 0;
}
