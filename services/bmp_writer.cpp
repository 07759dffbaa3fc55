#include "services/bmp_writer.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>
#include <random>

#include "host/kx_object_impl.h"
#include "host/kx_smart_ptr.h"
#include "host/kxerror.h"
#include "host/os.h"
#include "host/plain_array.h"
#include "image/ex_gi_raster_image_main.h"
#include "image/swapped_rb_image.h"
#include "module/ex_raster_module.h"
#include "services/raster_types.h"

namespace {

constexpr uint32_t kFileHeaderSize = 14;
constexpr uint32_t kInfoHeaderSize = 40;
constexpr uint32_t kHeadersSize = kFileHeaderSize + kInfoHeaderSize;

[[noreturn]] void refuseTooLarge() {
  throw KxError(Kxcore::eNotApplicable, u"The image is too large for a BMP file");
}

// The units codes defaultResolution answers with.
constexpr unsigned char kPerCentimetre = 2;
constexpr unsigned char kPerMetre = 3;
constexpr unsigned char kPerInch = 5;

// The BMP field is a signed 32-bit number of pixels per metre. A value per
// metre keeps its whole part; one per centimetre or per inch is converted
// and rounded to the nearest, so that a file's 72 dpi comes back as the 2835
// its own writer would write. Any other units code, or what the field cannot
// hold (or NaN), becomes 0, which readers take as no resolution.
int32_t resolutionField(double value, unsigned char units) {
  double perMetre = 0.0;
  switch (units) {
    case kPerMetre: perMetre = value; break;
    case kPerCentimetre: perMetre = std::round(value * 100.0); break;
    case kPerInch: perMetre = std::round(value * 10000.0 / 254.0); break;
    default: return 0;
  }
  if (!(perMetre > -2147483649.0 && perMetre < 2147483648.0)) return 0;
  return int32_t(perMetre);
}

class LittleEndianWriter {
 public:
  explicit LittleEndianWriter(uint8_t* out) : m_out(out) {}
  void u16(uint16_t value) {
    *m_out++ = uint8_t(value);
    *m_out++ = uint8_t(value >> 8);
  }
  void u32(uint32_t value) {
    u16(uint16_t(value));
    u16(uint16_t(value >> 16));
  }

 private:
  uint8_t* m_out;
};

// A palette that delivers fewer bytes than it announced leaves zeros.
void writePalette(const KxGiRasterImage& image, const BmpFileLayout& layout, KxRxStream& stream) {
  PlainArray<uint8_t> palette{int(layout.imagePaletteSize)};
  std::memset(palette.data(), 0, layout.imagePaletteSize);
  image.paletteData(palette.data());
  if (layout.imageEntryBytes == 4) {
    stream.writeBytes(palette.data(), layout.paletteSize);
    return;
  }
  constexpr uint32_t kEntriesPerWrite = 256;
  uint8_t entries[4 * kEntriesPerWrite];
  const uint32_t count = layout.paletteSize / 4;
  const int red = layout.redFirstEntries ? 0 : 2;
  for (uint32_t first = 0; first < count; first += kEntriesPerWrite) {
    const uint32_t n = std::min(kEntriesPerWrite, count - first);
    for (uint32_t k = 0; k < n; ++k) {
      const uint8_t* from = palette.data() + size_t(first + k) * 3;
      uint8_t* to = entries + 4 * k;
      to[0] = from[2 - red];
      to[1] = from[1];
      to[2] = from[red];
      to[3] = 0;
    }
    stream.writeBytes(entries, 4 * n);
  }
}

}  // namespace

BmpFileLayout bmpLayoutOf(const KxGiRasterImage& image) {
  BmpFileLayout layout;
  layout.width = image.pixelWidth();
  layout.height = image.pixelHeight();
  double x = 0.0;
  double y = 0.0;
  const unsigned char units = image.defaultResolution(x, y);
  layout.resolutionX = resolutionField(x, units);
  layout.resolutionY = resolutionField(y, units);
  const unsigned depth = image.colorDepth();
  const unsigned paletteSize = image.paletteDataSize();
  // The record of an image with a palette describes its entries.
  if (paletteSize != 0 && image.numColors() != 0) {
    const PixelFormatInfo format = image.pixelFormat();
    if (format.isRGB() || format.isBGR()) {
      layout.imageEntryBytes = 3;
      layout.redFirstEntries = format.isRGB();
    }
  }
  layout.imageRowSize = image.scanLineSize();

  // Width and height are signed in the file (a negative height would mean
  // rows top row first), the depth is 16-bit, and file size and pixel offset
  // are 32-bit: an image beyond that is refused rather than written with
  // wrapped fields.
  if (layout.width > INT32_MAX || layout.height > INT32_MAX || depth > UINT16_MAX) refuseTooLarge();
  const uint64_t rowSize = kxrxBmpRowBytes(layout.width, depth);
  if (rowSize > UINT32_MAX) refuseTooLarge();
  layout.rowSize = uint32_t(rowSize);
  layout.depth = uint16_t(depth);
  // No palette array holds 2 GiB or more; such a size is not a palette.
  layout.imagePaletteSize = paletteSize > INT32_MAX ? 0 : paletteSize;
  // Whole 3-byte entries become 4-byte ones.
  const uint64_t filePaletteSize = layout.imageEntryBytes == 3 ? uint64_t(layout.imagePaletteSize) / 3 * 4
                                                               : layout.imagePaletteSize;
  const uint64_t pixelOffset = kHeadersSize + filePaletteSize;
  const uint64_t fileSize = pixelOffset + rowSize * layout.height;
  if (fileSize > UINT32_MAX) refuseTooLarge();
  layout.paletteSize = uint32_t(filePaletteSize);
  layout.pixelOffset = uint32_t(pixelOffset);
  layout.fileSize = uint32_t(fileSize);
  return layout;
}

void writeBmp(const KxGiRasterImage& image, const BmpFileLayout& layout, KxRxStream& stream) try {
  uint8_t header[kHeadersSize];
  LittleEndianWriter field(header);
  field.u16(0x4D42);  // "BM"
  field.u32(layout.fileSize);
  field.u32(0);
  field.u32(layout.pixelOffset);
  field.u32(kInfoHeaderSize);
  field.u32(layout.width);
  field.u32(layout.height);  // positive: bottom row first
  field.u16(1);              // planes
  field.u16(layout.depth);
  field.u32(0);  // no compression
  field.u32(0);  // image size, implied when uncompressed
  field.u32(uint32_t(layout.resolutionX));
  field.u32(uint32_t(layout.resolutionY));
  field.u32(0);  // colours used
  field.u32(0);  // important colours
  stream.writeBytes(header, sizeof header);

  if (layout.paletteSize > 0) writePalette(image, layout, stream);

  const uint64_t pixelBytes = uint64_t(layout.rowSize) * layout.height;
  if (pixelBytes == 0) return;
  const unsigned char* rows = image.scanLinesAddr();
  if (rows && layout.imageRowSize == layout.rowSize) {
    stream.writeBytes(rows, pixelBytes);
    return;
  }

  // scanLines fills a whole row of the image's own size, which may be longer
  // than the BMP row; only the BMP row goes to the stream. A shorter image
  // row leaves the cleared tail as padding.
  const uint32_t bufferSize = std::max(layout.rowSize, layout.imageRowSize);
  if (bufferSize > INT32_MAX) throw KxError(Kxcore::eOutOfMemory);
  PlainArray<uint8_t> row{int(bufferSize)};
  std::memset(row.data(), 0, bufferSize);
  for (uint32_t i = 0; i < layout.height; ++i) {
    image.scanLines(row.data(), i, 1);
    stream.writeBytes(row.data(), layout.rowSize);
  }
} catch (const std::bad_alloc&) {
  // Buffers that cannot be had fail as the host's arrays do.
  throw KxError(Kxcore::eOutOfMemory, u"there is not enough memory to write the image");
}

void writeBmp(const KxGiRasterImage& image, KxRxStream& stream) {
  writeBmp(image, bmpLayoutOf(image), stream);
}

namespace {

// The host's disposition that needs the name free, so that two saves never
// write one temporary file.
constexpr uint32_t kCreateNew = 1;

KxSmartPtr<KxRxStream> openForWriting(const KxString& path, uint32_t disposition) {
  KxSmartPtr<KxRxStream> stream;
  kxrxSystemServices()->openFile(stream, path, KxRxSystemServices::kAccessWrite,
                                 KxRxSystemServices::kShareDenyNo, disposition);
  return stream;
}

[[noreturn]] void failWithSystemReason(Kxcore::ErrorStatus status, const KxString& fileName) {
  throw KxError_FileException(status, fileName, KxOs::lastErrorText());
}

void appendDigits(KxString& text, uint64_t value, unsigned base) {
  char16_t digits[24];
  int count = 0;
  do {
    digits[count++] = u"0123456789abcdef"[value % base];
    value /= base;
  } while (value);
  while (count) text += digits[--count];
}

// ".NAME.kxsave-", how the names of target's temporaries begin; the name
// part is cut so that a whole temporary's name stays a valid file name.
KxString temporaryPrefixOf(const KxString& target) {
  const int nameStart = KxOs::pathFindFileName(target);
  int kept = std::min(target.length() - nameStart, 64);
  const char16_t last = kept > 0 ? target.kwszPtr()[nameStart + kept - 1] : u'\0';
  if (last >= 0xD800 && last <= 0xDBFF) --kept;  // never half a character
  return KxString(u".") + target.mid(nameStart, kept) + KxString(u".kxsave-");
}

// A name beside target that no other save uses: ".NAME.kxsave-PID-RANDOM.tmp".
// What a killed save leaves behind shows what it is and which process made
// it.
KxString temporaryNameBeside(const KxString& target) {
  std::random_device random;
  const uint64_t unique = uint64_t(random()) << 32 | random();
  KxString name = target.left(KxOs::pathFindFileName(target)) + temporaryPrefixOf(target);
  appendDigits(name, KxOs::currentProcessId(), 10);
  name += u'-';
  appendDigits(name, unique, 16);
  return name + KxString(u".tmp");
}

// The process id in "PID-RANDOM.tmp", what follows the prefix in a
// temporary's name as temporaryNameBeside writes it (decimal without leading
// zeros, then at most 16 lower-case hexadecimal digits); 0 for anything else.
unsigned long temporaryOwner(const KxString& rest) {
  const char16_t* text = rest.kwszPtr();
  uint64_t id = 0;
  int at = 0;
  if (text[0] < u'1' || text[0] > u'9') return 0;
  for (; text[at] >= u'0' && text[at] <= u'9'; ++at) {
    id = id * 10 + unsigned(text[at] - u'0');
    if (id > 0xFFFFFFFFu) return 0;
  }
  if (text[at++] != u'-') return 0;
  const int digits = at;
  while ((text[at] >= u'0' && text[at] <= u'9') || (text[at] >= u'a' && text[at] <= u'f')) ++at;
  if (at == digits || at - digits > 16 || rest.mid(at) != u".tmp") return 0;
  return static_cast<unsigned long>(id);
}

// Removes the temporaries that saves of target killed on the way left behind:
// those whose process is gone. One whose process runs may be a save at work
// (or its id has been given to another process since: the file stays, the
// safe side). Names cut to the same 64 characters share their temporaries'
// prefix, and what this removes of another such target is left by a process
// that is gone as well. Whatever fails here is no concern of the save.
void removeTemporariesOfEndedSaves(const KxString& target) {
  try {
    const KxString folder = target.left(KxOs::pathFindFileName(target));
    const KxString prefix = temporaryPrefixOf(target);
    for (const KxString& name : KxOs::fileNamesStartingWith(folder, prefix)) {
      const unsigned long owner = temporaryOwner(name.mid(prefix.length()));
      if (owner != 0 && KxOs::processIsGone(owner)) KxOs::deleteFile(folder + name);
    }
  } catch (const std::bad_alloc&) {
  }
}

// Writes the whole file under a temporary name beside the target and renames
// it over the target once every byte is written: a failure or a crash at any
// point leaves the old file as it was. Over an existing file every byte is on
// the disk before the rename, so that a power loss leaves the old file or the
// new one; a new name has no old file to keep, and saves there at the speed
// of a plain write. A symbolic link keeps pointing where it did.
void replaceWithBmp(const KxGiRasterImage& image, const BmpFileLayout& layout, const KxString& fileName,
                    bool exists) {
  const KxString target = KxOs::finalPathName(fileName);
  // A rename needs write access to the folder only: a file this process may
  // not write stays refused, as opening it to write would be.
  if (exists && !KxOs::canWriteFile(target)) failWithSystemReason(Kxcore::eCantOpenFile, fileName);
  // Before this save takes room of its own.
  removeTemporariesOfEndedSaves(target);
  const KxString temporary = temporaryNameBeside(target);
  bool created = false;
  try {
    {
      KxSmartPtr<KxRxStream> stream = openForWriting(temporary, kCreateNew);
      created = true;
      // Before the first byte, so that a private file's new content is
      // never readable by others.
      if (exists && !KxOs::copyFilePermissions(target, temporary))
        failWithSystemReason(Kxcore::eCantOpenFile, fileName);
      writeBmp(image, layout, *stream);
      // Releasing closes too, but could not report a failure.
      kxrxCloseStream(*stream);
    }
    if (exists && !KxOs::flushFileBuffers(temporary)) failWithSystemReason(Kxcore::eFileWriteError, fileName);
    if (!KxOs::moveFileReplacing(temporary, target)) failWithSystemReason(Kxcore::eCantOpenFile, fileName);
  } catch (const KxError_FileException& error) {
    if (created) KxOs::deleteFile(temporary);
    throw KxError_FileException(error.code(), fileName, error.reason());
  } catch (...) {
    if (created) KxOs::deleteFile(temporary);
    throw;
  }
}

}  // namespace

// A view showing a preview is saved once its full image is in place: the
// preview's rows are not the file's.
bool ExRasterModule::saveImageToFile(const KxGiRasterImage* image, const KxString& fileName,
                                     uint32_t type, KxRxFlagsChain) {
  if (!image || type != RasterType::kBmp) return false;
  if (!waitForFullImage(*image)) return false;
  // A BMP file holds blue first: red-first images are written through a
  // view that exchanges the two. The view does not count the image, which
  // the caller keeps alive for this call.
  KxSmartPtr<KxGiRasterImage> swapped;
  if (image->pixelFormat().isRGB() || image->pixelFormat().isRGBA())
    swapped = kxrxCreateCounted<KxGiRasterImage, KxGiSwappedRBImage>(image);
  const KxGiRasterImage& source = swapped ? *swapped : *image;

  // An image too large for a BMP file is refused before any file is created.
  const BmpFileLayout layout = bmpLayoutOf(source);
  const KxOs::FileKind kind = KxOs::fileKind(fileName);
  if (kind != KxOs::FileKind::kOther && KxOs::pathFindFileName(fileName) < fileName.length()) {
    replaceWithBmp(source, layout, fileName, kind == KxOs::FileKind::kRegular);
    return true;
  }
  // A device or a FIFO cannot be replaced, only written; a folder, a name
  // without a file name part or one the system would not describe fails at
  // open with its reason.
  KxSmartPtr<KxRxStream> stream = openForWriting(fileName, KxRxSystemServices::kCreateAlways);
  writeBmp(source, layout, *stream);
  stream->flush();
  return true;
}

bool ExRasterModule::saveImageByExtension(const KxGiRasterImage* image, const KxString& fileName,
                                          KxRxFlagsChain flags) {
  if (fileName.right(4).compareNoCase(u".bmp") != 0) return false;
  return saveImageToFile(image, fileName, RasterType::kBmp, flags);
}

bool ExRasterModule::saveImageToStream(const KxGiRasterImage* image, uint32_t type,
                                       KxRxStream* stream) {
  if (type != RasterType::kBmp || !image || !stream) return false;
  if (!waitForFullImage(*image)) return false;
  try {
    writeBmp(*image, *stream);
  } catch (const KxError& error) {
    // The caller sees only false: why is in the thread's failure record.
    const auto* file = dynamic_cast<const KxError_FileException*>(&error);
    const KxString reason = file && !file->reason().isEmpty() ? file->reason()
                            : !error.message().isEmpty()      ? error.message()
                                                              : KxString(u"the image cannot be written as a BMP");
    kxrxSetLastFailure(error.code(), reason);
    return false;
  }
  return true;
}
