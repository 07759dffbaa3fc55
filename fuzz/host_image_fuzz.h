#pragma once
// The imaging library through the calls a host makes with a file's path:
// the input written to a file, then its format, its headers three ways, a
// decoding, a thumbnail and (for some inputs) the preview rendering that is
// also written to the cache. A plain function, so that each format's fuzz
// target and its replay program run the very same checks.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/heap_peak.h"
#include "fuzz/image_fuzz.h"
#include "fuzz/input_file.h"
#include "host/kxerror.h"
#include "host/kxmemory.h"
#include "host/vimg.h"
#include "platform/imaging/thumbnail.h"

namespace HostImageFuzz {

// The preview rendering's longer side, and what making it may take besides
// the decoding: the rendering, the handle's copy, the PNG written of it and
// the check's decoding of that, at 32 bits, with the area filter's sums.
constexpr uint32_t kPreviewSide = 1920;
constexpr uint64_t kPreviewBytes = 6ull * kPreviewSide * kPreviewSide * 4;

inline bool failureRecorded() { return kxrxLastFailure().status != Kxcore::eOk; }

// The three header readers agree with each other, and a failure says why.
inline std::string checkHeaders(const char16_t* path, Vimg::ImageInfo& info, uint32_t& bitCount) {
  kxrxClearLastFailure();
  info = Vimg::ImageUtils::fastGetImageInfo(path);
  uint32_t width = 0, height = 0;
  const bool read = Vimg::ImageUtils::readImageHeader(path, width, height, bitCount);
  if (!read && !failureRecorded()) return "no header and no reason";
  const bool decodable = Vimg::ImageUtils::checkFileDecodeability(path, nullptr);
  if ((info.status == 1) != read) return "the header readers disagree on whether there is one";
  // The decodability check also applies the decoders' size guards and the
  // host's ceiling, which a header alone passes.
  if (decodable && !read) return "decodable without a header";
  if (!read) return {};
  if (info.width != width || info.height != height || info.bytesPerPixel != int32_t((bitCount + 7) / 8))
    return "the header readers disagree on the size or depth";
  if (width == 0 || height == 0) return "a header of no pixels";
  if (bitCount != 1 && bitCount != 4 && bitCount != 8 && bitCount != 24 && bitCount != 32)
    return "header depth " + std::to_string(bitCount);
  return {};
}

// decodeFile, as the host's image decodes a file by name: an image and no
// error, or an error and a reason; the image as its headers said.
inline std::string checkDecode(const char16_t* path, const std::string& format, const Vimg::ImageInfo& info,
                               uint32_t bitCount) {
  Vimg::Image image;
  Vimg::UserBuffer& buffer = *image.getUserBuffer();
  kxrxClearLastFailure();
  const int status = buffer.decodeFile(path);
  const Vimg::DibRecord* record = buffer.dibRecord(0);
  if (status != 0) {
    if (record || image.isValid()) return "a failed decoding left an image";
    return failureRecorded() ? "" : "no image and no reason";
  }
  if (!record || !image.isValid()) return "a decoding reported as done left no image";
  if (const std::string broken = ImageFuzz::checkRecord(*record); !broken.empty()) return broken;
  std::string name;
  buffer.formatNameOf(name);
  if (name != format) return "decoded as " + name + ", sniffed as " + format;
  const Vimg::Size size = image.size();
  if (size.width != record->bitmapInfo->bmiHeader.biWidth || uint32_t(size.height) != record->rowCount)
    return "the image's size is not its record's";
  if (info.status == 1 && (info.width != uint32_t(size.width) || info.height != uint32_t(size.height) ||
                           bitCount != record->bitCount))
    return "the headers' size or depth differs from the image's";
  return {};
}

// getThumbnail at the size asked: exactly that, at 24 or 32 bits, or a reason.
inline std::string checkThumbnail(const char16_t* path, Vimg::Extent target) {
  kxrxClearLastFailure();
  const std::unique_ptr<Vimg::CDib> dib(Vimg::ImageUtils::getThumbnail(path, target.width, target.height));
  if (!dib) return failureRecorded() ? "" : "no thumbnail and no reason";
  const Vimg::BitmapInfo* info = dib->GetBitmapInfo();
  if (!info || !dib->GetBits()) return "a thumbnail without pixels";
  const uint32_t bits = info->bmiHeader.biBitCount;
  if (dib->GetWidth() != int32_t(target.width) || dib->GetHeight() != int32_t(target.height))
    return "the thumbnail is not the size asked";
  if (bits != 24 && bits != 32) return "a thumbnail of " + std::to_string(bits) + " bits";
  const uint64_t bytes = kxrxBmpRowBytes(target.width, bits) * target.height;
  unsigned sum = 0;
  for (uint64_t i = 0; i < bytes; ++i) sum += dib->GetBits()[i];
  ImageFuzz::readSum = sum;
  return {};
}

// GetThumbnailEx: a handle of the preview's size, the same rendering in the
// cache, or a failure, no handle and a reason.
inline std::string checkPreview(const char16_t* path, const Vimg::ImageInfo& info) {
  kxrxClearLastFailure();
  // Not null, so that a failure that leaves it as it was shows.
  void* handle = reinterpret_cast<void*>(uintptr_t(1));
  const int status = Vimg::ImageUtils::GetThumbnailEx(path, &handle);
  if (status != 0) {
    FuzzFiles::removePreview(path);
    if (handle) return "a failed preview left a handle";
    return failureRecorded() ? "" : "no preview and no reason";
  }
  if (!handle) return "a preview reported as made has no handle";
  Vimg::Image copy;
  const int copied = copy.getUserBuffer()->fromBitmapHandle(handle, nullptr, false);
  Vimg::deleteBitmapHandle(handle);
  if (!copied) return "the preview's handle cannot be read";
  const Vimg::DibRecord* record = copy.getUserBuffer()->dibRecord(0);
  if (const std::string broken = ImageFuzz::checkRecord(*record); !broken.empty()) return "preview: " + broken;
  if (info.status != 1) return "a preview of a file without headers";
  const Vimg::Extent expected = Vimg::thumbnailSize(info.width, info.height, kPreviewSide);
  const Vimg::Size size = copy.size();
  if (uint32_t(size.width) != expected.width || uint32_t(size.height) != expected.height)
    return "the preview is not the size the file's headers give it";

  std::u16string cached;
  Vimg::GetMd5TempFile(path, cached);
  if (cached.empty()) return {};
  Vimg::Image stored;
  const int decoded = stored.getUserBuffer()->decodeFile(cached);
  FuzzFiles::removePreview(path);
  if (decoded != 0) return "the cached preview does not decode";
  const Vimg::Size storedSize = stored.size();
  if (storedSize.width != size.width || storedSize.height != size.height) return "the cached preview is another size";
  return {};
}

// Options come from the input's last two bytes, which stay part of the
// data: bit 0 of the last lowers the ceiling; the rest of it and the low six
// bits of the other size the thumbnail (1 to 64 a side); the other's two
// high bits both set ask for the preview rendering too. Every call may take
// no more heap than the file's format lets it expand to under the ceiling.
inline std::string checkInput(const FuzzFiles::InputFile& file, const uint8_t* data, size_t size) {
  const uint8_t last = size > 0 ? data[size - 1] : 0;
  const uint8_t other = size > 1 ? data[size - 2] : 0;
  const uint64_t ceiling = last & 1 ? ImageFuzz::kSmallCeiling : ImageFuzz::kCeiling;
  kxrxSetDecodedBytesLimit(ceiling);
  if (!file.write(data, size)) return "cannot write the input's file";
  const char16_t* path = file.units();
  const bool preview = (other & 0xC0) == 0xC0;

  const HeapPeak::Scope heap;
  const std::string format = Vimg::ImageUtils::fileFormatName(path);
  Vimg::ImageInfo info{};
  uint32_t bitCount = 0;
  std::string broken = checkHeaders(path, info, bitCount);
  if (broken.empty()) broken = checkDecode(path, format, info, bitCount);
  if (broken.empty()) broken = checkThumbnail(path, Vimg::Extent{other % 64 + 1u, last / 4u % 64 + 1});
  if (broken.empty() && preview) broken = checkPreview(path, info);
  if (!broken.empty()) return broken;
  return ImageFuzz::checkHeap(heap, ImageFuzz::heapBound(format, data, size, ceiling) + (preview ? kPreviewBytes : 0));
}

}  // namespace HostImageFuzz
