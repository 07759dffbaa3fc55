// BMP reading and writing through the module object, as a host drives it:
// a file in the page cache becomes an in-memory image through imageFromStream,
// and an image becomes a file through saveImageToFile, to a name that does not
// exist yet and over the file it wrote before. Next to them, plain read() and
// write() of the same bytes: into memory of the kind the module's images get,
// to a new name and truncating a file of the same size.
//
// Every loop that allocates an image runs twice: warm, where each pass finds
// the block the previous one freed (a host opening one image after another),
// and fresh, where the kept blocks are given back before each pass, so that
// the image lands in memory new to the process, as in a host's first open
// (bench/process_runs.py times that first open in a new process).
//
//   bmp_bench [--dir=PATH] [benchmark flags]
//
// The inputs are generated into PATH (default: a folder in /dev/shm, or the
// temporary folder) and left there for bench/bmp_peers.py.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/bench_main.h"
#include "host/kx_smart_ptr.h"
#include "host/kxmemory.h"
#include "host/raster_convert.h"
#include "host/raster_image.h"
#include "host/rx_module.h"
#include "host/stream.h"
#include "tests/host_path.h"
#include "tests/support/bmp_builder.h"

namespace {

using kxbench::beforePass;
using kxbench::Memory;

constexpr uint32_t kTypeBmp = 0x20504D42;  // "BMP "
constexpr unsigned kSide = 8000;
constexpr int32_t kPixelsPerMetre = 2835;  // 72 dpi

struct Input {
  std::string name;
  std::filesystem::path path;
  unsigned width;
  unsigned height;
  unsigned depth;
  // What the image holds in memory once decoded: rows bottom row first.
  uint64_t pixelBytes;
};

// ------------------------------------------------------------------ inputs

std::vector<uint8_t> bmpHeaders(unsigned width, unsigned height, unsigned depth, uint32_t compression,
                                const std::vector<uint8_t>& palette, uint64_t pixelDataSize) {
  kxtest::BmpParts parts;
  parts.width = int32_t(width);
  parts.height = int32_t(height);
  parts.bitsPerPixel = uint16_t(depth);
  parts.compression = compression;
  parts.pixelsPerMetreX = kPixelsPerMetre;
  parts.pixelsPerMetreY = kPixelsPerMetre;
  parts.colorsUsed = uint32_t(palette.size() / 4);
  parts.gap = palette;
  return parts.headers(pixelDataSize);
}

void writeFile(const std::filesystem::path& path, const std::vector<uint8_t>& headers,
               const std::vector<uint8_t>& pixels) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(headers.data()), std::streamsize(headers.size()));
  file.write(reinterpret_cast<const char*>(pixels.data()), std::streamsize(pixels.size()));
  if (!file.flush()) throw std::runtime_error("cannot write " + path.string());
}

// A photograph-like 24-bit image: smooth gradients with a little texture.
std::vector<uint8_t> photoPixels(unsigned width, unsigned height) {
  const size_t row = (size_t(width) * 3 + 3) & ~size_t(3);
  std::vector<uint8_t> pixels(row * height);
  for (unsigned y = 0; y < height; ++y) {
    uint8_t* out = pixels.data() + row * y;
    for (unsigned x = 0; x < width; ++x) {
      const unsigned texture = (x * 7 + y * 13) & 15;
      out[3 * x + 0] = uint8_t(x * 255 / width + texture);
      out[3 * x + 1] = uint8_t(y * 255 / height + texture);
      out[3 * x + 2] = uint8_t((x + y) * 127 / (width + height) + 64);
    }
  }
  return pixels;
}

std::vector<uint8_t> rampPalette() {
  std::vector<uint8_t> palette;
  for (unsigned i = 0; i < 256; ++i) {
    palette.push_back(uint8_t(i));
    palette.push_back(uint8_t(255 - i));
    palette.push_back(uint8_t(i * 3));
    palette.push_back(0);
  }
  return palette;
}

// An 8-bit image that uses every palette entry.
std::vector<uint8_t> palettePixels(unsigned width, unsigned height) {
  std::vector<uint8_t> pixels(size_t(width) * height);  // width is a multiple of 4
  for (unsigned y = 0; y < height; ++y)
    for (unsigned x = 0; x < width; ++x) pixels[size_t(y) * width + x] = uint8_t((x / 8) ^ (y / 8));
  return pixels;
}

// A scanned-drawing-like 8-bit image: white paper (index 0), a frame, a
// grid, walls, diagonals, circles and lettered blocks in a few colours.
std::vector<uint8_t> drawingPixels(unsigned width, unsigned height) {
  std::vector<uint8_t> pixels(size_t(width) * height, 0);
  auto plot = [&](long x, long y, uint8_t colour) {
    if (x >= 0 && y >= 0 && x < long(width) && y < long(height)) pixels[size_t(y) * width + size_t(x)] = colour;
  };
  auto box = [&](long x0, long y0, long x1, long y1, uint8_t colour) {
    for (long y = std::max(0L, y0); y < std::min(long(height), y1); ++y)
      std::fill_n(pixels.data() + size_t(y) * width + size_t(std::max(0L, x0)),
                  size_t(std::max(0L, std::min(long(width), x1) - std::max(0L, x0))), colour);
  };
  const long w = long(width);
  const long h = long(height);
  for (long i = 0; i < std::max(w, h); i += 250) {  // grid
    box(i, 0, i + 1, h, 5);
    box(0, i, w, i + 1, 5);
  }
  for (long i = 1000; i < std::max(w, h); i += 1000) {  // walls
    box(i - 3, 0, i + 3, h, 1);
    box(0, i - 3, w, i + 3, 1);
  }
  box(0, 0, w, 12, 1);  // frame
  box(0, h - 12, w, h, 1);
  box(0, 0, 12, h, 1);
  box(w - 12, 0, w, h, 1);
  for (long t = 0; t < std::min(w, h); ++t) {  // diagonals, two pixels wide
    plot(t, t, 2);
    plot(t + 1, t, 2);
    plot(w - 1 - t, t, 3);
    plot(w - 2 - t, t, 3);
  }
  for (long cy = 500; cy < h; cy += 2000)  // circles
    for (long cx = 500; cx < w; cx += 2000)
      for (long a = 0; a < 4000; ++a) {
        const double angle = double(a) * 6.283185307179586 / 4000.0;
        plot(cx + long(300 * std::cos(angle)), cy + long(300 * std::sin(angle)), 1);
      }
  for (long by = 200; by + 60 < h; by += 1500)  // lettering: short strokes of varied colour
    for (long bx = 200; bx + 600 < w; bx += 2500)
      for (long y = by; y < by + 60; ++y)
        for (long x = bx; x < bx + 600; ++x)
          if (((x / 3) * 7 + (y / 4) * 3) % 5 < 2) plot(x, y, uint8_t(1 + (x / 9 + y) % 6));
  return pixels;
}

std::vector<uint8_t> drawingPalette() {
  static const uint8_t kColours[][3] = {  // blue, green, red
      {255, 255, 255}, {0, 0, 0}, {0, 0, 220}, {200, 60, 0}, {0, 150, 0}, {200, 200, 200}, {0, 140, 240}};
  std::vector<uint8_t> palette(256 * 4, 0);
  for (size_t i = 0; i < std::size(kColours); ++i) std::copy_n(kColours[i], 3, palette.data() + 4 * i);
  return palette;
}

// RLE8 as drawing programs write it: runs of three or more as encoded runs,
// the rest as absolute runs (or short encoded runs below three bytes), an end
// of line after every row and an end of bitmap after the last.
std::vector<uint8_t> encodeRle8(const std::vector<uint8_t>& pixels, unsigned width, unsigned height) {
  std::vector<uint8_t> out;
  for (unsigned y = 0; y < height; ++y) {
    const uint8_t* row = pixels.data() + size_t(y) * width;
    auto runAt = [&](unsigned x) {
      unsigned n = 1;
      while (x + n < width && n < 255 && row[x + n] == row[x]) ++n;
      return n;
    };
    unsigned x = 0;
    while (x < width) {
      const unsigned run = runAt(x);
      if (run >= 3) {
        out.push_back(uint8_t(run));
        out.push_back(row[x]);
        x += run;
        continue;
      }
      unsigned end = x;
      while (end < width && end - x < 255 && runAt(end) < 3) end += runAt(end);
      end = std::min(end, x + 255);
      const unsigned literal = end - x;
      if (literal >= 3) {
        out.push_back(0);
        out.push_back(uint8_t(literal));
        out.insert(out.end(), row + x, row + end);
        if (literal & 1) out.push_back(0);
      } else {
        for (unsigned i = x; i < end; ++i) {
          out.push_back(1);
          out.push_back(row[i]);
        }
      }
      x = end;
    }
    out.push_back(0);
    out.push_back(y + 1 == height ? 1 : 0);
  }
  return out;
}

std::filesystem::path defaultDirectory() {
  std::error_code error;
  const auto shm = std::filesystem::space("/dev/shm", error);
  const std::filesystem::path base =
      !error && shm.available > (uint64_t(2) << 30) ? std::filesystem::path("/dev/shm") : std::filesystem::temp_directory_path();
  return base / "kx-bmp-bench";
}

// ------------------------------------------------------------- the module

KxRxRasterServices* g_services = nullptr;

KxSmartPtr<KxGiRasterImage> readThroughModule(const Input& input) {
  KxSmartPtr<KxRxStream> stream;
  kxrxSystemServices()->openFile(stream, kxtest::toKxString(input.path), KxRxSystemServices::kAccessRead,
                                 KxRxSystemServices::kShareDenyNo, KxRxSystemServices::kOpenExisting);
  return g_services->imageFromStream(stream.get(), nullptr);
}

bool sameShape(const KxGiRasterImage& image, const Input& input) {
  return image.pixelWidth() == input.width && image.pixelHeight() == input.height &&
         image.colorDepth() == input.depth;
}

// Refuses to time a reader that does not read what the file holds.
void checkDecode(const Input& input, const std::vector<uint8_t>& expected) {
  const auto image = readThroughModule(input);
  if (!image || !sameShape(*image, input) || uint64_t(image->scanLineSize()) * input.height != expected.size())
    throw std::runtime_error(input.name + ": the module read an image of the wrong shape");
  std::vector<uint8_t> rows(expected.size());
  image->scanLines(rows.data(), 0, input.height);
  if (rows != expected) throw std::runtime_error(input.name + ": the module read other pixels than the file holds");
}

// Writes the three inputs, checks that the module reads each as generated,
// and returns how the module should see them.
std::vector<Input> makeInputs(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  std::vector<Input> inputs;
  auto add = [&](const char* name, unsigned depth, uint32_t compression, const std::vector<uint8_t>& palette,
                 const std::vector<uint8_t>& pixels, const std::vector<uint8_t>& stored) {
    const std::string side = std::to_string(kSide) + "x" + std::to_string(kSide);
    inputs.push_back({std::string(name) + "_" + side, dir / (std::string(name) + ".bmp"), kSide, kSide, depth,
                      pixels.size()});
    writeFile(inputs.back().path, bmpHeaders(kSide, kSide, depth, compression, palette, stored.size()), stored);
    checkDecode(inputs.back(), pixels);
  };
  {
    const auto pixels = photoPixels(kSide, kSide);
    add("rgb24", 24, 0, {}, pixels, pixels);
  }
  {
    const auto pixels = palettePixels(kSide, kSide);
    add("pal8", 8, 0, rampPalette(), pixels, pixels);
  }
  {
    const auto pixels = drawingPixels(kSide, kSide);
    add("rle8_drawing", 8, 1, drawingPalette(), pixels, encodeRle8(pixels, kSide, kSide));
  }
  return inputs;
}

void setRate(benchmark::State& state, const Input& input) {
  state.counters["MB/s"] = benchmark::Counter(double(input.pixelBytes) / 1e6, benchmark::Counter::kIsIterationInvariantRate);
  state.SetBytesProcessed(int64_t(state.iterations() * input.pixelBytes));
}

void readBmp(benchmark::State& state, const Input& input, Memory memory) {
  for (auto _ : state) {
    beforePass(state, memory);
    auto image = readThroughModule(input);
    if (!image || !sameShape(*image, input)) {
      state.SkipWithError("imageFromStream failed");
      break;
    }
    benchmark::DoNotOptimize(image->scanLinesAddr());
    state.PauseTiming();
    image.release();
    state.ResumeTiming();
  }
  setRate(state, input);
}

bool readAll(const std::filesystem::path& path, uint8_t* buffer, size_t size) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  size_t done = 0;
  while (fd >= 0 && done < size) {
    const ssize_t got = read(fd, buffer + done, size - done);
    if (got <= 0) break;
    done += size_t(got);
  }
  if (fd >= 0) close(fd);
  return done == size;
}

// The same kind of memory the module's images get: warm, one block touched
// beforehand and read into on every pass; fresh, a new block each pass.
void plainRead(benchmark::State& state, const Input& input, Memory memory) {
  const auto size = size_t(std::filesystem::file_size(input.path));
  uint8_t* warm = nullptr;
  if (memory == Memory::Warm) {
    warm = static_cast<uint8_t*>(kxrxAlloc(size));
    if (!warm) {
      state.SkipWithError("no memory");
      return;
    }
    std::memset(warm, 1, size);
  }
  for (auto _ : state) {
    beforePass(state, memory);
    auto* buffer = warm ? warm : static_cast<uint8_t*>(kxrxAlloc(size));
    const bool read = buffer && readAll(input.path, buffer, size);
    benchmark::DoNotOptimize(buffer);
    benchmark::ClobberMemory();
    if (!warm) {
      state.PauseTiming();
      kxrxFree(buffer);
      state.ResumeTiming();
    }
    if (!read) {
      state.SkipWithError("read() failed");
      break;
    }
  }
  kxrxFree(warm);
  setRate(state, input);
}

uint64_t writtenSize(const KxGiRasterImage& image) {
  return 54 + image.paletteDataSize() + uint64_t(image.scanLineSize()) * image.pixelHeight();
}

enum class Target { NewName, Existing };

// Outside the clock: a save to a new name finds no file there.
void prepareTarget(benchmark::State& state, const std::filesystem::path& out, Target target) {
  if (target == Target::Existing) return;
  state.PauseTiming();
  std::filesystem::remove(out);
  state.ResumeTiming();
}

// Over an existing file, the file is the one the previous pass wrote; the
// first pass writes it outside the clock.
void writeBmp(benchmark::State& state, const Input& input, const std::filesystem::path& out, Target target) {
  const auto image = readThroughModule(input);
  if (!image) {
    state.SkipWithError("imageFromStream failed");
    return;
  }
  const KxString path = kxtest::toKxString(out);
  if (target == Target::Existing) g_services->saveImageToFile(image.get(), path, kTypeBmp, nullptr);
  for (auto _ : state) {
    prepareTarget(state, out, target);
    if (!g_services->saveImageToFile(image.get(), path, kTypeBmp, nullptr)) {
      state.SkipWithError("saveImageToFile failed");
      break;
    }
  }
  if (std::filesystem::file_size(out) != writtenSize(*image)) state.SkipWithError("saveImageToFile wrote a file of the wrong size");
  setRate(state, input);
}

bool writeAll(const std::filesystem::path& out, const uint8_t* buffer, size_t size) {
  const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  size_t done = 0;
  while (fd >= 0 && done < size) {
    const ssize_t put = write(fd, buffer + done, size - done);
    if (put <= 0) break;
    done += size_t(put);
  }
  return fd >= 0 && close(fd) == 0 && done == size;
}

// What the file system alone costs for writing as many bytes as the module
// writes: to a new name, or truncating the file of that size written before.
void plainWrite(benchmark::State& state, const Input& input, const std::filesystem::path& out, Target target) {
  const auto image = readThroughModule(input);
  if (!image) {
    state.SkipWithError("imageFromStream failed");
    return;
  }
  const auto size = size_t(writtenSize(*image));
  auto* buffer = static_cast<uint8_t*>(kxrxAlloc(size));
  if (!buffer) {
    state.SkipWithError("no memory");
    return;
  }
  std::memset(buffer, 1, size);
  if (target == Target::Existing) writeAll(out, buffer, size);
  for (auto _ : state) {
    prepareTarget(state, out, target);
    if (!writeAll(out, buffer, size)) {
      state.SkipWithError("write() failed");
      break;
    }
  }
  kxrxFree(buffer);
  setRate(state, input);
}

// What kxhost convert does: open, convert when asked (brightness 75,
// contrast 60), save to a new name.
void openSave(benchmark::State& state, const Input& input, const std::filesystem::path& out, bool adjust,
              Memory memory) {
  KxSmartPtr<KxRasterConvertPE> conversion(KxGiRasterImage::desc()->queryX(KxRasterConvertPE::desc()));
  const KxString path = kxtest::toKxString(out);
  for (auto _ : state) {
    beforePass(state, memory);
    prepareTarget(state, out, Target::NewName);
    const auto source = readThroughModule(input);
    KxSmartPtr<KxGiRasterImage> image = source;
    if (source && adjust) image = conversion->convertRasterImage(source.get(), false, 75, 60, 0, 0, false, false, false, nullptr, false);
    if (!image || (adjust && image.get() == source.get())) {
      state.SkipWithError("imageFromStream or the conversion failed");
      break;
    }
    if (!g_services->saveImageToFile(image.get(), path, kTypeBmp, nullptr)) {
      state.SkipWithError("saveImageToFile failed");
      break;
    }
    state.PauseTiming();
    image.release();
    state.ResumeTiming();
  }
  setRate(state, input);
}

}  // namespace

int main(int argc, char** argv) {
  std::filesystem::path dir = defaultDirectory();
  if (!kxbench::initialize(argc, argv, dir)) return 1;

  const kxbench::ModuleSession session;
  g_services = session.services();
  if (!g_services) return 1;

  std::vector<Input> inputs;
  try {
    std::fprintf(stderr, "generating inputs in %s\n", dir.c_str());
    inputs = makeInputs(dir);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "bmp_bench: %s\n", error.what());
    return 1;
  }

  auto timed = [](benchmark::internal::Benchmark* bench) { bench->Unit(benchmark::kMillisecond)->UseRealTime(); };
  for (const Input& input : inputs) {
    const std::filesystem::path written = dir / ("written_" + input.path.filename().string());
    const auto add = [&](const std::string& op, auto&&... args) {
      timed(benchmark::RegisterBenchmark((op + "/" + input.name).c_str(), args...));
    };
    add("read_warm", readBmp, input, Memory::Warm);
    add("read_fresh", readBmp, input, Memory::Fresh);
    add("plain_read_warm", plainRead, input, Memory::Warm);
    add("plain_read_fresh", plainRead, input, Memory::Fresh);
    add("save_new", writeBmp, input, written, Target::NewName);
    add("save_over", writeBmp, input, written, Target::Existing);
    add("plain_write_new", plainWrite, input, written, Target::NewName);
    add("plain_write_over", plainWrite, input, written, Target::Existing);
    if (input.depth != 24) continue;
    add("open_save_warm", openSave, input, written, false, Memory::Warm);
    add("open_save_fresh", openSave, input, written, false, Memory::Fresh);
    add("open_adjust_save_warm", openSave, input, written, true, Memory::Warm);
    add("open_adjust_save_fresh", openSave, input, written, true, Memory::Fresh);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  g_services = nullptr;
  return 0;
}
