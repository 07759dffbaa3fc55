#pragma once
// The host's imaging library (libKxImaging): decodes image files into DIB
// records. What the module uses of it, and what the host program, the loader
// and the tests use besides.
#include <cstddef>
#include <cstdint>
#include <string>

#if defined(_WIN32)
#  if defined(KXIMAGING_BUILD)
#    define KXIMAGING_API __declspec(dllexport)
#  else
#    define KXIMAGING_API __declspec(dllimport)
#  endif
#else
#  define KXIMAGING_API __attribute__((visibility("default")))
#endif

namespace Vimg {

// The 40-byte header of a Windows BITMAPINFO, field for field.
struct BitmapInfoHeader {
  uint32_t biSize;
  int32_t biWidth;
  int32_t biHeight;
  uint16_t biPlanes;
  uint16_t biBitCount;
  uint32_t biCompression;
  uint32_t biSizeImage;
  int32_t biXPelsPerMeter;
  int32_t biYPelsPerMeter;
  uint32_t biClrUsed;
  uint32_t biClrImportant;
};
static_assert(sizeof(BitmapInfoHeader) == 40);

struct RgbQuad {
  uint8_t rgbBlue;
  uint8_t rgbGreen;
  uint8_t rgbRed;
  uint8_t rgbReserved;
};

// A Windows BITMAPINFO: the header, then biClrUsed colour entries.
struct BitmapInfo {
  BitmapInfoHeader bmiHeader;
  RgbQuad bmiColors[1];
};

// The decoded bitmap of an image. Rows are bottom row first, `stride` bytes
// each (the BMP row size: width * bitCount bits rounded up to 4 bytes), at
// 1, 4, 8, 24 (blue, green, red) or 32 (blue, green, red, alpha) bits per
// pixel; images of 1, 4 and 8 bits have a colour table. Every byte of the
// rows, padding included, is written.
struct DibRecord {
  uint32_t rowCount;
  double resolutionX;  // in the unit resolutionUnit names; 0 when unknown
  double resolutionY;
  BitmapInfo* bitmapInfo;
  uint64_t colorTableSize;  // bytes: 4 * bmiHeader.biClrUsed
  uint8_t* bits;            // the first (bottom) row
  uint64_t stride;
  uint32_t bitCount;
};

struct Size {
  int32_t width;
  int32_t height;
};

// How the loader process describes the pixels it hands over. The one data
// type attachPixels takes is kDibRows: the rows of a DibRecord (bottom row
// first, the BMP row size each), bitsPerPixelCode their bits per pixel, and
// value the resolution in dots per metre, the same across and down (0:
// unknown).
class DataModel {
 public:
  enum TileSize : int32_t {};
  static constexpr int32_t kDibRows = 1;
  DataModel(int32_t dataType, int32_t bitsPerPixelCode, int32_t value)
      : dataType(dataType), bitsPerPixelCode(bitsPerPixelCode), value(value) {}
  int32_t dataType;
  int32_t bitsPerPixelCode;
  int32_t value;
};

// File naming: UTF-16 text (character type 2) → a file specifier (type 0) →
// a read descriptor.
class KXIMAGING_API StringBuffer {
 public:
  // byteCount counts the terminating zero: 2 * characters + 2.
  StringBuffer(const void* bytes, size_t byteCount, int characterType);
  const std::u16string& text() const { return text_; }

 private:
  std::u16string text_;
};

class KXIMAGING_API FileSpecifier {
 public:
  FileSpecifier(const StringBuffer& name, int type);
  const std::u16string& path() const { return path_; }

 private:
  std::u16string path_;
};

class KXIMAGING_API FileReadDescriptor {
 public:
  explicit FileReadDescriptor(const FileSpecifier& file);
  const std::u16string& path() const { return path_; }

 private:
  std::u16string path_;
};

class Bitmap;

// Memory for a decode's rows that the caller provides, so that they are
// decoded where they are wanted (the loader process: straight into the
// memory it hands over) instead of copied there. allocate is called on the
// decoding thread once the image's size has passed every check, with the
// rows' byte count (stride * height), and returns that many writable bytes,
// or null to make the decode fail (out of memory). The memory stays the
// caller's: the library writes the rows there, the bytes after the pixels
// of each row and rows not decoded zero, and never frees it, so it must
// outlive the image that uses it.
struct RowMemory {
  void* (*allocate)(void* context, uint64_t bytes);
  void* context;
};

// What became of a preview file of the cache that decodePreviewFile read.
enum class PreviewFile {
  kDecoded,  // the image holds it
  kBad,      // it is no whole preview of the size asked, or cannot be read: to be made again
  // It may be sound, but this process cannot hold it now: past the host's
  // ceiling of decoded bytes, or too little memory.
  kNotNow,
};

// The pixels of one image and what the file said of them. Each Image owns
// one; slot numbers are those of the host's imaging library.
class KXIMAGING_API UserBuffer {
 public:
  virtual ~UserBuffer();                                                          // 0
  // Takes over pixels a loader process has decoded into the shared memory
  // named pixelSourceName (UTF-8): the image's rows become a read-only view
  // of that memory, not a copy; the rows' pages fault when written, though
  // the record's bits pointer is not const. The size, stride and byte size
  // must be those of the data model's rows and lie within the memory. Images
  // of one name in a process share one mapping, which lives as long as the
  // last of them, also after the loader has removed the name. An image of 1,
  // 4 or 8 bits gets its colours through setPalette. False, with the reason
  // recorded, when the name or the rows are not as said.
  virtual bool attachPixels(uint64_t byteSize, uint64_t stride, Size size,        // 1
                            const DataModel& model, const char* pixelSourceName);
  // Builds the image from a copy of a bitmap handle's pixels (an HBITMAP on
  // Windows; on POSIX one made by createBitmapHandle); the handle stays the
  // caller's. Non-zero on success.
  virtual int fromBitmapHandle(void* bitmap, void* second, bool flag);            // 2
  // Decodes an encoded image file held in memory. 0 on success.
  virtual int decodeMemory(const void* bytes, uint32_t length);                  // 3
  // Decodes an image file. 0 on success.
  virtual int decodeFile(const std::u16string& path);                           // 4
  // The decoded bitmap; null when there is none. The argument is 0.
  virtual const DibRecord* dibRecord(int which) const;                           // 5
  // The short name of the decoded file's format ("PNG", "JPEG", "TIFF",
  // "GIF", "JP2", "J2K", "TGA", "ICO", "BMP"); empty when nothing is decoded.
  virtual void formatNameOf(std::string& name) const;                            // 6
  // 1: resolution in dots per inch; 2: dots per centimetre; 0: unknown.
  virtual int resolutionUnit() const;                                             // 7
  // Forgets the decoded bitmap.
  virtual void clear();                                                           // 8
  // Replaces the colour table of an image of 1, 4 or 8 bits with one of all
  // 2^depth entries: those given (4 bytes each, at most 2^depth), then black.
  virtual bool setPalette(const void* bytes, uint64_t length);                   // 9

  // Decodes an image file as decodeFile does, its rows in memory that
  // rows.allocate gives (each bitmap the decode makes asks for its own; the
  // decoders make one, the image's). 0 on success. Not a slot: the host's
  // library has no such call.
  int decodeFileInto(const std::u16string& path, const RowMemory& rows);
  // Decodes a preview file of the cache, as the cache's writers make them:
  // a PNG file of exactly size, with samples of at most 8 bits, all of it
  // there to its last chunk. The header is read before anything is decoded,
  // so that a file of another size costs nothing, however large it claims
  // to be. On any outcome but kDecoded the image is empty and the reason is
  // in the thread's failure record. Not a slot.
  PreviewFile decodePreviewFile(const std::u16string& path, Size size);

 private:
  friend class Image;
  UserBuffer();
  Bitmap* bitmap_ = nullptr;
};

class KXIMAGING_API Image {
 public:
  Image();
  // A deep copy: the two images share nothing.
  Image(const Image& other);
  Image& operator=(const Image&) = delete;
  // Takes the descriptor over and decodes the file it names.
  Image(FileReadDescriptor* file, DataModel::TileSize tileSize);
  ~Image();

  bool isValid() const;
  Size size() const;
  UserBuffer* getUserBuffer() const { return buffer_; }

 private:
  UserBuffer* buffer_;
};

struct ImageInfo {
  int32_t bytesPerPixel;
  uint32_t width;
  uint32_t height;
  int32_t status;  // 1: the fields above are known
};

class CDib;

namespace ImageUtils {
// Size and depth from the file's headers, without decoding pixels.
KXIMAGING_API ImageInfo fastGetImageInfo(const char16_t* path);
// The same with the bits per pixel (1, 4, 8, 24 or 32) of the bitmap
// decoding would make. False, with the reason in the thread's failure
// record, when the headers cannot be read.
KXIMAGING_API bool readImageHeader(const char16_t* path, uint32_t& width, uint32_t& height, uint32_t& bitCount);
// The file rendered at exactly width x height by area averaging (each pixel
// the mean of the part of the picture it covers), 24 bits or, for an image
// with alpha, 32. Decoded with the reduction its codec offers and a strip,
// tile or row at a time where the format allows (JPEG, JPEG 2000, TIFF,
// PNG that is not interlaced, BMP), else whole within the host's ceiling.
// Null, with the reason recorded, on failure; the caller deletes the DIB.
KXIMAGING_API CDib* getThumbnail(const char16_t* path, uint32_t width, uint32_t height);
// 0 on success: *bitmap is a bitmap handle, as createBitmapHandle makes, of
// the file rendered as getThumbnail does with its longer side 1920 pixels and
// the other keeping the aspect ratio (truncated, at least 1). The caller owns
// the handle and deletes it with deleteBitmapHandle; fromBitmapHandle copies
// it and leaves it. The rendering is also written as the file's preview in
// the cache (GetMd5TempFile), so that a later opening finds it there.
// Non-zero, with *bitmap null and the reason recorded, when the file fails
// to decode or its format has no reduced decoding (GIF, TGA, ICO,
// interlaced PNG; on Windows every format WIC decodes), so that the caller
// makes its preview another way.
KXIMAGING_API int GetThumbnailEx(const char16_t* path, void** bitmap);
// Writes a reduced rendering of a JPEG 2000 file to target (a PNG file).
KXIMAGING_API bool getJP2Thumbnail(const char16_t* path, const char16_t* target);
// The short name of the file's format, as formatNameOf gives it, from its
// first bytes; empty when it is none this library knows or cannot be read.
KXIMAGING_API std::string fileFormatName(const char16_t* path);
// Whether the file is of a format this library decodes, its headers are
// sound and the image they claim passes the decoder's checks of its size
// (what the file's bytes can hold or expand to, the host's ceiling of decoded
// bytes). No pixel is decoded: damage inside the pixel data, found only when
// decoding, is not seen. False, with the reason in the thread's failure
// record, otherwise. The second argument is reserved (null).
KXIMAGING_API bool checkFileDecodeability(const char16_t* path, void* reserved);
// Writes rows of 8-bit red, green, blue, alpha, top row first, as a PNG file.
// The file at path is replaced only once the new one is whole.
KXIMAGING_API bool writeRgbaPng(const char16_t* path, uint32_t width, uint32_t height,
                                const uint8_t* rows, size_t stride);
// Writes a DIB of the kind createBitmapHandle takes as a PNG file, a palette
// as a palette, in the same way.
KXIMAGING_API bool writeDibPng(const char16_t* path, const BitmapInfo* info, const void* bits);
}  // namespace ImageUtils

struct Guid {
  uint32_t data1;
  uint16_t data2;
  uint16_t data3;
  uint8_t data4[8];
};

// The GDI+ encoder class for a MIME type ("image/png"). Returns the encoder's
// index, -1 (clsid untouched) when there is none.
KXIMAGING_API int GetEncoderClassID(const char16_t* mimeType, Guid* clsid);

// The path of a cache file for a rendering of the file at path: the same
// source, size and modification time give the same path. Empty when no cache
// folder can be had.
KXIMAGING_API void GetMd5TempFile(const char16_t* path, std::u16string& cacheFile);

// A bitmap handle for a copy of a DIB (on Windows an HBITMAP, a DIB
// section); null for a DIB that is not 1, 4, 8, 24 or 32 bits uncompressed
// with a 40-byte header. The caller deletes it with deleteBitmapHandle.
KXIMAGING_API void* createBitmapHandle(const BitmapInfo* info, const void* bits);
KXIMAGING_API void deleteBitmapHandle(void* bitmap);

// A DIB the host owns and hands to a loaded image: a copy of the one given,
// its rows in the header's order; biClrUsed counts the colours it holds.
// Empty (null, 0) when the DIB is one createBitmapHandle would refuse.
class KXIMAGING_API CDib {
 public:
  CDib(const BitmapInfo* info, const void* bits);
  CDib(const CDib&) = delete;
  CDib& operator=(const CDib&) = delete;
  virtual ~CDib();

  int32_t GetWidth() const;
  int32_t GetHeight() const;
  uint8_t* GetBits() const { return bits_; }
  int32_t GetNumColors() const;
  BitmapInfo* GetBitmapInfo() const { return info_; }

 private:
  BitmapInfo* info_;
  uint8_t* bits_;
};

}  // namespace Vimg
