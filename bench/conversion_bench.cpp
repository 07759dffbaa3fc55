// Conversion throughput on 8000 x 8000 sources, next to a plain memcpy of the
// bytes the direct copy writes. bench/conversion_peers.py times the closest
// work in OpenCV on the same sizes.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

#include "conversion/pixel_transfer.h"
#include "conversion/raster_convert_pe_impl.h"
#include "host/kxmemory.h"
#include "host/kx_object_impl.h"
#include "host/raster_image.h"
#include "image/raster_image_impl.h"

namespace {

constexpr unsigned kSide = 8000;
constexpr unsigned kResizedSide = 3000;
// The nearest-colour search costs the palette per new colour: a smaller image.
constexpr unsigned kIndexingSide = 2000;

// The same pattern the peers script makes: smooth gradients with a little
// structure, every channel different.
uint8_t patternByte(unsigned x, unsigned y, unsigned channel) {
  return uint8_t((x * (channel + 1) + y * (3 - channel) + ((x ^ y) & 15)) >> 2);
}

// Sources are snapshots: rows and palette are read through the raster
// interface like those of any other image.
KxSmartPtr<KxGiRasterImage> sourceImage(unsigned side, unsigned depth, bool withPalette) {
  auto* image = KxRxObjectImpl<KxRasterImageImpl>::createObject();
  PixelFormatInfo format;
  if (withPalette || depth == 32) {
    format.setBGRA();
  } else {
    format.setBGR();
  }
  image->setWidth(side);
  image->setHeight(side);
  image->setBitsPerPixel(depth);
  image->setPixelFormat(format);
  image->setAlignment(4);
  if (withPalette) {
    image->setColorCount(256);
    image->palette().resize(1024);
    uint8_t* palette = image->palette().data();
    for (unsigned k = 0; k < 256; ++k) {
      palette[4 * k] = uint8_t(k * 3);
      palette[4 * k + 1] = uint8_t(255 - k);
      palette[4 * k + 2] = uint8_t(k * 7);
      palette[4 * k + 3] = 0;
    }
  }
  const size_t rowSize = image->scanLineSize();
  image->pixels().resize(int(rowSize * side));
  uint8_t* pixels = image->pixels().data();
  const unsigned bytesPerPixel = depth / 8;
  for (unsigned y = 0; y < side; ++y) {
    uint8_t* row = pixels + size_t(y) * rowSize;
    std::memset(row, 0, rowSize);
    for (unsigned x = 0; x < side; ++x)
      for (unsigned c = 0; c < bytesPerPixel; ++c) row[x * bytesPerPixel + c] = patternByte(x, y, c);
  }
  KxSmartPtr<KxGiRasterImage> result;
  result.attach(image);
  return result;
}

// A template: size and layout only, its pixels are never read.
KxSmartPtr<KxGiRasterImage> description(unsigned side, unsigned depth, void (PixelFormatInfo::*layout)()) {
  auto* image = KxRxObjectImpl<KxRasterImageImpl>::createObject();
  PixelFormatInfo format;
  (format.*layout)();
  image->setWidth(side);
  image->setHeight(side);
  image->setBitsPerPixel(depth);
  image->setPixelFormat(format);
  image->setAlignment(4);
  KxSmartPtr<KxGiRasterImage> result;
  result.attach(image);
  return result;
}

// A 256-colour template palette: a 6 x 7 x 6 colour cube and four greys. A
// snapshot's color() has its first palette byte low, which the search takes
// as red: the bytes are stored red first.
KxSmartPtr<KxGiRasterImage> paletteTemplate(unsigned side) {
  auto* image = KxRxObjectImpl<KxRasterImageImpl>::createObject();
  PixelFormatInfo format;
  format.setBGRA();
  image->setWidth(side);
  image->setHeight(side);
  image->setBitsPerPixel(8);
  image->setPixelFormat(format);
  image->setAlignment(4);
  image->setColorCount(256);
  image->palette().resize(1024);
  uint8_t* palette = image->palette().data();
  unsigned k = 0;
  for (unsigned r = 0; r < 6; ++r)
    for (unsigned g = 0; g < 7; ++g)
      for (unsigned b = 0; b < 6; ++b, ++k) {
        palette[4 * k] = uint8_t(r * 51);
        palette[4 * k + 1] = uint8_t(g * 42);
        palette[4 * k + 2] = uint8_t(b * 51);
        palette[4 * k + 3] = 0;
      }
  for (; k < 256; ++k) {
    const uint8_t grey = uint8_t((k - 252) * 85);
    palette[4 * k] = palette[4 * k + 1] = palette[4 * k + 2] = grey;
    palette[4 * k + 3] = 0;
  }
  KxSmartPtr<KxGiRasterImage> result;
  result.attach(image);
  return result;
}

struct Args {
  bool toTrueColor = false;
  double brightness = 50;
  double contrast = 50;
  bool mirrorX = false;
  const KxGiRasterImage* templateImage = nullptr;
};

// Warm: each pass's snapshot gets the block the previous one freed. Fresh:
// the kept blocks are given back first, so the snapshot lands in memory new
// to the process, as in a host's first conversion.
enum class Memory { Warm, Fresh };

void runConversion(benchmark::State& state, const KxGiRasterImage& source, const Args& args,
                   Memory memory = Memory::Warm) {
  KxRxObjectImpl<KxRasterConvertPEImpl>* conversion = KxRxObjectImpl<KxRasterConvertPEImpl>::createObject();
  for (auto _ : state) {
    if (memory == Memory::Fresh) {
      state.PauseTiming();
      kxrxReleaseKeptBlocks();
      state.ResumeTiming();
    }
    KxSmartPtr<KxGiRasterImage> result =
        conversion->convertRasterImage(&source, args.toTrueColor, args.brightness, args.contrast, 0, 0,
                                       args.mirrorX, false, false, args.templateImage, false);
    if (result.get() == &source) state.SkipWithError("the conversion gave back its source");
    benchmark::DoNotOptimize(result->scanLinesAddr());
  }
  kxrxRelease(conversion);
  const auto pixels = int64_t(args.templateImage ? args.templateImage->pixelWidth() : source.pixelWidth()) *
                      (args.templateImage ? args.templateImage->pixelHeight() : source.pixelHeight());
  state.counters["Mpixel/s"] = benchmark::Counter(double(pixels) * double(state.iterations()) / 1e6,
                                                  benchmark::Counter::kIsRate);
}

const KxGiRasterImage& bgr24Source() {
  static const KxSmartPtr<KxGiRasterImage> image = sourceImage(kSide, 24, false);
  return *image;
}

constexpr size_t kBgraBytes = size_t(kSide) * kSide * 4;

// What the direct copy is held against: the bytes it writes, copied.
void BM_Memcpy_WarmDestination(benchmark::State& state) {
  std::vector<uint8_t> from(kBgraBytes, 1);
  std::vector<uint8_t> to(kBgraBytes, 2);
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), kBgraBytes);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBgraBytes));
}

// The same into fresh storage from operator new, as a snapshot's pixels are.
void BM_Memcpy_FreshDestination(benchmark::State& state) {
  std::vector<uint8_t> from(kBgraBytes, 1);
  for (auto _ : state) {
    auto* to = static_cast<uint8_t*>(::operator new(kBgraBytes));
    std::memcpy(to, from.data(), kBgraBytes);
    benchmark::DoNotOptimize(to);
    ::operator delete(to);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBgraBytes));
}

void BM_DirectCopy_Bgr24ToBgra32(benchmark::State& state) {
  const auto target = description(kSide, 32, &PixelFormatInfo::setBGRA);
  runConversion(state, bgr24Source(), {.templateImage = target.get()});
}

void BM_DirectCopy_Bgr24ToRgb24(benchmark::State& state) {
  const auto target = description(kSide, 24, &PixelFormatInfo::setRGB);
  runConversion(state, bgr24Source(), {.templateImage = target.get()});
}

// The direct-copy kernel alone, into storage that is already mapped.
void BM_DirectCopyRows_Bgr24ToBgra32_WarmDestination(benchmark::State& state) {
  const KxGiRasterImage& source = bgr24Source();
  std::vector<uint8_t> pixels(kBgraBytes);
  const SourcePaletteView noPalette(nullptr, 0, 0, LayoutBGR);
  ColourAdjustment neutral;
  neutral.tone = buildToneTable(50, 50, ToneRules::Default);
  TransferRequest request;
  request.source = &source;
  request.kind = SourceKind::Bgr24;
  request.sourceLayout = LayoutBGR;
  request.sourceDepth = 24;
  request.sourceWidth = request.outWidth = kSide;
  request.sourceHeight = request.outHeight = kSide;
  request.sourceAlignment = request.outAlignment = 4;
  request.sourceRowSize = source.scanLineSize();
  request.sourcePalette = &noPalette;
  request.outDepth = 32;
  request.outLayout = LayoutBGRA;
  request.outRowSize = size_t(kSide) * 4;
  request.pixels = pixels.data();
  request.adjustment = &neutral;
  for (auto _ : state) {
    transferPixels(request);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBgraBytes));
}

void BM_BrightnessContrast_Bgr24(benchmark::State& state) {
  runConversion(state, bgr24Source(), {.toTrueColor = true, .brightness = 75, .contrast = 60});
}

void BM_BrightnessContrast_Bgr24_Fresh(benchmark::State& state) {
  runConversion(state, bgr24Source(), {.toTrueColor = true, .brightness = 75, .contrast = 60}, Memory::Fresh);
}

void BM_MirrorX_Bgr24(benchmark::State& state) {
  runConversion(state, bgr24Source(), {.toTrueColor = true, .mirrorX = true});
}

void BM_ResizeMirrorX_Bgr24_To3000(benchmark::State& state) {
  const auto target = description(kResizedSide, 24, &PixelFormatInfo::setBGR);
  runConversion(state, bgr24Source(), {.toTrueColor = true, .mirrorX = true, .templateImage = target.get()});
}

void BM_Indexed8ToTrueColour(benchmark::State& state) {
  const auto source = sourceImage(kSide, 8, true);
  runConversion(state, *source, {.toTrueColor = true});
}

void BM_TrueColourToIndexed256_2000(benchmark::State& state) {
  const auto source = sourceImage(kIndexingSide, 24, false);
  const auto target = paletteTemplate(kIndexingSide);
  runConversion(state, *source, {.templateImage = target.get()});
}

// The machine is shared: the least of several runs is the figure to read.
double fastest(const std::vector<double>& runs) { return *std::min_element(runs.begin(), runs.end()); }

}  // namespace

#define KX_BENCHMARK(name) \
  BENCHMARK(name)->Unit(benchmark::kMillisecond)->UseRealTime()->ComputeStatistics("min", fastest)

KX_BENCHMARK(BM_Memcpy_WarmDestination);
KX_BENCHMARK(BM_Memcpy_FreshDestination);
KX_BENCHMARK(BM_DirectCopy_Bgr24ToBgra32);
KX_BENCHMARK(BM_DirectCopy_Bgr24ToRgb24);
KX_BENCHMARK(BM_DirectCopyRows_Bgr24ToBgra32_WarmDestination);
KX_BENCHMARK(BM_BrightnessContrast_Bgr24);
KX_BENCHMARK(BM_BrightnessContrast_Bgr24_Fresh);
KX_BENCHMARK(BM_MirrorX_Bgr24);
KX_BENCHMARK(BM_ResizeMirrorX_Bgr24_To3000);
KX_BENCHMARK(BM_Indexed8ToTrueColour);
KX_BENCHMARK(BM_TrueColourToIndexed256_2000);

BENCHMARK_MAIN();
