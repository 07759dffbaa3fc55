#pragma once
#include "host/raster_convert.h"

// The module's raster conversion: the KxRasterConvertPE extension that the
// module attaches to KxGiRasterImage's class while it is initialised.
class KxRasterConvertPEImpl : public KxRasterConvertPE {
 public:
  static constexpr const char16_t* kClassName = u"KxRasterConvertPEImpl";

  // The class registered under kClassName: the cache, or a lookup by name
  // that fills the cache (possibly with null).
  static KxRxClass* desc();
  // The module-wide class cache: null at load, set by registration or by the
  // first lookup, never cleared.
  static KxRxClass*& classCache();

  KxRxClass* isA() const override;

  KxSmartPtr<KxGiRasterImage> convertRasterImage(const KxGiRasterImage* source, bool toTrueColor,
                                                 double brightness, double contrast, double fade,
                                                 uint32_t fadeColor, bool mirrorX, bool mirrorY,
                                                 bool unsupportedOption,
                                                 const KxGiRasterImage* templateImage,
                                                 bool premultiplyAlpha) const override;
  void setAdjustmentMode(int mode) override;
  int adjustmentMode() const override;

 private:
  // The conversion of a source; std::bad_alloc when memory cannot be had.
  KxSmartPtr<KxGiRasterImage> convertOrGiveUp(const KxGiRasterImage& source, bool toTrueColor,
                                              double brightness, double contrast, double fade,
                                              uint32_t fadeColor, bool mirrorX, bool mirrorY,
                                              bool unsupportedOption, const KxGiRasterImage* templateImage,
                                              bool premultiplyAlpha) const;
};
