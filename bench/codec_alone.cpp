/*
 * Picks a decoder from a file's first four bytes and decodes the whole image into one packed
 * block. The entry point at the bottom hands PNG and TIFF files on by path, so those libraries
 * open them again, while a JPEG goes on as bytes already in memory. Each decoder reads the header
 * first, because the block is sized from it, then lets the library write the pixels into that
 * block. Failures found along the way go through one helper that throws with the path in front.
 * Libraries' handles and the block sit in owning pointers, so a throw midway releases them.
 */
#include "bench/codec_alone.h"

#include <spng.h>
#include <tiffio.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <vector>

#include "host/kxmemory.h"

namespace kxbench {

// Blocks come from kxrxAlloc, so they must go back through kxrxFree; the default delete[] would
// not match.
void FreeBlock::operator()(uint8_t* block) const { kxrxFree(block); }

namespace {

// Being noreturn lets callers go on as if the check had passed, and lets decodeAlone end without a
// return.
[[noreturn]] void fail(const std::string& path, const std::string& why) {
  throw std::runtime_error(path + ": " + why);
}

Decoded newImage(const std::string& path, uint32_t width, uint32_t height, uint32_t channels) {
  Decoded image;
  image.width = width;
  image.height = height;
  image.channels = channels;
  // Widening the first factor keeps the product out of 32 bits: 50000 x 50000 x 3 is 7,500,000,000
  // bytes.
  image.bytes = size_t(width) * height * channels;
  image.pixels.reset(static_cast<uint8_t*>(kxrxAlloc(image.bytes)));
  if (!image.pixels) fail(path, "no memory for the pixels");
  return image;
}

Decoded decodePng(const std::string& path) {
  // A failed open leaves a null pointer, for which unique_ptr does not call fclose; the check
  // below reports it.
  const std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
  const std::unique_ptr<spng_ctx, void (*)(spng_ctx*)> context(spng_ctx_new(0), &spng_ctx_free);
  spng_ihdr header{};
  if (!file || !context || spng_set_png_file(context.get(), file.get()) != 0 ||
      spng_get_ihdr(context.get(), &header) != 0 || header.bit_depth != 8)
    fail(path, "not an 8-bit PNG libspng opens");
  const bool indexed = header.color_type == SPNG_COLOR_TYPE_INDEXED;
  // Raw output keeps a palette image at one index byte per pixel; other colour types come out as
  // three bytes, without alpha.
  const int format = indexed ? SPNG_FMT_RAW : SPNG_FMT_RGB8;
  Decoded image = newImage(path, header.width, header.height, indexed ? 1 : 3);
  if (const int error = spng_decode_image(context.get(), image.pixels.get(), image.bytes, format, 0))
    fail(path, spng_strerror(error));
  return image;
}

Decoded decodeJpeg(const std::string& path, const std::vector<uint8_t>& bytes) {
  const std::unique_ptr<void, int (*)(tjhandle)> decoder(tjInitDecompress(), &tjDestroy);
  int width = 0, height = 0, subsampling = 0, colourSpace = 0;
  if (!decoder || tjDecompressHeader3(decoder.get(), bytes.data(), bytes.size(), &width, &height, &subsampling,
                                      &colourSpace) != 0)
    fail(path, "not a JPEG TurboJPEG opens");
  Decoded image = newImage(path, uint32_t(width), uint32_t(height), 3);
  // Pitch 0 means rows packed at width * 3 bytes, which is how the block was sized.
  if (tjDecompress2(decoder.get(), bytes.data(), bytes.size(), image.pixels.get(), width, 0, height, TJPF_BGR, 0) != 0)
    fail(path, tjGetErrorStr2(decoder.get()));
  return image;
}

Decoded decodeTiff(const std::string& path) {
  const std::unique_ptr<TIFF, void (*)(TIFF*)> tiff(TIFFOpen(path.c_str(), "r"), &TIFFClose);
  uint32_t width = 0, height = 0;
  uint16_t samples = 0, bits = 0, planar = 0;
  // Width and height have no default and must be present; the other tags may be absent and then
  // take the library's default, such as one sample per pixel.
  if (!tiff || !TIFFGetField(tiff.get(), TIFFTAG_IMAGEWIDTH, &width) ||
      !TIFFGetField(tiff.get(), TIFFTAG_IMAGELENGTH, &height) ||
      !TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_SAMPLESPERPIXEL, &samples) ||
      !TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_BITSPERSAMPLE, &bits) ||
      !TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_PLANARCONFIG, &planar) || bits != 8 ||
      planar != PLANARCONFIG_CONTIG)
    fail(path, "not an 8-bit interleaved TIFF libtiff opens");
  Decoded image = newImage(path, width, height, samples);
  const size_t row = size_t(width) * samples;
  if (!TIFFIsTiled(tiff.get())) {
    uint32_t rowsPerStrip = 0;
    TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_ROWSPERSTRIP, &rowsPerStrip);
    // An absent tag defaults to the largest 32-bit value, meaning one strip for the whole image;
    // the clamp turns that into the height.
    rowsPerStrip = std::min(rowsPerStrip, height);
    for (uint32_t strip = 0; strip < TIFFNumberOfStrips(tiff.get()); ++strip) {
      const size_t first = size_t(strip) * rowsPerStrip;
      // The last strip may be short: with 1000 rows in strips of 300, strip 3 starts at row 900
      // and holds 100.
      const size_t rows = std::min<size_t>(rowsPerStrip, height - first);
      if (TIFFReadEncodedStrip(tiff.get(), strip, image.pixels.get() + first * row, tmsize_t(rows * row)) < 0)
        fail(path, "strip " + std::to_string(strip) + " does not decode");
    }
    return image;
  }
  // A tile decodes whole into a scratch block; its rows, clipped at the
  // image's right and bottom edges, go into place.
  uint32_t tileWidth = 0, tileHeight = 0;
  TIFFGetField(tiff.get(), TIFFTAG_TILEWIDTH, &tileWidth);
  TIFFGetField(tiff.get(), TIFFTAG_TILELENGTH, &tileHeight);
  std::vector<uint8_t> tile(size_t(TIFFTileSize(tiff.get())));
  const size_t tileRow = size_t(tileWidth) * samples;
  for (uint32_t y = 0; y < height; y += tileHeight)
    for (uint32_t x = 0; x < width; x += tileWidth) {
      // Plane 0 is enough, since only interleaved samples got past the check above.
      if (TIFFReadEncodedTile(tiff.get(), TIFFComputeTile(tiff.get(), x, y, 0, 0), tile.data(),
                              tmsize_t(tile.size())) < 0)
        fail(path, "the tile at " + std::to_string(x) + ", " + std::to_string(y) + " does not decode");
      // With width 600 and tiles 256 wide, the tile at x = 512 gives 88 pixels per row, while its
      // rows still lie 256 pixels apart in the scratch block.
      const size_t bytes = size_t(std::min(tileWidth, width - x)) * samples;
      for (uint32_t r = 0; r < std::min(tileHeight, height - y); ++r)
        std::memcpy(image.pixels.get() + (size_t(y) + r) * row + size_t(x) * samples, tile.data() + r * tileRow,
                    bytes);
    }
  return image;
}

}  // namespace

Decoded decodeAlone(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  uint8_t magic[4] = {};
  if (!file.read(reinterpret_cast<char*>(magic), sizeof magic)) fail(path, "cannot be read");
  if (std::memcmp(magic, "\x89PNG", 4) == 0) return decodePng(path);
  // The fourth byte compared in "II*" is the literal's own terminating zero, which the
  // little-endian signature needs.
  if (std::memcmp(magic, "II*", 4) == 0 || std::memcmp(magic, "MM\0*", 4) == 0) return decodeTiff(path);
  if (magic[0] == 0xFF && magic[1] == 0xD8) {
    // TurboJPEG decodes from memory only: the file is read in first.
    file.seekg(0, std::ios::end);
    // The position at the end of the file is its size; the seek back must come before the read, or
    // nothing would be left to read.
    std::vector<uint8_t> bytes(size_t(file.tellg()));
    file.seekg(0);
    if (!file.read(reinterpret_cast<char*>(bytes.data()), std::streamsize(bytes.size()))) fail(path, "cannot be read");
    return decodeJpeg(path, bytes);
  }
  fail(path, "neither PNG nor JPEG nor TIFF");
}

}  // namespace kxbench
