#pragma once
// The imaging library's decoder fuzz body, one format at a time: a plain
// function, so that each format's fuzz target and its replay program run the
// very same checks.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "host/kxerror.h"
#include "host/kxmemory.h"
#include "host/raster_image.h"
#include "platform/imaging/codecs.h"

namespace ImageFuzz {

// The harness's ceiling of decoded bytes: above every legitimate image of the
// seeds, far below what a few bytes could claim.
constexpr unsigned long long kCeiling = 16ull << 20;
constexpr unsigned long long kSmallCeiling = 256ull << 10;

// Where the sum of the bytes read goes, so that the compiler keeps every read.
inline volatile unsigned readSum;

using Decoder = std::unique_ptr<Vimg::Bitmap> (*)(const Vimg::ByteSource&);
using InfoReader = bool (*)(const Vimg::ByteSource&, Vimg::HeaderInfo&);

// Every byte of the bitmap is read, so that a record that claims more than
// was allocated shows up under AddressSanitizer; padding and the bits after
// the last pixel must be zero.
inline std::string checkBitmap(const Vimg::Bitmap& bitmap) {
  const Vimg::DibRecord& record = *bitmap.record();
  const Vimg::BitmapInfoHeader& header = record.bitmapInfo->bmiHeader;
  const uint32_t bits = record.bitCount;
  if (bits != 1 && bits != 4 && bits != 8 && bits != 24 && bits != 32) return "depth " + std::to_string(bits);
  if (header.biSize != 40 || header.biBitCount != bits || header.biCompression != 0) return "header fields";
  if (header.biWidth <= 0 || uint32_t(header.biWidth) != bitmap.width() || header.biHeight <= 0 ||
      uint32_t(header.biHeight) != record.rowCount || record.rowCount != bitmap.height())
    return "size fields disagree";
  if (record.stride != kxrxBmpRowBytes(bitmap.width(), bits)) return "stride is not the BMP row size";
  if (record.colorTableSize != 4ull * header.biClrUsed) return "colour table size is not 4 x biClrUsed";
  if (bits <= 8 ? header.biClrUsed == 0 || header.biClrUsed > (1u << bits) : header.biClrUsed > 256)
    return "colour count " + std::to_string(header.biClrUsed) + " at " + std::to_string(bits) + " bits";
  if (record.stride * record.rowCount + record.colorTableSize > kxrxDecodedBytesLimit()) return "above the ceiling";

  const uint64_t used = (uint64_t(bitmap.width()) * bits + 7) / 8;
  const unsigned spare = unsigned(used * 8 - uint64_t(bitmap.width()) * bits);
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

// Decodes the input with the format's decoder and checks what comes out, and
// that its headers agree with the decoded image. Bit 0 of the last byte
// (which stays part of the data) lowers the ceiling, so that decoders meet a
// refusal from the bitmap part way in.
inline std::string checkInput(Decoder decode, InfoReader readInfo, const uint8_t* data, size_t size) {
  kxrxSetDecodedBytesLimit(size > 0 && (data[size - 1] & 1) ? kSmallCeiling : kCeiling);
  const Vimg::MemorySource input(data, size);
  Vimg::HeaderInfo info;
  const bool known = readInfo(input, info);
  kxrxClearLastFailure();
  const std::unique_ptr<Vimg::Bitmap> bitmap = decode(input);
  if (!bitmap) return kxrxLastFailure().status == Kxcore::eOk ? "no image and no reason" : "";
  if (const std::string broken = checkBitmap(*bitmap); !broken.empty()) return broken;
  if (known && (info.width != bitmap->width() || info.height != bitmap->height() || info.bitCount != bitmap->bitCount()))
    return "the headers' size or depth differs from the image's";
  return {};
}

}  // namespace ImageFuzz
