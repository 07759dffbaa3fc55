#pragma once
// The imaging library's decoder fuzz body, one format at a time: a plain
// function, so that each format's fuzz target and its replay program run the
// very same checks.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "fuzz/heap_peak.h"
#include "host/kxerror.h"
#include "host/kxmemory.h"
#include "host/raster_image.h"
#include "platform/imaging/codecs.h"

namespace ImageFuzz {

// The harness's ceiling of decoded bytes: a host on a machine of a few GB
// (an 11585 x 11585 scan at 32 bits), above what the few-byte files that
// claim hundreds of megabytes take, so that the heap bound below sees them;
// the low one makes decoders meet a refusal part way in.
constexpr unsigned long long kCeiling = 512ull << 20;
constexpr unsigned long long kSmallCeiling = 256ull << 10;

// What a file of a format may expand to: bitmap bytes per byte of the input
// (0: no bound but the ceiling, for codings where a plain area of any size
// takes a few bytes), and how many times those bytes the decoder may hold
// at once with its codec's own buffers; and whether it may be a cut file of
// uncompressed rows, which the library takes when the rows missing are no
// more than those present or 16 MiB (the module's BMP reader likewise),
// widened at most twice (16-bit pixels to 32).
struct Expansion {
  uint64_t perInputByte;
  uint64_t working;
  bool cutRows = false;
};
constexpr uint64_t kCutRowBytes = 16ull << 20;

// By the format the library sniffs, as it names it. PNG: deflate's 1032 to
// 1, from 1 bit a pixel to 32; GIF: a 12-bit code gives at most 4096
// pixels, 32 bits each; JPEG 2000: the library's own judgement, 65536, with
// 4 bytes a sample of up to 4 components while openjpeg decodes; TGA: a
// 2-byte run packet gives 128 pixels of 32 bits; ICO: its entries may be
// PNG; BMP: a 2-byte run gives 255 pixels of 8 bits, the 16-bit pixels the
// library widens to 24 and the bit fields it widens to 32 less.
inline Expansion expansionOf(const std::string& format) {
  if (format == "PNG") return {1032 * 32, 2};
  if (format == "ICO") return {1032 * 32, 2, true};
  if (format == "GIF") return {4096 * 4 / 3 * 2, 2};
  if (format == "JP2" || format == "J2K") return {65536, 5};
  if (format == "TGA") return {128 * 4 / 2, 2, true};
  if (format == "BMP") return {1024, 2, true};
  return {0, 3};  // JPEG (arithmetic coding), TIFF (fax, deflate), and what is none of these
}

// Memory any input may take besides its bitmap: the 4 MiB that a PNG's
// text and profiles may inflate to in all, and 2 MiB of codec state, zlib's
// and libjpeg's pools and the file reader's buffer.
constexpr uint64_t kBaseBytes = 6ull << 20;

// The bytes of a PNG that inflate to pixels: the IDAT chunks' data, as far
// as the input holds it. Its other chunks' inflation has a fixed budget.
inline uint64_t pngImageBytes(const uint8_t* data, size_t size) {
  uint64_t image = 0;
  for (size_t at = 8; at + 8 <= size;) {
    const uint64_t length = uint64_t(data[at]) << 24 | uint64_t(data[at + 1]) << 16 | data[at + 2] << 8 | data[at + 3];
    const size_t held = size_t(std::min<uint64_t>(length, size - at - 8));
    if (std::memcmp(data + at + 4, "IDAT", 4) == 0) image += held;
    at += 8 + held + 4;
  }
  return image;
}

// The most heap an input of the format may take under the ceiling.
inline uint64_t heapBound(const std::string& format, const uint8_t* data, size_t size, uint64_t ceiling) {
  const Expansion expansion = expansionOf(format);
  const uint64_t expandable = format == "PNG" ? pngImageBytes(data, size) : size;
  const uint64_t cut = expansion.cutRows ? 2 * (size + std::max<uint64_t>(size, kCutRowBytes)) : 0;
  const uint64_t bitmap =
      expansion.perInputByte == 0 ? ceiling : std::min(ceiling, expandable * expansion.perInputByte + cut);
  return kBaseBytes + expansion.working * bitmap;
}

// "" when the input stayed within its bound (or nothing is measured).
inline std::string checkHeap(const HeapPeak::Scope& scope, uint64_t bound) {
  if (!HeapPeak::available() || scope.bytes() <= bound) return {};
  return "took " + std::to_string(scope.bytes()) + " bytes of heap, more than its bound of " + std::to_string(bound);
}

// Where the sum of the bytes read goes, so that the compiler keeps every read.
inline volatile unsigned readSum;

using Decoder = std::unique_ptr<Vimg::Bitmap> (*)(const Vimg::ByteSource&);
using InfoReader = bool (*)(const Vimg::ByteSource&, Vimg::HeaderInfo&);

// Every byte of a decoded record is read, so that a record that claims
// more than was allocated shows up under AddressSanitizer; padding and the
// bits after the last pixel must be zero.
inline std::string checkRecord(const Vimg::DibRecord& record) {
  const Vimg::BitmapInfoHeader& header = record.bitmapInfo->bmiHeader;
  const uint32_t bits = record.bitCount;
  if (bits != 1 && bits != 4 && bits != 8 && bits != 24 && bits != 32) return "depth " + std::to_string(bits);
  if (header.biSize != 40 || header.biBitCount != bits || header.biCompression != 0) return "header fields";
  if (header.biWidth <= 0 || header.biHeight <= 0 || uint32_t(header.biHeight) != record.rowCount)
    return "size fields disagree";
  const uint32_t width = uint32_t(header.biWidth);
  if (record.stride != kxrxBmpRowBytes(width, bits)) return "stride is not the BMP row size";
  if (record.colorTableSize != 4ull * header.biClrUsed) return "colour table size is not 4 x biClrUsed";
  if (bits <= 8 ? header.biClrUsed == 0 || header.biClrUsed > (1u << bits) : header.biClrUsed > 256)
    return "colour count " + std::to_string(header.biClrUsed) + " at " + std::to_string(bits) + " bits";
  if (record.stride * record.rowCount + record.colorTableSize > kxrxDecodedBytesLimit()) return "above the ceiling";

  const uint64_t used = (uint64_t(width) * bits + 7) / 8;
  const unsigned spare = unsigned(used * 8 - uint64_t(width) * bits);
  unsigned sum = 0;
  for (uint32_t y = 0; y < record.rowCount; ++y) {
    const uint8_t* row = record.bits + y * record.stride;
    for (uint64_t i = 0; i < used; ++i) sum += row[i];
    if (spare && (row[used - 1] & ((1u << spare) - 1))) return "bits after the last pixel are set";
    for (uint64_t i = used; i < record.stride; ++i)
      if (row[i]) return "row padding is not zero";
  }
  const auto* table = reinterpret_cast<const uint8_t*>(record.bitmapInfo->bmiColors);
  for (uint64_t i = 0; i < record.colorTableSize; ++i) sum += table[i];
  readSum = sum;
  return {};
}

inline std::string checkBitmap(const Vimg::Bitmap& bitmap) {
  const Vimg::DibRecord& record = *bitmap.record();
  if (uint32_t(record.bitmapInfo->bmiHeader.biWidth) != bitmap.width() || record.rowCount != bitmap.height())
    return "the record's size is not the bitmap's";
  return checkRecord(record);
}

// Decodes the input with the format's decoder (format: its name, as the
// library names it) and checks what comes out, that its headers agree with
// the decoded image, and that it took no more heap than it may. Bit 0 of
// the last byte (which stays part of the data) lowers the ceiling, so that
// decoders meet a refusal from the bitmap part way in.
inline std::string checkInput(Decoder decode, InfoReader readInfo, const char* format, const uint8_t* data,
                              size_t size) {
  const uint64_t ceiling = size > 0 && (data[size - 1] & 1) ? kSmallCeiling : kCeiling;
  kxrxSetDecodedBytesLimit(ceiling);
  const HeapPeak::Scope heap;
  const Vimg::MemorySource input(data, size);
  Vimg::HeaderInfo info;
  const bool known = readInfo(input, info);
  kxrxClearLastFailure();
  const std::unique_ptr<Vimg::Bitmap> bitmap = decode(input);
  if (const std::string broken = checkHeap(heap, heapBound(format, data, size, ceiling)); !broken.empty())
    return broken;
  if (!bitmap) return kxrxLastFailure().status == Kxcore::eOk ? "no image and no reason" : "";
  if (const std::string broken = checkBitmap(*bitmap); !broken.empty()) return broken;
  if (known && (info.width != bitmap->width() || info.height != bitmap->height() || info.bitCount != bitmap->bitCount()))
    return "the headers' size or depth differs from the image's";
  return {};
}

}  // namespace ImageFuzz
