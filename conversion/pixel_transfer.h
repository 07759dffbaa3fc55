#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "conversion/colour_adjust.h"
#include "host/raster_image.h"

// Byte orders in which the conversion reads and writes colour values. For an
// image with a palette the layout describes one palette entry.
enum PixelLayout : int { LayoutRGB = 1, LayoutBGR = 2, LayoutRGBA = 3, LayoutBGRA = 4 };

// Throws KxError(ePixelFormatNotConvertible) for a record with none of the
// four layouts.
PixelLayout layoutOf(const PixelFormatInfo& format);
// 3 or 4: the size of one pixel value or palette entry.
constexpr unsigned layoutBytes(PixelLayout layout) { return layout == LayoutRGBA || layout == LayoutBGRA ? 4 : 3; }
constexpr unsigned layoutBitsPerPixel(PixelLayout layout) { return layoutBytes(layout) * 8; }
constexpr bool layoutRedFirst(PixelLayout layout) { return layout == LayoutRGB || layout == LayoutRGBA; }

// How the source's pixels are read.
enum class SourceKind { Indexed, Bgr24, Rgb24, Bgra32, Rgba32 };

// Depths at which palette indices can be packed.
inline bool isIndexDepth(unsigned bits) { return bits == 1 || bits == 2 || bits == 4 || bits == 8; }

// Decided by depth and layout: 24- and 32-bit pixels are colour values also
// when the image has a palette (a true-colour BMP may carry a colour table),
// and only pixels of 1, 2, 4 or 8 bits with a palette are indices. Throws
// KxError(ePixelFormatNotConvertible) for a source that fits no kind.
SourceKind sourceKindOf(unsigned numColors, unsigned colorDepth, PixelLayout layout);

// Packed palette indices of 1, 2, 4 or 8 bits; the first pixel of a byte is
// in its most significant bits.
inline unsigned readIndexBits(const uint8_t* row, uint64_t x, unsigned bits) {
  const uint64_t perByte = 8 / bits;
  const unsigned shift = unsigned(perByte - x % perByte - 1) * bits;
  return (row[x * bits / 8] >> shift) & ((1u << bits) - 1);
}

// Other pixels of the byte keep their bits: an index wider than the depth is
// cut to it rather than spilling into its neighbours.
inline void writeIndexBits(uint8_t* row, uint64_t x, unsigned bits, unsigned index) {
  const uint64_t position = x * bits;
  const unsigned shift = 8 - unsigned(position % 8) - bits;
  const unsigned valueMask = (1u << bits) - 1;
  uint8_t& byte = row[position / 8];
  byte = uint8_t((byte & ~(valueMask << shift)) | (index & valueMask) << shift);
}

// A colour value in flight.
struct Rgba {
  uint8_t red = 0;
  uint8_t green = 0;
  uint8_t blue = 0;
  uint8_t alpha = 0;
  bool operator==(const Rgba&) const = default;
};

// Writes red, green, blue (and alpha for 4-byte layouts) in the layout's order.
void writeColour(uint8_t* at, PixelLayout layout, Rgba colour);

// The source palette copy seen as entries of the source layout's size. Only
// whole entries below the colour count are read; any other index reads as
// an opaque black entry (fourth byte 255).
class SourcePaletteView {
 public:
  SourcePaletteView(const uint8_t* bytes, size_t size, unsigned numColors, PixelLayout layout);

  // Entry bytes in stored order; a 3-byte entry gets a fourth byte of 255.
  std::array<uint8_t, 4> entry(uint64_t index) const;
  // The entry's colour read in the layout's order, alpha its fourth byte.
  Rgba colourInLayoutOrder(uint64_t index) const;
  // The entry's first three bytes taken as blue, green, red; alpha 255.
  Rgba colourBlueFirst(uint64_t index) const;
  // Whole entries the copy holds below the colour count.
  uint64_t entries() const { return m_entries; }
  // Copies those entries' bytes as they are stored.
  void copyEntries(uint8_t* to) const;

 private:
  const uint8_t* m_bytes;
  uint64_t m_entries;
  unsigned m_entryBytes;
  PixelLayout m_layout;
};

// Brightness, contrast and fade of one conversion.
struct ColourAdjustment {
  ToneTable tone{};
  bool adjustActive = false;
  bool fadeActive = false;
  double fade = 0.0;
  uint8_t fadeRed = 0;
  uint8_t fadeGreen = 0;
  uint8_t fadeBlue = 0;
};

// The tone table followed by fade, per channel, computed once per conversion.
struct ChannelTables {
  explicit ChannelTables(const ColourAdjustment& adjustment);
  Rgba apply(Rgba colour) const {
    return {red[colour.red], green[colour.green], blue[colour.blue], colour.alpha};
  }
  ToneTable red;
  ToneTable green;
  ToneTable blue;
};

// The nearest colour of an image's palette, by weighted squared distance
// 30, 59, 11; the earliest entry of least distance wins, 0 for no palette.
// Colours are taken from color() as that image packs them (red in bits 0-7),
// each fetched once, when a search first reaches it: until then searches run
// through the palette in order, as a search that stops at an exact match
// fetches no further. Once every colour is known the search goes outwards
// from the nearest red, which finds the same entry.
class NearestPaletteIndex {
 public:
  explicit NearestPaletteIndex(const KxGiRasterImage& image);
  unsigned operator()(uint8_t red, uint8_t green, uint8_t blue);

 private:
  struct Entry {
    int red;
    int green;
    int blue;
    unsigned index;
  };
  unsigned searchInOrder(int red, int green, int blue);
  unsigned searchByRed(int red, int green, int blue) const;
  void fetch();

  const KxGiRasterImage& m_image;
  unsigned m_count;
  std::vector<Entry> m_entries;  // in palette order
  std::vector<Entry> m_byRed;    // by red, then by index; filled once all are fetched
  // Answers by colour: images repeat colours.
  std::vector<uint32_t> m_cacheKeys;
  std::vector<uint32_t> m_cacheIndices;
};

// Where indices of indexed output come from.
enum class IndexSource { SourceIndices, NearestTemplateColour };

// Everything the pixel transfer needs to fill a snapshot's pixel storage.
struct TransferRequest {
  const KxGiRasterImage* source = nullptr;
  SourceKind kind = SourceKind::Bgr24;
  PixelLayout sourceLayout = LayoutBGR;
  unsigned sourceDepth = 0;
  unsigned sourceWidth = 0;
  unsigned sourceHeight = 0;
  unsigned sourceAlignment = 0;
  unsigned sourceRowSize = 0;  // the source's scanLineSize
  const SourcePaletteView* sourcePalette = nullptr;
  int transparentIndex = -1;

  unsigned outWidth = 0;
  unsigned outHeight = 0;
  unsigned outDepth = 0;
  unsigned outAlignment = 0;
  PixelLayout outLayout = LayoutBGR;
  // The snapshot's scanLineSize: at least outWidth pixels of outDepth bits,
  // which true-colour output has as 3 or 4 bytes by outLayout.
  size_t outRowSize = 0;
  uint8_t* pixels = nullptr;  // outHeight rows of outRowSize bytes

  bool toTrueColor = true;
  IndexSource indexSource = IndexSource::SourceIndices;
  const KxGiRasterImage* templateImage = nullptr;
  const ColourAdjustment* adjustment = nullptr;
  bool premultiplyAlpha = false;
  bool mirrorX = false;
  bool mirrorY = false;
};

// A PlainArray length for n elements; std::bad_alloc when its signed 32-bit
// length cannot hold n.
int plainArrayLength(uint64_t n);

enum class TransferPath { DirectCopy, IndexCopy, PerKind, General };
TransferPath chooseTransferPath(const TransferRequest& request);

// Fills request.pixels: every byte of every row, padding included.
void transferPixels(const TransferRequest& request);

// Readable bytes that row kernels may find past a source row's pixels.
constexpr size_t kSourceRowSlack = 4;

// The direct copy's kernels for 3-byte pixels: to 4 bytes with alpha 255,
// red and blue kept or exchanged, or to 3 bytes with them exchanged. The
// vector forms, chosen once by what the processor has, match the portable
// form byte for byte; where the processor has none they are the portable
// form. Conversions use them, streaming for output larger than the caches.
enum class ThreeByteShape { ToFour, ToFourSwapped, Swapped };
enum class KernelForm { Portable, Vector, VectorStreaming };
// Whether this processor runs vector forms other than the portable one.
bool vectorFormsRun();
// Reads width pixels, and may read up to kSourceRowSlack bytes past them;
// writes exactly width pixels of 4 or 3 bytes.
void reshapeThreeByteRow(ThreeByteShape shape, KernelForm form, const uint8_t* source, uint8_t* out,
                         size_t width);
