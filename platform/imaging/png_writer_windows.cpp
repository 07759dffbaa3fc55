// PNG files through WIC's PNG encoder, row by row.
#include <windows.h>
#include <wincodec.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "host/kxerror.h"
#include "host/kxstring.h"
#include "host/os.h"
#include "platform/imaging/png_writer.h"
#include "platform/kxbase/fault_injection.h"

namespace Vimg {

namespace {

// Owns one COM reference and releases it when the scope ends; copying is barred because two owners
// would release it twice. out() hands over the bare address and releases nothing, so it is for a
// pointer that is still null.
template <class T>
class ComPtr {
 public:
  ComPtr() = default;
  ComPtr(const ComPtr&) = delete;
  ComPtr& operator=(const ComPtr&) = delete;
  ~ComPtr() {
    if (p_) p_->Release();
  }
  T** out() { return &p_; }
  T* get() const { return p_; }
  T* operator->() const { return p_; }

 private:
  T* p_ = nullptr;
};

// wchar_t has 16 bits on Windows, so the text passes unconverted. The pointer lasts only as long
// as the string it came from.
const wchar_t* wide(const std::u16string& text) { return reinterpret_cast<const wchar_t*>(text.c_str()); }

// A new empty file beside target, ".NAME.kxpng-PID-RANDOM.tmp"; empty when
// none can be made.
std::u16string createTemporaryBeside(const std::u16string& target) {
  const size_t separator = target.find_last_of(u"\\/");
  const size_t nameStart = separator == std::u16string::npos ? 0 : separator + 1;
  // The cut leaves room for the dot and the suffix, at most 47 characters more, within the 255 a
  // file name may have.
  std::u16string name = target.substr(nameStart, 64);
  if (!name.empty() && name.back() >= 0xD800 && name.back() <= 0xDBFF) name.pop_back();  // never half a character
  std::random_device random;
  for (int attempt = 0; attempt < 16; ++attempt) {
    char suffix[48];
    std::snprintf(suffix, sizeof suffix, ".kxpng-%lu-%08x%08x.tmp", GetCurrentProcessId(), unsigned(random()),
                  unsigned(random()));
    const std::u16string temporary =
        target.substr(0, nameStart) + u"." + name + KxString::fromUtf8(suffix).kwszPtr();
    // CREATE_NEW fails if the name is taken, so testing for the name and claiming it are one step.
    const HANDLE file = kxrxTestFaultHere(KxFaults::kOpen)
                            ? INVALID_HANDLE_VALUE
                            : CreateFileW(wide(temporary), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                          FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
      // The handle was opened without sharing; it has to be closed before the encoder can open the
      // file by name.
      CloseHandle(file);
      return temporary;
    }
    // Only a name clash is worth another random name; a missing folder or denied access would fail
    // the same way again.
    if (GetLastError() != ERROR_FILE_EXISTS) break;
  }
  return {};
}

bool renameInto(const std::u16string& from, const std::u16string& to) {
  if (kxrxTestFaultHere(KxFaults::kRename)) {
    // writePng() reports GetLastError(), so the simulated failure has to set it as a real one
    // would.
    SetLastError(ERROR_WRITE_FAULT);
    return false;
  }
  return MoveFileExW(wide(from), wide(to), MOVEFILE_REPLACE_EXISTING);
}

// kRgba shares the format of kBgra because encode() swaps red and blue before it hands the row
// over.
WICPixelFormatGUID pixelFormatOf(const PngRows& rows) {
  switch (rows.layout) {
    case PngRows::Layout::kBgr: return GUID_WICPixelFormat24bppBGR;
    case PngRows::Layout::kIndexed:
      return rows.bitDepth == 1   ? GUID_WICPixelFormat1bppIndexed
             : rows.bitDepth == 4 ? GUID_WICPixelFormat4bppIndexed
                                  : GUID_WICPixelFormat8bppIndexed;
    case PngRows::Layout::kRgba:
    case PngRows::Layout::kBgra: break;
  }
  return GUID_WICPixelFormat32bppBGRA;
}

// Each step runs only if the ones before it succeeded, so the first failure is what comes back.
// COM should be initialised on the thread. On return the frame, encoder, stream and factory are
// released in that order, which closes the file for the flush and rename that follow.
HRESULT encode(const PngRows& rows, const std::u16string& file) {
  ComPtr<IWICImagingFactory> factory;
  ComPtr<IWICStream> stream;
  ComPtr<IWICBitmapEncoder> encoder;
  ComPtr<IWICBitmapFrameEncode> frame;
  HRESULT status = CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_IWICImagingFactory,
                                    reinterpret_cast<void**>(factory.out()));
  if (SUCCEEDED(status)) status = factory->CreateStream(stream.out());
  if (SUCCEEDED(status)) status = stream->InitializeFromFilename(wide(file), GENERIC_WRITE);
  if (SUCCEEDED(status)) status = factory->CreateEncoder(GUID_ContainerFormatPng, nullptr, encoder.out());
  if (SUCCEEDED(status)) status = encoder->Initialize(stream.get(), WICBitmapEncoderNoCache);
  if (SUCCEEDED(status)) status = encoder->CreateNewFrame(frame.out(), nullptr);
  if (SUCCEEDED(status)) status = frame->Initialize(nullptr);
  if (SUCCEEDED(status)) status = frame->SetSize(rows.width, rows.height);
  const WICPixelFormatGUID wanted = pixelFormatOf(rows);
  // SetPixelFormat() overwrites its argument with the format the encoder chose, so wanted is kept
  // apart for the comparison.
  WICPixelFormatGUID format = wanted;
  if (SUCCEEDED(status)) status = frame->SetPixelFormat(&format);
  // An encoder that would convert the pixels does not write what was asked.
  if (SUCCEEDED(status) && !IsEqualGUID(format, wanted)) status = WINCODEC_ERR_UNSUPPORTEDPIXELFORMAT;
  if (SUCCEEDED(status) && rows.layout == PngRows::Layout::kIndexed) {
    ComPtr<IWICPalette> palette;
    WICColor colours[256];
    const UINT entries = 1u << rows.bitDepth;
    // A WICColor is ARGB with opaque alpha here: red 255, green 128, blue 0 becomes 0xFFFF8000.
    for (UINT i = 0; i < entries; ++i)
      colours[i] = 0xFF000000u | rows.palette[i].rgbRed << 16 | rows.palette[i].rgbGreen << 8 | rows.palette[i].rgbBlue;
    status = factory->CreatePalette(palette.out());
    if (SUCCEEDED(status)) status = palette->InitializeCustom(colours, entries);
    if (SUCCEEDED(status)) status = frame->SetPalette(palette.get());
  }

  const UINT channels = rows.layout == PngRows::Layout::kBgr ? 3 : rows.layout == PngRows::Layout::kIndexed ? 1 : 4;
  // Rounds up to whole bytes: 10 pixels at 1 bit take (10 + 7) / 8 = 2. The product is formed in
  // 64 bits, and the width check in writePng() ensures that the result fits a UINT.
  const UINT rowBytes = UINT((uint64_t(rows.width) * channels * rows.bitDepth + 7) / 8);
  // Stays empty unless red and blue must change places; the loop below takes that emptiness as its
  // sign to pass the caller's row through.
  std::vector<uint8_t> swapped(rows.layout == PngRows::Layout::kRgba ? rowBytes : 0);
  const uint8_t* row = rows.top;
  // step is signed, so a bitmap stored bottom row first is walked from its top row with a negative
  // step.
  for (uint32_t y = 0; SUCCEEDED(status) && y < rows.height; ++y, row += rows.step) {
    // WritePixels() takes a pointer to non-const but only reads from it, so the caller's pixels
    // stay unchanged.
    BYTE* out = const_cast<BYTE*>(row);
    if (!swapped.empty()) {
      for (UINT x = 0; x < rowBytes; x += 4) {
        swapped[x] = row[x + 2];
        swapped[x + 1] = row[x + 1];
        swapped[x + 2] = row[x];
        swapped[x + 3] = row[x + 3];
      }
      out = swapped.data();
    }
    status = frame->WritePixels(1, rowBytes, rowBytes, out);
  }
  // The frame has to be committed before the encoder, which then completes the file.
  if (SUCCEEDED(status)) status = frame->Commit();
  if (SUCCEEDED(status)) status = encoder->Commit();
  return status;
}

}  // namespace

bool writePng(const PngRows& rows, const std::u16string& path, PngPacking) {
  // Four bytes a pixel is the widest layout, so widths up to 1,073,741,823 pass whatever the
  // layout.
  if (uint64_t(rows.width) * 4 > 0xFFFFFFFFu) {
    kxrxSetLastFailure(Kxcore::eImageTooLarge, u"the image is too wide for the PNG encoder");
    return false;
  }
  // Over an existing file every byte is on the disk before the rename, so
  // that a power loss leaves the old file or the new one, as a save does.
  const bool replaces = GetFileAttributesW(wide(path)) != INVALID_FILE_ATTRIBUTES;
  const std::u16string temporary = createTemporaryBeside(path);
  if (temporary.empty()) {
    kxrxSetLastFailure(Kxcore::eCantOpenFile, u"no file can be made beside the target");
    return false;
  }
  // This fails if the thread already uses COM in another threading mode; COM is usable all the
  // same, so encode() goes ahead. Only a successful call, which includes one that found COM
  // already initialised, is balanced by CoUninitialize().
  const HRESULT com = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  // The file is closed once encode has released its stream.
  const HRESULT status = encode(rows, temporary);
  if (SUCCEEDED(com)) CoUninitialize();
  // The flush is skipped after a failed encode and for a new file, where there is no old content
  // to lose. synced is then true, so it is false only when a flush was tried and failed.
  const bool synced = FAILED(status) || !replaces || KxOs::flushFileBuffers(KxString(temporary.c_str()));
  if (SUCCEEDED(status) && synced && renameInto(temporary, path)) return true;
  char reason[64];
  // The text follows the stage that failed: encoding by its HRESULT, flush or rename by the last
  // error. That is read before DeleteFileW() below, which could replace it.
  std::snprintf(reason, sizeof reason,
                FAILED(status) ? "the PNG encoder failed (0x%08lx)"
                : synced       ? "the file cannot be renamed into place (error %lu)"
                               : "the file cannot be made durable (error %lu)",
                FAILED(status) ? static_cast<unsigned long>(status) : GetLastError());
  // Only a failed rename counts as eCantOpenFile; a failed encode or flush is a write error.
  kxrxSetLastFailure(SUCCEEDED(status) && synced ? Kxcore::eCantOpenFile : Kxcore::eFileWriteError,
                     KxString::fromUtf8(reason));
  DeleteFileW(wide(temporary));
  return false;
}

}  // namespace Vimg
