#pragma once
#include <atomic>
#include <cstdint>

#include "host/kx_smart_ptr.h"
#include "host/plain_array.h"
#include "host/rx_module.h"

class KxRasterProcessingServicesImpl;

// The module object: the host's module and raster services in one. The raster
// services slots are defined in services/; the module slots in module/.
class ExRasterModule : public KxRxRasterServices {
 public:
  ExRasterModule();
  ~ExRasterModule() override;

  void initModule() override;
  void uninitModule() override;

  KxSmartPtr<KxGiRasterImage> imageFromMemory(const void* bytes, uint32_t count) override;
  KxSmartPtr<KxGiRasterImage> imageFromStream(KxRxStream* stream, KxRxFlagsChain flags) override;
  KxSmartPtr<KxGiRasterImage> imageFromFile(const KxString& path, KxRxFlagsChain flags) override;
  bool saveImageToFile(const KxGiRasterImage* image, const KxString& fileName, uint32_t type,
                       KxRxFlagsChain flags) override;
  bool saveImageByExtension(const KxGiRasterImage* image, const KxString& fileName,
                            KxRxFlagsChain flags) override;
  bool reservedQuery(uint32_t query, void* data) override;
  bool saveImageToStream(const KxGiRasterImage* image, uint32_t type, KxRxStream* stream) override;
  PlainArray<uint32_t> supportedImageTypes() const override;
  KxString typeExtension(uint32_t type, KxString* filter) const override;
  uint32_t typeFromFileName(const KxString& name) const override;
  uint32_t typeFromStream(KxRxStream* stream) const override;
  uint32_t typeFromFile(const KxString& path) const override;
  bool isFileDecodable(const char16_t* path) const override;
  KxSmartPtr<KxGiRasterImage> imageFromBitmapHandle(void* bitmap, void* second,
                                                    unsigned char flag) override;
  KxSmartPtr<KxGiRasterImage> imageFromImagingImage(const Vimg::Image* image) override;

  // The registration made by initModule; null before it and after uninitModule.
  const KxRasterProcessingServicesImpl* processingServices() const { return m_processingServices; }

 private:
  KxRasterProcessingServicesImpl* m_processingServices = nullptr;
};

// The concrete module class: the instance handle, the module file name, the
// load references and the end of the singleton.
template <class T>
class KxRxWin32Module : public T {
 public:
  explicit KxRxWin32Module(void* instanceHandle) : m_instanceHandle(instanceHandle) {}
  ~KxRxWin32Module() override;

  void* moduleInstance() const override { return m_instanceHandle; }
  void destroyModule() override;
  KxString moduleFileName() const override;
  void addLoadReference() override { m_loadReferenceCount.fetch_add(1); }
  void releaseLoadReference() override { m_loadReferenceCount.fetch_sub(1); }
  int loadReference() const override { return m_loadReferenceCount.load(); }

 private:
  std::atomic<int32_t> m_loadReferenceCount{0};
  void* m_instanceHandle;
};

using KxRasterModuleObject = KxRxWin32Module<ExRasterModule>;
