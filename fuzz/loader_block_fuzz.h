#pragma once
// The host's reading of the block a loader process fills: the input is the
// block, put under a name of this process's own in a named mapping of the
// input's length beside its mutex, read by the very functions the module
// polls with, and a "START" taken over as the module takes it. The reading
// is local to the module's source file, which this target compiles in (and
// links the loader's other objects without it, fuzz/CMakeLists.txt).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "fuzz/image_fuzz.h"
#include "host/kxerror.h"
#include "host/loader_block.h"
#include "host/os.h"
#include "host/vimg.h"
#include "loader/background_load.cpp"

namespace LoaderBlockFuzz {

// Pixels of this process's own, which a block names by starting its name
// field with '@' (other names are tried as they are): rows that fit in it
// are taken over, larger ones meet the pixel object's own bound.
constexpr uint64_t kPixelBytes = 1 << 20;

struct Names {
  KxString mapping;
  KxString mutex;
  std::string pixels;
  KxOs::FileMapping* pixelObject = nullptr;
};

inline const Names& names() {
  static const Names made = [] {
    Names n;
    const std::string id = std::to_string(KxOs::currentProcessId());
    n.mapping = KxString::fromUtf8("kx_fuzz_block_" + id);
    n.mutex = KxString::fromUtf8("kx_fuzz_block_mutex_" + id);
    n.pixels = "kx_fuzz_pixels_" + id;
    n.pixelObject = KxOs::createFileMapping(KxString::fromUtf8(n.pixels), kPixelBytes);
    if (n.pixelObject) {
      const KxOs::MappedView view = KxOs::mapViewOfFile(n.pixelObject, KxOs::Access::kAll);
      if (view.address) {
        for (uint64_t i = 0; i < view.size; ++i) static_cast<uint8_t*>(view.address)[i] = uint8_t(i * 13);
        KxOs::unmapViewOfFile(view);
      }
    }
    return n;
  }();
  return made;
}

// Invariants: a block the reading takes is answered "END" and one it does
// not know is left as it is; a "START" it takes has a size, depth and
// palette inside what the block and the mapping hold; a full image made
// from it has the block's size and depth, and rows that can all be read.
inline std::string checkInput(const uint8_t* data, size_t size) {
  const Names& n = names();
  if (!n.pixelObject) return "cannot make the pixel object";
  const std::unique_ptr<KxOs::NamedMutex, void (*)(KxOs::NamedMutex*)> mutex(KxOs::createMutex(n.mutex),
                                                                           KxOs::closeHandle);
  const std::unique_ptr<KxOs::FileMapping, void (*)(KxOs::FileMapping*)> mapping(
      KxOs::createFileMapping(n.mapping, size > 0 ? size : 1), KxOs::closeHandle);
  if (!mutex || !mapping) return "cannot make the block";
  const KxOs::MappedView view = KxOs::mapViewOfFile(mapping.get(), KxOs::Access::kAll);
  if (!view.address || view.size < size) return "cannot map the block";
  // What the reading sees: the input, then zeros to the end of the view.
  auto* block = static_cast<uint8_t*>(view.address);
  const uint64_t mapped = view.size;
  std::memcpy(block, data, size);
  if (mapped > Block::kPixelSourceName && block[Block::kPixelSourceName] == '@')
    std::memcpy(block + Block::kPixelSourceName, n.pixels.c_str(),
                size_t(std::min<uint64_t>(mapped - Block::kPixelSourceName, n.pixels.size() + 1)));
  const size_t statusBytes = size_t(std::min<uint64_t>(mapped, Block::kStatusSize));
  const std::string before(reinterpret_cast<const char*>(block), statusBytes);
  const std::shared_ptr<KxLoader::LoaderChannel> channel = KxLoader::LoaderChannel::open(n.mapping, n.mutex);
  if (!channel) return "cannot hold the block";
  const BlockReading reading = readBlock(*channel);
  const std::string after(reinterpret_cast<const char*>(block), statusBytes);
  KxOs::unmapViewOfFile(view);

  const auto is = [&](const char (&status)[Block::kStatusSize]) {
    return statusBytes == Block::kStatusSize && std::memcmp(before.data(), status, Block::kStatusSize) == 0;
  };
  const bool known = is(Block::kStart) || is(Block::kFailed);
  if (statusBytes < Block::kStatusSize ? reading.kind != BlockReading::kFailed
                                       : known == (reading.kind == BlockReading::kNothing))
    return "a block read as what its status is not";
  if (is(Block::kFailed) && reading.kind != BlockReading::kFailed) return "a FAILD block read as another";
  if (reading.kind == BlockReading::kFailed && reading.failure.reason.size() >= Block::kFailureReasonSize)
    return "a reason longer than its field";
  if (known && std::memcmp(after.data(), Block::kEnd, Block::kStatusSize) != 0)
    return "a block read is not answered END";
  if (!known && statusBytes == Block::kStatusSize && after != before) return "a block not read was changed";
  if (reading.kind != BlockReading::kStart) return {};

  const Block::StartFields& fields = reading.fields;
  const int32_t width = fields.width, height = fields.height, bits = fields.bitsPerPixel;
  const int32_t paletteLength = fields.paletteLength;
  const bool depth = bits == 1 || bits == 4 || bits == 8 || bits == 24 || bits == 32;
  if (mapped < Block::kPalette || width <= 0 || height <= 0 || !depth || paletteLength < 0 ||
      uint64_t(paletteLength) > Block::kMaxPaletteSize || Block::kPalette + uint64_t(paletteLength) > mapped)
    return "a START taken with fields outside the block";
  if (fields.pixelSourceName.size() >= Block::kPixelSourceNameSize) return "a pixel name longer than its field";
  if (fields.pixelSourceName.empty()) return {};

  kxrxClearLastFailure();
  const std::unique_ptr<Vimg::Image> full = attachFullImage(fields);
  if (!full) return {};
  const Vimg::DibRecord* record = full->getUserBuffer()->dibRecord(0);
  if (!record) return "a full image without a record";
  if (record->bitmapInfo->bmiHeader.biWidth != width || record->rowCount != uint32_t(height) ||
      record->bitCount != uint32_t(bits))
    return "the full image is not as the block says";
  if (record->stride * record->rowCount > kPixelBytes && fields.pixelSourceName == n.pixels)
    return "a full image larger than its pixels";
  unsigned sum = 0;
  for (uint64_t i = 0; i < record->stride * record->rowCount; ++i) sum += record->bits[i];
  const auto* table = reinterpret_cast<const uint8_t*>(record->bitmapInfo->bmiColors);
  for (uint64_t i = 0; i < record->colorTableSize; ++i) sum += table[i];
  ImageFuzz::readSum = sum;
  return {};
}

}  // namespace LoaderBlockFuzz
