#pragma once
// The preview cache's reading: the input is the cached preview of a source
// file, put where the cache names it, and decoded as the module decodes a
// cached preview, by name through the library's naming chain; one that does
// not decode is removed, as the module removes it. A plain function, so
// that the fuzz target and its replay program run the very same checks.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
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

// The module's decoding of a file by name (the loaded image's decodeFileImage).
inline std::unique_ptr<Vimg::Image> decodeByName(const std::u16string& path) {
  const Vimg::StringBuffer name(path.c_str(), 2 * path.size() + 2, 2);
  const Vimg::FileSpecifier file(name, 0);
  return std::make_unique<Vimg::Image>(new Vimg::FileReadDescriptor(file), Vimg::DataModel::TileSize(5));
}

// Bit 0 of the last byte (which stays part of the data) lowers the ceiling.
// A preview that decodes is a sound image of the size its record gives; one
// that does not has a reason; either way within the heap its format may take.
inline std::string checkInput(const FuzzFiles::InputFile& source, const uint8_t* data, size_t size) {
  const uint64_t ceiling = size > 0 && (data[size - 1] & 1) ? ImageFuzz::kSmallCeiling : ImageFuzz::kCeiling;
  kxrxSetDecodedBytesLimit(ceiling);
  std::u16string cached;
  Vimg::GetMd5TempFile(source.units(), cached);
  if (cached.empty()) return "the cache names no file for the source";
  const FuzzFiles::InputFile preview(kxtest::toPath(KxString(cached.c_str())));
  if (!preview.write(data, size)) return "cannot write the cached preview";

  const std::string format = Vimg::ImageUtils::fileFormatName(preview.units());
  const HeapPeak::Scope heap;
  kxrxClearLastFailure();
  std::string broken;
  if (const std::unique_ptr<Vimg::Image> image = decodeByName(cached); image->isValid()) {
    const Vimg::DibRecord* record = image->getUserBuffer()->dibRecord(0);
    if (!record) return "a valid preview without a record";
    broken = ImageFuzz::checkRecord(*record);
    const Vimg::Size shown = image->size();
    if (broken.empty() &&
        (shown.width != record->bitmapInfo->bmiHeader.biWidth || uint32_t(shown.height) != record->rowCount))
      broken = "the preview's size is not its record's";
  } else if (kxrxLastFailure().status == Kxcore::eOk) {
    broken = "no preview and no reason";
  }
  std::error_code ignored;
  std::filesystem::remove(preview.path(), ignored);
  if (!broken.empty()) return broken;
  return ImageFuzz::checkHeap(heap, ImageFuzz::heapBound(format, data, size, ceiling));
}

}  // namespace PreviewCacheFuzz
