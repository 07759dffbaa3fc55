// Decoding PNG, JPEG and TIFF through the module object's imageFromFile, as a
// host opens a file, next to the imaging library's own decodeFile (the
// decoders the module goes through) and the codec library alone decoding the
// same file into a new block (bench/codec_alone.h). The module's opening of
// these large files is timed twice: module_preview until imageFromFile
// returns (with the preview in place), module_full until the full image is in
// place as well (waitForFullImage), each a first opening with the preview
// cache (PATH/cache) emptied before it. Every loop runs warm (each pass finds
// the block the previous one freed) and fresh (the kept blocks are given back
// before each pass, as for a host's first open).
//
//   imaging_bench --dir=PATH [benchmark flags]
//
// The 8000 x 8000 inputs are generated into PATH first and left there for
// bench/imaging_peers.py, bench/png_inflate_bench and bench/process_runs.py:
// an RGB PNG (adaptive filters, as encoders of photographs choose them), a
// PNG with a 256-colour palette (no filter, as for palette images), a JPEG
// at quality 90 (4:2:0) and deflate TIFFs in strips of 64 KiB and in tiles
// of 256 x 256. All hold a photograph-like picture: smooth gradients and broad
// waves, fine texture and a little noise in every sample, which gives
// photo-like sizes.
#include <benchmark/benchmark.h>
#include <spng.h>
#include <tiffio.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/bench_main.h"
#include "bench/codec_alone.h"
#include "host/kx_smart_ptr.h"
#include "host/kxerror.h"
#include "host/kxmemory.h"
#include "host/raster_image.h"
#include "host/rx_module.h"
#include "host/vimg.h"
#include "image/ex_gi_raster_image_main.h"
#include "tests/host_path.h"

namespace {

using kxbench::beforePass;
using kxbench::Memory;

constexpr unsigned kSide = 8000;

// ------------------------------------------------------------------ inputs

struct Picture {
  std::vector<uint8_t> rgb;      // top row first, red, green, blue
  std::vector<uint8_t> indices;  // the same picture through a 256-colour palette
  std::vector<spng_plte_entry> palette;
};

Picture photograph(unsigned width, unsigned height) {
  constexpr double kTurn = 6.283185307179586;
  std::vector<double> across[3], down[3];
  for (int c = 0; c < 3; ++c) {
    across[c].resize(width);
    down[c].resize(height);
    for (unsigned x = 0; x < width; ++x)
      across[c][x] = 40 * std::sin(kTurn * x / (1700.0 + 300 * c) + c) + 90.0 * x / width;
    for (unsigned y = 0; y < height; ++y)
      down[c][y] = 45 * std::sin(kTurn * y / (2300.0 - 400 * c)) + 60.0 * (c == 1 ? y : height - y) / height + 40;
  }
  uint32_t noise = 0x9E3779B9u;
  auto next = [&noise](int bits) {  // xorshift32, centred on 0
    noise ^= noise << 13;
    noise ^= noise >> 17;
    noise ^= noise << 5;
    return int(noise >> (32 - bits)) - (1 << (bits - 1));
  };
  // Texture: random values on a grid of kCell pixels, blended between them.
  constexpr unsigned kCell = 6;
  const unsigned cellsAcross = width / kCell + 2;
  std::vector<int> grid(size_t(cellsAcross) * (height / kCell + 2));
  for (int& value : grid) value = next(6);
  auto texture = [&](unsigned x, unsigned y) {
    const unsigned cx = x / kCell, cy = y / kCell, fx = x % kCell, fy = y % kCell;
    const int* top = grid.data() + size_t(cy) * cellsAcross + cx;
    const int* bottom = top + cellsAcross;
    return (int(kCell - fy) * (int(kCell - fx) * top[0] + int(fx) * top[1]) +
            int(fy) * (int(kCell - fx) * bottom[0] + int(fx) * bottom[1])) /
           int(kCell * kCell);
  };
  Picture picture;
  picture.rgb.resize(size_t(width) * height * 3);
  picture.indices.resize(size_t(width) * height);
  for (unsigned y = 0; y < height; ++y)
    for (unsigned x = 0; x < width; ++x) {
      const size_t at = size_t(y) * width + x;
      const int detail = texture(x, y);
      int sum = 0;
      for (int c = 0; c < 3; ++c) {
        const int value = std::clamp(int(across[c][x] + down[c][y]) + detail + next(3), 0, 255);
        picture.rgb[3 * at + c] = uint8_t(value);
        sum += value;
      }
      picture.indices[at] = uint8_t(std::clamp(sum / 3 + next(2), 0, 255));
    }
  for (unsigned i = 0; i < 256; ++i)  // a false-colour ramp
    picture.palette.push_back({uint8_t(i), uint8_t(255 - i / 2), uint8_t((i * 3) & 255), 255});
  return picture;
}

using File = std::unique_ptr<FILE, int (*)(FILE*)>;

File create(const std::filesystem::path& path) {
  File file(std::fopen(path.c_str(), "wb"), &std::fclose);
  if (!file) throw std::runtime_error("cannot create " + path.string());
  return file;
}

void writePng(const std::filesystem::path& path, const Picture& picture, bool indexed) {
  File file = create(path);
  const std::unique_ptr<spng_ctx, void (*)(spng_ctx*)> encoder(spng_ctx_new(SPNG_CTX_ENCODER), &spng_ctx_free);
  spng_ihdr header{kSide, kSide, 8, uint8_t(indexed ? SPNG_COLOR_TYPE_INDEXED : SPNG_COLOR_TYPE_TRUECOLOR), 0, 0, 0};
  spng_plte palette{256, {}};
  std::copy(picture.palette.begin(), picture.palette.end(), palette.entries);
  const std::vector<uint8_t>& pixels = indexed ? picture.indices : picture.rgb;
  if (!encoder || spng_set_png_file(encoder.get(), file.get()) != 0 ||
      spng_set_option(encoder.get(), SPNG_IMG_COMPRESSION_LEVEL, 6) != 0 ||
      spng_set_option(encoder.get(), SPNG_FILTER_CHOICE, indexed ? SPNG_FILTER_CHOICE_NONE : SPNG_FILTER_CHOICE_ALL) != 0 ||
      spng_set_ihdr(encoder.get(), &header) != 0 || (indexed && spng_set_plte(encoder.get(), &palette) != 0) ||
      spng_encode_image(encoder.get(), pixels.data(), pixels.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE) != 0)
    throw std::runtime_error("cannot encode " + path.string());
}

void writeJpeg(const std::filesystem::path& path, const Picture& picture) {
  const std::unique_ptr<void, int (*)(tjhandle)> encoder(tjInitCompress(), &tjDestroy);
  unsigned char* jpeg = nullptr;
  unsigned long size = 0;
  if (!encoder || tjCompress2(encoder.get(), picture.rgb.data(), kSide, 0, kSide, TJPF_RGB, &jpeg, &size, TJSAMP_420,
                              90, 0) != 0)
    throw std::runtime_error("cannot encode " + path.string());
  const std::unique_ptr<unsigned char, void (*)(unsigned char*)> owned(jpeg, &tjFree);
  File file = create(path);
  if (std::fwrite(jpeg, 1, size, file.get()) != size) throw std::runtime_error("cannot write " + path.string());
}

void writeTiff(const std::filesystem::path& path, const Picture& picture, bool tiled) {
  const std::unique_ptr<TIFF, void (*)(TIFF*)> tiff(TIFFOpen(path.c_str(), "w"), &TIFFClose);
  if (!tiff) throw std::runtime_error("cannot create " + path.string());
  TIFFSetField(tiff.get(), TIFFTAG_IMAGEWIDTH, kSide);
  TIFFSetField(tiff.get(), TIFFTAG_IMAGELENGTH, kSide);
  TIFFSetField(tiff.get(), TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(tiff.get(), TIFFTAG_SAMPLESPERPIXEL, 3);
  TIFFSetField(tiff.get(), TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  TIFFSetField(tiff.get(), TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tiff.get(), TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
  const size_t row = size_t(kSide) * 3;
  bool written = true;
  if (tiled) {
    constexpr uint32_t kTile = 256;
    TIFFSetField(tiff.get(), TIFFTAG_TILEWIDTH, kTile);
    TIFFSetField(tiff.get(), TIFFTAG_TILELENGTH, kTile);
    std::vector<uint8_t> tile(size_t(kTile) * kTile * 3);
    for (uint32_t y = 0; y < kSide; y += kTile)
      for (uint32_t x = 0; x < kSide; x += kTile) {
        std::fill(tile.begin(), tile.end(), uint8_t(0));  // past the image's edges
        for (uint32_t r = 0; r < std::min(kTile, kSide - y); ++r)
          std::memcpy(tile.data() + size_t(r) * kTile * 3, picture.rgb.data() + (y + r) * row + size_t(x) * 3,
                      size_t(std::min(kTile, kSide - x)) * 3);
        written = written && TIFFWriteEncodedTile(tiff.get(), TIFFComputeTile(tiff.get(), x, y, 0, 0), tile.data(),
                                                  tmsize_t(tile.size())) >= 0;
      }
  } else {
    const auto rowsPerStrip = uint32_t((65536 + row - 1) / row);
    TIFFSetField(tiff.get(), TIFFTAG_ROWSPERSTRIP, rowsPerStrip);
    for (uint32_t y = 0, strip = 0; y < kSide; y += rowsPerStrip, ++strip)
      written = written && TIFFWriteEncodedStrip(tiff.get(), strip, const_cast<uint8_t*>(picture.rgb.data() + y * row),
                                                 tmsize_t(std::min(rowsPerStrip, kSide - y) * row)) >= 0;
  }
  if (!written) throw std::runtime_error("cannot write " + path.string());
}

struct Input {
  std::string name;
  std::filesystem::path path;
};

std::vector<Input> makeInputs(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  const Picture picture = photograph(kSide, kSide);
  const std::vector<Input> inputs = {{"png_rgb", dir / "png_rgb.png"},         {"png_palette", dir / "png_palette.png"},
                                     {"jpeg_q90", dir / "jpeg_q90.jpg"},       {"tiff_strips", dir / "tiff_strips.tif"},
                                     {"tiff_tiles", dir / "tiff_tiles.tif"}};
  writePng(inputs[0].path, picture, false);
  writePng(inputs[1].path, picture, true);
  writeJpeg(inputs[2].path, picture);
  writeTiff(inputs[3].path, picture, false);
  writeTiff(inputs[4].path, picture, true);
  // Lossless inputs must give back the picture they were made of.
  for (const size_t i : {0, 3, 4})
    if (const auto decoded = kxbench::decodeAlone(inputs[i].path);
        decoded.bytes != picture.rgb.size() || std::memcmp(decoded.pixels.get(), picture.rgb.data(), decoded.bytes) != 0)
      throw std::runtime_error(inputs[i].name + ": the codec library alone decodes other pixels than were written");
  return inputs;
}

// ------------------------------------------------------------- the module

KxRxRasterServices* g_services = nullptr;

std::filesystem::path g_previewCache;  // XDG_CACHE_HOME of this process

KxSmartPtr<KxGiRasterImage> openThroughModule(const Input& input) {
  return g_services->imageFromFile(kxtest::toKxString(input.path), nullptr);
}

// The opening with its full image in place; null when either fails.
KxSmartPtr<KxGiRasterImage> openFullThroughModule(const Input& input) {
  KxSmartPtr<KxGiRasterImage> image = openThroughModule(input);
  if (image && !waitForFullImage(*image)) return {};
  return image;
}

// The imaging library's image of a file; null, with the reason recorded, when
// it does not decode.
std::unique_ptr<Vimg::Image> openThroughImaging(const Input& input) {
  auto image = std::make_unique<Vimg::Image>();
  if (image->getUserBuffer()->decodeFile(input.path.u16string()) != 0) return nullptr;
  return image;
}

// Empty when rows (bottom row first, stride bytes apart) of the given size
// and depth are the pixels the library alone gives: blue before red, a
// palette image as its indices; else what differs.
std::string compare(const Input& input, const kxbench::Decoded& reference, uint32_t width, uint32_t height,
                    uint32_t depth, const uint8_t* rows, size_t stride) {
  if (width != reference.width || height != reference.height || depth != 8 * reference.channels)
    return "an image of another size or depth";
  const size_t row = size_t(reference.width) * reference.channels;
  const bool swapped = reference.channels == 3 && !input.name.starts_with("jpeg");
  for (uint32_t line = 0; line < reference.height; ++line) {
    const uint8_t* ours = rows + size_t(line) * stride;
    const uint8_t* theirs = reference.pixels.get() + size_t(reference.height - 1 - line) * row;
    for (size_t i = 0; i < row; ++i) {
      const size_t from = swapped ? i - i % 3 + 2 - i % 3 : i;
      if (ours[i] != theirs[from])
        return "other pixels than the codec library's (row " + std::to_string(line) + " from the bottom, byte " +
               std::to_string(i) + ")";
    }
  }
  return {};
}

// Why the module's and the imaging library's images cannot be timed; empty
// when they can.
struct Unusable {
  std::string module;
  std::string imaging;
};

// Refuses to time a decoder that does not give the pixels the library alone
// gives.
Unusable check(const Input& input) {
  const kxbench::Decoded reference = kxbench::decodeAlone(input.path);
  Unusable unusable;
  kxrxClearLastFailure();
  if (const auto image = openFullThroughModule(input); !image) {
    unusable.module =
        "imageFromFile and the wait for its full image give no image: " + kxrxLastFailure().reason.toUtf8();
  } else {
    std::vector<uint8_t> rows(size_t(image->scanLineSize()) * image->pixelHeight());
    image->scanLines(rows.data(), 0, image->pixelHeight());
    const std::string differs = compare(input, reference, image->pixelWidth(), image->pixelHeight(),
                                        image->colorDepth(), rows.data(), image->scanLineSize());
    if (!differs.empty()) unusable.module = "the full image of imageFromFile has " + differs;
  }
  kxrxClearLastFailure();
  if (const auto image = openThroughImaging(input); !image) {
    unusable.imaging = "decodeFile gives no image: " + kxrxLastFailure().reason.toUtf8();
  } else {
    const Vimg::DibRecord& dib = *image->getUserBuffer()->dibRecord(0);
    const std::string differs = compare(input, reference, uint32_t(dib.bitmapInfo->bmiHeader.biWidth), dib.rowCount,
                                        dib.bitCount, dib.bits, dib.stride);
    if (!differs.empty()) unusable.imaging = "decodeFile gives " + differs;
  }
  return unusable;
}

void decodeImaging(benchmark::State& state, const Input& input, Memory memory, const std::string& unusable) {
  if (!unusable.empty()) {
    state.SkipWithError(unusable.c_str());
    return;
  }
  for (auto _ : state) {
    beforePass(state, memory);
    auto image = openThroughImaging(input);
    if (!image) {
      state.SkipWithError("the image did not open");
      break;
    }
    benchmark::DoNotOptimize(image);
    state.PauseTiming();
    image.reset();
    state.ResumeTiming();
  }
}

// The module's first opening of a file, until imageFromFile returns or until
// the full image is in place as well. A preview's pass waits for the full
// image outside the clock: a loader let go before it has made its block keeps
// its names, and later openings of the file would not be first ones.
void decodeModule(benchmark::State& state, const Input& input, Memory memory, const std::string& unusable,
                  bool untilFull) {
  if (!unusable.empty()) {
    state.SkipWithError(unusable.c_str());
    return;
  }
  for (auto _ : state) {
    beforePass(state, memory);
    state.PauseTiming();
    std::filesystem::remove_all(g_previewCache);
    state.ResumeTiming();
    KxSmartPtr<KxGiRasterImage> image = openThroughModule(input);
    if (!image || (untilFull && !waitForFullImage(*image))) {
      state.SkipWithError("the image did not open");
      break;
    }
    state.PauseTiming();
    if (!untilFull && !waitForFullImage(*image)) {
      state.SkipWithError("the full image did not come");
      break;
    }
    image = KxSmartPtr<KxGiRasterImage>();
    state.ResumeTiming();
  }
}

void decodeLibrary(benchmark::State& state, const Input& input, Memory memory) {
  for (auto _ : state) {
    beforePass(state, memory);
    kxbench::Decoded decoded = kxbench::decodeAlone(input.path);
    benchmark::DoNotOptimize(decoded.pixels.get());
    benchmark::ClobberMemory();
    state.PauseTiming();
    decoded.pixels.reset();
    state.ResumeTiming();
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::filesystem::path dir;
  if (!kxbench::initialize(argc, argv, dir)) return 1;
  if (dir.empty()) {
    std::fprintf(stderr, "usage: imaging_bench --dir=PATH [benchmark flags]\n");
    return 2;
  }

  // Every opening of the module is a first one: its previews go to a cache of
  // this run's own, emptied before each.
  g_previewCache = dir / "cache";
  setenv("XDG_CACHE_HOME", g_previewCache.c_str(), 1);
  const kxbench::ModuleSession session;
  g_services = session.services();
  if (!g_services) return 1;

  std::vector<Input> inputs;
  std::vector<Unusable> unusable;
  try {
    std::fprintf(stderr, "generating inputs in %s\n", dir.c_str());
    inputs = makeInputs(dir);
    for (const Input& input : inputs) {
      unusable.push_back(check(input));
      for (const std::string& why : {unusable.back().module, unusable.back().imaging})
        if (!why.empty()) std::fprintf(stderr, "%s: %s\n", input.name.c_str(), why.c_str());
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "imaging_bench: %s\n", error.what());
    return 1;
  }

  for (size_t i = 0; i < inputs.size(); ++i) {
    const Input& input = inputs[i];
    const auto add = [&](const std::string& op, auto&&... args) {
      benchmark::RegisterBenchmark((op + "/" + input.name).c_str(), args...)->Unit(benchmark::kMillisecond)->UseRealTime();
    };
    for (const Memory memory : {Memory::Warm, Memory::Fresh}) {
      const std::string suffix = memory == Memory::Warm ? "_warm" : "_fresh";
      add("module_preview" + suffix, decodeModule, input, memory, unusable[i].module, false);
      add("module_full" + suffix, decodeModule, input, memory, unusable[i].module, true);
      add("imaging" + suffix, decodeImaging, input, memory, unusable[i].imaging);
      add("library" + suffix, decodeLibrary, input, memory);
    }
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  g_services = nullptr;
  return 0;
}
