#pragma once
// Shared pieces of the raster services tests: a per-test temporary folder,
// file and stream byte helpers, in-memory images, and a raster image whose
// every answer the test sets.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "host/kx_object_impl.h"
#include "host/kx_smart_ptr.h"
#include "host/raster_image.h"
#include "host/stream.h"
#include "image/ex_gi_raster_image.h"
#include "module/ex_raster_module.h"
#include "tests/host_path.h"
#include "tests/support/temp_folder.h"

namespace kxtest {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

inline Bytes readFileBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void writeFileBytes(const fs::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// Everything the stream holds; the position is left at the end.
inline Bytes streamBytes(KxRxStream& stream) {
  Bytes bytes(stream.dataLength());
  stream.seekTo(0, KxRxStream::kSeekFromStart);
  if (!bytes.empty()) stream.readBytes(bytes.data(), bytes.size());
  return bytes;
}

inline uint32_t le32(const Bytes& bytes, size_t offset) {
  return uint32_t(bytes.at(offset)) | uint32_t(bytes.at(offset + 1)) << 8 |
         uint32_t(bytes.at(offset + 2)) << 16 | uint32_t(bytes.at(offset + 3)) << 24;
}

inline uint16_t le16(const Bytes& bytes, size_t offset) {
  return uint16_t(bytes.at(offset) | bytes.at(offset + 1) << 8);
}

// A fresh folder under the system's temporary folder, removed with the test.
class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    m_folder.emplace("kxraster_" + std::string(info->test_suite_name()) + "_" + info->name());
  }
  void TearDown() override { m_folder.reset(); }
  fs::path tempPath(const std::string& name) const { return m_folder->path() / name; }

 private:
  std::optional<TempFolder> m_folder;
};

// A counted in-memory image of the module's own kind with every row byte set
// from a running pattern, so that rows differ from each other.
struct MemoryImage {
  KxSmartPtr<KxGiRasterImage> holder;
  KxExGiRasterImage* image = nullptr;
};

inline MemoryImage makeMemoryImage(unsigned width, unsigned height, unsigned depth,
                                   unsigned paletteEntries = 0) {
  MemoryImage made;
  made.image = KxRxObjectImpl<KxExGiRasterImage>::createObject();
  made.holder.attach(made.image);
  made.image->setSizeAndDepth(width, height, depth);
  const int pixelBytes = int(made.image->scanLineSize() * height);
  made.image->pixels().resize(pixelBytes);
  for (int i = 0; i < pixelBytes; ++i) made.image->pixels().asArrayPtr()[i] = uint8_t(i * 7 + 1);
  made.image->palette().resize(int(paletteEntries * 4));
  for (unsigned i = 0; i < paletteEntries * 4; ++i)
    made.image->palette().asArrayPtr()[i] = uint8_t(255 - i);
  return made;
}

// A host-side raster image whose every answer the test sets. Not counted:
// it lives on the test's stack.
class ScriptedImage : public KxGiRasterImage {
 public:
  unsigned width = 0;
  unsigned height = 0;
  unsigned depth = 24;
  double resolutionX = 0.0;
  double resolutionY = 0.0;
  Bytes palette;
  // When set, paletteDataSize answers this instead of the palette's size.
  bool overridePaletteSize = false;
  unsigned paletteSize = 0;
  unsigned lineSize = 0;
  Bytes rows;  // lineSize bytes per row
  bool exposeRows = false;
  PixelFormatInfo format;
  mutable int scanLinesCalls = 0;
  mutable int paletteDataCalls = 0;

  // Rows of lineSize bytes (the BMP row size unless given), filled from a
  // running pattern.
  void shape(unsigned w, unsigned h, unsigned bits, unsigned rowBytes = 0) {
    width = w;
    height = h;
    depth = bits;
    lineSize = rowBytes ? rowBytes : calcBMPScanLineSize(w, bits);
    rows.resize(size_t(lineSize) * h);
    for (size_t i = 0; i < rows.size(); ++i) rows[i] = uint8_t(i * 13 + 5);
  }

  unsigned pixelWidth() const override { return width; }
  unsigned pixelHeight() const override { return height; }
  unsigned char defaultResolution(double& x, double& y) const override {
    x = resolutionX;
    y = resolutionY;
    return 3;
  }
  unsigned colorDepth() const override { return depth; }
  unsigned numColors() const override { return unsigned(palette.size() / 4); }
  unsigned color(unsigned index) const override {
    return palette[4 * index + 2] | palette[4 * index + 1] << 8 | palette[4 * index] << 16;
  }
  unsigned paletteDataSize() const override {
    return overridePaletteSize ? paletteSize : unsigned(palette.size());
  }
  void paletteData(unsigned char* dst) const override {
    ++paletteDataCalls;
    if (!palette.empty()) std::memcpy(dst, palette.data(), palette.size());
  }
  unsigned scanLineSize() const override { return lineSize; }
  void scanLines(unsigned char* dst, unsigned firstLine, unsigned numLines) const override {
    ++scanLinesCalls;
    std::memcpy(dst, rows.data() + size_t(firstLine) * lineSize, size_t(numLines) * lineSize);
  }
  const unsigned char* scanLinesAddr() const override {
    return exposeRows ? rows.data() : nullptr;
  }
  PixelFormatInfo pixelFormat() const override { return format; }
  unsigned scanLineAlignment() const override { return 4; }
  int imageParamA() const override { return -1; }
  int imageParamB() const override { return -1; }
};

// Rows of an image as scanLines delivers them.
inline Bytes imageRows(const KxGiRasterImage& image) {
  Bytes rows(size_t(image.scanLineSize()) * image.pixelHeight());
  if (!rows.empty()) image.scanLines(rows.data(), 0, image.pixelHeight());
  return rows;
}

inline Bytes imagePalette(const KxGiRasterImage& image) {
  Bytes palette(image.paletteDataSize());
  if (!palette.empty()) image.paletteData(palette.data());
  return palette;
}

}  // namespace kxtest
