#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <random>
#include <vector>

#include "conversion/pixel_transfer.h"
#include "host/raster_image.h"
#include "test_images.h"

namespace {

using test_images::Bytes;

struct ShapeCase {
  ThreeByteShape shape;
  unsigned outBytes;
  bool swap;
  PixelLayout fromBgr;  // the output layout that takes this shape from BGR
};

const ShapeCase kShapes[] = {
    {ThreeByteShape::ToFour, 4, false, LayoutBGRA},
    {ThreeByteShape::ToFourSwapped, 4, true, LayoutRGBA},
    {ThreeByteShape::Swapped, 3, true, LayoutRGB},
};

Bytes randomBytes(size_t count, std::mt19937& random) {
  Bytes bytes(count);
  for (uint8_t& byte : bytes) byte = uint8_t(random());
  return bytes;
}

// What a kernel of the shape writes for width pixels, placed byte by byte.
Bytes placed(const uint8_t* source, size_t width, const ShapeCase& c) {
  Bytes out(c.outBytes * width);
  for (size_t x = 0; x < width; ++x) {
    const uint8_t* from = source + 3 * x;
    uint8_t* to = &out[c.outBytes * x];
    to[0] = from[c.swap ? 2 : 0];
    to[1] = from[1];
    to[2] = from[c.swap ? 0 : 2];
    if (c.outBytes == 4) to[3] = 255;
  }
  return out;
}

// Every form over every width to 40 (the vector forms work in groups of 16
// and shorter rows take the portable one) and a wide row with a tail, with
// the output at each offset from a 16-byte boundary (streaming stores need
// one). Buffers have their exact sizes, so a sanitizing build reports any
// access past them.
TEST(ThreeByteKernels, EveryFormPlacesEveryByteOfTheRow) {
  std::vector<size_t> widths(41);
  std::iota(widths.begin(), widths.end(), size_t(0));
  widths.push_back(1003);
  // A filling no kernel writes, so that a skipped or stray byte shows.
  constexpr uint8_t kUntouched = 0x5A;
  constexpr size_t kOffsets = 16;
  std::mt19937 random(7);
  for (const ShapeCase& c : kShapes) {
    for (const size_t width : widths) {
      const Bytes source = randomBytes(3 * width + kSourceRowSlack, random);
      const Bytes pixels = placed(source.data(), width, c);
      for (const KernelForm form : {KernelForm::Portable, KernelForm::Vector, KernelForm::VectorStreaming}) {
        for (size_t offset = 0; offset < kOffsets; ++offset) {
          Bytes expected(offset, kUntouched);
          expected.insert(expected.end(), pixels.begin(), pixels.end());
          Bytes out(expected.size(), kUntouched);
          reshapeThreeByteRow(c.shape, form, source.data(), out.data() + offset, width);
          EXPECT_EQ(out, expected) << "shape " << int(c.shape) << ", width " << width << ", form " << int(form)
                                   << ", offset " << offset;
        }
      }
    }
  }
}

// Where the processor has the instructions, conversions run the vector
// forms, which the test above then holds against the bytes.
TEST(ThreeByteKernels, VectorFormsRunWhereTheProcessorHasThem) {
#if defined(__x86_64__) && defined(__GNUC__)
  EXPECT_EQ(vectorFormsRun(), bool(__builtin_cpu_supports("ssse3")));
#else
  EXPECT_FALSE(vectorFormsRun());
#endif
}

// A direct copy of more than 8 MiB of output, which the streaming form
// writes: rows of an odd width start at every 4-byte offset from a 16-byte
// boundary, and their padding stays zero.
TEST(ThreeByteKernels, LargeDirectCopyFillsEveryRowAndItsPadding) {
  constexpr unsigned kWidth = 1601, kHeight = 1800;
  std::mt19937 random(11);
  std::vector<Bytes> rows;
  for (unsigned i = 0; i < kHeight; ++i) rows.push_back(randomBytes(3 * kWidth, random));
  const auto source = test_images::snapshot(kWidth, kHeight, 24, test_images::bgr(), rows);
  const SourcePaletteView noPalette(nullptr, 0, 0, LayoutBGR);
  const ColourAdjustment neutral;
  for (const ShapeCase& c : kShapes) {
    TransferRequest request;
    request.source = source.get();
    request.kind = SourceKind::Bgr24;
    request.sourceLayout = LayoutBGR;
    request.sourceDepth = 24;
    request.sourceWidth = request.outWidth = kWidth;
    request.sourceHeight = request.outHeight = kHeight;
    request.sourceAlignment = request.outAlignment = 4;
    request.sourceRowSize = source->scanLineSize();
    request.sourcePalette = &noPalette;
    request.outLayout = c.fromBgr;
    request.outDepth = layoutBitsPerPixel(c.fromBgr);
    request.outRowSize = kxrxBmpRowBytes(kWidth, c.outBytes * 8);
    request.adjustment = &neutral;
    ASSERT_GE(request.outRowSize * kHeight, size_t(8) << 20);
    Bytes pixels(request.outRowSize * kHeight, 0x5A);
    request.pixels = pixels.data();
    transferPixels(request);
    for (unsigned i = 0; i < kHeight; ++i) {
      Bytes expected = placed(rows[i].data(), kWidth, c);
      expected.resize(request.outRowSize, 0);
      const Bytes got(pixels.begin() + i * request.outRowSize, pixels.begin() + (i + 1) * request.outRowSize);
      ASSERT_EQ(got, expected) << "layout " << c.fromBgr << ", row " << i;
    }
  }
}

}  // namespace
