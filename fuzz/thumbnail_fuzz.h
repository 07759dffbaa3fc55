#pragma once
// The thumbnail fuzz body: any image file in memory, reduced through the
// imaging library's reduced decodings (or decoded whole and reduced).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "fuzz/image_fuzz.h"
#include "platform/imaging/thumbnail.h"

namespace ThumbnailFuzz {

// The size asked comes from the input's last two bytes (1 to 64 a side,
// which stay part of the data), its ceiling from the last bit as for the
// decoders. A thumbnail is of exactly that size at 24 or 32 bits and sound
// throughout, or there is none and a reason; either way within the heap the
// input's format may take.
inline std::string checkInput(const uint8_t* data, size_t size) {
  const uint64_t ceiling = size > 0 && (data[size - 1] & 1) ? ImageFuzz::kSmallCeiling : ImageFuzz::kCeiling;
  kxrxSetDecodedBytesLimit(ceiling);
  const Vimg::Extent target{size > 1 ? data[size - 2] % 64 + 1u : 1u, size > 0 ? data[size - 1] / 4u % 64 + 1 : 1u};
  const Vimg::MemorySource input(data, size);
  const std::string format = Vimg::formatName(Vimg::sniffFormat(input));
  kxrxClearLastFailure();
  const HeapPeak::Scope heap;
  const std::unique_ptr<Vimg::Bitmap> thumbnail = Vimg::decodeThumbnail(input, target);
  if (const std::string broken = ImageFuzz::checkHeap(heap, ImageFuzz::heapBound(format, data, size, ceiling));
      !broken.empty())
    return broken;
  if (!thumbnail) return kxrxLastFailure().status == Kxcore::eOk ? "no thumbnail and no reason" : "";
  if (thumbnail->width() != target.width || thumbnail->height() != target.height) return "not the size asked";
  if (thumbnail->bitCount() != 24 && thumbnail->bitCount() != 32) return "neither 24 nor 32 bits";
  return ImageFuzz::checkBitmap(*thumbnail);
}

}  // namespace ThumbnailFuzz
