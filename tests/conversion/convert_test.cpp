/*
 * Drives the raster conversion through the extension object a host would use, and compares the
 * resulting pixels, palettes, depths, reference counts and failure records with worked figures.
 * The fixture attaches a converter to the raster image class before each test and detaches it
 * afterwards. A test builds a source, states the changes in a Request and examines the returned
 * image. A request that changes nothing, or whose output cannot be held, gives back the source
 * itself with one more reference, while an unconvertible one throws. The adjustment mode is shared
 * between converters, so a test that sets it has to put it back.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "conversion/raster_convert_pe_impl.h"
#include "host/kx_object_impl.h"
#include "host/kxerror.h"
#include "host/raster_convert.h"
#include "test_images.h"
#include "tests/dirty_heap.h"
#include "tests/support/decoded_bytes_limit.h"

namespace {

using namespace test_images;
using kxtest::DecodedBytesLimit;

// The defaults are the neutral values, so an empty Request asks for no change at all.
// templateImage is a plain pointer that holds no reference: the image behind it must live until
// the conversion returns.
struct Request {
  bool toTrueColor = false;
  double brightness = 50;
  double contrast = 50;
  double fade = 0;
  uint32_t fadeColor = 0;
  bool mirrorX = false;
  bool mirrorY = false;
  bool unsupportedOption = false;
  const KxGiRasterImage* templateImage = nullptr;
  bool premultiplyAlpha = false;
};

// Reaches the conversion as a host does: as the KxRasterConvertPE extension
// of the raster image class, attached the way registration attaches it.
class Conversion : public ::testing::Test {
 protected:
  // Once the creation reference is released, the attachment to the class is what keeps the
  // converter alive. m_pe borrows it and is valid until TearDown. A failed assertion here also
  // stops the test body from running with a null m_pe.
  void SetUp() override {
    auto* object = KxRxObjectImpl<KxRasterConvertPEImpl>::createObject();
    KxGiRasterImage::desc()->addX(KxRasterConvertPE::desc(), object);
    kxrxRelease(object);
    m_pe = KxRasterConvertPE::cast(KxGiRasterImage::desc()->queryX(KxRasterConvertPE::desc()));
    ASSERT_NE(m_pe, nullptr);
  }
  // The class description outlives a single test, so the converter has to come off before the next
  // SetUp attaches another under the same protocol.
  void TearDown() override { KxGiRasterImage::desc()->delX(KxRasterConvertPE::desc()); }

  KxSmartPtr<KxGiRasterImage> convert(const KxGiRasterImage* source, const Request& r) const {
    return m_pe->convertRasterImage(source, r.toTrueColor, r.brightness, r.contrast, r.fade, r.fadeColor,
                                    r.mirrorX, r.mirrorY, r.unsupportedOption, r.templateImage,
                                    r.premultiplyAlpha);
  }
  KxSmartPtr<KxGiRasterImage> convert(const KxSmartPtr<KxGiRasterImage>& source, const Request& r) const {
    return convert(source.get(), r);
  }

  // Expects the conversion to throw ePixelFormatNotConvertible. The reference count must be the
  // same afterwards, which shows that leaving by the exception drops whatever references the
  // conversion took on the source.
  void expectStatus1(const KxSmartPtr<KxGiRasterImage>& source, const Request& r) const {
    const int before = kxrxNumRefs(source.get());
    try {
      convert(source, r);
      ADD_FAILURE() << "no error";
    } catch (const KxError& e) {
      EXPECT_EQ(e.code(), Kxcore::ePixelFormatNotConvertible);
    }
    EXPECT_EQ(kxrxNumRefs(source.get()), before);
  }

  KxRasterConvertPE* m_pe = nullptr;
};

// (blue, green, red, reserved) entries.
Bytes palette4(const std::vector<std::array<uint8_t, 4>>& entries) {
  Bytes bytes;
  for (const auto& e : entries) bytes.insert(bytes.end(), e.begin(), e.end());
  return bytes;
}

// Rows can be left out where the image serves for its size and layout alone, as most templates
// here do.
KxSmartPtr<KxGiRasterImage> bgrImage(unsigned width, unsigned height, std::vector<Bytes> rows = {}) {
  return snapshot(width, height, 24, bgr(), std::move(rows));
}

TEST_F(Conversion, NullSourceGivesNull) { EXPECT_TRUE(convert(nullptr, {}).isNull()); }

// The result must be the very same object, not an equal copy. A contrast of 50 + 4e-9 lies outside
// the absolute tolerance of 1e-10 but is still neutral, since 4e-9 / 50 is 8e-11. Asking for true
// colour changes nothing because the source has 24 bits already.
TEST_F(Conversion, IdentityIsTheSourceWithOneMoreReference) {
  const auto source = bgrImage(2, 2, {{1, 2, 3, 4, 5, 6}, {7, 8, 9, 10, 11, 12}});
  const auto sameDescription = bgrImage(2, 2);
  const Request identities[] = {{}, {.toTrueColor = true}, {.brightness = 50 + 1e-12},
                                {.contrast = 50 - 1e-11}, {.contrast = 50 + 4e-9},
                                {.templateImage = sameDescription.get()}};
  for (const auto& request : identities) {
    const int before = kxrxNumRefs(source.get());
    const auto result = convert(source, request);
    EXPECT_EQ(result.get(), source.get());
    // The extra reference belongs to the result and goes with it at the end of the pass, so the
    // count starts from the same value for the next request.
    EXPECT_EQ(kxrxNumRefs(source.get()), before + 1);
  }
  // A template with the source's own palette changes nothing either.
  const Bytes palette = palette4({{1, 2, 3, 0}, {4, 5, 6, 0}});
  const auto indexed = inMemory(2, 1, 8, {{1, 0}}, palette);
  const auto samePalette = inMemory(2, 1, 8, {}, palette);
  EXPECT_EQ(convert(indexed, {.templateImage = samePalette.get()}).get(), indexed.get());
}

// Premultiplying counts as a change even for 24-bit pixels, which have no alpha to multiply by. A
// count of 1 shows that the new image belongs to the result alone.
TEST_F(Conversion, AnyChangeMakesANewSnapshot) {
  const auto source = bgrImage(2, 2, {{1, 2, 3, 4, 5, 6}, {7, 8, 9, 10, 11, 12}});
  const Request changes[] = {{.premultiplyAlpha = true}, {.brightness = 50.1}, {.contrast = 49},
                             {.fade = 0.5},              {.mirrorX = true},    {.mirrorY = true}};
  for (const auto& request : changes) {
    const auto result = convert(source, request);
    ASSERT_FALSE(result.isNull());
    EXPECT_NE(result.get(), source.get());
    EXPECT_EQ(kxrxNumRefs(result.get()), 1);
    EXPECT_EQ(result->colorDepth(), 24u);
    EXPECT_EQ(result->pixelFormat(), bgr());
  }
  // An indexed source asked for true colour is no identity either.
  const auto indexed = snapshot(2, 1, 8, bgra(), {{0, 1}}, palette4({{1, 2, 3, 4}, {5, 6, 7, 8}}), 2);
  EXPECT_NE(convert(indexed, {.toTrueColor = true}).get(), indexed.get());
}

// Failure comes from the layout or depth of the source, from those of the template, or from the
// unsupported option. A 32-bit source that describes a three-byte layout is refused, although a
// template with a similar mismatch is accepted and its layout followed.
TEST_F(Conversion, UnconvertibleRequestsFailWithStatus1) {
  PixelFormatInfo fiveFiveFive;
  fiveFiveFive.set555();
  const auto bgrSource = bgrImage(2, 1);
  const auto sixteenBit = snapshot(2, 1, 16, fiveFiveFive);
  const auto noLayout = snapshot(2, 1, 8, PixelFormatInfo{});
  const auto thirtyTwoBitBgr = snapshot(2, 1, 32, bgr());
  const auto threeBitIndexed = snapshot(2, 1, 3, bgra(), {}, palette4({{0, 0, 0, 0}, {9, 9, 9, 0}}), 2);
  const auto paletteTemplate24 = snapshot(2, 1, 24, bgr(), {}, palette4({{0, 0, 0, 0}, {9, 9, 9, 0}}), 2);

  expectStatus1(bgrSource, {.unsupportedOption = true});
  // The empty request fails as well, so the source format is checked before the shortcut that
  // would hand the source back unchanged.
  expectStatus1(sixteenBit, {});
  expectStatus1(noLayout, {.toTrueColor = true});
  expectStatus1(thirtyTwoBitBgr, {.brightness = 60});
  expectStatus1(bgrSource, {.templateImage = sixteenBit.get()});
  // Indices are packed at 1, 2, 4 or 8 bits only, on either side.
  expectStatus1(threeBitIndexed, {.brightness = 60});
  expectStatus1(bgrSource, {.brightness = 60, .templateImage = paletteTemplate24.get()});
}

// Moving to the other layout trades red and blue and leaves alpha in the fourth byte. With
// premultiplication, red 255 at alpha 128 becomes 128, a white pixel at alpha 0 becomes all zeros,
// and 3 * 4 / 255 is cut to 0 while its alpha of 4 stays.
TEST_F(Conversion, ThirtyTwoBitPixelsInAnotherLayoutAndPremultiplied) {
  const auto source = snapshot(4, 1, 32, bgra(), {{10, 20, 30, 255, 0, 0, 255, 128, 255, 255, 255, 0, 1, 2, 3, 4}});
  const auto rgbaTemplate = snapshot(4, 1, 32, rgba());
  const auto plain = convert(source, {.templateImage = rgbaTemplate.get()});
  EXPECT_EQ(plain->pixelFormat(), rgba());
  EXPECT_EQ(row(*plain, 0), (Bytes{30, 20, 10, 255, 255, 0, 0, 128, 255, 255, 255, 0, 3, 2, 1, 4}));
  const auto premultiplied = convert(source, {.templateImage = rgbaTemplate.get(), .premultiplyAlpha = true});
  EXPECT_EQ(row(*premultiplied, 0), (Bytes{30, 20, 10, 255, 128, 0, 0, 128, 0, 0, 0, 0, 0, 0, 0, 4}));
  // Premultiplied before the tone table: 200*128/255 -> 100 -> 163.
  const auto bgraSource = snapshot(1, 1, 32, bgra(), {{200, 100, 50, 128}});
  const auto adjusted = convert(bgraSource, {.brightness = 75, .premultiplyAlpha = true});
  // The order matters: toning 200 first would give 254, and 254 * 128 / 255 would then be cut to
  // 127 instead of the 163 expected here. Alpha itself does not pass through the tone table.
  EXPECT_EQ(row(*adjusted, 0), (Bytes{163, 113, 88, 128}));
}

// Channels move by meaning, not by position, so red 1 from the first byte of an rgb pixel ends up
// in the third byte of a bgr one. Pixels without alpha become opaque when they are widened to 32
// bits.
TEST_F(Conversion, TrueColourChannelOrdersAndAlpha) {
  const auto rgbSource = snapshot(2, 1, 24, rgb(), {{1, 2, 3, 4, 5, 6}});
  const auto bgrTemplate = bgrImage(2, 1);
  EXPECT_EQ(pixelBytes(*convert(rgbSource, {.templateImage = bgrTemplate.get()}), 0, 6),
            (Bytes{3, 2, 1, 6, 5, 4}));
  const auto bgraTemplate = snapshot(2, 1, 32, bgra());
  const auto widened = convert(bgrImage(2, 1, {{1, 2, 3, 4, 5, 6}}), {.templateImage = bgraTemplate.get()});
  EXPECT_EQ(widened->colorDepth(), 32u);
  EXPECT_EQ(row(*widened, 0), (Bytes{1, 2, 3, 255, 4, 5, 6, 255}));
}

TEST_F(Conversion, BrightnessContrastAndFadeOnEachKind) {
  const auto bgrSource = bgrImage(1, 1, {{100, 100, 100}});
  // Default rules, brightness 75: 100 -> 163.
  EXPECT_EQ(pixelBytes(*convert(bgrSource, {.brightness = 75}), 0, 3), (Bytes{163, 163, 163}));
  // The fade colour has red in the low byte; its top byte is ignored.
  EXPECT_EQ(pixelBytes(*convert(bgrSource, {.fade = 100, .fadeColor = 0xFF332211}), 0, 3),
            (Bytes{0x33, 0x22, 0x11}));
  // Halfway from 100 to the blue, green and red of the fade colour, 51, 34 and 17, lie 75.5, 67
  // and 58.5. The halves round up.
  EXPECT_EQ(pixelBytes(*convert(bgrSource, {.fade = 50, .fadeColor = 0xFF332211}), 0, 3), (Bytes{76, 67, 59}));
  // Tone first, then fade: 100 -> 163 -> halfway to 255 is 209.
  EXPECT_EQ(pixelBytes(*convert(bgrSource, {.brightness = 75, .fade = 50, .fadeColor = 0xFFFFFF}), 0, 3),
            (Bytes{209, 209, 209}));
  const auto rgbaSource = snapshot(1, 1, 32, rgba(), {{10, 20, 30, 40}});
  // Contrast 25 raises these three channels by 31, and the alpha of 40 passes through unadjusted.
  EXPECT_EQ(row(*convert(rgbaSource, {.contrast = 25}), 0), (Bytes{41, 51, 61, 40}));
}

// A mode set through one converter takes effect in another. An input of 200 tells the rule sets
// apart at brightness 75: mode 1 gives 255 and mode 2 gives 254.
TEST_F(Conversion, AdjustmentModeIsSharedByTheModule) {
  const auto source = bgrImage(1, 1, {{200, 200, 200}});
  auto* other = KxRxObjectImpl<KxRasterConvertPEImpl>::createObject();
  m_pe->setAdjustmentMode(1);
  EXPECT_EQ(other->adjustmentMode(), 1);
  EXPECT_EQ(pixelBytes(*convert(source, {.brightness = 75}), 0, 3), (Bytes{255, 255, 255}));
  other->setAdjustmentMode(2);
  EXPECT_EQ(m_pe->adjustmentMode(), 2);
  EXPECT_EQ(pixelBytes(*convert(source, {.brightness = 75}), 0, 3), (Bytes{254, 254, 254}));
  // The shared mode outlives both objects, so it goes back to 0 here. Otherwise later tests would
  // run under whatever mode was set last.
  other->setAdjustmentMode(0);
  // This converter was not attached to the class, so the creation reference is still the test's
  // own to release.
  kxrxRelease(other);
}

// Mirroring forces a new image. An unchanged request would return the source itself, and the
// comparison of parameters would then prove nothing about copying them.
TEST_F(Conversion, SnapshotCarriesTheSourceParameters) {
  auto source = bgrImage(1, 1, {{1, 2, 3}});
  auto* param = KxGiRasterImageParam::cast(source.get());
  param->setImageParamA(5);
  param->setImageParamB(7);
  param->setSourceFileName(u"drawing.bmp");
  const auto result = convert(source, {.mirrorX = true});
  const auto* converted = KxGiRasterImageParam::cast(result.get());
  ASSERT_NE(converted, nullptr);
  EXPECT_EQ(converted->imageParamA(), 5);
  EXPECT_EQ(converted->imageParamB(), 7);
  EXPECT_EQ(converted->sourceFileName(), KxString(u"drawing.bmp"));
  EXPECT_EQ(converted->supportedParams(), 7u);
}

// The palette is gone from the result, with neither colours nor bytes left. The fourth byte of the
// entries is 0 and does not become the alpha: the pixels are written opaque. Index 2 comes first,
// so the row begins with the third entry.
TEST_F(Conversion, IndexedToTrueColourWithoutTemplate) {
  const auto source = snapshot(3, 1, 8, bgra(), {{2, 0, 1}}, palette4({{1, 2, 3, 0}, {4, 5, 6, 0}, {7, 8, 9, 0}}), 3);
  const auto result = convert(source, {.toTrueColor = true});
  EXPECT_EQ(result->colorDepth(), 32u);
  EXPECT_EQ(result->pixelFormat(), bgra());
  EXPECT_EQ(result->numColors(), 0u);
  EXPECT_EQ(result->paletteDataSize(), 0u);
  EXPECT_EQ(row(*result, 0), (Bytes{7, 8, 9, 255, 1, 2, 3, 255, 4, 5, 6, 255}));
}

// The depth of the result comes from the source's four-byte layout, not from its 1 or 4 index
// bits. Indices are read from the high bits down, and three pixels of 4 bytes make the row size of
// 12.
TEST_F(Conversion, LowDepthIndexedToTrueColourTakesTheLayoutDepth) {
  const Bytes palette = palette4({{0, 0, 0, 0}, {10, 20, 30, 0}, {40, 50, 60, 0}, {70, 80, 90, 0}});
  // 1 bit: 0xA0 is 1, 0, 1; 4 bits: 0x3C is 3, 12 (beyond the palette: opaque black).
  const auto oneBit = snapshot(3, 1, 1, bgra(), {{0xA0}}, palette, 4);
  const auto fourBit = snapshot(2, 1, 4, bgra(), {{0x3C}}, palette, 4);
  const auto fromOneBit = convert(oneBit, {.toTrueColor = true});
  EXPECT_EQ(fromOneBit->colorDepth(), 32u);
  EXPECT_EQ(fromOneBit->scanLineSize(), 12u);
  EXPECT_EQ(row(*fromOneBit, 0), (Bytes{10, 20, 30, 255, 0, 0, 0, 255, 10, 20, 30, 255}));
  const auto fromFourBit = convert(fourBit, {.toTrueColor = true});
  EXPECT_EQ(fromFourBit->colorDepth(), 32u);
  EXPECT_EQ(row(*fromFourBit, 0), (Bytes{70, 80, 90, 255, 0, 0, 0, 255}));
}

TEST_F(Conversion, TrueColourTakesTheTemplateLayoutDepth) {
  const auto source = bgrImage(2, 1, {{1, 2, 3, 4, 5, 6}});
  // A template whose depth disagrees with its layout: the layout decides.
  const auto wideLayout = snapshot(2, 1, 24, bgra());
  const auto widened = convert(source, {.templateImage = wideLayout.get()});
  EXPECT_EQ(widened->colorDepth(), 32u);
  EXPECT_EQ(row(*widened, 0), (Bytes{1, 2, 3, 255, 4, 5, 6, 255}));
  // A depth of 8 does not make this template indexed, since it has no palette. Its rgb layout
  // calls for three bytes a pixel, so the result has 24 bits.
  const auto eightBitTemplate = snapshot(2, 1, 8, rgb());
  const auto fromEight = convert(source, {.templateImage = eightBitTemplate.get()});
  EXPECT_EQ(fromEight->colorDepth(), 24u);
  EXPECT_EQ(pixelBytes(*fromEight, 0, 6), (Bytes{3, 2, 1, 6, 5, 4}));
}

// Adjusting an indexed image changes its palette entries and leaves its pixels alone. The entry
// 100, 110, 120 becomes 163, 173, 183 at brightness 75, and the last entry keeps its fourth byte
// of 7. The same holds at 4 bits, where the packed bytes come through as they were.
TEST_F(Conversion, ColourChangeOfAnIndexedImageKeepsItsIndices) {
  const Bytes palette = palette4({{10, 20, 30, 0}, {100, 110, 120, 0}, {200, 210, 220, 7}});
  const auto source = inMemory(3, 2, 8, {{2, 0, 1}, {1, 1, 0}}, palette);
  const auto result = convert(source, {.brightness = 75});
  EXPECT_EQ(result->colorDepth(), 8u);
  EXPECT_EQ(result->numColors(), 3u);
  EXPECT_EQ(row(*result, 0), row(*source, 0));
  EXPECT_EQ(row(*result, 1), row(*source, 1));
  EXPECT_EQ(paletteOf(*result), palette4({{73, 83, 93, 0}, {163, 173, 183, 0}, {254, 254, 254, 7}}));

  const auto fourBit = inMemory(3, 1, 4, {{0x21, 0x00}}, palette);
  const auto fourBitResult = convert(fourBit, {.contrast = 25});
  EXPECT_EQ(fourBitResult->colorDepth(), 4u);
  EXPECT_EQ(row(*fourBitResult, 0), row(*fourBit, 0));
}

// Two colours are counted but no entry is held, so there is no palette to adjust and the indexed
// form cannot be kept. The alpha of 255 is not toned with the colour channels.
TEST_F(Conversion, IndexedSourceWithoutPaletteBytesBecomesTrueColour) {
  const auto source = snapshot(2, 1, 8, bgra(), {{0, 1}}, {}, 2);
  const auto result = convert(source, {.brightness = 60});
  EXPECT_EQ(result->colorDepth(), 32u);
  EXPECT_EQ(result->numColors(), 0u);
  // No entry to read: opaque black, through the tone table (0 -> 25).
  EXPECT_EQ(row(*result, 0), (Bytes{25, 25, 25, 255, 25, 25, 25, 255}));
}

// Three paths lead to true colour and they disagree about alpha. The direct copy and the general
// path write 255, or 0 for the transparent index. The loop used for a colour change without
// mirroring passes on the fourth byte of the palette entry, which is 0 here even for opaque
// pixels. Merging these paths would change the expected bytes.
TEST_F(Conversion, AlphaOfIndexedPixelsDependsOnThePath) {
  struct Case {
    Request request;
    Bytes expected;
  };
  // Entries of a BMP palette: the fourth byte is 0.
  const Bytes palette = palette4({{10, 20, 30, 0}, {40, 50, 60, 0}});
  const auto opaque = inMemory(2, 1, 8, {{0, 1}}, palette);
  const Case cases[] = {
      {{.toTrueColor = true}, {10, 20, 30, 255, 40, 50, 60, 255}},                          // direct copy
      // Neutral within 1e-10 relative to 50: no adjustment, so the direct copy.
      {{.toTrueColor = true, .contrast = 50 + 4e-9}, {10, 20, 30, 255, 40, 50, 60, 255}},
      {{.toTrueColor = true, .brightness = 75}, {73, 83, 93, 0, 103, 113, 123, 0}},         // per-kind loop
      {{.toTrueColor = true, .brightness = 75, .mirrorX = true}, {103, 113, 123, 255, 73, 83, 93, 255}},  // general
  };
  for (const auto& c : cases) EXPECT_EQ(row(*convert(opaque, c.request), 0), c.expected);

  auto* image = KxRxObjectImpl<KxExGiRasterImage>::createObject();
  image->copyFrom(opaque.get());
  // Index 1 becomes transparent. The direct copy and the general path now give it alpha 0, while
  // the per-kind loop gives the same bytes as before because it reads alpha from the palette.
  image->setTransparentColor(1);
  KxSmartPtr<KxGiRasterImage> transparent;
  // attach takes over the creation reference, so the test does not release the image itself.
  transparent.attach(image);
  const Case transparentCases[] = {
      {{.toTrueColor = true}, {10, 20, 30, 255, 40, 50, 60, 0}},
      {{.toTrueColor = true, .brightness = 75}, {73, 83, 93, 0, 103, 113, 123, 0}},
      {{.toTrueColor = true, .brightness = 75, .mirrorX = true}, {103, 113, 123, 0, 73, 83, 93, 255}},
      {{.toTrueColor = true, .mirrorY = true}, {10, 20, 30, 255, 40, 50, 60, 0}},
  };
  for (const auto& c : transparentCases) EXPECT_EQ(row(*convert(transparent, c.request), 0), c.expected);
}

// Index 5 has no entry in a palette of two. The black that replaces it goes through the tone table
// like a real colour, 0 becoming 63, and stays opaque. The real entries show their fourth bytes,
// 40 and 80, in the adjusted case alone; the unadjusted and mirrored ones write 255.
TEST_F(Conversion, IndicesBeyondThePaletteReadOpaqueBlack) {
  const auto source = snapshot(3, 1, 8, bgra(), {{0, 1, 5}}, palette4({{10, 20, 30, 40}, {50, 60, 70, 80}}), 2);
  EXPECT_EQ(row(*convert(source, {.toTrueColor = true}), 0),
            (Bytes{10, 20, 30, 255, 50, 60, 70, 255, 0, 0, 0, 255}));
  EXPECT_EQ(row(*convert(source, {.toTrueColor = true, .brightness = 75}), 0),
            (Bytes{73, 83, 93, 40, 113, 123, 133, 80, 63, 63, 63, 255}));
  EXPECT_EQ(row(*convert(source, {.toTrueColor = true, .mirrorX = true}), 0),
            (Bytes{0, 0, 0, 255, 50, 60, 70, 255, 10, 20, 30, 255}));
}

// The second entry starts at byte 3. At a stride of four bytes it would start at 50 and run past
// the end of the six bytes. The two paths also read the channel order differently, so one entry
// gives 60, 50, 40 when copied directly, but 103, 113, 123, from 40, 50, 60, when brightened.
TEST_F(Conversion, ThreeByteEntriesAreAddressedAtThreeBytes) {
  // Entries (red, green, blue) = (10, 20, 30) and (40, 50, 60) in a red-first layout.
  const auto source = snapshot(2, 1, 8, rgb(), {{1, 0}}, {10, 20, 30, 40, 50, 60}, 2);
  const auto direct = convert(source, {.toTrueColor = true});
  EXPECT_EQ(direct->colorDepth(), 24u);
  // The direct copy takes an entry's bytes as blue, green, red.
  EXPECT_EQ(pixelBytes(*direct, 0, 6), (Bytes{60, 50, 40, 30, 20, 10}));
  // The per-kind loop reads them in the layout's order.
  EXPECT_EQ(pixelBytes(*convert(source, {.toTrueColor = true, .brightness = 75}), 0, 6),
            (Bytes{103, 113, 123, 73, 83, 93}));
  // Recolouring keeps the three-byte entries: the palette is still six bytes long and the indices
  // are untouched.
  const auto recoloured = convert(source, {.brightness = 75});
  EXPECT_EQ(recoloured->numColors(), 2u);
  EXPECT_EQ(paletteOf(*recoloured), (Bytes{73, 83, 93, 103, 113, 123}));
  EXPECT_EQ(pixelBytes(*recoloured, 0, 2), (Bytes{1, 0}));
}

// The colour count decides how long the new palette is, and the bytes held limit what is read for
// it. Mirroring makes a new image without adjusting colours, so the fourth bytes of the copied
// entries survive.
TEST_F(Conversion, SourcePaletteCopyStaysWithinBothPalettes) {
  // Two colours counted, three entries held: two are copied.
  const auto longPalette = snapshot(2, 1, 8, bgra(), {{0, 1}}, palette4({{1, 2, 3, 4}, {5, 6, 7, 8}, {9, 9, 9, 9}}), 2);
  const auto shortened = convert(longPalette, {.mirrorX = true});
  EXPECT_EQ(paletteOf(*shortened), palette4({{1, 2, 3, 4}, {5, 6, 7, 8}}));
  EXPECT_EQ(pixelBytes(*shortened, 0, 2), (Bytes{1, 0}));
  // Four colours counted, two held: the others are opaque black.
  const auto shortPalette = snapshot(2, 1, 8, bgra(), {{0, 1}}, palette4({{1, 2, 3, 4}, {5, 6, 7, 8}}), 4);
  EXPECT_EQ(paletteOf(*convert(shortPalette, {.mirrorX = true})),
            palette4({{1, 2, 3, 4}, {5, 6, 7, 8}, {0, 0, 0, 255}, {0, 0, 0, 255}}));
}

// A foreign image whose palette announces more bytes than it delivers.
class ShortPalette : public KxRasterImageImpl {
 public:
  // Forty bytes stand for ten entries of four bytes, whatever the palette buffer really holds.
  unsigned paletteDataSize() const override { return 40; }
  unsigned color(unsigned) const override { return 0; }
};

TEST_F(Conversion, PaletteBytesAnnouncedButNotDeliveredAreZero) {
  auto* image = describedSnapshot<ShortPalette>(2, 1, 8, bgra());
  image->setColorCount(10);
  image->pixels().resize(4);
  std::memset(image->pixels().data(), 0, 4);
  const Bytes delivered = palette4({{1, 2, 3, 4}, {5, 6, 7, 8}});
  image->palette().resize(8);
  std::memcpy(image->palette().data(), delivered.data(), 8);
  KxSmartPtr<KxGiRasterImage> shortPalette;
  shortPalette.attach(image);
  // The result keeps the announced length: the 8 bytes delivered and then 32 zeros. This must hold
  // on both routes, for a palette taken from the source and for one taken from a template.
  Bytes expected = delivered;
  expected.resize(40, 0);
  const auto source = bgrImage(2, 1, {{1, 2, 3, 4, 5, 6}});

  kxtest::dirtyHeapFor(40, 4);
  EXPECT_EQ(paletteOf(*convert(shortPalette, {.mirrorX = true})), expected);
  kxtest::dirtyHeapFor(40, 4);
  EXPECT_EQ(paletteOf(*convert(source, {.templateImage = shortPalette.get()})), expected);
}

// Five indices at 4 bits take two and a half bytes. The fifth sits in the high half of the third
// byte, and zeros fill the row up to four bytes. Copying the source bytes as they are would give
// 00 01 02 03 instead of 01 23 40 00.
TEST_F(Conversion, SourceIndicesAtAnotherDepthArePackedNotCopied) {
  Bytes palette(64, 0);
  const auto source = inMemory(5, 2, 8, {{0, 1, 2, 3, 4}, {5, 6, 7, 8, 9}}, palette);
  // A template without palette keeps the source palette at its own depth.
  const auto fourBitTemplate = snapshot(5, 2, 4, bgra());
  const auto result = convert(source, {.templateImage = fourBitTemplate.get()});
  EXPECT_EQ(result->colorDepth(), 4u);
  EXPECT_EQ(result->numColors(), 16u);
  EXPECT_EQ(paletteOf(*result), palette);
  EXPECT_EQ(row(*result, 0), (Bytes{0x01, 0x23, 0x40, 0x00}));
  EXPECT_EQ(row(*result, 1), (Bytes{0x56, 0x78, 0x90, 0x00}));
}

// Output column x shows source column x * 3 / 7 rounded down, which gives 0, 0, 0, 1, 1, 2, 2, and
// rows follow the same rule. Mirroring applies to the chosen source column, 2 minus it, and not to
// the finished row: reversing that row would give 2, 2, 1, 1, 0, 0, 0, which is not what is
// expected.
TEST_F(Conversion, ResizingAndMirroringPickSourceColumnsAndRows) {
  std::vector<Bytes> rows;
  for (uint8_t r = 0; r < 2; ++r) rows.push_back({0, r, 100, 1, r, 100, 2, r, 100});
  const auto source = bgrImage(3, 2, rows);  // blue = column, green = row
  const auto wide = bgrImage(7, 5);
  struct Case {
    Request request;
    std::vector<uint8_t> columns;
    std::vector<uint8_t> rows;
  };
  const Case cases[] = {
      {{.templateImage = wide.get()}, {0, 0, 0, 1, 1, 2, 2}, {0, 0, 0, 1, 1}},
      {{.mirrorX = true, .templateImage = wide.get()}, {2, 2, 2, 1, 1, 0, 0}, {0, 0, 0, 1, 1}},
      {{.mirrorY = true, .templateImage = wide.get()}, {0, 0, 0, 1, 1, 2, 2}, {1, 1, 1, 0, 0}},
      {{.mirrorY = true}, {0, 1, 2}, {1, 0}},
      {{.mirrorX = true, .mirrorY = true}, {2, 1, 0}, {1, 0}},
  };
  for (const auto& c : cases) {
    const auto result = convert(source, c.request);
    ASSERT_EQ(result->pixelHeight(), c.rows.size());
    for (unsigned i = 0; i < c.rows.size(); ++i) {
      Bytes expected;
      for (uint8_t column : c.columns) expected.insert(expected.end(), {column, c.rows[i], 100});
      EXPECT_EQ(pixelBytes(*result, i, expected.size()), expected) << "row " << i;
    }
  }
  // Whole factors: each source column exactly twice.
  const auto six = bgrImage(6, 2);
  const auto four = bgrImage(4, 2);
  const auto two = bgrImage(2, 1, {{0, 0, 100, 1, 0, 100}});
  const struct {
    const KxSmartPtr<KxGiRasterImage>& source;
    Request request;
    Bytes columns;
  } wholeFactors[] = {
      {source, {.templateImage = six.get()}, {0, 0, 1, 1, 2, 2}},
      {source, {.mirrorX = true, .templateImage = six.get()}, {2, 2, 1, 1, 0, 0}},
      {two, {.templateImage = four.get()}, {0, 0, 1, 1}},
  };
  for (const auto& c : wholeFactors) {
    Bytes expected;
    for (uint8_t column : c.columns) expected.insert(expected.end(), {column, 0, 100});
    EXPECT_EQ(pixelBytes(*convert(c.source, c.request), 0, expected.size()), expected);
  }
  // Shrinking picks columns and does not average them: 0, 7 / 3 and 14 / 3 rounded down are 0, 2
  // and 4, and the other columns leave no trace.
  const auto seven = bgrImage(7, 1, {{0, 0, 0, 1, 0, 0, 2, 0, 0, 3, 0, 0, 4, 0, 0, 5, 0, 0, 6, 0, 0}});
  const auto narrow = bgrImage(3, 1);
  EXPECT_EQ(pixelBytes(*convert(seven, {.templateImage = narrow.get()}), 0, 9),
            (Bytes{0, 0, 0, 2, 0, 0, 4, 0, 0}));
}

// Both directions are longer than 65535, so a coordinate cut to 16 bits would land on the wrong
// pixel.
TEST_F(Conversion, CoordinatesBeyondSixteenBitsMirrorExactly) {
  constexpr unsigned kLong = 70000;
  const Bytes palette(1024, 0);
  Bytes wideRow(kLong);
  // The pattern repeats after 251 and not 256, because 65536 is a multiple of 256. A column wrong
  // by 65536 would then carry the right value and go unnoticed, while with 251 it is off by 25.
  for (unsigned x = 0; x < kLong; ++x) wideRow[x] = uint8_t(x % 251);
  const auto wide = inMemory(kLong, 1, 8, {wideRow}, palette);
  const auto mirrored = convert(wide, {.mirrorX = true});
  const Bytes out = row(*mirrored, 0);
  for (unsigned j = 0; j < kLong; ++j) ASSERT_EQ(out[j], (kLong - 1 - j) % 251) << j;

  std::vector<Bytes> tallRows(kLong);
  for (unsigned y = 0; y < kLong; ++y) tallRows[y] = {uint8_t(y % 251)};
  const auto tall = inMemory(1, kLong, 8, tallRows, palette);
  const auto flipped = convert(tall, {.mirrorY = true});
  // A row of one 8-bit pixel is padded to four bytes, hence the step of 4 in the comparison below.
  // The rows are fetched in one call.
  Bytes all(size_t(flipped->scanLineSize()) * kLong);
  flipped->scanLines(all.data(), 0, kLong);
  for (unsigned i = 0; i < kLong; ++i) ASSERT_EQ(all[size_t(i) * 4], (kLong - 1 - i) % 251) << i;
}

// Two limits are told apart. Output beyond the 2 GiB an image can hold reports eImageTooLarge, and
// output beyond the host's own ceiling reports eOverDecodedBytesLimit. Sizes are counted with row
// padding: two pixels of three bytes take 8 bytes, so two rows need 16. In either case the source
// comes back with one more reference and the reason is in the record.
TEST_F(Conversion, OutputThatDoesNotFitGivesBackTheSourceAndSaysWhy) {
  const auto source = bgrImage(2, 2);
  // An indexed source that only describes its size: none of its rows is read.
  auto* bigIndexed = describedSnapshot(40000, 20000, 8, bgra());
  bigIndexed->setColorCount(2);
  bigIndexed->palette().resize(8);
  KxSmartPtr<KxGiRasterImage> bigPalette;
  bigPalette.attach(bigIndexed);
  const auto huge = description(100000, 100000, 24, bgr());
  // 65536 pixels of 4 bytes, 16385 rows: 2^32 + 2^18 bytes, which a 32-bit
  // product takes for one row.
  const auto wrapping = description(65536, 16385, 32, bgra());
  struct Case {
    const KxSmartPtr<KxGiRasterImage>& source;
    Request request;
    unsigned long long ceiling;
    Kxcore::ErrorStatus status;
    const char16_t* reason;
  };
  const Case cases[] = {
      {source, {.templateImage = huge.get()}, kDefaultDecodedBytesLimit, Kxcore::eImageTooLarge,
       u"the output of 100000 \u00D7 100000 at 24 bits needs 27.9 GiB, more than an image can hold (2.0 GiB)"},
      {source, {.templateImage = wrapping.get()}, kDefaultDecodedBytesLimit, Kxcore::eImageTooLarge,
       u"the output of 65536 \u00D7 16385 at 32 bits needs 4.0 GiB, more than an image can hold (2.0 GiB)"},
      {bigPalette, {.toTrueColor = true}, kDefaultDecodedBytesLimit, Kxcore::eImageTooLarge,
       u"the output of 40000 \u00D7 20000 at 32 bits needs 3.0 GiB, more than an image can hold (2.0 GiB)"},
      // 2 rows of 8 bytes: one byte over the host's ceiling.
      {source, {.mirrorX = true}, 15, Kxcore::eOverDecodedBytesLimit,
       u"the output of 2 \u00D7 2 at 24 bits needs 16 bytes, more than the 15 bytes allowed for one image"},
      {bigPalette, {.brightness = 60}, 1 << 20, Kxcore::eOverDecodedBytesLimit,
       u"the output of 40000 \u00D7 20000 at 8 bits needs 762.9 MiB, more than the 1.0 MiB allowed for one image"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(KxString(c.reason).toUtf8());
    const DecodedBytesLimit ceiling(c.ceiling);
    const int before = kxrxNumRefs(c.source.get());
    const auto result = convert(c.source, c.request);
    EXPECT_EQ(result.get(), c.source.get());
    EXPECT_EQ(kxrxNumRefs(c.source.get()), before + 1);
    EXPECT_EQ(kxrxLastFailure().status, c.status);
    EXPECT_EQ(kxrxLastFailure().reason, KxString(c.reason));
  }
  // Output that just fits the ceiling is made, and the next conversion
  // starts with a clear record.
  const DecodedBytesLimit ceiling(16);
  // The ceiling is inclusive: two rows of 8 bytes are exactly the 16 allowed.
  EXPECT_NE(convert(source, {.mirrorX = true}).get(), source.get());
  EXPECT_EQ(kxrxLastFailure().status, Kxcore::eOk);
  // This conversion fails and leaves its reason in the record. The next one returns the source
  // without any work to do and must still clear that reason, or a caller would take it for a
  // failure.
  convert(source, {.templateImage = huge.get()});
  EXPECT_EQ(convert(source, {}).get(), source.get());
  EXPECT_EQ(kxrxLastFailure().status, Kxcore::eOk);
}

// A foreign image that cannot have the memory to give its rows.
class RowsWithoutMemory : public KxRasterImageImpl {
 public:
  // Throws whatever rows are asked for, so the failure comes from the source while the conversion
  // is under way, not from the size check before it.
  void scanLines(unsigned char*, unsigned, unsigned) const override { throw std::bad_alloc(); }
};

// The exception must not reach the caller. Mirroring makes the conversion read the rows, which an
// unchanged request would have no reason to do.
TEST_F(Conversion, MemoryThatCannotBeHadGivesBackTheSourceAndSaysSo) {
  auto* image = describedSnapshot<RowsWithoutMemory>(2, 2, 24, bgr());
  KxSmartPtr<KxGiRasterImage> source;
  source.attach(image);
  const int before = kxrxNumRefs(source.get());
  const auto result = convert(source, {.mirrorY = true});
  EXPECT_EQ(result.get(), source.get());
  EXPECT_EQ(kxrxNumRefs(source.get()), before + 1);
  EXPECT_EQ(kxrxLastFailure().status, Kxcore::eOutOfMemory);
  EXPECT_EQ(kxrxLastFailure().reason, KxString(u"there is not enough memory for the conversion"));
}

// With no source rows or columns there is nothing to scale from, and mirroring has no last row to
// count back from. The result still takes the template's size, with rows of 9 pixel bytes padded
// to 12.
TEST_F(Conversion, EmptySourceFillsTheTemplateSizeWithZeros) {
  const auto empty = bgrImage(0, 0);
  const auto target = bgrImage(3, 2);
  const auto result = convert(empty, {.mirrorY = true, .templateImage = target.get()});
  EXPECT_EQ(result->pixelWidth(), 3u);
  EXPECT_EQ(row(*result, 0), Bytes(12, 0));
  EXPECT_EQ(row(*result, 1), Bytes(12, 0));
}

// A foreign image whose rows are shorter than its pixels need.
class ShortRows : public KxRasterImageImpl {
 public:
  // Three pixels of 24 bits need 9 bytes, yet the row claims 2.
  unsigned scanLineSize() const override { return 2; }
};

// The missing bytes read as 0 and then go through the tone table, which is why they show as 63 and
// not as 0. The mirrored request takes the other path and must stay within the two bytes as well.
TEST_F(Conversion, SourceRowsShorterThanTheirPixelsReadZerosBeyond) {
  auto* image = describedSnapshot<ShortRows>(3, 1, 24, bgr());
  image->setAlignment(1);
  image->pixels().resize(2);
  image->pixels()[0] = 1;
  image->pixels()[1] = 2;
  KxSmartPtr<KxGiRasterImage> source;
  source.attach(image);
  // Brightness 75 maps 0, 1, 2 to 63, 64, 65.
  const Bytes expected = {64, 65, 63, 63, 63, 63, 63, 63, 63};
  EXPECT_EQ(pixelBytes(*convert(source, {.brightness = 75}), 0, 9), expected);
  EXPECT_EQ(pixelBytes(*convert(source, {.brightness = 75, .mirrorX = true}), 0, 9),
            (Bytes{63, 63, 63, 63, 63, 63, 64, 65, 63}));
}

// The source rows carry 0xEE after their pixel bytes. The width and layout stay the same, so
// copying whole rows would bring that byte along, and the result must have 0 there. Two rows
// spread over three give source rows 0, 0 and 1.
TEST_F(Conversion, RowPaddingIsZero) {
  const auto source = bgrImage(1, 2, {{1, 2, 3, 0xEE}, {4, 5, 6, 0xEE}});
  const auto taller = bgrImage(1, 3);
  const auto result = convert(source, {.templateImage = taller.get()});
  EXPECT_EQ(row(*result, 0), (Bytes{1, 2, 3, 0}));
  EXPECT_EQ(row(*result, 1), (Bytes{1, 2, 3, 0}));
  EXPECT_EQ(row(*result, 2), (Bytes{4, 5, 6, 0}));
}

// Rows long enough for the kernels that take several pixels a step, with
// every remainder, against the per-pixel rules.
// Channel values with their figures under brightness 75 (default rules),
// and those faded by 40 towards red 0x10, green 0x20, blue 0x30.
struct ToneFigure {
  // For an input of 200, brightness 75 gives 254. Fading by 40 then takes away 0.4 of the distance
  // to the target: for red, 254 - 0.4 * (254 - 16) is 158.8, which rounds to 159.
  uint8_t in, toned, fadedRed, fadedGreen, fadedBlue;
};
constexpr ToneFigure kToneFigures[] = {
    {0, 63, 44, 51, 57},      {1, 64, 45, 51, 58},      {64, 127, 83, 89, 95},    {127, 190, 120, 127, 133},
    {128, 191, 121, 127, 134}, {200, 254, 159, 165, 172}, {254, 254, 159, 165, 172}, {255, 255, 159, 166, 172},
};

// Widths from 1 to 35 take in short rows, which have no full step for a wide kernel, and longer
// ones with differing numbers of pixels left over. The expected bytes are built one pixel at a
// time from the source bytes and the figures above, independently of the conversion.
TEST_F(Conversion, WideRowsFollowThePerPixelRules) {
  for (unsigned width = 1; width <= 35; ++width) {
    SCOPED_TRACE(width);
    // One buffer serves both depths. The 24-bit source uses the first three bytes per pixel of it
    // and the 32-bit source uses all four.
    std::vector<Bytes> rows(2, Bytes(size_t(width) * 4));
    // Byte k of row i is figure (5k + 3i + width) mod 8: neighbours differ.
    std::vector<std::vector<size_t>> figureOf(2, std::vector<size_t>(size_t(width) * 3));
    for (size_t i = 0; i < rows.size(); ++i) {
      for (size_t k = 0; k < rows[i].size(); ++k) rows[i][k] = uint8_t(k * 37 + i * 101 + width);
      // 5 and 8 have no common factor, so eight bytes in a row go through the eight figures. A
      // kernel that mixed up neighbouring bytes would give other values.
      for (size_t k = 0; k < figureOf[i].size(); ++k) figureOf[i][k] = (5 * k + 3 * i + width) % 8;
    }
    std::vector<Bytes> figureRows(2);
    for (size_t i = 0; i < 2; ++i)
      for (const size_t f : figureOf[i]) figureRows[i].push_back(kToneFigures[f].in);
    const auto bgrSource = snapshot(width, 2, 24, bgr(), rows);
    const auto bgraSource = snapshot(width, 2, 32, bgra(), rows);
    const auto figureSource = snapshot(width, 2, 24, bgr(), figureRows);
    const auto rgbTemplate = snapshot(width, 2, 24, rgb());
    const auto bgraTemplate = snapshot(width, 2, 32, bgra());
    const auto rgbaTemplate = snapshot(width, 2, 32, rgba());
    // Makes a template that differs from the source in row alignment alone. With an alignment of 1
    // its rows have no padding, so the tests against it compare whole rows with nothing after the
    // last pixel.
    auto byteAligned = [&](unsigned depth, const PixelFormatInfo& format) {
      auto* image = KxRxObjectImpl<KxRasterImageImpl>::createObject();
      image->setWidth(width);
      image->setHeight(2);
      image->setBitsPerPixel(depth);
      image->setPixelFormat(format);
      image->setAlignment(1);
      KxSmartPtr<KxGiRasterImage> result;
      result.attach(image);
      return result;
    };
    const auto bgrPacked = byteAligned(24, bgr());
    const auto bgraPacked = byteAligned(32, bgra());

    for (unsigned i = 0; i < 2; ++i) {
      const Bytes& in = rows[i];
      Bytes swapped, widened, widenedSwapped, kept3, kept4, toned, faded;
      for (unsigned x = 0; x < width; ++x) {
        const uint8_t b = in[3 * x], g = in[3 * x + 1], r = in[3 * x + 2];
        swapped.insert(swapped.end(), {r, g, b});
        widened.insert(widened.end(), {b, g, r, 255});
        widenedSwapped.insert(widenedSwapped.end(), {r, g, b, 255});
        kept3.insert(kept3.end(), {b, g, r});
        kept4.insert(kept4.end(), {in[4 * x], in[4 * x + 1], in[4 * x + 2], in[4 * x + 3]});
        // The source is in bgr order, so of the three figures of a pixel the first is blue. The
        // faded columns depend on this because each channel has its own target.
        const ToneFigure& blue = kToneFigures[figureOf[i][3 * x]];
        const ToneFigure& green = kToneFigures[figureOf[i][3 * x + 1]];
        const ToneFigure& red = kToneFigures[figureOf[i][3 * x + 2]];
        toned.insert(toned.end(), {blue.toned, green.toned, red.toned});
        faded.insert(faded.end(), {blue.fadedBlue, green.fadedGreen, red.fadedRed});
      }
      EXPECT_EQ(pixelBytes(*convert(bgrSource, {.templateImage = rgbTemplate.get()}), i, 3 * width), swapped);
      EXPECT_EQ(pixelBytes(*convert(bgrSource, {.templateImage = bgraTemplate.get()}), i, 4 * width), widened);
      EXPECT_EQ(pixelBytes(*convert(bgrSource, {.templateImage = rgbaTemplate.get()}), i, 4 * width),
                widenedSwapped);
      EXPECT_EQ(row(*convert(bgrSource, {.templateImage = bgrPacked.get()}), i), kept3);
      EXPECT_EQ(row(*convert(bgraSource, {.templateImage = bgraPacked.get()}), i), kept4);
      EXPECT_EQ(pixelBytes(*convert(figureSource, {.brightness = 75}), i, 3 * width), toned);
      EXPECT_EQ(pixelBytes(*convert(figureSource, {.brightness = 75, .fade = 40, .fadeColor = 0x302010}), i,
                           3 * width),
                faded);
    }
  }
}

// Palette indices packed first pixel in the high bits, as rows store them.
Bytes packIndices(const std::vector<unsigned>& indices, unsigned bits) {
  // Rounds up to whole bytes: five indices of 4 bits make 20 bits and take three bytes. The unused
  // low bits of the last byte stay 0.
  Bytes bytes((indices.size() * bits + 7) / 8, 0);
  for (size_t x = 0; x < indices.size(); ++x) {
    const size_t bit = x * bits;
    // Shifts the index to its place from the high end. At 4 bits the first index of a byte moves
    // up by 4 and the second by 0, so 2 and 1 give 0x21. An index too large for its bits would
    // spill into its neighbour, so callers cut it first.
    bytes[bit / 8] = uint8_t(bytes[bit / 8] | (indices[x] << (8 - bit % 8 - bits)));
  }
  return bytes;
}

// Runs the packed depths over the same widths, so that rows end at different places within a byte.
// Indices are unpacked to colours at first, and then packed again at another depth without looking
// at the palette.
TEST_F(Conversion, WideIndexedRowsUnpackAndPack) {
  for (const unsigned bits : {1u, 2u, 4u, 8u}) {
    const unsigned colours = 1u << bits;
    std::vector<std::array<uint8_t, 4>> entries;
    for (unsigned k = 0; k < colours; ++k) entries.push_back({uint8_t(k), uint8_t(k * 3), uint8_t(255 - k), 0});
    for (unsigned width = 1; width <= 35; ++width) {
      SCOPED_TRACE(testing::Message() << bits << " bits, width " << width);
      std::vector<unsigned> indices(width);
      // Adding the width changes the first index from one width to the next, and the step of 5
      // makes neighbouring indices differ.
      for (unsigned x = 0; x < width; ++x) indices[x] = (x * 5 + width) % colours;
      const auto source = inMemory(width, 1, bits, {packIndices(indices, bits)}, palette4(entries));
      Bytes colour;
      for (unsigned index : indices) colour.insert(colour.end(), {entries[index][0], entries[index][1], entries[index][2], 255});
      EXPECT_EQ(pixelBytes(*convert(source, {.toTrueColor = true}), 0, colour.size()), colour);
      // Kept indices at another depth: cut to the depth.
      for (const unsigned outBits : {4u, 8u}) {
        if (outBits == bits) continue;
        const auto target = snapshot(width, 1, outBits, bgra());
        std::vector<unsigned> cut(indices);
        // Going from 8 bits to 4 keeps the low half of an index, so 50 becomes 2. Going to a
        // greater depth changes nothing.
        for (unsigned& index : cut) index &= (1u << outBits) - 1;
        const Bytes packed = packIndices(cut, outBits);
        EXPECT_EQ(pixelBytes(*convert(source, {.templateImage = target.get()}), 0, packed.size()), packed);
      }
    }
  }
}

// Template palettes of in-memory images: color() has red in the low byte.
Bytes blackWhiteRed() { return palette4({{0, 0, 0, 0}, {255, 255, 255, 0}, {0, 0, 255, 0}}); }

// The result takes its palette and depth from the template and has each pixel matched to the
// nearest entry. The strong red goes to index 2, and the grey of 128 goes to white because it is
// one step nearer to 255 than to 0 in each channel. The second output row repeats the single
// source row.
TEST_F(Conversion, TemplatePaletteGivesNearestIndices) {
  const auto source = bgrImage(3, 1, {{30, 30, 200, 128, 128, 128, 0, 0, 0}});
  const auto eightBit = inMemory(3, 2, 8, {}, blackWhiteRed());
  const auto result = convert(source, {.templateImage = eightBit.get()});
  EXPECT_EQ(result->pixelHeight(), 2u);
  EXPECT_EQ(result->colorDepth(), 8u);
  EXPECT_EQ(result->numColors(), 3u);
  EXPECT_EQ(paletteOf(*result), blackWhiteRed());
  EXPECT_EQ(row(*result, 0), (Bytes{2, 1, 0, 0}));
  EXPECT_EQ(row(*result, 1), (Bytes{2, 1, 0, 0}));

  const auto fourBit = inMemory(3, 1, 4, {}, blackWhiteRed());
  EXPECT_EQ(row(*convert(source, {.templateImage = fourBit.get()}), 0), (Bytes{0x21, 0x00, 0, 0}));
  // Adjusted colours are matched: brightness 0 makes everything black.
  EXPECT_EQ(row(*convert(source, {.brightness = 0, .templateImage = fourBit.get()}), 0), (Bytes{0, 0, 0, 0}));

  const auto stripes = bgrImage(9, 1, {{255, 255, 255, 0, 0, 0, 255, 255, 255, 0, 0, 0, 255, 255, 255,
                                        0, 0, 0, 255, 255, 255, 0, 0, 0, 255, 255, 255}});
  const auto oneBit = inMemory(9, 1, 1, {}, palette4({{0, 0, 0, 0}, {255, 255, 255, 0}}));
  // Nine one-bit pixels alternate from white, giving 10101010 and then a single 1 at the top of
  // the second byte. That is 0xAA and 0x80.
  EXPECT_EQ(row(*convert(stripes, {.templateImage = oneBit.get()}), 0), (Bytes{0xAA, 0x80, 0, 0}));

  // An indexed source is matched entry by entry, also when nothing but the
  // palette differs.
  const auto indexed = inMemory(2, 1, 8, {{1, 0}}, palette4({{30, 30, 200, 0}, {250, 250, 250, 0}}));
  const auto sameSize = inMemory(2, 1, 8, {}, blackWhiteRed());
  // The indices cannot be carried over, since they mean other colours in the template's palette.
  // Index 1 is nearly white and stays 1, while index 0 is reddish and becomes 2.
  EXPECT_EQ(pixelBytes(*convert(indexed, {.templateImage = sameSize.get()}), 0, 2), (Bytes{1, 2}));
}

// The same palette gives index 2 for this colour in an in-memory template but 0 here. With red and
// blue traded the third entry counts as blue, far from a pixel whose red is 200, and black is then
// the nearest entry.
TEST_F(Conversion, SnapshotTemplateComparesWithRedAndBlueTraded) {
  const auto source = bgrImage(1, 1, {{30, 30, 200}});
  const auto snapshotTemplate = snapshot(1, 1, 8, bgra(), {}, blackWhiteRed(), 3);
  EXPECT_EQ(pixelBytes(*convert(source, {.templateImage = snapshotTemplate.get()}), 0, 1), (Bytes{0}));
}

// The converter object looks up its class when asked, so one created before registration answers
// with the new class afterwards. The cast keeps working throughout because the new class is
// registered with the protocol as its parent.
TEST(ConversionClass, RegisteredClassIsCachedAndAnswersIsA) {
  KxRxClass* const saved = KxRasterConvertPEImpl::classCache();
  // An empty cache makes desc() look the class up again instead of answering with one found
  // earlier in the run.
  KxRasterConvertPEImpl::classCache() = nullptr;
  auto* object = KxRxObjectImpl<KxRasterConvertPEImpl>::createObject();
  // Unregistered, the object still answers as a conversion protocol object.
  EXPECT_EQ(object->isA(), KxRasterConvertPE::desc());
  EXPECT_EQ(KxRasterConvertPE::cast(object), object);

  KxRxClass* registered = newKxRxClass(KxRasterConvertPEImpl::kClassName,
                                       KxRasterConvertPE::desc()->name().kwszPtr(), 0, nullptr, nullptr, nullptr);
  EXPECT_EQ(KxRasterConvertPEImpl::desc(), registered);
  EXPECT_EQ(KxRasterConvertPEImpl::classCache(), registered);
  EXPECT_EQ(object->isA(), registered);
  EXPECT_EQ(KxRasterConvertPE::cast(object), object);
  kxrxRelease(object);
  deleteKxRxClass(registered);
  // The cache still points at the class just deleted, so the saved pointer has to go back before
  // anything else asks for it.
  KxRasterConvertPEImpl::classCache() = saved;
}

}  // namespace
