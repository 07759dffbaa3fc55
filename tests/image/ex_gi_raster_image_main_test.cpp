// The file view: neutral answers without a bitmap, answers from the decoded
// bitmap, and no read or write past the bitmap or the caller's rows.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "host/ex_gi_image.h"
#include "host/kx_object_impl.h"
#include "image/ex_gi_raster_image_main.h"
#include "tests/image/image_test_helpers.h"
#include "tests/loader/loader_test_support.h"

namespace {

using View = KxSmartPtr<KxExGiRasterImageMain>;

constexpr uint8_t kUntouched = 0xEE;

constexpr unsigned kRowBytes = 8;

// An 8-bit 6 x 3 BMP (rows of 8 bytes) with three palette entries; entry i is
// 0x10 + i, 0x20 + i, 0x30 + i, 0 (blue, green, red, reserved).
kxtest::BmpParts palettedParts() {
  kxtest::BmpParts parts;
  parts.width = 6;
  parts.height = 3;
  parts.bitsPerPixel = 8;
  parts.colorsUsed = 3;
  for (uint8_t i = 0; i < 3; ++i)
    parts.gap.insert(parts.gap.end(), {uint8_t(0x10 + i), uint8_t(0x20 + i), uint8_t(0x30 + i), 0});
  for (unsigned row = 0; row < 3; ++row) {
    for (unsigned x = 0; x < 6; ++x) parts.pixels.push_back(uint8_t((row + x) % 3));
    parts.pixels.insert(parts.pixels.end(), {0, 0});
  }
  return parts;
}

View viewOf(const Bytes& file) {
  View view = KxExGiRasterImageMain::create();
  EXPECT_TRUE(view->loadFromMemory(file.data(), uint32_t(file.size())));
  return view;
}

// What a call wrote into a buffer of size bytes that starts out untouched.
template <class Call>
Bytes written(size_t size, Call call) {
  Bytes buffer(size, kUntouched);
  call(buffer.data());
  return buffer;
}

// Changes the fields of a view's decoded bitmap record for the test's length
// and puts them back: the library's records are consistent, and one changed
// in place stands for one that is not.
class RecordEdit {
 public:
  explicit RecordEdit(const KxExGiRasterImageMain& view)
      : m_record(const_cast<Vimg::DibRecord*>(view.loadedImage().dibRecord())),
        m_saved(*m_record),
        m_savedHeader(m_record->bitmapInfo->bmiHeader) {}
  ~RecordEdit() {
    *m_record = m_saved;
    m_record->bitmapInfo->bmiHeader = m_savedHeader;
  }
  Vimg::DibRecord& operator*() const { return *m_record; }
  Vimg::DibRecord* operator->() const { return m_record; }

 private:
  Vimg::DibRecord* m_record;
  Vimg::DibRecord m_saved;
  Vimg::BitmapInfoHeader m_savedHeader;
};

TEST(FileView, WithoutAnImageTheAnswersAreNeutral) {
  const View view = KxExGiRasterImageMain::create();
  EXPECT_EQ(kxrxNumRefs(view.get()), 1);
  EXPECT_EQ(view->pixelWidth(), 0u);
  EXPECT_EQ(view->pixelHeight(), 0u);
  EXPECT_EQ(view->realPixelWidth(), 0u);
  EXPECT_EQ(view->realPixelHeight(), 0u);
  EXPECT_TRUE(view->usingOriRaster());
  EXPECT_EQ(view->colorDepth(), 32u);
  EXPECT_EQ(view->numColors(), 0u);
  EXPECT_EQ(view->color(0), 0u);
  EXPECT_EQ(view->paletteDataSize(), 0u);
  EXPECT_TRUE(view->pixelFormat().isBGRA());
  EXPECT_EQ(view->scanLinesAddr(), nullptr);
  EXPECT_EQ(view->scanLineAlignment(), 4u);
  EXPECT_EQ(written(16, [&](uint8_t* dst) { view->scanLines(dst, 0, 1); }), Bytes(16, kUntouched));
  EXPECT_EQ(written(16, [&](uint8_t* dst) { view->paletteData(dst); }), Bytes(16, kUntouched));
  double x = -1.0, y = -1.0;
  EXPECT_EQ(view->defaultResolution(x, y), 0);
  EXPECT_EQ(x, 0.0);
  EXPECT_EQ(y, 0.0);
  EXPECT_EQ(view->internalData(), static_cast<KxExGiImage*>(&view->loadedImage()));
  EXPECT_EQ(view->imageParamA(), -1);
  EXPECT_EQ(view->imageParamB(), -1);
}

TEST(FileView, KeepsItsIntegersButNoFileName) {
  const View view = KxExGiRasterImageMain::create();
  EXPECT_EQ(view->supportedParams(), 3u);
  view->setImageParamA(5);
  view->setImageParamB(6);
  view->setSourceFileName(u"a.png");
  view->changeImageSource(0, u"b.png");
  EXPECT_EQ(view->imageParamA(), 5);
  EXPECT_EQ(view->imageParamB(), 6);
  EXPECT_TRUE(view->sourceFileName().isEmpty());
}

TEST(FileView, AnswersFromTheDecodedBitmap) {
  const kxtest::BmpParts parts = palettedParts();
  const View view = viewOf(parts.build());
  EXPECT_EQ(view->pixelWidth(), 6u);
  EXPECT_EQ(view->pixelHeight(), 3u);
  EXPECT_EQ(view->realPixelWidth(), 6u);
  EXPECT_EQ(view->realPixelHeight(), 3u);
  EXPECT_EQ(view->colorDepth(), 8u);
  EXPECT_EQ(view->numColors(), 3u);
  EXPECT_EQ(view->paletteDataSize(), 12u);
  EXPECT_EQ(view->color(1), 0x00112131u);
  EXPECT_EQ(view->color(3), 0u);
  EXPECT_TRUE(view->pixelFormat().isBGRA());
  Bytes palette = parts.gap;
  palette.resize(16, kUntouched);
  EXPECT_EQ(written(16, [&](uint8_t* dst) { view->paletteData(dst); }), palette);
  ASSERT_NE(view->scanLinesAddr(), nullptr);
  EXPECT_EQ(Bytes(view->scanLinesAddr(), view->scanLinesAddr() + 3 * kRowBytes), parts.pixels);
  EXPECT_EQ(rowsOf(*view, 0, 3), parts.pixels);
}

TEST(FileView, RowsAreCopiedOnlyForRequestsWithinTheBitmap) {
  const kxtest::BmpParts parts = palettedParts();
  const View view = viewOf(parts.build());
  const struct {
    unsigned firstLine, numLines;
    bool copies;
  } cases[] = {
      {0, 3, true},  {1, 2, true},  {2, 1, true},          {3, 0, true},
      {0, 4, false}, {1, 3, false}, {3, 1, false},         {4, 0, false},
      {0xFFFFFFFFu, 2, false},      {2, 0xFFFFFFFFu, false}, {0xFFFFFFFFu, 0xFFFFFFFFu, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.firstLine << " + " << c.numLines);
    Bytes expected(4 * kRowBytes, kUntouched);
    if (c.copies)
      std::copy_n(parts.pixels.begin() + kRowBytes * c.firstLine, kRowBytes * c.numLines, expected.begin());
    EXPECT_EQ(written(expected.size(), [&](uint8_t* dst) { view->scanLines(dst, c.firstLine, c.numLines); }),
              expected);
  }
  view->scanLines(nullptr, 0, 1);
}

// A loaded image that reports a size of the test's choosing, as one showing a
// preview of a larger file does.
class MeasuredImage : public KxExGiImageImpl {
 public:
  uint32_t reportedWidth = 0;
  uint32_t reportedHeight = 0;
  uint32_t width() const override { return reportedWidth; }
  uint32_t height() const override { return reportedHeight; }
};

TEST(FileView, RowsThatAreNotWhatTheViewReportsAreNotReadInPlace) {
  const kxtest::BmpParts parts = palettedParts();
  const Bytes file = parts.build();
  const KxSmartPtr<MeasuredImage> measured = kxtest::newLoadedImage<MeasuredImage>();
  ASSERT_TRUE(measured->loadFromMemory(file.data(), uint32_t(file.size())));
  View view;
  view.attach(KxRxObjectImpl<KxExGiRasterImageMain>::createObject(KxSmartPtr<KxExGiImageImpl>(measured.get())));
  const struct {
    uint32_t width, height;
    bool inPlace, copies;
  } cases[] = {
      {6, 3, true, true},    // the bitmap's own size
      {12, 6, false, true},  // a preview: the bitmap's rows fit the longer ones reported
      {6, 2, false, true},   // fewer rows reported than held
      {1, 3, false, false},  // rows of 4 bytes reported, the bitmap's are longer
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << " x " << c.height);
    measured->reportedWidth = c.width;
    measured->reportedHeight = c.height;
    EXPECT_EQ(view->scanLinesAddr() != nullptr, c.inPlace);
    Bytes expected(4 * kRowBytes, kUntouched);
    if (c.copies) std::copy_n(parts.pixels.begin(), 2 * kRowBytes, expected.begin());
    EXPECT_EQ(written(expected.size(), [&](uint8_t* dst) { view->scanLines(dst, 0, 2); }), expected);
  }
}

// A view showing a preview: its size is the file's, its rows the preview's.
class PreviewingImage : public MeasuredImage {
 public:
  bool isUsingFullImage() const override { return false; }
};

TEST(FileView, APreviewsRowsAreNeverReadAsTheFullImages) {
  const kxtest::BmpParts parts = palettedParts();
  const Bytes file = parts.build();
  const KxSmartPtr<PreviewingImage> preview = kxtest::newLoadedImage<PreviewingImage>();
  ASSERT_TRUE(preview->loadFromMemory(file.data(), uint32_t(file.size())));
  View view;
  view.attach(KxRxObjectImpl<KxExGiRasterImageMain>::createObject(KxSmartPtr<KxExGiImageImpl>(preview.get())));
  // Even at the bitmap's own size: a preview's rows are not the file's.
  for (const auto& [width, height] : {std::pair{6u, 3u}, {16u, 6u}}) {
    preview->reportedWidth = width;
    preview->reportedHeight = height;
    EXPECT_EQ(view->scanLinesAddr(), nullptr);
  }
  // Rows of 16 bytes: the preview's 8 and zeros; rows past its 3: zeros.
  const unsigned rowSize = view->scanLineSize();
  ASSERT_EQ(rowSize, 16u);
  Bytes expected(4 * rowSize, 0);
  std::copy_n(parts.pixels.begin() + 2 * kRowBytes, kRowBytes, expected.begin());
  EXPECT_EQ(written(expected.size(), [&](uint8_t* dst) { view->scanLines(dst, 2, 4); }), expected);
}

// The rows a preview answers for are the rows the view reports: a request
// that reaches past them copies nothing at all, however far it reaches.
TEST(FileView, APreviewsRowsAreCopiedOnlyForRequestsWithinTheReportedRows) {
  const kxtest::BmpParts parts = palettedParts();
  const Bytes file = parts.build();
  const KxSmartPtr<PreviewingImage> preview = kxtest::newLoadedImage<PreviewingImage>();
  ASSERT_TRUE(preview->loadFromMemory(file.data(), uint32_t(file.size())));
  preview->reportedWidth = 16;
  preview->reportedHeight = 6;
  View view;
  view.attach(KxRxObjectImpl<KxExGiRasterImageMain>::createObject(KxSmartPtr<KxExGiImageImpl>(preview.get())));
  const unsigned rowSize = view->scanLineSize();
  ASSERT_EQ(rowSize, 16u);
  // Rows 0 to 2 are the preview's 8 bytes and zeros, rows 3 to 5 zeros.
  const auto reportedRow = [&](unsigned line) {
    Bytes row(rowSize, 0);
    if (line < 3) std::copy_n(parts.pixels.begin() + kRowBytes * line, kRowBytes, row.begin());
    return row;
  };
  const struct {
    unsigned firstLine, numLines;
    bool copies;
  } cases[] = {
      {0, 6, true},  {3, 3, true},  {5, 1, true},           {6, 0, true},
      {0, 7, false}, {5, 2, false}, {6, 1, false},          {0xFFFFFFFFu, 2, false},
      {1, 0xFFFFFFFFu, false},      {0xFFFFFFFFu, 0xFFFFFFFFu, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.firstLine << " + " << c.numLines);
    Bytes expected(7 * rowSize, kUntouched);
    if (c.copies)
      for (unsigned i = 0; i < c.numLines; ++i) {
        const Bytes row = reportedRow(c.firstLine + i);
        std::copy(row.begin(), row.end(), expected.begin() + rowSize * i);
      }
    EXPECT_EQ(written(expected.size(), [&](uint8_t* dst) { view->scanLines(dst, c.firstLine, c.numLines); }),
              expected);
  }
}

TEST(FileView, ABitmapRecordOutOfStepWithItsRowsIsNotReadPastThem) {
  const kxtest::BmpParts parts = palettedParts();
  const View view = viewOf(parts.build());
  {
    const RecordEdit record(*view);
    record->rowCount = 2;
    EXPECT_EQ(view->scanLinesAddr(), nullptr);
    EXPECT_EQ(written(4 * kRowBytes, [&](uint8_t* dst) { view->scanLines(dst, 0, 3); }),
              Bytes(4 * kRowBytes, kUntouched));
  }
  {
    const RecordEdit record(*view);
    record->stride = 2;
    EXPECT_EQ(view->scanLinesAddr(), nullptr);
  }
  {
    const RecordEdit record(*view);
    record->bits = nullptr;
    EXPECT_EQ(view->scanLinesAddr(), nullptr);
    EXPECT_EQ(written(4 * kRowBytes, [&](uint8_t* dst) { view->scanLines(dst, 0, 3); }),
              Bytes(4 * kRowBytes, kUntouched));
  }
}

TEST(FileView, ThePaletteNeverReachesPastTheColourTable) {
  const kxtest::BmpParts parts = palettedParts();
  const View view = viewOf(parts.build());
  {
    // More colours counted than the table holds.
    const RecordEdit record(*view);
    record->bitmapInfo->bmiHeader.biClrUsed = 300;
    EXPECT_EQ(view->numColors(), 3u);
    EXPECT_EQ(view->paletteDataSize(), 12u);
    EXPECT_EQ(view->color(3), 0u);
    EXPECT_EQ(view->color(299), 0u);
  }
  {
    // Fewer colours counted than the table holds: a palette of what is counted.
    const RecordEdit record(*view);
    record->bitmapInfo->bmiHeader.biClrUsed = 1;
    EXPECT_EQ(view->numColors(), 1u);
    Bytes expected(parts.gap.begin(), parts.gap.begin() + 4);
    expected.resize(16, kUntouched);
    EXPECT_EQ(written(16, [&](uint8_t* dst) { view->paletteData(dst); }), expected);
    EXPECT_EQ(view->color(1), 0u);
  }
}

TEST(FileView, ClonesShareTheLoadedImage) {
  const kxtest::BmpParts parts = palettedParts();
  View view = viewOf(parts.build());
  view->setImageParamA(7);
  view->setImageParamB(8);
  KxExGiImageImpl* loaded = &view->loadedImage();
  const unsigned char* rows = view->scanLinesAddr();

  KxSmartPtr<KxGiRasterImage> clone;
  clone.attach(KxGiRasterImage::cast(view->clone()));
  ASSERT_TRUE(clone);
  EXPECT_EQ(kxrxNumRefs(clone.get()), 1);
  EXPECT_EQ(kxrxNumRefs(loaded), 2);
  EXPECT_EQ(clone->internalData(), static_cast<KxExGiImage*>(loaded));
  EXPECT_EQ(clone->scanLinesAddr(), rows);
  EXPECT_EQ(clone->imageParamA(), 7);
  EXPECT_EQ(clone->imageParamB(), 8);

  view.release();
  EXPECT_EQ(kxrxNumRefs(loaded), 1);
  EXPECT_EQ(clone->scanLinesAddr(), rows);
  EXPECT_EQ(rowsOf(*clone, 0, 3), parts.pixels);
}

}  // namespace
