#include <cstring>
#include <memory>

#include "host/kxerror.h"
#include "host/raster_image.h"
#include "host/vimg.h"
#include "platform/imaging/codecs.h"
#include "platform/imaging/preview_cache.h"
#include "platform/imaging/shared_rows.h"

namespace Vimg {

namespace {

constexpr int kUtf16Characters = 2;

std::unique_ptr<ByteSource> openNamedFile(const std::u16string& path) {
  if (path.empty()) {
    kxrxSetLastFailure(Kxcore::eCantOpenFile, u"the file name is empty");
    return nullptr;
  }
  // The system would stop at the zero and open another file than the one named.
  if (path.find(u'\0') != std::u16string::npos) {
    kxrxSetLastFailure(Kxcore::eCantOpenFile, u"the file name holds a zero");
    return nullptr;
  }
  return openFileSource(path);
}

std::unique_ptr<Bitmap> decodeFileAt(const std::u16string& path) {
  const std::unique_ptr<ByteSource> file = openNamedFile(path);
  if (!file) return nullptr;
  std::unique_ptr<Bitmap> bitmap = decodeAny(*file);
  // A failed read is no end of the file: what the decoder made of the bytes
  // before it lacks bytes the file has.
  if (file->readFailed()) {
    kxrxSetLastFailure(Kxcore::eFileReadError, u"reading the file failed");
    return nullptr;
  }
  return bitmap;
}

}  // namespace

// The text ends at its first zero unit or at byteCount, whichever comes
// first; an odd last byte is half a unit and is dropped. Other character
// types are not text this library reads: the name stays empty.
StringBuffer::StringBuffer(const void* bytes, size_t byteCount, int characterType) {
  if (!bytes || characterType != kUtf16Characters) {
    kxrxSetLastFailure(Kxcore::eCantOpenFile, u"the file name is not UTF-16 text");
    return;
  }
  const auto* units = static_cast<const uint8_t*>(bytes);
  for (size_t i = 0; i + 1 < byteCount; i += 2) {
    char16_t unit;
    std::memcpy(&unit, units + i, sizeof unit);  // the bytes need not be aligned
    if (unit == 0) break;
    text_ += unit;
  }
}

// Type 0 names a file by its path; no other type names anything here.
FileSpecifier::FileSpecifier(const StringBuffer& name, int type) {
  if (type == 0) path_ = name.text();
}

FileReadDescriptor::FileReadDescriptor(const FileSpecifier& file) : path_(file.path()) {}

UserBuffer::UserBuffer() = default;

UserBuffer::~UserBuffer() { clear(); }

// The values come from another process: each is checked before the rows are
// trusted to lie where they are said to.
bool UserBuffer::attachPixels(uint64_t byteSize, uint64_t stride, Size size, const DataModel& model,
                              const char* pixelSourceName) {
  clear();
  if (!pixelSourceName || !*pixelSourceName) {
    kxrxSetLastFailure(Kxcore::eInvalidImageData, u"no pixel object is named");
    return false;
  }
  const int32_t bitCount = model.bitsPerPixelCode;
  if (model.dataType != DataModel::kDibRows || model.value < 0 ||
      (bitCount != 1 && bitCount != 4 && bitCount != 8 && bitCount != 24 && bitCount != 32)) {
    kxrxSetLastFailure(Kxcore::eInvalidImageData, u"the pixels are not of a data model this library knows");
    return false;
  }
  if (size.width <= 0 || size.height <= 0 || stride != kxrxBmpRowBytes(uint32_t(size.width), uint32_t(bitCount)) ||
      byteSize != stride * uint64_t(size.height)) {
    kxrxSetLastFailure(Kxcore::eInvalidImageData, u"the size, stride and byte size of the pixels do not agree");
    return false;
  }
  const std::shared_ptr<const SharedRows> rows = mapSharedRows(pixelSourceName);
  if (!rows) return false;
  if (rows->size < byteSize) {
    kxrxSetLastFailure(Kxcore::eInvalidImageData, u"the pixel object is smaller than its rows");
    return false;
  }
  std::unique_ptr<Bitmap> bitmap =
      Bitmap::wrapRows(uint32_t(size.width), uint32_t(size.height), uint32_t(bitCount), rows->bytes, rows);
  if (!bitmap) return false;
  // The resolution comes in dots per metre; the record keeps dots per centimetre.
  if (model.value > 0) bitmap->setResolution(model.value / 100.0, model.value / 100.0, 2);
  bitmap_ = bitmap.release();
  return true;
}

int UserBuffer::decodeMemory(const void* bytes, uint32_t length) {
  clear();
  if (!bytes || length == 0) {
    kxrxSetLastFailure(Kxcore::eInvalidImageData, u"there are no bytes to decode");
    return 1;
  }
  bitmap_ = decodeAny(MemorySource(bytes, length)).release();
  return bitmap_ ? 0 : 1;
}

int UserBuffer::decodeFile(const std::u16string& path) {
  clear();
  bitmap_ = decodeFileAt(path).release();
  return bitmap_ ? 0 : 1;
}

int UserBuffer::decodeFileInto(const std::u16string& path, const RowMemory& rows) {
  clear();
  if (!rows.allocate) {
    kxrxSetLastFailure(Kxcore::eInvalidImageData, u"no allocator is given for the image's rows");
    return 1;
  }
  const CallerRows callerRows(rows);
  bitmap_ = decodeFileAt(path).release();
  return bitmap_ ? 0 : 1;
}

PreviewFile UserBuffer::decodePreviewFile(const std::u16string& path, Size size) {
  clear();
  const std::unique_ptr<ByteSource> file = openNamedFile(path);
  if (!file) return PreviewFile::kBad;
  std::unique_ptr<Bitmap> preview;
  const PreviewFile outcome = decodeCachedPreview(*file, size, preview);
  if (preview) {
    preview->setFormatName(formatName(Format::kPng));
    bitmap_ = preview.release();
  }
  return outcome;
}

const DibRecord* UserBuffer::dibRecord(int which) const {
  return bitmap_ && which == 0 ? bitmap_->record() : nullptr;
}

void UserBuffer::formatNameOf(std::string& name) const { name = bitmap_ ? bitmap_->formatName() : ""; }

int UserBuffer::resolutionUnit() const { return bitmap_ ? bitmap_->resolutionUnit() : 0; }

void UserBuffer::clear() {
  delete bitmap_;
  bitmap_ = nullptr;
}

bool UserBuffer::setPalette(const void* bytes, uint64_t length) {
  if (!bitmap_) {
    kxrxSetLastFailure(Kxcore::eNotApplicable, u"there is no image to give a palette");
    return false;
  }
  if (length % sizeof(RgbQuad) != 0 || (!bytes && length != 0)) {
    kxrxSetLastFailure(Kxcore::eInvalidImageData, u"a palette is whole 4-byte entries");
    return false;
  }
  return bitmap_->setPalette(static_cast<const RgbQuad*>(bytes), length / sizeof(RgbQuad));
}

Image::Image() : buffer_(new UserBuffer) {}

Image::Image(const Image& other) : buffer_(new UserBuffer) {
  if (other.buffer_->bitmap_) buffer_->bitmap_ = other.buffer_->bitmap_->copy().release();
}

Image::Image(FileReadDescriptor* file, DataModel::TileSize) : buffer_(new UserBuffer) {
  const std::unique_ptr<FileReadDescriptor> owned(file);
  if (!file) {
    kxrxSetLastFailure(Kxcore::eCantOpenFile, u"there is no file to read");
    return;
  }
  buffer_->decodeFile(file->path());
}

Image::~Image() { delete buffer_; }

bool Image::isValid() const { return buffer_->bitmap_ != nullptr; }

Size Image::size() const {
  const Bitmap* bitmap = buffer_->bitmap_;
  return bitmap ? Size{int32_t(bitmap->width()), int32_t(bitmap->height())} : Size{0, 0};
}

}  // namespace Vimg
