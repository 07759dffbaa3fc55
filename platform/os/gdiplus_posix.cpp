// GDI+ over the imaging library. An image of a file knows only what its
// headers say until its pixels are wanted; a thumbnail holds its pixels,
// made by the library's reduced decoding. Only images this layer made and
// has not disposed of are looked into, so that a stray pointer is refused
// instead of read.
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <unordered_set>

#include "host/gdiplus.h"
#include "host/kxerror.h"

namespace KxGdiplus {

namespace {

struct Image final : GpBitmap {
  std::u16string file;  // empty for a thumbnail
  uint32_t width = 0;
  uint32_t height = 0;
  PixelFormat format = 0;
  std::unique_ptr<Vimg::CDib> pixels;  // a thumbnail's
};

std::mutex lock;
std::set<uintptr_t> tokens;
uintptr_t nextToken = 1;
std::unordered_set<const GpImage*> images;

bool started() {
  const std::lock_guard<std::mutex> hold(lock);
  return !tokens.empty();
}

// The image behind a handle of ours; null for anything else. As with GDI+,
// an image is not to be disposed of while another thread uses it.
const Image* lookUp(GpImage* handle) {
  const std::lock_guard<std::mutex> hold(lock);
  return handle && images.count(handle) ? static_cast<const Image*>(handle) : nullptr;
}

PixelFormat formatOf(uint32_t bitCount) {
  switch (bitCount) {
    case 1: return PixelFormat1bppIndexed;
    case 4: return PixelFormat4bppIndexed;
    case 8: return PixelFormat8bppIndexed;
    case 24: return PixelFormat24bppRGB;
    default: return PixelFormat32bppARGB;
  }
}

// What the imaging library's failure record says, in GDI+'s words.
Status failure() {
  switch (kxrxLastFailure().status) {
    case Kxcore::eCantOpenFile: return FileNotFound;
    case Kxcore::eFileWriteError:
    case Kxcore::eFileReadError: return Win32Error;
    case Kxcore::eOutOfMemory:
    case Kxcore::eOverDecodedBytesLimit: return OutOfMemory;
    default: return UnknownImageFormat;
  }
}

Status add(std::unique_ptr<Image> image, GpImage** handle) {
  if (!image) return OutOfMemory;
  const std::lock_guard<std::mutex> hold(lock);
  images.insert(image.get());
  *handle = image.release();
  return Ok;
}

Status open(const char16_t* filename, GpImage** handle) {
  if (!started()) return GdiplusNotInitialized;
  if (!filename || !handle) return InvalidParameter;
  *handle = nullptr;
  uint32_t width = 0, height = 0, bitCount = 0;
  if (!Vimg::ImageUtils::readImageHeader(filename, width, height, bitCount)) return failure();
  std::unique_ptr<Image> image(new (std::nothrow) Image);
  if (image) {
    image->file = filename;
    image->width = width;
    image->height = height;
    image->format = formatOf(bitCount);
  }
  return add(std::move(image), handle);
}

template <typename T>
Status property(GpImage* handle, T* out, T (*pick)(const Image& image)) {
  if (!started()) return GdiplusNotInitialized;
  const Image* image = lookUp(handle);
  if (!out || !image) return InvalidParameter;
  *out = pick(*image);
  return Ok;
}

}  // namespace

Status GdiplusStartup(uintptr_t* token, const GdiplusStartupInput* input, GdiplusStartupOutput* output) {
  if (!token || !input) return InvalidParameter;
  if (input->GdiplusVersion != 1) return UnsupportedGdiplusVersion;
  // No background thread runs here, so there is nothing to hook.
  if (output) *output = GdiplusStartupOutput{};
  const std::lock_guard<std::mutex> hold(lock);
  *token = nextToken++;
  tokens.insert(*token);
  return Ok;
}

void GdiplusShutdown(uintptr_t token) {
  const std::lock_guard<std::mutex> hold(lock);
  tokens.erase(token);
}

Status GdipLoadImageFromFile(const char16_t* filename, GpImage** image) { return open(filename, image); }

Status GdipCreateBitmapFromFile(const char16_t* filename, GpBitmap** bitmap) {
  GpImage* image = nullptr;
  const Status status = open(filename, bitmap ? &image : nullptr);
  if (bitmap) *bitmap = static_cast<Image*>(image);
  return status;
}

Status GdipGetImageWidth(GpImage* image, uint32_t* width) {
  return property<uint32_t>(image, width, [](const Image& i) { return i.width; });
}

Status GdipGetImageHeight(GpImage* image, uint32_t* height) {
  return property<uint32_t>(image, height, [](const Image& i) { return i.height; });
}

Status GdipGetImagePixelFormat(GpImage* image, PixelFormat* format) {
  return property<PixelFormat>(image, format, [](const Image& i) { return i.format; });
}

// Thumbnails are made of the files images stand for.
Status GdipGetImageThumbnail(GpImage* image, uint32_t thumbWidth, uint32_t thumbHeight, GpImage** thumbImage,
                             GetThumbnailImageAbort, void*) {
  if (!started()) return GdiplusNotInitialized;
  const Image* source = lookUp(image);
  if (!thumbImage || !source || thumbWidth == 0 || thumbHeight == 0) return InvalidParameter;
  *thumbImage = nullptr;
  if (source->file.empty()) return NotImplemented;
  std::unique_ptr<Vimg::CDib> pixels(Vimg::ImageUtils::getThumbnail(source->file.c_str(), thumbWidth, thumbHeight));
  if (!pixels) return failure();
  std::unique_ptr<Image> thumbnail(new (std::nothrow) Image);
  if (thumbnail) {
    thumbnail->width = thumbWidth;
    thumbnail->height = thumbHeight;
    thumbnail->format = formatOf(pixels->GetBitmapInfo()->bmiHeader.biBitCount);
    thumbnail->pixels = std::move(pixels);
  }
  return add(std::move(thumbnail), thumbImage);
}

// PNG only, written by the imaging library under a temporary name and
// renamed into place; the encoder takes no parameters. A file's image is
// decoded now, at its own size.
Status GdipSaveImageToFile(GpImage* image, const char16_t* filename, const Vimg::Guid* clsidEncoder,
                           const EncoderParameters*) {
  if (!started()) return GdiplusNotInitialized;
  const Image* source = lookUp(image);
  if (!filename || !clsidEncoder || !source) return InvalidParameter;
  Vimg::Guid png{};
  if (Vimg::GetEncoderClassID(u"image/png", &png) < 0 || std::memcmp(clsidEncoder, &png, sizeof png) != 0)
    return UnknownImageFormat;
  std::unique_ptr<Vimg::CDib> decoded;
  if (!source->pixels) {
    decoded.reset(Vimg::ImageUtils::getThumbnail(source->file.c_str(), source->width, source->height));
    if (!decoded) return failure();
  }
  const Vimg::CDib& pixels = decoded ? *decoded : *source->pixels;
  return Vimg::ImageUtils::writeDibPng(filename, pixels.GetBitmapInfo(), pixels.GetBits()) ? Ok : failure();
}

Status GdipDisposeImage(GpImage* image) {
  if (!started()) return GdiplusNotInitialized;
  {
    const std::lock_guard<std::mutex> hold(lock);
    if (!image || images.erase(image) == 0) return InvalidParameter;
  }
  delete static_cast<Image*>(image);
  return Ok;
}

}  // namespace KxGdiplus
