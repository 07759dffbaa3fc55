#pragma once
// Large images of one colour made in a moment, small as files: what the
// thumbnail tests reduce within a low ceiling of decoded bytes.
#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#if !defined(_WIN32)
#include <tiffio.h>
#include <zlib.h>
#endif

#include "tests/platform/imaging/corpus_support.h"
#include "tests/support/bmp_builder.h"
#include "tests/support/temp_folder.h"

namespace kxtest {

struct HugeInput {
  std::string name;
  std::vector<uint8_t> bytes;
  std::array<uint8_t, 4> colour;  // red, green, blue, alpha of every pixel
};

// An 8-bit run-length BMP whose every pixel is index 1, (30, 60, 90): runs
// of 255 pixels, 2 bytes each.
inline std::vector<uint8_t> runLengthBmp(uint32_t width, uint32_t height) {
  BmpParts bmp;
  bmp.width = int32_t(width);
  bmp.height = int32_t(height);
  bmp.bitsPerPixel = 8;
  bmp.compression = 1;
  bmp.colorsUsed = 2;
  bmp.gap = {0, 0, 0, 0, 90, 60, 30, 0};
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; x += 255) bmp.pixels.insert(bmp.pixels.end(), {uint8_t(std::min(255u, width - x)), 1});
    bmp.pixels.insert(bmp.pixels.end(), {0, uint8_t(y + 1 == height ? 1 : 0)});
  }
  return bmp.build();
}

#if !defined(_WIN32)

// A baseline grey JPEG whose every block is DC difference 0 and end of
// block, each coded as the one-bit code 0 of its table: mid grey, four
// blocks a byte.
inline std::vector<uint8_t> greyJpeg(uint32_t width, uint32_t height) {
  std::vector<uint8_t> jpeg = {0xFF, 0xD8, 0xFF, 0xDB, 0, 67, 0};
  jpeg.insert(jpeg.end(), 64, 1);  // the quantization table
  const uint8_t frame[] = {0xFF, 0xC0, 0, 11, 8, uint8_t(height >> 8), uint8_t(height), uint8_t(width >> 8),
                           uint8_t(width), 1, 1, 0x11, 0};
  jpeg.insert(jpeg.end(), std::begin(frame), std::end(frame));
  for (uint8_t table : {0x00, 0x10}) {  // DC, then AC: one code of one bit for symbol 0
    const uint8_t huffman[] = {0xFF, 0xC4, 0, 20, table, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    jpeg.insert(jpeg.end(), std::begin(huffman), std::end(huffman));
  }
  const uint8_t scan[] = {0xFF, 0xDA, 0, 8, 1, 1, 0x00, 0, 63, 0};
  jpeg.insert(jpeg.end(), std::begin(scan), std::end(scan));
  const uint64_t blocks = uint64_t((width + 7) / 8) * ((height + 7) / 8);
  jpeg.insert(jpeg.end(), size_t((blocks + 3) / 4), 0);
  jpeg.insert(jpeg.end(), {0xFF, 0xD9});
  return jpeg;
}

inline void putBig32(std::vector<uint8_t>& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(uint8_t(v >> shift));
}

// A 2-bit grey PNG of level 2 (170), deflated as runs.
inline std::vector<uint8_t> greyPng(uint32_t width, uint32_t height) {
  const size_t rowBytes = 1 + (size_t(width) + 3) / 4;
  std::vector<uint8_t> raw(rowBytes * height, 0xAA);
  for (size_t y = 0; y < height; ++y) raw[y * rowBytes] = 0;  // no filter
  z_stream zs{};
  deflateInit2(&zs, 1, Z_DEFLATED, 15, 9, Z_RLE);
  std::vector<uint8_t> data(deflateBound(&zs, uLong(raw.size())));
  zs.next_in = raw.data();
  zs.avail_in = uInt(raw.size());
  zs.next_out = data.data();
  zs.avail_out = uInt(data.size());
  deflate(&zs, Z_FINISH);
  data.resize(zs.total_out);
  deflateEnd(&zs);
  std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  auto chunk = [&png](const char* type, const std::vector<uint8_t>& body) {
    putBig32(png, uint32_t(body.size()));
    const size_t start = png.size();
    png.insert(png.end(), type, type + 4);
    png.insert(png.end(), body.begin(), body.end());
    putBig32(png, uint32_t(crc32(0, png.data() + start, uInt(png.size() - start))));
  };
  std::vector<uint8_t> header;
  putBig32(header, width);
  putBig32(header, height);
  header.insert(header.end(), {2, 0, 0, 0, 0});  // 2-bit grey, not interlaced
  chunk("IHDR", header);
  chunk("IDAT", data);
  chunk("IEND", {});
  return png;
}

// A deflated TIFF of one strip or tile, compressed once and written for
// every one.
// pixel: its samples, one (grey) or three (red, green, blue).
inline std::vector<uint8_t> uniformTiff(uint32_t width, uint32_t height, const std::vector<uint8_t>& pixel, bool tiled) {
  const auto samples = uint16_t(pixel.size());
  const TempFolder folder("kx_huge_tiff");
  const std::string path = folder.file("huge.tif").string();
  TIFF* tif = TIFFOpen(path.c_str(), "w8");  // BigTIFF: its offsets may pass 4 GiB
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, width);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, height);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, samples);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, samples == 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
  if (tiled) {
    TIFFSetField(tif, TIFFTAG_TILEWIDTH, 256);
    TIFFSetField(tif, TIFFTAG_TILELENGTH, 256);
  } else {
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 16);
  }
  const size_t blockBytes = tiled ? 256 * 256 * size_t(samples) : size_t(width) * 16 * samples;
  std::vector<uint8_t> block(blockBytes);
  for (size_t i = 0; i < blockBytes; ++i) block[i] = pixel[i % samples];
  std::vector<uint8_t> coded(compressBound(uLong(blockBytes)));
  uLongf codedBytes = uLongf(coded.size());
  compress2(coded.data(), &codedBytes, block.data(), uLong(blockBytes), 1);
  const uint32_t blocks = tiled ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
  for (uint32_t i = 0; i < blocks; ++i) {
    if (tiled)
      TIFFWriteRawTile(tif, i, coded.data(), tmsize_t(codedBytes));
    else
      TIFFWriteRawStrip(tif, i, coded.data(), tmsize_t(codedBytes));
  }
  TIFFClose(tif);
  return readBytes(path);
}

#endif

// 20000 x 20000, each format's way.
inline std::vector<HugeInput> hugeInputs() {
  constexpr uint32_t kSide = 20000;
  std::vector<HugeInput> inputs;
  inputs.push_back({"BMP, run-length", runLengthBmp(kSide, kSide), {30, 60, 90, 255}});
#if !defined(_WIN32)
  inputs.push_back({"JPEG", greyJpeg(kSide, kSide), {128, 128, 128, 255}});
  inputs.push_back({"PNG", greyPng(kSide, kSide), {170, 170, 170, 255}});
  inputs.push_back({"TIFF, deflated tiles", uniformTiff(kSide, kSide, {10, 20, 30}, true), {10, 20, 30, 255}});
  inputs.push_back({"TIFF, deflated strips", uniformTiff(kSide, kSide, {200}, false), {200, 200, 200, 255}});
#endif
  return inputs;
}

}  // namespace kxtest
