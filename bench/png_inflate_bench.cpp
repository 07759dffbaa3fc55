// An experiment: would libdeflate's or ISA-L's inflate make PNG decoding
// faster than libspng with zlib? libdeflate decompresses a whole stream at once, so it
// needs the concatenated IDAT data and a buffer for the whole filtered image
// (height x (1 + row bytes)), and then a second pass that unfilters that
// buffer into the image. Timed on imaging_bench's PNG files, in memory, into
// warm buffers (only the computing counts):
//   spng_decode        libspng, as the PNG decoder uses it (zlib inflating a
//                      row at a time, each row unfiltered while it is hot)
//   zlib_rows          zlib alone inflating the IDAT data a row at a time
//   zlib_rows_unfilter the same with the unfilter below on each row: libspng's
//                      structure with this file's unfilter
//   gather_idat        copying the IDAT data into one block
//   libdeflate         libdeflate alone inflating that block into the whole
//                      filtered buffer
//   unfilter           the unfilter pass over that buffer alone
//   libdeflate_unfilter the three: what a decoder built on libdeflate does
//   isal_rows          ISA-L's streaming inflate alone, a row at a time
//   isal_rows_unfilter the same with the unfilter on each row: a streaming
//                      decoder on ISA-L
//   isal_band16_unfilter the same inflating 16 rows at a time
//
//   png_inflate_bench --dir=PATH [benchmark flags]
#include <benchmark/benchmark.h>
#include <isa-l/igzip_lib.h>
#include <libdeflate.h>
#include <spng.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/bench_main.h"

namespace {

struct Png {
  std::string name;
  std::vector<uint8_t> file;
  uint32_t width = 0;
  uint32_t height = 0;
  size_t bpp = 0;  // bytes per pixel: 3 for RGB, 1 for palette indices
  size_t rowBytes() const { return width * bpp; }
  size_t filteredBytes() const { return height * (1 + rowBytes()); }
};

uint32_t bigEndian32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

Png load(const std::filesystem::path& path) {
  Png png;
  png.name = path.stem().string();
  std::ifstream in(path, std::ios::binary);
  png.file.resize(size_t(std::filesystem::file_size(path)));
  if (!in.read(reinterpret_cast<char*>(png.file.data()), std::streamsize(png.file.size())) || png.file.size() < 33 ||
      std::memcmp(png.file.data() + 12, "IHDR", 4) != 0 || png.file[24] != 8)
    throw std::runtime_error(path.string() + ": not an 8-bit PNG");
  png.width = bigEndian32(png.file.data() + 16);
  png.height = bigEndian32(png.file.data() + 20);
  png.bpp = png.file[25] == 2 ? 3 : 1;
  return png;
}

// The IDAT chunks' data, one after the other: the zlib stream, in stream
// (whose block is kept from one call to the next, as a warm block is).
void gatherIdat(const Png& png, std::vector<uint8_t>& stream) {
  auto eachIdat = [&png](auto use) {
    for (size_t at = 8; at + 12 <= png.file.size(); at += 12 + bigEndian32(png.file.data() + at))
      if (std::memcmp(png.file.data() + at + 4, "IDAT", 4) == 0) use(png.file.data() + at + 8, bigEndian32(png.file.data() + at));
  };
  size_t total = 0;
  eachIdat([&total](const uint8_t*, size_t length) { total += length; });
  stream.clear();
  stream.reserve(total);
  eachIdat([&stream](const uint8_t* data, size_t length) { stream.insert(stream.end(), data, data + length); });
}

uint8_t paeth(int a, int b, int c) {
  const int p = a + b - c;
  const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  return uint8_t(pa <= pb && pa <= pc ? a : pb <= pc ? b : c);
}

// One row: filter type, then the filtered bytes; prior is the row above,
// unfiltered (zeros above the first).
void unfilterRow(const uint8_t* filtered, const uint8_t* prior, uint8_t* out, size_t bytes, size_t bpp) {
  const uint8_t type = filtered[0];
  const uint8_t* in = filtered + 1;
  switch (type) {
    case 1:
      for (size_t i = 0; i < bytes; ++i) out[i] = uint8_t(in[i] + (i >= bpp ? out[i - bpp] : 0));
      break;
    case 2:
      for (size_t i = 0; i < bytes; ++i) out[i] = uint8_t(in[i] + prior[i]);
      break;
    case 3:
      for (size_t i = 0; i < bytes; ++i) out[i] = uint8_t(in[i] + (((i >= bpp ? out[i - bpp] : 0) + prior[i]) >> 1));
      break;
    case 4:
      for (size_t i = 0; i < bytes; ++i)
        out[i] = uint8_t(in[i] + (i >= bpp ? paeth(out[i - bpp], prior[i], prior[i - bpp]) : prior[i]));
      break;
    default:
      std::memcpy(out, in, bytes);
  }
}

void unfilterImage(const Png& png, const uint8_t* filtered, uint8_t* image) {
  const std::vector<uint8_t> zeros(png.rowBytes());
  const uint8_t* prior = zeros.data();
  for (uint32_t y = 0; y < png.height; ++y) {
    uint8_t* out = image + size_t(y) * png.rowBytes();
    unfilterRow(filtered + size_t(y) * (1 + png.rowBytes()), prior, out, png.rowBytes(), png.bpp);
    prior = out;
  }
}

void spngDecode(const Png& png, uint8_t* image, size_t bytes) {
  const std::unique_ptr<spng_ctx, void (*)(spng_ctx*)> context(spng_ctx_new(0), &spng_ctx_free);
  if (!context || spng_set_png_buffer(context.get(), png.file.data(), png.file.size()) != 0 ||
      spng_decode_image(context.get(), image, bytes, png.bpp == 3 ? SPNG_FMT_RGB8 : SPNG_FMT_RAW, 0) != 0)
    throw std::runtime_error(png.name + ": libspng cannot decode it");
}

// zlib inflating one filtered row at a time into row; each done row goes to
// done (which may unfilter it).
template <typename Done>
void zlibRows(const Png& png, const std::vector<uint8_t>& stream, uint8_t* row, Done done) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) throw std::runtime_error("inflateInit");
  z.next_in = const_cast<Bytef*>(stream.data());
  z.avail_in = uInt(stream.size());
  int status = Z_OK;
  for (uint32_t y = 0; y < png.height && status == Z_OK; ++y) {
    z.next_out = row;
    z.avail_out = uInt(1 + png.rowBytes());
    while (z.avail_out > 0 && status == Z_OK) status = inflate(&z, Z_NO_FLUSH);
    done(y);
  }
  inflateEnd(&z);
  if (status != Z_OK && status != Z_STREAM_END) throw std::runtime_error(png.name + ": zlib cannot inflate it");
}

// ISA-L inflating the IDAT data band rows at a time into band (band rows of
// 1 + row bytes); each done row goes to done(y, filtered row).
template <typename Done>
void isalRows(const Png& png, const std::vector<uint8_t>& stream, uint8_t* band, uint32_t bandRows, Done done) {
  const auto state = std::make_unique<inflate_state>();
  isal_inflate_init(state.get());
  state->crc_flag = ISAL_ZLIB;
  state->next_in = const_cast<uint8_t*>(stream.data());
  state->avail_in = uint32_t(stream.size());
  const size_t filteredRow = 1 + png.rowBytes();
  for (uint32_t y = 0; y < png.height; y += bandRows) {
    const uint32_t rows = std::min(bandRows, png.height - y);
    state->next_out = band;
    state->avail_out = uint32_t(rows * filteredRow);
    while (state->avail_out > 0) {
      if (isal_inflate(state.get()) != ISAL_DECOMP_OK ||
          (state->block_state == ISAL_BLOCK_FINISH && state->avail_out > 0))
        throw std::runtime_error(png.name + ": ISA-L cannot inflate it");
    }
    for (uint32_t i = 0; i < rows; ++i) done(y + i, band + i * filteredRow);
  }
}

void libdeflateInflate(const Png& png, const std::vector<uint8_t>& stream, libdeflate_decompressor* inflater,
                       uint8_t* filtered) {
  if (libdeflate_zlib_decompress(inflater, stream.data(), stream.size(), filtered, png.filteredBytes(), nullptr) !=
      LIBDEFLATE_SUCCESS)
    throw std::runtime_error(png.name + ": libdeflate cannot inflate it");
}

struct Buffers {
  explicit Buffers(const Png& png)
      : image(png.height * png.rowBytes(), 1), filtered(png.filteredBytes(), 1), row(1 + png.rowBytes()) {}
  std::vector<uint8_t> image;
  std::vector<uint8_t> filtered;
  std::vector<uint8_t> row;
  std::vector<uint8_t> stream;
};

void setRate(benchmark::State& state, const Png& png) {
  state.SetBytesProcessed(int64_t(state.iterations() * png.height * png.rowBytes()));
}

void runSpng(benchmark::State& state, const Png& png) {
  Buffers buffers(png);
  for (auto _ : state) {
    spngDecode(png, buffers.image.data(), buffers.image.size());
    benchmark::ClobberMemory();
  }
  setRate(state, png);
}

void runZlibRows(benchmark::State& state, const Png& png, bool unfilter) {
  Buffers buffers(png);
  gatherIdat(png, buffers.stream);
  const std::vector<uint8_t> zeros(png.rowBytes());
  for (auto _ : state) {
    zlibRows(png, buffers.stream, buffers.row.data(), [&](uint32_t y) {
      if (!unfilter) return;
      uint8_t* out = buffers.image.data() + size_t(y) * png.rowBytes();
      unfilterRow(buffers.row.data(), y == 0 ? zeros.data() : out - png.rowBytes(), out, png.rowBytes(), png.bpp);
    });
    benchmark::ClobberMemory();
  }
  setRate(state, png);
}

// bandRows rows inflated at a time, each unfiltered (unfilter) as it comes.
void runIsalRows(benchmark::State& state, const Png& png, uint32_t bandRows, bool unfilter) {
  Buffers buffers(png);
  gatherIdat(png, buffers.stream);
  std::vector<uint8_t> band(bandRows * (1 + png.rowBytes()));
  const std::vector<uint8_t> zeros(png.rowBytes());
  for (auto _ : state) {
    isalRows(png, buffers.stream, band.data(), bandRows, [&](uint32_t y, const uint8_t* filtered) {
      if (!unfilter) return;
      uint8_t* out = buffers.image.data() + size_t(y) * png.rowBytes();
      unfilterRow(filtered, y == 0 ? zeros.data() : out - png.rowBytes(), out, png.rowBytes(), png.bpp);
    });
    benchmark::ClobberMemory();
  }
  setRate(state, png);
}

using Inflater = std::unique_ptr<libdeflate_decompressor, void (*)(libdeflate_decompressor*)>;

Inflater newInflater() { return Inflater(libdeflate_alloc_decompressor(), &libdeflate_free_decompressor); }

enum class Steps { Gather, Inflate, Unfilter, All };

// Gather: the IDAT data copied into one new block. All: gathering,
// inflating and unfiltering, as a decoder built on libdeflate would.
void runLibdeflate(benchmark::State& state, const Png& png, Steps steps) {
  Buffers buffers(png);
  const Inflater inflater = newInflater();
  gatherIdat(png, buffers.stream);
  libdeflateInflate(png, buffers.stream, inflater.get(), buffers.filtered.data());
  for (auto _ : state) {
    if (steps == Steps::Gather || steps == Steps::All) gatherIdat(png, buffers.stream);
    if (steps == Steps::Inflate || steps == Steps::All)
      libdeflateInflate(png, buffers.stream, inflater.get(), buffers.filtered.data());
    if (steps == Steps::Unfilter || steps == Steps::All) unfilterImage(png, buffers.filtered.data(), buffers.image.data());
    benchmark::ClobberMemory();
  }
  setRate(state, png);
}

// The experiment's decoders must give libspng's pixels.
void check(const Png& png) {
  Buffers expected(png), ours(png);
  spngDecode(png, expected.image.data(), expected.image.size());
  gatherIdat(png, ours.stream);
  libdeflateInflate(png, ours.stream, newInflater().get(), ours.filtered.data());
  unfilterImage(png, ours.filtered.data(), ours.image.data());
  if (ours.image != expected.image) throw std::runtime_error(png.name + ": libdeflate and unfilter give other pixels");
  const std::vector<uint8_t> zeros(png.rowBytes());
  for (const uint32_t bandRows : {1u, 16u}) {
    std::vector<uint8_t> band(bandRows * (1 + png.rowBytes()));
    std::fill(ours.image.begin(), ours.image.end(), 0);
    isalRows(png, ours.stream, band.data(), bandRows, [&](uint32_t y, const uint8_t* filtered) {
      uint8_t* out = ours.image.data() + size_t(y) * png.rowBytes();
      unfilterRow(filtered, y == 0 ? zeros.data() : out - png.rowBytes(), out, png.rowBytes(), png.bpp);
    });
    if (ours.image != expected.image) throw std::runtime_error(png.name + ": ISA-L and unfilter give other pixels");
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::filesystem::path dir;
  if (!kxbench::initialize(argc, argv, dir)) return 1;
  if (dir.empty()) {
    std::fprintf(stderr, "usage: png_inflate_bench --dir=PATH [benchmark flags] (PATH: imaging_bench's inputs)\n");
    return 2;
  }
  std::vector<Png> pngs;
  try {
    for (const char* name : {"png_rgb.png", "png_palette.png"}) {
      pngs.push_back(load(dir / name));
      check(pngs.back());
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "png_inflate_bench: %s\n", error.what());
    return 1;
  }
  for (const Png& png : pngs) {
    const auto add = [&](const std::string& op, auto&&... args) {
      benchmark::RegisterBenchmark((op + "/" + png.name).c_str(), args...)->Unit(benchmark::kMillisecond)->UseRealTime();
    };
    add("spng_decode", runSpng, png);
    add("zlib_rows", runZlibRows, png, false);
    add("zlib_rows_unfilter", runZlibRows, png, true);
    add("gather_idat", runLibdeflate, png, Steps::Gather);
    add("libdeflate", runLibdeflate, png, Steps::Inflate);
    add("unfilter", runLibdeflate, png, Steps::Unfilter);
    add("libdeflate_unfilter", runLibdeflate, png, Steps::All);
    add("isal_rows", runIsalRows, png, 1, false);
    add("isal_rows_unfilter", runIsalRows, png, 1, true);
    add("isal_band16_unfilter", runIsalRows, png, 16, true);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
