#include "module/processing_services.h"

#include "conversion/raster_convert_pe_impl.h"
#include "host/kx_object_impl.h"
#include "host/raster_image.h"
#include "host/service_table.h"
#include "loader/ex_gi_image_impl.h"

namespace {

// Set when this module deleted the class the cache names: any class of that
// name found afterwards is someone else's, even one that the allocator placed
// at the cached address.
bool g_cachedClassDeleted = false;

// Registers the conversion class unless the cached class is still registered.
// The cache is set by a previous registration or lookup; a class of the same
// name that is not the cached one belongs to someone else.
void registerConversionClass() {
  KxRxClass*& cache = KxRasterConvertPEImpl::classCache();
  if (cache) {
    KxRxClass* found = kxrxFindKxRxClass(KxRasterConvertPEImpl::kClassName);
    if (found && (found != cache || g_cachedClassDeleted)) kxrx_abort(u"Class mismatch");
    if (found) return;
  }
  cache = newKxRxClass(KxRasterConvertPEImpl::kClassName,
                       KxRasterConvertPE::desc()->name().kwszPtr(), 0, nullptr, nullptr, nullptr);
  g_cachedClassDeleted = false;
}

}  // namespace

// Steps already done when a later one throws (class registered, extension
// attached) stay done; the conversion object is released with the member.
KxRasterProcessingServicesImpl::KxRasterProcessingServicesImpl() {
  registerConversionClass();
  m_conversion = kxrxCreateCounted<KxRasterConvertPE, KxRasterConvertPEImpl>();
  KxGiRasterImage::desc()->addX(KxRasterConvertPE::desc(), m_conversion.get());
  kxrxSetService(kRasterServiceSlot, new KxRxRasterSvrImpl);
}

KxRasterProcessingServicesImpl::~KxRasterProcessingServicesImpl() {
  delete kxrxSetService(kRasterServiceSlot, nullptr);
  KxGiRasterImage::desc()->delX(KxRasterConvertPE::desc());
  // The cache keeps its value: a later registration compares against it.
  deleteKxRxClass(KxRasterConvertPEImpl::desc());
  g_cachedClassDeleted = true;
  m_conversion.release();
}

// Only the module's own loaded images know the format they decoded.
const char16_t* KxRxRasterSvrImpl::imageFormatName(KxExGiImage* image) const {
  auto* loaded = dynamic_cast<KxExGiImageImpl*>(image);
  return loaded ? loaded->formatName() : nullptr;
}
