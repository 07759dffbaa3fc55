#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "host/gdiplus.h"
#include "host/kxerror.h"
#include "host/os.h"
#include "host/vimg.h"
#include "loader/ex_gi_image_impl.h"
#include "loader/large_image.h"
#include "loader/loader_objects.h"

namespace {

namespace Gdip = KxGdiplus;

// One GDI+ start and its shut-down; a start that failed is not shut down.
class GdiplusSession {
 public:
  GdiplusSession() {
    const Gdip::GdiplusStartupInput input{1, nullptr, 0, 0};
    m_started = Gdip::GdiplusStartup(&m_token, &input, nullptr) == Gdip::Ok;
  }
  ~GdiplusSession() {
    if (m_started) Gdip::GdiplusShutdown(m_token);
  }
  GdiplusSession(const GdiplusSession&) = delete;
  GdiplusSession& operator=(const GdiplusSession&) = delete;

 private:
  uintptr_t m_token = 0;
  bool m_started = false;
};

// Every GDI+ image is disposed of on every way out.
struct DisposeImage {
  void operator()(Gdip::GpImage* image) const { Gdip::GdipDisposeImage(image); }
};
using GdipImagePtr = std::unique_ptr<Gdip::GpImage, DisposeImage>;

uint64_t imageWidth(Gdip::GpImage* image) {
  uint32_t width = 0;
  return Gdip::GdipGetImageWidth(image, &width) == Gdip::Ok ? width : 0;
}

uint64_t imageHeight(Gdip::GpImage* image) {
  uint32_t height = 0;
  return Gdip::GdipGetImageHeight(image, &height) == Gdip::Ok ? height : 0;
}

bool fileExists(const std::u16string& path) {
  return !path.empty() && KxOs::fileKind(KxString(path.c_str())) == KxOs::FileKind::kRegular;
}

// The preview cached in previewFile for a source of that size, when it is a
// whole PNG of the source's preview size. What else lies there (a preview
// cut short, of another size, a huge picture planted there, no PNG at all)
// is removed, so that the preview is made again. One that this process
// cannot decode now (past the host's ceiling of decoded bytes, for want of
// memory) is no fault of the file: it stays for a later opening, and
// outOfReach says so.
std::unique_ptr<Vimg::Image> cachedPreview(const std::u16string& previewFile, uint64_t sourceWidth,
                                           uint64_t sourceHeight, bool& outOfReach) {
  // A side the arithmetic takes to nothing is the one row or column the
  // imaging library renders it as.
  Vimg::Size size = KxLoader::previewSize(sourceWidth, sourceHeight);
  size = {std::max(size.width, 1), std::max(size.height, 1)};
  auto preview = std::make_unique<Vimg::Image>();
  const Vimg::PreviewFile outcome = preview->getUserBuffer()->decodePreviewFile(previewFile, size);
  outOfReach = outcome == Vimg::PreviewFile::kNotNow;
  if (outcome == Vimg::PreviewFile::kDecoded) return preview;
  if (outcome == Vimg::PreviewFile::kBad) KxOs::deleteFile(KxString(previewFile.c_str()));
  return nullptr;
}

// The preview rendered by GDI+ and saved as PNG into previewFile; false
// when any step fails. The PNG goes to a name of its own first and is
// renamed into place whole, so that an interrupted save never leaves a
// preview that later openings would trust.
bool saveGdiplusPreview(const char16_t* path, const std::u16string& previewFile, uint64_t sourceWidth,
                        uint64_t sourceHeight) {
  const GdiplusSession session;
  Gdip::GpBitmap* bitmap = nullptr;
  if (Gdip::GdipCreateBitmapFromFile(path, &bitmap) != Gdip::Ok) return false;
  const GdipImagePtr source(bitmap);
  const Vimg::Size size = KxLoader::previewSize(sourceWidth, sourceHeight);
  Gdip::GpImage* thumbnail = nullptr;
  if (Gdip::GdipGetImageThumbnail(source.get(), uint32_t(size.width), uint32_t(size.height), &thumbnail, nullptr,
                                  nullptr) != Gdip::Ok)
    return false;
  const GdipImagePtr preview(thumbnail);
  Vimg::Guid png{};
  Vimg::GetEncoderClassID(u"image/png", &png);
  if (previewFile.empty()) return false;
  const KxString target(previewFile.c_str());
  const KxString part = target + u".part" + KxString::fromUtf8(std::to_string(KxOs::currentProcessId()));
  Gdip::GdipSaveImageToFile(preview.get(), part.kwszPtr(), &png, nullptr);
  if (!KxOs::moveFileReplacing(part, target)) {
    KxOs::deleteFile(part);
    return false;
  }
  return true;
}

}  // namespace

namespace KxLoader {

namespace {
constexpr uint64_t kLargeSide = 1920;
constexpr uint64_t kLargeBytes = 0x4000000;
}  // namespace

bool isLarge(uint64_t width, uint64_t height, uint64_t estimatedBytes) {
  return (width > kLargeSide || height > kLargeSide) && estimatedBytes > kLargeBytes;
}

uint64_t gdiplusEstimate(uint64_t width, uint64_t height, int32_t pixelFormat) {
  const uint64_t bitsPerPixel = (uint64_t(uint32_t(pixelFormat)) >> 8) & 0xFF;
  return ((height * bitsPerPixel + 31) >> 5) * width * 4;
}

Vimg::Size previewSize(uint64_t sourceWidth, uint64_t sourceHeight) {
  const double w = double(sourceWidth);
  const double h = double(sourceHeight);
  const double r = w / h;
  const double side = double(kLargeSide);
  return {int32_t(w > h ? side : r * side), int32_t(w < h ? side : (1.0 / r) * side)};
}

}  // namespace KxLoader

// Sizes from the headers: the library's fast information, else GDI+'s
// properties. False when neither can open the file.
bool KxExGiImageImpl::measure(const char16_t* path, Vimg::ImageInfo& info, uint64_t& estimate) {
  try {
    const GdiplusSession session;
    info = Vimg::ImageUtils::fastGetImageInfo(path);
    if (info.status == 1) {
      m_sourceWidth = info.width;
      m_sourceHeight = info.height;
      estimate = uint64_t(info.bytesPerPixel) * info.height * info.width;
    } else {
      Gdip::GpImage* opened = nullptr;
      if (Gdip::GdipLoadImageFromFile(path, &opened) != Gdip::Ok) return false;
      const GdipImagePtr image(opened);
      m_sourceWidth = imageWidth(image.get());
      m_sourceHeight = imageHeight(image.get());
      Gdip::PixelFormat format = 0;
      Gdip::GdipGetImagePixelFormat(image.get(), &format);
      const uint64_t height = imageHeight(image.get());
      const uint64_t width = imageWidth(image.get());
      estimate = KxLoader::gdiplusEstimate(width, height, format);
    }
    return true;
  } catch (...) {
    return false;
  }
}

bool KxExGiImageImpl::loadLargeImage(const char16_t* path) {
  // A load that succeeds leaves no reason behind: what failed on its way
  // (the library's measure of a file GDI+ then measures, the JPEG 2000
  // thumbnail tried for a file of another format) is no failure of it.
  const auto loaded = [](bool succeeded) {
    if (succeeded) kxrxClearLastFailure();
    return succeeded;
  };
  // What the object held goes first: a preview or the full image takes its place.
  replaceImage(nullptr);
  const size_t characters = std::char_traits<char16_t>::length(path);
  // A path the background load's buffers cannot hold whole is decoded here.
  if (characters >= kSourcePathCapacity) {
    m_sourcePath[0] = 0;
    return loaded(loadDirect(path));
  }
  std::copy(path, path + characters + 1, m_sourcePath);

  uint64_t estimate = 0;
  Vimg::ImageInfo info{};
  if (!measure(path, info, estimate)) return loaded(loadDirect(path));
  if (!KxLoader::isLarge(m_sourceWidth, m_sourceHeight, estimate)) return loaded(loadDirect(path));

  // The loader starts before the preview is made, so that it decodes the
  // file on another core meanwhile: the full image then costs one decode,
  // not a preview and a decode in turn. Nothing reads its block before the
  // preview is in place (image() polls only a previewing object), and a
  // preview that cannot be made gives the load up (the last to leave ends
  // the loader) before the file is decoded here.
  std::shared_ptr<KxLoader::PendingLoadRecord> load;
  std::string format;
  bool joined = false;
  try {
    load = joinBackgroundLoad();
    if (load) format = Vimg::ImageUtils::fileFormatName(path);
    joined = bool(load);
  } catch (...) {
    // No memory for the bookkeeping: the file is decoded here instead.
  }
  if (!joined) {
    if (load) giveUpBackgroundLoad(std::move(load));
    return loaded(loadDirect(path));
  }

  // The lock's own error goes to the caller, the load given up first;
  // nothing else leaves here.
  std::unique_lock<std::mutex> lock(KxLoader::loadLock, std::defer_lock);
  try {
    lock.lock();
  } catch (...) {
    giveUpBackgroundLoad(std::move(load));
    throw;
  }
  std::unique_ptr<Vimg::Image> preview;
  try {
    std::u16string previewFile;
    Vimg::GetMd5TempFile(path, previewFile);
    if (info.status == 1 && !previewFile.empty() && !fileExists(previewFile))
      Vimg::ImageUtils::getJP2Thumbnail(path, previewFile.c_str());
    // No other preview is made for one out of reach: one of its size would
    // be as well. The file is decoded directly instead.
    bool outOfReach = false;
    if (fileExists(previewFile)) preview = cachedPreview(previewFile, m_sourceWidth, m_sourceHeight, outOfReach);
    if (!preview && !outOfReach) {
      void* thumbnail = nullptr;
      if (Vimg::ImageUtils::GetThumbnailEx(path, &thumbnail) == 0 && thumbnail) {
        preview = std::make_unique<Vimg::Image>();
        preview->getUserBuffer()->fromBitmapHandle(thumbnail, nullptr, false);
        Vimg::deleteBitmapHandle(thumbnail);
      } else {
        if (saveGdiplusPreview(path, previewFile, m_sourceWidth, m_sourceHeight))
          preview = decodeFileImage(previewFile.c_str());
      }
    }
    if (preview && !preview->isValid()) preview.reset();
  } catch (...) {
    preview.reset();
  }
  lock.unlock();
  if (!preview) {
    giveUpBackgroundLoad(std::move(load));
    return loaded(loadDirect(path));
  }
  showPreview(std::move(preview), std::move(load), std::move(format));
  return loaded(true);
}
