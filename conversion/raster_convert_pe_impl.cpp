#include "conversion/raster_convert_pe_impl.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>
#include <string>

#include "conversion/colour_adjust.h"
#include "conversion/pixel_transfer.h"
#include "host/kx_object_impl.h"
#include "host/kxerror.h"
#include "host/kxmemory.h"
#include "host/plain_array.h"
#include "image/byte_count_text.h"
#include "image/ex_gi_raster_image_main.h"
#include "image/raster_image_impl.h"

namespace {

// Module-wide; atomic only so that conversions on other threads read it
// without a data race.
std::atomic<int> g_adjustmentMode{0};

enum class PaletteMode { NoPalette, TemplatePalette, SourcePalette };

using Snapshot = KxRxObjectImpl<KxRasterImageImpl>;

// Drops the creation reference however the call ends.
class CreationReference {
 public:
  explicit CreationReference(Snapshot* object) : m_object(object) {}
  ~CreationReference() { kxrxRelease(m_object); }
  CreationReference(const CreationReference&) = delete;
  CreationReference& operator=(const CreationReference&) = delete;

 private:
  Snapshot* m_object;
};

// The source palette with the colour adjustments applied to every entry, in
// the output layout.
void fillConvertedPalette(KxRasterImageImpl& snapshot, const SourcePaletteView& palette,
                          unsigned numColors, PixelLayout outLayout, const ColourAdjustment& adjustment,
                          bool unchanged) {
  const unsigned entryBytes = layoutBytes(outLayout);
  PlainArray<uint8_t>& bytes = snapshot.palette();
  bytes.resize(plainArrayLength(uint64_t(numColors) * entryBytes));
  uint64_t first = 0;
  if (unchanged) {
    // Same layout on both sides: the entries the copy holds go over as they are.
    first = palette.entries();
    palette.copyEntries(bytes.data());
  }
  const ChannelTables channels(adjustment);
  for (uint64_t k = first; k < numColors; ++k) {
    Rgba colour = palette.colourInLayoutOrder(k);
    if (adjustment.adjustActive) colour = channels.apply(colour);
    writeColour(bytes.data() + k * entryBytes, outLayout, colour);
  }
}

// An image's palette bytes. A palette that delivers fewer bytes than it
// announced leaves zeros, never what the heap held.
PlainArray<uint8_t> paletteCopy(const KxGiRasterImage& image, unsigned size) {
  PlainArray<uint8_t> bytes(plainArrayLength(size));
  if (size != 0) {
    std::memset(bytes.data(), 0, size);
    image.paletteData(bytes.data());
  }
  return bytes;
}

// The snapshot's storage for an output description.
struct OutputSize {
  unsigned width;
  unsigned height;
  unsigned depth;
  uint64_t rowBytes;
  uint64_t paletteBytes;

  // Saturates rather than wraps.
  uint64_t pixelBytes() const {
    if (height != 0 && rowBytes > std::numeric_limits<uint64_t>::max() / height)
      return std::numeric_limits<uint64_t>::max();
    return rowBytes * height;
  }
  // Whether a pixel array (and the row size the snapshot reports) can hold
  // it, within the host's ceiling for one image.
  bool fitsArrays() const {
    constexpr uint64_t kArrayBytes = uint64_t(std::numeric_limits<int>::max());
    return rowBytes <= std::numeric_limits<unsigned>::max() && pixelBytes() <= kArrayBytes &&
           paletteBytes <= kArrayBytes;
  }
  bool fits() const { return fitsArrays() && pixelBytes() + paletteBytes <= kxrxDecodedBytesLimit(); }

  std::string description() const {
    // Without rows, a row too long to report is still worth naming.
    const double needed = double(rowBytes) * std::max(height, 1u) + double(paletteBytes);
    char text[96];
    std::snprintf(text, sizeof text, "the output of %u \u00D7 %u at %u bits needs ", width, height, depth);
    return text + byteCountText(needed);
  }
  KxString tooLargeReason() const {
    if (!fitsArrays())
      return KxString::fromUtf8(description() + ", more than an image can hold (" +
                                byteCountText(double(std::numeric_limits<int>::max())) + ")");
    return KxString::fromUtf8(description() + ", more than the " + byteCountText(double(kxrxDecodedBytesLimit())) +
                              " allowed for one image");
  }
  KxString outOfMemoryReason() const {
    return KxString::fromUtf8(description() + ", and that much memory cannot be had");
  }
};

// Indexed output against a template palette other than the source's own
// changes the image even when the description stays the same.
bool templatePaletteReplacesSource(const KxGiRasterImage& source, unsigned sourcePaletteSize,
                                   const KxGiRasterImage* templateImage, unsigned templatePaletteSize,
                                   bool toTrueColor) {
  if (toTrueColor || templatePaletteSize == 0) return false;
  if (templatePaletteSize != sourcePaletteSize) return true;
  const PlainArray<uint8_t> sourcePalette = paletteCopy(source, sourcePaletteSize);
  const PlainArray<uint8_t> templatePalette = paletteCopy(*templateImage, templatePaletteSize);
  return std::memcmp(sourcePalette.data(), templatePalette.data(), templatePaletteSize) != 0;
}

}  // namespace

KxRxClass*& KxRasterConvertPEImpl::classCache() {
  static KxRxClass* cache = nullptr;
  return cache;
}

KxRxClass* KxRasterConvertPEImpl::desc() {
  KxRxClass*& cache = classCache();
  if (!cache) cache = kxrxFindKxRxClass(kClassName);
  return cache;
}

// Before registration there is no class of that name; the protocol's class
// keeps queries on an unregistered object working.
KxRxClass* KxRasterConvertPEImpl::isA() const {
  KxRxClass* registered = desc();
  return registered ? registered : KxRasterConvertPE::desc();
}

void KxRasterConvertPEImpl::setAdjustmentMode(int mode) { g_adjustmentMode.store(mode, std::memory_order_relaxed); }

int KxRasterConvertPEImpl::adjustmentMode() const { return g_adjustmentMode.load(std::memory_order_relaxed); }

KxSmartPtr<KxGiRasterImage> KxRasterConvertPEImpl::convertRasterImage(
    const KxGiRasterImage* source, bool toTrueColor, double brightness, double contrast, double fade,
    uint32_t fadeColor, bool mirrorX, bool mirrorY, bool unsupportedOption,
    const KxGiRasterImage* templateImage, bool premultiplyAlpha) const {
  kxrxClearLastFailure();
  if (!source) return {};
  // A preview's rows, or its depth and palette, are not the picture's: no
  // image at all rather than the preview.
  if (!waitForFullImage(*source) || (templateImage && !waitForFullImage(*templateImage))) return {};
  // Memory that cannot be had is no error of the request: the conversion
  // gives up, as when the output does not fit, and says why.
  try {
    return convertOrGiveUp(*source, toTrueColor, brightness, contrast, fade, fadeColor, mirrorX, mirrorY,
                           unsupportedOption, templateImage, premultiplyAlpha);
  } catch (const std::bad_alloc&) {
    kxrxSetLastFailure(Kxcore::eOutOfMemory, u"there is not enough memory for the conversion");
    return KxSmartPtr<KxGiRasterImage>(source);
  }
}

KxSmartPtr<KxGiRasterImage> KxRasterConvertPEImpl::convertOrGiveUp(
    const KxGiRasterImage& source, bool toTrueColor, double brightness, double contrast, double fade,
    uint32_t fadeColor, bool mirrorX, bool mirrorY, bool unsupportedOption,
    const KxGiRasterImage* templateImage, bool premultiplyAlpha) const {
  // The output description starts as the source's own.
  const unsigned sourceWidth = source.pixelWidth();
  const unsigned sourceHeight = source.pixelHeight();
  const unsigned sourceDepth = source.colorDepth();
  const unsigned sourceAlignment = source.scanLineAlignment();
  const PixelFormatInfo sourceFormat = source.pixelFormat();
  const PixelLayout sourceLayout = layoutOf(sourceFormat);
  unsigned outWidth = sourceWidth;
  unsigned outHeight = sourceHeight;
  unsigned outDepth = sourceDepth;
  unsigned outAlignment = sourceAlignment;
  PixelFormatInfo outFormat = sourceFormat;
  PixelLayout outLayout = sourceLayout;
  unsigned templatePaletteSize = 0;
  if (templateImage) {
    outWidth = templateImage->pixelWidth();
    outHeight = templateImage->pixelHeight();
    outFormat = templateImage->pixelFormat();
    outDepth = templateImage->colorDepth();
    outAlignment = templateImage->scanLineAlignment();
    outLayout = layoutOf(outFormat);
    templatePaletteSize = templateImage->paletteDataSize();
  }

  const bool brightnessNeutral = nearlyEqual(brightness, kNeutralLevel, kAdjustTolerance);
  const bool contrastNeutral = nearlyEqual(contrast, kNeutralLevel, kAdjustTolerance);
  const bool fadeNeutral = nearlyEqual(fade, 0.0, kAdjustTolerance);
  const unsigned sourceColors = source.numColors();
  const unsigned sourcePaletteSize = source.paletteDataSize();
  if (sourceHeight == outHeight && sourceWidth == outWidth && sourceFormat == outFormat &&
      (sourceColors == 0 || !toTrueColor) && !mirrorX && !mirrorY && !unsupportedOption &&
      brightnessNeutral && contrastNeutral && fadeNeutral && sourceAlignment == outAlignment &&
      sourceDepth == outDepth && !premultiplyAlpha &&
      !templatePaletteReplacesSource(source, sourcePaletteSize, templateImage, templatePaletteSize, toTrueColor))
    return KxSmartPtr<KxGiRasterImage>(&source);

  if (unsupportedOption) throw KxError(Kxcore::ePixelFormatNotConvertible);
  const SourceKind kind = sourceKindOf(sourceColors, sourceDepth, sourceLayout);
  // Only indices can keep the source palette; the colour table of a
  // true-colour source describes no pixel.
  PaletteMode paletteMode = PaletteMode::NoPalette;
  if (!toTrueColor) {
    if (templatePaletteSize != 0) {
      paletteMode = PaletteMode::TemplatePalette;
    } else if (sourcePaletteSize != 0 && kind == SourceKind::Indexed) {
      paletteMode = PaletteMode::SourcePalette;
    } else {
      toTrueColor = true;
    }
  }
  // Indices are packed at the output depth; true-colour output is written 3
  // or 4 bytes a pixel, whatever depth the source or the template reports.
  if (!toTrueColor && !isIndexDepth(outDepth)) throw KxError(Kxcore::ePixelFormatNotConvertible);
  if (toTrueColor) outDepth = layoutBitsPerPixel(outLayout);

  // What the output takes, in 64 bits: no product wraps into a buffer too
  // small for the rows written into it.
  uint64_t paletteBytes = 0;
  if (paletteMode == PaletteMode::TemplatePalette) paletteBytes = templatePaletteSize;
  if (paletteMode == PaletteMode::SourcePalette) paletteBytes = uint64_t(sourceColors) * layoutBytes(outLayout);
  const OutputSize output{outWidth, outHeight, outDepth,
                          KxRasterImageImpl::rowBytes(outWidth, outDepth, outAlignment), paletteBytes};
  if (!output.fits()) {
    kxrxSetLastFailure(output.fitsArrays() ? Kxcore::eOverDecodedBytesLimit : Kxcore::eImageTooLarge,
                       output.tooLargeReason());
    return KxSmartPtr<KxGiRasterImage>(&source);
  }

  Snapshot* snapshot = Snapshot::createObject();
  const CreationReference creation(snapshot);

  ColourAdjustment adjustment;
  adjustment.adjustActive = !brightnessNeutral || !contrastNeutral || !fadeNeutral;
  adjustment.fadeActive = !fadeNeutral;
  adjustment.fade = fade;
  adjustment.fadeRed = uint8_t(fadeColor);
  adjustment.fadeGreen = uint8_t(fadeColor >> 8);
  adjustment.fadeBlue = uint8_t(fadeColor >> 16);
  adjustment.tone = buildToneTable(brightness, contrast, toneRulesForMode(adjustmentMode()));

  const PlainArray<uint8_t> sourcePalette = paletteCopy(source, sourcePaletteSize);
  const SourcePaletteView paletteView(sourcePalette.data(), sourcePaletteSize, sourceColors, sourceLayout);

  switch (paletteMode) {
    case PaletteMode::TemplatePalette:
      snapshot->setColorCount(templateImage->numColors());
      snapshot->palette() = paletteCopy(*templateImage, templatePaletteSize);
      break;
    case PaletteMode::SourcePalette:
      snapshot->setColorCount(sourceColors);
      fillConvertedPalette(*snapshot, paletteView, sourceColors, outLayout, adjustment,
                           outFormat == sourceFormat && !adjustment.adjustActive);
      break;
    case PaletteMode::NoPalette:
      break;
  }

  snapshot->setWidth(outWidth);
  snapshot->setHeight(outHeight);
  snapshot->setBitsPerPixel(outDepth);
  snapshot->setPixelFormat(outFormat);
  snapshot->setImageParamA(source.imageParamA());
  snapshot->setSourceFileName(source.sourceFileName());
  snapshot->setImageParamB(source.imageParamB());
  snapshot->setAlignment(outAlignment);

  try {
    snapshot->pixels().resize(int(output.pixelBytes()));
  } catch (const std::bad_alloc&) {
    kxrxSetLastFailure(Kxcore::eOutOfMemory, output.outOfMemoryReason());
    return KxSmartPtr<KxGiRasterImage>(&source);
  }

  TransferRequest request;
  request.source = &source;
  request.kind = kind;
  request.sourceLayout = sourceLayout;
  request.sourceDepth = sourceDepth;
  request.sourceWidth = sourceWidth;
  request.sourceHeight = sourceHeight;
  request.sourceAlignment = sourceAlignment;
  request.sourceRowSize = source.scanLineSize();
  request.sourcePalette = &paletteView;
  request.transparentIndex = source.transparentColor();
  request.outWidth = outWidth;
  request.outHeight = outHeight;
  request.outDepth = outDepth;
  request.outAlignment = outAlignment;
  request.outLayout = outLayout;
  request.outRowSize = snapshot->scanLineSize();
  request.pixels = snapshot->pixels().data();
  request.toTrueColor = toTrueColor;
  request.indexSource = paletteMode == PaletteMode::TemplatePalette ? IndexSource::NearestTemplateColour
                                                                   : IndexSource::SourceIndices;
  request.templateImage = templateImage;
  request.adjustment = &adjustment;
  request.premultiplyAlpha = premultiplyAlpha;
  request.mirrorX = mirrorX;
  request.mirrorY = mirrorY;
  transferPixels(request);

  return KxSmartPtr<KxGiRasterImage>(static_cast<const KxRxObject*>(snapshot));
}
