#include "conversion/raster_convert_pe_impl.h"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <new>

#include "conversion/colour_adjust.h"
#include "conversion/pixel_transfer.h"
#include "host/kxerror.h"
#include "image/plain_array.h"
#include "image/raster_image_impl.h"
#include "module/kx_object_impl.h"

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

// Indexed output against a template palette other than the source's own
// changes the image even when the description stays the same.
bool templatePaletteReplacesSource(const KxGiRasterImage& source, unsigned sourcePaletteSize,
                                   const KxGiRasterImage* templateImage, unsigned templatePaletteSize,
                                   bool toTrueColor) {
  if (toTrueColor || templatePaletteSize == 0) return false;
  if (templatePaletteSize != sourcePaletteSize) return true;
  PlainArray<uint8_t> sourcePalette(plainArrayLength(sourcePaletteSize));
  PlainArray<uint8_t> templatePalette(plainArrayLength(templatePaletteSize));
  source.paletteData(sourcePalette.data());
  templateImage->paletteData(templatePalette.data());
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
  if (!source) return {};

  // The output description starts as the source's own.
  const unsigned sourceWidth = source->pixelWidth();
  const unsigned sourceHeight = source->pixelHeight();
  const unsigned sourceDepth = source->colorDepth();
  const unsigned sourceAlignment = source->scanLineAlignment();
  const PixelFormatInfo sourceFormat = source->pixelFormat();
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
  const unsigned sourceColors = source->numColors();
  const unsigned sourcePaletteSize = source->paletteDataSize();
  if (sourceHeight == outHeight && sourceWidth == outWidth && sourceFormat == outFormat &&
      (sourceColors == 0 || !toTrueColor) && !mirrorX && !mirrorY && !unsupportedOption &&
      brightnessNeutral && contrastNeutral && fadeNeutral && sourceAlignment == outAlignment &&
      sourceDepth == outDepth && !premultiplyAlpha &&
      !templatePaletteReplacesSource(*source, sourcePaletteSize, templateImage, templatePaletteSize, toTrueColor))
    return KxSmartPtr<KxGiRasterImage>(source);

  PaletteMode paletteMode = PaletteMode::NoPalette;
  if (!toTrueColor) {
    if (templatePaletteSize != 0) {
      paletteMode = PaletteMode::TemplatePalette;
    } else if (sourcePaletteSize != 0) {
      paletteMode = PaletteMode::SourcePalette;
    } else {
      toTrueColor = true;
    }
  }
  if (unsupportedOption) throw KxError(Kxcore::ePixelFormatNotConvertible);
  const SourceKind kind = sourceKindOf(sourceColors, sourceDepth, sourceLayout);
  // Indices are packed at the output depth.
  if (!toTrueColor && !isIndexDepth(outDepth)) throw KxError(Kxcore::ePixelFormatNotConvertible);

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

  PlainArray<uint8_t> sourcePalette(plainArrayLength(sourcePaletteSize));
  if (sourcePaletteSize != 0) source->paletteData(sourcePalette.data());
  const SourcePaletteView paletteView(sourcePalette.data(), sourcePaletteSize, sourceColors, sourceLayout);

  switch (paletteMode) {
    case PaletteMode::TemplatePalette:
      snapshot->setColorCount(templateImage->numColors());
      snapshot->palette().resize(plainArrayLength(templatePaletteSize));
      templateImage->paletteData(snapshot->palette().data());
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
  // True-colour output is written 3 or 4 bytes a pixel, whatever depth the
  // source or the template reports.
  if (toTrueColor) outDepth = layoutBitsPerPixel(outLayout);
  snapshot->setBitsPerPixel(outDepth);
  snapshot->setPixelFormat(outFormat);
  snapshot->setImageParamA(source->imageParamA());
  snapshot->setSourceFileName(source->sourceFileName());
  snapshot->setImageParamB(source->imageParamB());
  snapshot->setAlignment(outAlignment);

  // Storage that cannot be had, or rows too short for their pixels: the
  // conversion gives up and hands back the source.
  const uint64_t rowSize = snapshot->scanLineSize();
  const uint64_t storage = rowSize * outHeight;
  if (rowSize < (uint64_t(outWidth) * outDepth + 7) / 8 || storage > uint64_t(INT32_MAX))
    return KxSmartPtr<KxGiRasterImage>(source);
  try {
    snapshot->pixels().resize(int(storage));
  } catch (const std::bad_alloc&) {
    return KxSmartPtr<KxGiRasterImage>(source);
  }

  TransferRequest request;
  request.source = source;
  request.kind = kind;
  request.sourceLayout = sourceLayout;
  request.sourceDepth = sourceDepth;
  request.sourceWidth = sourceWidth;
  request.sourceHeight = sourceHeight;
  request.sourceAlignment = sourceAlignment;
  request.sourceRowSize = source->scanLineSize();
  request.sourcePalette = &paletteView;
  request.transparentIndex = source->transparentColor();
  request.outWidth = outWidth;
  request.outHeight = outHeight;
  request.outDepth = outDepth;
  request.outAlignment = outAlignment;
  request.outLayout = outLayout;
  request.outRowSize = size_t(rowSize);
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
