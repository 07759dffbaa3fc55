#pragma once
#include "host/kx_smart_ptr.h"
#include "host/raster_convert.h"
#include "host/rxobject.h"

// What the module registers with the host while it is initialised: the class
// "KxRasterConvertPEImpl", its one conversion object as the KxRasterConvertPE
// extension of KxGiRasterImage's class, and the raster service in service
// slot 7. The constructor registers, the destructor undoes it in reverse
// order. A plain object: initModule creates it, uninitModule deletes it.
class KxRasterProcessingServicesImpl : public KxRxObject {
 public:
  static constexpr int kRasterServiceSlot = 7;

  KxRasterProcessingServicesImpl();
  ~KxRasterProcessingServicesImpl() override;
  KxRasterProcessingServicesImpl(const KxRasterProcessingServicesImpl&) = delete;
  KxRasterProcessingServicesImpl& operator=(const KxRasterProcessingServicesImpl&) = delete;

  KxRasterConvertPE* conversionObject() const { return m_conversion.get(); }

 private:
  KxSmartPtr<KxRasterConvertPE> m_conversion;
};

// The raster service of slot 7: names the file format of a loaded image. A
// plain object, not counted; the processing services delete it.
class KxRxRasterSvrImpl : public KxRxRasterSvr {
 public:
  const char16_t* imageFormatName(KxExGiImage* image) const override;
};
