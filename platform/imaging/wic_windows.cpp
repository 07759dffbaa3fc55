#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <wincodec.h>
#include <wrl/client.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <utility>

#include "host/kxerror.h"
#include "host/raster_image.h"
#include "platform/imaging/wic_windows.h"

namespace Vimg::wic {

namespace {

using Microsoft::WRL::ComPtr;

bool fail(Kxcore::ErrorStatus status, const KxString& reason) {
  kxrxSetLastFailure(status, reason);
  return false;
}

// WIC's own error code after our words: there is no text for most of them.
KxString withCode(const char16_t* words, HRESULT result) {
  char code[16];
  std::snprintf(code, sizeof code, " (0x%08lX)", static_cast<unsigned long>(result));
  return KxString(words) + KxString::fromUtf8(code);
}

uint64_t rowBytes(uint64_t pixels, uint32_t bitCount) { return (pixels * bitCount + 7) / 8; }

// COM for the length of one call, on whatever thread the host calls from.
// S_OK and S_FALSE both count once and are balanced; RPC_E_CHANGED_MODE means
// the caller keeps the thread in a single-threaded apartment, which WIC works
// in too and which is not ours to end.
class ComApartment {
 public:
  ComApartment() : result_(CoInitializeEx(nullptr, COINIT_MULTITHREADED)) {}
  ~ComApartment() {
    if (SUCCEEDED(result_)) CoUninitialize();
  }
  ComApartment(const ComApartment&) = delete;
  ComApartment& operator=(const ComApartment&) = delete;
  bool usable() const { return SUCCEEDED(result_) || result_ == RPC_E_CHANGED_MODE; }
  HRESULT result() const { return result_; }

 private:
  HRESULT result_;
};

// How the frame's rows become the bitmap's.
enum class Step {
  kCopy,   // as they are
  kWiden,  // 2- or 4-bit samples to 4 or 8 bits, times a scale
  kPick,   // each output byte one byte of a wider source pixel
};

enum class Colours { kNone, kTable, kGrey, kBlackWhite };

// How the frame's rows become the bitmap's.
struct Layout {
  uint32_t bitCount;    // of the bitmap
  uint32_t sourceBits;  // per pixel of the source
  Step step;
  Colours colours;
  uint8_t scale;     // kWiden
  uint8_t picks[4];  // kPick: 16-bit samples are little-endian, the high byte second
};

// The pixel formats kept as they are or close to it; any other goes through
// a WIC format converter to 24bppBGR, or to 32bppBGRA when it has alpha.
// 16-bit samples are reduced here, to their high byte as on every platform
// (wine's converter does not take 16bppGray or 48bppRGB at all).
struct Native {
  const GUID* format;
  Layout layout;
};

const Native kNatives[] = {
    {&GUID_WICPixelFormat1bppIndexed, {1, 1, Step::kCopy, Colours::kTable, 0, {}}},
    {&GUID_WICPixelFormat2bppIndexed, {4, 2, Step::kWiden, Colours::kTable, 1, {}}},
    {&GUID_WICPixelFormat4bppIndexed, {4, 4, Step::kCopy, Colours::kTable, 0, {}}},
    {&GUID_WICPixelFormat8bppIndexed, {8, 8, Step::kCopy, Colours::kTable, 0, {}}},
    {&GUID_WICPixelFormatBlackWhite, {1, 1, Step::kCopy, Colours::kBlackWhite, 0, {}}},
    {&GUID_WICPixelFormat2bppGray, {8, 2, Step::kWiden, Colours::kGrey, 85, {}}},
    {&GUID_WICPixelFormat4bppGray, {8, 4, Step::kWiden, Colours::kGrey, 17, {}}},
    {&GUID_WICPixelFormat8bppGray, {8, 8, Step::kCopy, Colours::kGrey, 0, {}}},
    {&GUID_WICPixelFormat16bppGray, {8, 16, Step::kPick, Colours::kGrey, 0, {1}}},
    {&GUID_WICPixelFormat24bppBGR, {24, 24, Step::kCopy, Colours::kNone, 0, {}}},
    {&GUID_WICPixelFormat48bppRGB, {24, 48, Step::kPick, Colours::kNone, 0, {5, 3, 1}}},
    {&GUID_WICPixelFormat32bppBGRA, {32, 32, Step::kCopy, Colours::kNone, 0, {}}},
    {&GUID_WICPixelFormat64bppRGBA, {32, 64, Step::kPick, Colours::kNone, 0, {5, 3, 1, 7}}},
};

// One decode's objects, declared in the order they are needed. They end in
// reverse: the WIC objects before the apartment, the apartment before the
// bytes WIC reads from.
class Session {
  std::unique_ptr<uint8_t[]> owned_;
  std::span<const uint8_t> bytes_;
  ComApartment com_;
  ComPtr<IWICImagingFactory> factory_;
  ComPtr<IWICStream> stream_;
  ComPtr<IWICBitmapDecoder> decoder_;

 public:
  bool open(const ByteSource& input, const GUID& container, HeaderReader readHeader);

  ImageHeader header;
  ComPtr<IWICBitmapFrameDecode> frame;
  // What open chose: the frame or a converter over it, and how its rows
  // are copied.
  ComPtr<IWICBitmapSource> source;
  Layout layout{};
  uint32_t paletteEntries = 0;
  WICColor table[256] = {};

 private:
  bool loadBytes(const ByteSource& input);
  bool plan();
  bool convertTo(const GUID& format, uint32_t bits);
};

bool Session::loadBytes(const ByteSource& input) {
  // WIC's memory stream takes a 32-bit length.
  if (input.size() > UINT32_MAX)
    return fail(Kxcore::eImageTooLarge, u"the file is larger than the imaging component reads (4 GiB)");
  const size_t size = size_t(input.size());
  if (input.data()) {
    bytes_ = {input.data(), size};
    return true;
  }
  owned_.reset(new (std::nothrow) uint8_t[size]);
  if (!owned_) return fail(Kxcore::eOutOfMemory, u"not enough memory to read the file");
  bytes_ = {owned_.get(), input.readAt(0, owned_.get(), size)};
  return true;
}

bool Session::open(const ByteSource& input, const GUID& container, HeaderReader readHeader) {
  if (!loadBytes(input) || !readHeader(bytes_, header)) return false;
  if (!com_.usable()) return fail(Kxcore::eUnknownImageFormat, withCode(u"COM is not available on this thread", com_.result()));
  HRESULT result = CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&factory_));
  if (FAILED(result)) return fail(Kxcore::eUnknownImageFormat, withCode(u"the Windows Imaging Component is not available", result));
  if (SUCCEEDED(result = factory_->CreateStream(&stream_)))
    result = stream_->InitializeFromMemory(const_cast<BYTE*>(bytes_.data()), DWORD(bytes_.size()));
  if (FAILED(result)) return fail(Kxcore::eOutOfMemory, withCode(u"the imaging component cannot read the bytes", result));
  if (SUCCEEDED(result = factory_->CreateDecoder(container, nullptr, &decoder_)) &&
      SUCCEEDED(result = decoder_->Initialize(stream_.Get(), WICDecodeMetadataCacheOnDemand)))
    result = decoder_->GetFrame(0, &frame);
  if (FAILED(result)) return fail(Kxcore::eInvalidImageData, withCode(u"the imaging component cannot decode the file", result));
  UINT width = 0, height = 0;
  if (FAILED(frame->GetSize(&width, &height)) || width != header.frameWidth || height != header.frameHeight)
    return fail(Kxcore::eInvalidImageData, u"the imaging component sees another size than the file's header");
  return plan();
}

bool Session::convertTo(const GUID& format, uint32_t bits) {
  ComPtr<IWICFormatConverter> converter;
  HRESULT result = factory_->CreateFormatConverter(&converter);
  if (SUCCEEDED(result))
    result = converter->Initialize(frame.Get(), format, WICBitmapDitherTypeNone, nullptr, 0.0, WICBitmapPaletteTypeCustom);
  if (FAILED(result))
    return fail(Kxcore::eUnknownImageFormat, withCode(u"the imaging component cannot convert the image's pixel format", result));
  source = converter;
  layout = Layout{bits, bits, Step::kCopy, Colours::kNone, 0, {}};
  return true;
}

bool Session::plan() {
  WICPixelFormatGUID format{};
  HRESULT result = frame->GetPixelFormat(&format);
  if (FAILED(result)) return fail(Kxcore::eInvalidImageData, withCode(u"the image has no pixel format", result));
  const Native* native = nullptr;
  for (const Native& candidate : kNatives)
    if (IsEqualGUID(format, *candidate.format)) native = &candidate;

  if (!native) {
    ComPtr<IWICComponentInfo> info;
    ComPtr<IWICPixelFormatInfo2> pixelInfo;
    BOOL alpha = FALSE;
    if (SUCCEEDED(factory_->CreateComponentInfo(format, &info)) && SUCCEEDED(info.As(&pixelInfo)))
      pixelInfo->SupportsTransparency(&alpha);
    return alpha ? convertTo(GUID_WICPixelFormat32bppBGRA, 32) : convertTo(GUID_WICPixelFormat24bppBGR, 24);
  }

  source = frame;
  layout = native->layout;
  if (layout.colours == Colours::kGrey) paletteEntries = 256;
  if (layout.colours == Colours::kBlackWhite) paletteEntries = 2;
  if (layout.colours == Colours::kTable) {
    // A GIF frame without a table of either kind shows its indices as grey.
    if (!header.coloursKnown) {
      layout.colours = Colours::kGrey;
      paletteEntries = 1u << layout.bitCount;
      return true;
    }
    ComPtr<IWICPalette> palette;
    UINT count = 0;
    BOOL alpha = FALSE;
    if (SUCCEEDED(result = factory_->CreatePalette(&palette)) && SUCCEEDED(result = frame->CopyPalette(palette.Get())) &&
        SUCCEEDED(result = palette->HasAlpha(&alpha)))
      result = palette->GetColors(256, table, &count);
    if (FAILED(result)) return fail(Kxcore::eInvalidImageData, withCode(u"the image's colours cannot be read", result));
    // Transparent entries (a GIF's transparent index, a PNG's tRNS) are
    // kept as alpha.
    if (alpha) return convertTo(GUID_WICPixelFormat32bppBGRA, 32);
    paletteEntries = std::min<uint32_t>(count, 1u << layout.bitCount);
  }
  return true;
}

// Frame rows fetched from WIC in bands: each CopyPixels decodes every tile
// or strip its rectangle touches, so a call per row would decode a row of
// tiles once for each of its rows.
class Bands {
 public:
  // Bands of a tile's height for a tiled frame, else of kRows rows, within
  // kMaxBytes where the rows allow; rowBytes is a row as WIC gives it.
  Bands(const Session& s, uint32_t width, uint64_t rowBytes, uint32_t frameRows)
      : s_(s), width_(width), rowBytes_(rowBytes) {
    const uint64_t wanted = s.header.tileRows ? s.header.tileRows : kRows;
    rows_ = uint32_t(std::clamp<uint64_t>(std::min<uint64_t>(wanted, kMaxBytes / std::max<uint64_t>(rowBytes, 1)), 1,
                                          std::max(frameRows, 1u)));
    band_.reset(new (std::nothrow) uint8_t[size_t(rowBytes * rows_)]);
    if (!band_ && rows_ > 1) {
      rows_ = 1;
      band_.reset(new (std::nothrow) uint8_t[size_t(rowBytes)]);
    }
  }
  bool usable() const { return band_ != nullptr; }

  // Frame row y as WIC gives it (pixels [0, width)), fetched with the rows
  // after it that its band holds; null when WIC cannot give it. A band WIC
  // fails on is fetched again a row at a time, so that the rows before the
  // failing one still come.
  const uint8_t* row(uint32_t y, uint32_t frameRows) {
    if (y < first_ || y - first_ >= held_) {
      first_ = y;
      held_ = std::min(rows_, frameRows - y);
      if (!fetch()) {
        if (held_ == 1) return clear();
        rows_ = held_ = 1;
        if (!fetch()) return clear();
      }
    }
    return band_.get() + size_t(y - first_) * size_t(rowBytes_);
  }

 private:
  static constexpr uint32_t kRows = 256;
  static constexpr uint64_t kMaxBytes = 64ull << 20;

  const uint8_t* clear() {
    held_ = 0;
    return nullptr;
  }

  bool fetch() {
    const WICRect rect{0, INT(first_), INT(width_), INT(held_)};
    return SUCCEEDED(s_.source->CopyPixels(&rect, UINT(rowBytes_), UINT(rowBytes_ * held_), band_.get()));
  }

  const Session& s_;
  uint32_t width_;
  uint64_t rowBytes_;
  uint32_t rows_ = 1;
  std::unique_ptr<uint8_t[]> band_;
  uint32_t first_ = 0;  // the frame rows in band_
  uint32_t held_ = 0;
};

// A frame row as WIC gives it, pixels [0, width), into dst as the bitmap holds them.
void convertRow(const Layout& l, const uint8_t* src, uint32_t width, uint8_t* dst) {
  if (l.step == Step::kCopy) {
    std::memcpy(dst, src, size_t(rowBytes(width, l.bitCount)));
    return;
  }
  if (l.step == Step::kWiden) {
    const unsigned bits = l.sourceBits, mask = (1u << bits) - 1;
    for (uint32_t x = 0; x < width; ++x) {
      const uint64_t bit = uint64_t(x) * bits;
      const auto value = uint8_t(((src[bit / 8] >> (8 - bits - bit % 8)) & mask) * l.scale);
      if (l.bitCount == 8)
        dst[x] = value;
      else if (x % 2 == 0)
        dst[x / 2] = uint8_t(value << 4);
      else
        dst[x / 2] |= value;
    }
    return;
  }
  const unsigned in = l.sourceBits / 8, out = l.bitCount / 8;
  for (uint32_t x = 0; x < width; ++x)
    for (unsigned i = 0; i < out; ++i) dst[uint64_t(x) * out + i] = src[uint64_t(x) * in + l.picks[i]];
}

void setColours(Bitmap& bitmap, const Session& s) {
  switch (s.layout.colours) {
    case Colours::kNone: break;
    case Colours::kGrey: bitmap.setGreyPalette(); break;
    case Colours::kBlackWhite:
      bitmap.palette()[0] = RgbQuad{0, 0, 0, 0};
      bitmap.palette()[1] = RgbQuad{255, 255, 255, 0};
      break;
    case Colours::kTable:
      // WICColor is 0xAARRGGBB.
      for (uint32_t i = 0; i < s.paletteEntries; ++i)
        bitmap.palette()[i] = RgbQuad{uint8_t(s.table[i]), uint8_t(s.table[i] >> 8), uint8_t(s.table[i] >> 16), 0};
      break;
  }
}

uint64_t saturatingProduct(uint64_t a, uint64_t b) { return b && a > UINT64_MAX / b ? UINT64_MAX : a * b; }

}  // namespace

std::unique_ptr<Bitmap> decode(const ByteSource& input, const GUID& container, HeaderReader readHeader, bool whole) {
  Session s;
  if (!s.open(input, container, readHeader)) return nullptr;
  const ImageHeader& h = s.header;
  const uint32_t bitCount = s.layout.bitCount;
  std::unique_ptr<Bitmap> bitmap = Bitmap::create(h.width, h.height, bitCount, s.paletteEntries,
                                                  saturatingProduct(h.maxRows, kxrxBmpRowBytes(h.width, bitCount)));
  if (!bitmap) return nullptr;
  setColours(*bitmap, s);
  OrientedRows rows(*bitmap, h.orientation);
  if (!rows.reserve(1)) {
    fail(Kxcore::eOutOfMemory, u"not enough memory for the image");
    return nullptr;
  }

  // The part of the frame on the picture as stored: all of it but for a GIF
  // frame off its screen's edges. GIF frames are 8 or 32 bits, so the left
  // edge falls on a byte.
  const uint32_t storedWidth = rows.width(), storedHeight = rows.height();
  const uint32_t left = std::min(h.frameLeft, storedWidth), top = std::min(h.frameTop, storedHeight);
  const uint32_t width = std::min(h.frameWidth, storedWidth - left);
  const uint32_t frameRows = std::min(h.frameHeight, storedHeight - top);
  const uint64_t used = rowBytes(storedWidth, bitCount), leftBytes = rowBytes(left, bitCount);
  const uint64_t frameBytes = rowBytes(width, bitCount), sourceBytes = rowBytes(width, s.layout.sourceBits);
  if (frameBytes > UINT32_MAX || sourceBytes > UINT32_MAX) {
    fail(Kxcore::eImageTooLarge, u"the image's rows are longer than the imaging component copies at once");
    return nullptr;
  }
  Bands bands(s, width, sourceBytes, frameRows);
  if (!bands.usable()) {
    fail(Kxcore::eOutOfMemory, u"not enough memory for the image");
    return nullptr;
  }
  // Where the frame does not reach: the GIF's background colour, or
  // transparent.
  const uint8_t fill = bitCount == 8 && h.background < s.paletteEntries ? h.background : 0;
  uint32_t y = 0;
  for (; y < storedHeight; ++y) {
    uint8_t* row = rows.row(y);
    if (y < top || y - top >= frameRows || width == 0) {
      std::memset(row, fill, size_t(used));
    } else {
      std::memset(row, fill, size_t(leftBytes));
      std::memset(row + leftBytes + frameBytes, fill, size_t(used - leftBytes - frameBytes));
      const uint8_t* source = bands.row(y - top, frameRows);
      if (!source) break;
      convertRow(s.layout, source, width, row + leftBytes);
    }
    rows.place(y + 1);
  }
  // A failure on the frame's first row leaves nothing of the picture.
  if (y < storedHeight && (y == top || whole)) {
    fail(Kxcore::eInvalidImageData, u"the imaging component cannot decode the image's pixels");
    return nullptr;
  }
  // The rows from a failure on are zero, wherever they show.
  for (uint32_t r = y; r < storedHeight; ++r) {
    std::memset(rows.row(r), 0, size_t(used));
    rows.place(r + 1);
  }
  double resolutionX = 0, resolutionY = 0;
  int unit = 0;
  if (h.resolutionKnown) {
    if (SUCCEEDED(s.frame->GetResolution(&resolutionX, &resolutionY)) && resolutionX > 0 && resolutionY > 0) unit = 1;
  } else if (h.statedResolutionUnit) {
    resolutionX = h.statedResolutionX;
    resolutionY = h.statedResolutionY;
    unit = h.statedResolutionUnit;
  }
  if (unit) {
    if (transposes(h.orientation)) std::swap(resolutionX, resolutionY);
    bitmap->setResolution(resolutionX, resolutionY, unit);
  }
  bitmap->finish(bitmap->height());
  return bitmap;
}

bool readInfo(const ByteSource& input, const GUID& container, HeaderReader readHeader, HeaderInfo& info) {
  Session s;
  if (!s.open(input, container, readHeader)) return false;
  info = HeaderInfo{s.header.width, s.header.height, s.layout.bitCount};
  return true;
}

}  // namespace Vimg::wic
