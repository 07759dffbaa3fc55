#pragma once
// The BMP round trip: the input read with the BMP reader, the image written
// with the BMP writer, the written bytes read again. A plain function, so that
// the fuzz target and its replay program run the very same checks.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/bmp_stream_fuzz.h"
#include "fuzz/fuzz_input.h"
#include "fuzz/pixel_rows.h"
#include "host/kxerror.h"
#include "host/raster_image.h"
#include "host/stream.h"
#include "services/bmp_reader.h"
#include "services/bmp_writer.h"

namespace BmpRoundTripFuzz {

// The image as the writer sees an image of another kind: no address for its
// rows, and optionally rows longer than a BMP row, whose extra bytes hold a
// marker that must not reach the file.
class RowsOnlyView : public KxGiRasterImage {
 public:
  RowsOnlyView(const KxGiRasterImage& image, unsigned extra) : m_image(image), m_extra(extra) {}

  unsigned pixelWidth() const override { return m_image.pixelWidth(); }
  unsigned pixelHeight() const override { return m_image.pixelHeight(); }
  unsigned char defaultResolution(double& x, double& y) const override { return m_image.defaultResolution(x, y); }
  unsigned colorDepth() const override { return m_image.colorDepth(); }
  unsigned numColors() const override { return m_image.numColors(); }
  unsigned color(unsigned index) const override { return m_image.color(index); }
  unsigned paletteDataSize() const override { return m_image.paletteDataSize(); }
  void paletteData(unsigned char* dst) const override { m_image.paletteData(dst); }
  unsigned scanLineSize() const override { return m_image.scanLineSize() + m_extra; }
  void scanLines(unsigned char* dst, unsigned firstLine, unsigned numLines) const override {
    const size_t inner = m_image.scanLineSize();
    for (unsigned i = 0; i < numLines && firstLine + i < pixelHeight(); ++i) {
      unsigned char* row = dst + i * (inner + m_extra);
      m_image.scanLines(row, firstLine + i, 1);
      std::memset(row + inner, 0xEE, m_extra);
    }
  }
  const unsigned char* scanLinesAddr() const override { return nullptr; }
  PixelFormatInfo pixelFormat() const override { return m_image.pixelFormat(); }
  unsigned scanLineAlignment() const override { return m_image.scanLineAlignment(); }
  int imageParamA() const override { return m_image.imageParamA(); }
  int imageParamB() const override { return m_image.imageParamB(); }

 private:
  const KxGiRasterImage& m_image;
  unsigned m_extra;
};

// The image read back must be the image written:
// - the same width, height, depth and imageParamB;
// - the same palette as whole 4-byte entries: a trailing partial entry, which
//   no index can use, may be kept, dropped or completed;
// - the same pixel bits in every row; padding past a row's last pixel is not
//   part of the image;
// - the resolution as whole pixels per metre (the reader only ever stores
//   whole numbers, so: the same).
// What the reader normalises round-trips in its normalised form: bit-field
// images are 32-bit without palette after the first read, core-header
// palettes have 4-byte entries, top-down and run-length rows are plain
// bottom-up rows.
// The written bytes must also be what their own header says: the file size
// is their length, the palette's entries follow the 54 header bytes and the
// BMP rows fill the rest.
//
// Options, from the input's last byte (which is not part of the BMP data):
// bits 0-1 how the writer sees the image (0 and 1 the image itself, 2 rows
// without their address, 3 also rows 1 to 16 bytes longer, by bits 2-5);
// bits 6-7 bytes already in the output stream before the BMP (0, 1, 3 or 7),
// from where the second read starts.
inline std::string checkInput(const uint8_t* data, size_t size) {
  FuzzInput input(data, size);
  const uint8_t options = input.option();
  const unsigned view = options & 3;
  const unsigned extra = 1 + (options >> 2 & 15);
  const unsigned prefix = (1u << (options >> 6)) - 1;
  const BmpReadLimits limits{BmpStreamFuzz::kMaxPixelBytes};

  KxSmartPtr<KxGiRasterImage> first;
  try {
    KxSmartPtr<KxRxStream> in = kxrxCreateMemoryStream(input.rest(), input.restSize());
    first = readBmpImage(*in, nullptr, limits);
  } catch (const KxError&) {
    return {};
  }
  if (!first) return {};

  KxSmartPtr<KxRxStream> out = kxrxCreateMemoryStream(std::vector<uint8_t>(prefix, 0x5A).data(), prefix);
  out->seekTo(0, KxRxStream::kSeekFromEnd);
  try {
    if (view < 2) {
      writeBmp(*first, *out);
    } else {
      writeBmp(RowsOnlyView(*first, view == 3 ? extra : 0), *out);
    }
  } catch (const KxError& error) {
    return "writing an image that was read failed with status " + std::to_string(error.code());
  }

  const uint64_t written = out->dataLength() - prefix;
  std::vector<uint8_t> file(size_t(out->dataLength()));
  out->seekTo(0, KxRxStream::kSeekFromStart);
  out->readBytes(file.data(), file.size());
  const std::vector<uint8_t> palette = FuzzPixels::paletteOf(*first);
  if (written < 54 || BmpStreamFuzz::le32(file.data() + prefix + 2) != written)
    return "file size field is not the length written";
  const size_t wholeEntries = palette.size() / 4 * 4;
  const size_t allEntries = (palette.size() + 3) / 4 * 4;
  const uint64_t offset = BmpStreamFuzz::le32(file.data() + prefix + 10);
  if (offset != 54 + palette.size() && offset != 54 + wholeEntries && offset != 54 + allEntries)
    return "pixel data offset is not 54 + the palette's entries";
  const uint64_t rows = uint64_t(KxGiRasterImage::calcBMPScanLineSize(first->pixelWidth(), first->colorDepth())) *
                        first->pixelHeight();
  if (written < offset || written - offset != rows) return "the pixel rows are not what follows the palette";

  KxSmartPtr<KxGiRasterImage> second;
  try {
    out->seekTo(prefix, KxRxStream::kSeekFromStart);
    second = readBmpImage(*out, nullptr, limits);
  } catch (const KxError& error) {
    return "reading back failed with status " + std::to_string(error.code());
  }
  if (!second) return "reading back gave no image";

  const unsigned width = first->pixelWidth();
  const unsigned height = first->pixelHeight();
  const unsigned depth = first->colorDepth();
  if (second->pixelWidth() != width || second->pixelHeight() != height) return "size changed";
  if (second->colorDepth() != depth) return "depth changed";
  if (second->imageParamB() != first->imageParamB()) return "imageParamB changed";
  if (second->scanLineSize() != first->scanLineSize()) return "row size changed";

  const std::vector<uint8_t> readBack = FuzzPixels::paletteOf(*second);
  if ((readBack.size() != wholeEntries && readBack.size() != allEntries && readBack.size() != palette.size()) ||
      (wholeEntries != 0 && std::memcmp(palette.data(), readBack.data(), wholeEntries) != 0))
    return "palette entries changed";

  double x1 = 0, y1 = 0, x2 = 0, y2 = 0;
  first->defaultResolution(x1, y1);
  second->defaultResolution(x2, y2);
  if (x1 != x2 || y1 != y2) return "resolution changed";

  // Rows of no pixels (width 0, of any height) hold nothing to compare.
  for (unsigned y = 0; y < height && width != 0; ++y) {
    if (!FuzzPixels::samePixels(FuzzPixels::rowOf(*first, y), FuzzPixels::rowOf(*second, y), uint64_t(width) * depth))
      return "pixels of row " + std::to_string(y) + " changed";
  }
  return {};
}

}  // namespace BmpRoundTripFuzz
