#pragma once
#include <cstdint>

#include "host/kxbase_api.h"
#include "host/raster_image.h"
#include "host/rxobject.h"

class KxExGiImage;

// The host's raster conversion protocol: found as the KxRasterConvertPE
// extension of KxGiRasterImage's class. Virtual slots 7 to 9.
class KXBASE_API KxRasterConvertPE : public KxRxObject {
  KXRX_DECLARE_MEMBERS(KxRasterConvertPE);

 public:
  virtual KxSmartPtr<KxGiRasterImage> convertRasterImage(                            // 7
      const KxGiRasterImage* source, bool toTrueColor, double brightness, double contrast,
      double fade, uint32_t fadeColor, bool mirrorX, bool mirrorY, bool unsupportedOption,
      const KxGiRasterImage* templateImage, bool premultiplyAlpha) const = 0;
  virtual void setAdjustmentMode(int mode) = 0;                                      // 8
  virtual int adjustmentMode() const = 0;                                            // 9
};

// The host's raster service, installed in service slot 7. Keeps KxRxObject's
// class. Slot 7 names the file format of a loaded image (null if unknown).
class KXBASE_API KxRxRasterSvr : public KxRxObject {
 public:
  ~KxRxRasterSvr() override;
  virtual const char16_t* imageFormatName(KxExGiImage* image) const = 0;             // 7
};
