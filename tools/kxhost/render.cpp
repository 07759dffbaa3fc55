#include "tools/kxhost/render.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "host/kxmemory.h"
#include "host/raster_image.h"

namespace kxhost {

namespace {

using Rgba = std::array<uint8_t, 4>;

// The little-endian value of a pixel or palette entry of 1 to 4 bytes.
uint32_t littleEndian(const uint8_t* bytes, unsigned count) {
  uint32_t value = 0;
  for (unsigned i = 0; i < count; ++i) value |= uint32_t(bytes[i]) << (8 * i);
  return value;
}

// One channel of a packed value: where it lies, and each of its values in 8
// bits. A channel the layout lacks has mask 0 and reads as its one value.
struct Channel {
  unsigned shift = 0;
  uint32_t mask = 0;
  std::vector<uint8_t> to8;

  uint8_t of(uint32_t value) const { return to8[(value >> shift) & mask]; }
};

// Channels wider than 16 bits would need tables of more than 64 Ki values;
// no image the module makes has them.
constexpr unsigned kWidestChannel = 16;

Channel channel(unsigned offset, unsigned bits, uint8_t absent) {
  if (bits == 0) return {0, 0, {absent}};
  Channel c{offset, (1u << bits) - 1, {}};
  c.to8.resize(size_t(c.mask) + 1);
  for (uint32_t v = 0; v <= c.mask; ++v) c.to8[v] = uint8_t((uint64_t(v) * 255 + c.mask / 2) / c.mask);
  return c;
}

struct Layout {
  std::array<Channel, 4> channels;  // red, green, blue, alpha

  Rgba of(uint32_t value) const {
    return {channels[0].of(value), channels[1].of(value), channels[2].of(value), channels[3].of(value)};
  }
};

bool fits(unsigned offset, unsigned bits, unsigned valueBits) {
  return bits <= kWidestChannel && offset + bits <= valueBits;
}

// The channels of values of valueBits bits laid out as format says; alpha
// 255 where there is none or it is not wanted.
Layout layoutOf(const PixelFormatInfo& format, unsigned valueBits, bool withAlpha,
                const std::string& what) {
  const unsigned alphaBits = withAlpha ? format.alphaBits : 0;
  if (format.redBits + format.greenBits + format.blueBits == 0 ||
      !fits(format.redOffset, format.redBits, valueBits) ||
      !fits(format.greenOffset, format.greenBits, valueBits) ||
      !fits(format.blueOffset, format.blueBits, valueBits) ||
      !fits(format.alphaOffset, alphaBits, valueBits))
    throw RenderFailure("its pixel layout does not fit its " + what);
  return {{channel(format.redOffset, format.redBits, 0), channel(format.greenOffset, format.greenBits, 0),
           channel(format.blueOffset, format.blueBits, 0), channel(format.alphaOffset, alphaBits, 255)}};
}

using Palette = std::array<Rgba, 256>;

// Entries are as many bytes as the layout names bits; a layout of nine zeros
// says nothing, and the entries are then the contract's blue, green, red,
// reserved.
Palette paletteOf(const KxGiRasterImage& image) {
  PixelFormatInfo format = image.pixelFormat();
  if (format == PixelFormatInfo{}) format.setBGRA();
  const unsigned entryBytes = format.bitsPerPixel / 8;
  if (format.bitsPerPixel % 8 != 0 || entryBytes == 0 || entryBytes > 4)
    throw RenderFailure("its palette entries of " + std::to_string(format.bitsPerPixel) +
                        " bits have no known layout");
  const Layout layout = layoutOf(format, format.bitsPerPixel, false, "palette entries");

  std::vector<uint8_t> bytes(image.paletteDataSize());
  if (!bytes.empty()) image.paletteData(bytes.data());
  Palette palette;
  palette.fill({0, 0, 0, 255});
  const size_t entries = std::min<size_t>({image.numColors(), bytes.size() / entryBytes, palette.size()});
  for (size_t k = 0; k < entries; ++k) palette[k] = layout.of(littleEndian(&bytes[k * entryBytes], entryBytes));
  return palette;
}

// Leftmost pixel in the most significant bits.
template <unsigned Bits>
void indexedRow(const uint8_t* source, uint8_t* out, unsigned width, const Palette& palette) {
  constexpr unsigned kPerByte = 8 / Bits;
  constexpr unsigned kMask = (1u << Bits) - 1;
  for (unsigned x = 0; x < width; ++x, out += 4) {
    const unsigned index = (source[x / kPerByte] >> (8 - Bits - Bits * (x % kPerByte))) & kMask;
    std::memcpy(out, palette[index].data(), 4);
  }
}

template <unsigned Bytes>
void packedRow(const uint8_t* source, uint8_t* out, unsigned width, const Layout& layout) {
  for (unsigned x = 0; x < width; ++x, source += Bytes, out += 4) {
    const Rgba pixel = layout.of(littleEndian(source, Bytes));
    std::memcpy(out, pixel.data(), 4);
  }
}

// The row converter of the image, chosen once.
struct RowRenderer {
  void (*indexed)(const uint8_t*, uint8_t*, unsigned, const Palette&) = nullptr;
  Palette palette{};
  void (*packed)(const uint8_t*, uint8_t*, unsigned, const Layout&) = nullptr;
  Layout layout;

  void operator()(const uint8_t* source, uint8_t* out, unsigned width) const {
    if (indexed) {
      indexed(source, out, width, palette);
    } else {
      packed(source, out, width, layout);
    }
  }
};

RowRenderer rowRenderer(const KxGiRasterImage& image) {
  const unsigned depth = image.colorDepth();
  const std::string pixels = std::to_string(depth) + "-bit pixels";
  RowRenderer renderer;
  if (image.numColors() != 0) {
    switch (depth) {
      case 1: renderer.indexed = indexedRow<1>; break;
      case 2: renderer.indexed = indexedRow<2>; break;
      case 4: renderer.indexed = indexedRow<4>; break;
      case 8: renderer.indexed = indexedRow<8>; break;
      default: throw RenderFailure("its " + pixels + " with a palette have no known layout");
    }
    renderer.palette = paletteOf(image);
    return renderer;
  }
  switch (depth) {
    case 8: renderer.packed = packedRow<1>; break;
    case 16: renderer.packed = packedRow<2>; break;
    case 24: renderer.packed = packedRow<3>; break;
    case 32: renderer.packed = packedRow<4>; break;
    default: throw RenderFailure("its " + pixels + " without a palette have no known layout");
  }
  const PixelFormatInfo format = image.pixelFormat();
  if (format == PixelFormatInfo{})
    throw RenderFailure("its " + pixels + " have neither a palette nor a known layout");
  renderer.layout = layoutOf(format, depth, true, pixels);
  return renderer;
}

}  // namespace

RgbaImage renderRgba(const KxGiRasterImage& image) {
  RgbaImage rgba;
  // Asked first and once: the answer may take the full image over, and only
  // this call does, so what is read below is all of one image.
  rgba.preview = !image.usingOriRaster();
  rgba.width = rgba.preview ? image.realPixelWidth() : image.pixelWidth();
  rgba.height = rgba.preview ? image.realPixelHeight() : image.pixelHeight();
  const std::string size = std::to_string(rgba.width) + " \u00D7 " + std::to_string(rgba.height);
  if (rgba.width == 0 || rgba.height == 0) throw RenderFailure("it has no pixels (" + size + ")");
  const RowRenderer renderer = rowRenderer(image);

  // scanLineSize is a full-size row; a preview's rows are the bytes of its
  // own width, aligned as the image says.
  const uint64_t pixelBytes = (uint64_t(rgba.width) * image.colorDepth() + 7) / 8;
  const unsigned alignment = std::max(image.scanLineAlignment(), 1u);
  const uint64_t rowBytes =
      rgba.preview ? (pixelBytes + alignment - 1) / alignment * alignment : uint64_t(image.scanLineSize());
  if (rowBytes < pixelBytes)
    throw RenderFailure("its rows of " + std::to_string(rowBytes) + " bytes are shorter than " +
                        std::to_string(rgba.width) + " pixels of " + std::to_string(image.colorDepth()) +
                        " bits");
  // Four bytes a pixel: a 1-bit image takes 32 times its own size.
  if (uint64_t(rgba.width) * rgba.height > kxrxDecodedBytesLimit() / 4)
    throw RenderFailure("its " + size + " pixels take more than one image may as RGBA "
                        "(--max-image-bytes raises that limit)");

  rgba.pixels = std::make_unique_for_overwrite<uint8_t[]>(rgba.stride() * rgba.height);
  // scanLines may write a whole row of scanLineSize bytes.
  std::vector<uint8_t> row(std::max<uint64_t>(rowBytes, image.scanLineSize()));
  for (unsigned y = 0; y < rgba.height; ++y) {
    // Rows come bottom row first.
    image.scanLines(row.data(), rgba.height - 1 - y, 1);
    renderer(row.data(), rgba.pixels.get() + rgba.stride() * y, rgba.width);
  }
  return rgba;
}

}  // namespace kxhost
