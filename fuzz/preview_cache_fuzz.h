#pragma once
// The preview cache's reading: the input is the cached preview of a source
// file, put where the cache names it, and decoded as the module decodes a
// cached preview, at the size it asks; one that does not decode is removed,
// as the module removes it. A plain function, so that the fuzz target and
// its replay program run the very same checks.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>

#include "fuzz/heap_peak.h"
#include "fuzz/image_fuzz.h"
#include "fuzz/input_file.h"
#include "host/kxerror.h"
#include "host/kxmemory.h"
#include "host/vimg.h"
#include "tests/host_path.h"

namespace PreviewCacheFuzz {

// The size the module asks of the preview. Bit 1 of the last byte takes the
// one the input's header would state, so that its rows are decoded; else
// the preview of a 3 : 2 source, which an input of another size fails.
inline Vimg::Size askedSize(const uint8_t* data, size_t size) {
  if (size == 0 || !(data[size - 1] & 2) || size < 24) return {1920, 1280};
  const auto big32 = [&](size_t at) {
    return int32_t((uint32_t(data[at]) << 24 | uint32_t(data[at + 1]) << 16 | uint32_t(data[at + 2]) << 8 | data[at + 3]) &
                   0x7FFFFFFF);
  };
  return {big32(16), big32(20)};
}

// Bit 0 of the last byte (which stays part of the data) lowers the ceiling.
// A preview that decodes is a sound image of the size asked; one that does
// not leaves the image empty and has a reason, and is kept only for what
// says nothing of the file (the ceiling, memory); either way within the heap
// its format may take.
inline std::string checkInput(const FuzzFiles::InputFile& source, const uint8_t* data, size_t size) {
  const uint64_t ceiling = size > 0 && (data[size - 1] & 1) ? ImageFuzz::kSmallCeiling : ImageFuzz::kCeiling;
  kxrxSetDecodedBytesLimit(ceiling);
  std::u16string cached;
  Vimg::GetMd5TempFile(source.units(), cached);
  if (cached.empty()) return "the cache names no file for the source";
  const FuzzFiles::InputFile preview(kxtest::toPath(KxString(cached.c_str())));
  if (!preview.write(data, size)) return "cannot write the cached preview";

  const std::string format = Vimg::ImageUtils::fileFormatName(preview.units());
  const Vimg::Size asked = askedSize(data, size);
  const HeapPeak::Scope heap;
  kxrxClearLastFailure();
  std::string broken;
  Vimg::Image image;
  const Vimg::PreviewFile outcome = image.getUserBuffer()->decodePreviewFile(cached, asked);
  const Kxcore::ErrorStatus status = kxrxLastFailure().status;
  if (outcome == Vimg::PreviewFile::kDecoded) {
    const Vimg::DibRecord* record = image.getUserBuffer()->dibRecord(0);
    if (!record) return "a decoded preview without a record";
    broken = ImageFuzz::checkRecord(*record);
    const Vimg::Size shown = image.size();
    if (broken.empty() && (shown.width != asked.width || shown.height != asked.height))
      broken = "the preview is not of the size asked";
  } else if (image.isValid()) {
    broken = "a preview not decoded left an image";
  } else if (status == Kxcore::eOk) {
    broken = "no preview and no reason";
  } else if ((outcome == Vimg::PreviewFile::kNotNow) !=
             (status == Kxcore::eOverDecodedBytesLimit || status == Kxcore::eOutOfMemory)) {
    broken = "a preview kept for what is the file's fault, or removed for what is not";
  }
  std::error_code ignored;
  std::filesystem::remove(preview.path(), ignored);
  if (!broken.empty()) return broken;
  return ImageFuzz::checkHeap(heap, ImageFuzz::heapBound(format, data, size, ceiling));
}

}  // namespace PreviewCacheFuzz
