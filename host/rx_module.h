/*
 * Declares two interfaces called through virtual slots: one for a loadable module and, derived
 * from it, one that loads, creates, saves and identifies raster images. Loading calls return
 * images in smart pointers, and saving calls take the same image interface back together with a
 * file name or stream. File types travel as 32-bit values, which the type queries produce and the
 * save calls accept. Declaration order fixes the slot numbers, so a virtual method inserted or
 * moved in the base also shifts those of the derived class.
 */
#pragma once
#include <cstdint>

#include "host/kx_smart_ptr.h"
#include "host/kxbase_api.h"
#include "host/plain_array.h"
#include "host/raster_image.h"
#include "host/rxobject.h"
#include "host/stream.h"

namespace Vimg { class Image; }

// A loadable module of the host: virtual slots 7 to 20.
class KXBASE_API KxRxModule : public KxRxObject {
  // Adds no slot: desc and cast are static, and isA overrides slot 1 of KxRxObject. The first new
  // virtual method below therefore lands in slot 7.
  KXRX_DECLARE_MEMBERS(KxRxModule);

 public:
  virtual void* moduleInstance() const = 0;                          // 7
  virtual void destroyModule() = 0;                                  // 8
  virtual void initModule();                                         // 9: nothing
  virtual void uninitModule();                                       // 10: nothing
  virtual KxString moduleFileName() const = 0;                       // 11
  virtual void addRxClass(KxRxClass* cls);                           // 12: nothing
  virtual void delRxClass(KxRxClass* cls);                           // 13: nothing
  virtual bool isKrxExtend() const;                                  // 14: false
  virtual void addLoadReference();                                   // 15
  virtual void releaseLoadReference();                               // 16
  virtual int loadReference() const;                                 // 17
  virtual bool isApplicationLocked() const;                          // 18
  virtual void setApplicationLock(bool locked);                      // 19
  virtual int status() const;                                        // 20: 0

 private:
  // Private, so a derived class that overrides slots 15 to 19 cannot reach these two fields and
  // has to keep its own count and lock.
  int m_loadReferences = 0;
  bool m_applicationLocked = false;
};

// FlagsChain: (key, value) pairs of 32-bit values ended by key 0; may be null.
using KxRxFlagsChain = const uint32_t*;

// The host's raster services: virtual slots 21 to 37.
class KXBASE_API KxRxRasterServices : public KxRxModule {
  KXRX_DECLARE_MEMBERS(KxRxRasterServices);

 public:
  // The class stays abstract: a concrete service implements the pure slots below and also slots 7,
  // 8 and 11, which KxRxModule leaves pure.
  KxRxRasterServices();
  ~KxRxRasterServices() override;

  // The 32-bit count limits a block to 4 GiB minus 1 byte; KxRxStream measures its length in 64
  // bits.
  virtual KxSmartPtr<KxGiRasterImage> imageFromMemory(const void* bytes, uint32_t count) = 0;  // 21
  virtual KxSmartPtr<KxGiRasterImage> imageFromStream(KxRxStream* stream,                      // 22
                                                      KxRxFlagsChain flags) = 0;
  virtual KxSmartPtr<KxGiRasterImage> imageFromFile(const KxString& path,                      // 23
                                                    KxRxFlagsChain flags) = 0;
  // Host default: an in-memory image of that size and depth with cleared rows.
  virtual KxSmartPtr<KxGiRasterImage> createRasterImage(unsigned width, unsigned height,       // 24
                                                        unsigned bitsPerPixel);
  virtual bool saveImageToFile(const KxGiRasterImage* image, const KxString& fileName,          // 25
                               uint32_t type, KxRxFlagsChain flags) = 0;
  virtual bool saveImageByExtension(const KxGiRasterImage* image, const KxString& fileName,     // 26
                                    KxRxFlagsChain flags) = 0;
  virtual bool reservedQuery(uint32_t query, void* data) = 0;                                   // 27
  virtual bool saveImageToStream(const KxGiRasterImage* image, uint32_t type,                   // 28
                                 KxRxStream* stream) = 0;
  // Returned by value, and PlainArray never shares storage, so the caller may change or keep the
  // list freely.
  virtual PlainArray<uint32_t> supportedImageTypes() const = 0;                                 // 29
  // Host default: whether supportedImageTypes() lists the type.
  virtual bool isRasterImageTypeSupported(uint32_t type) const;                                 // 30
  virtual KxString typeExtension(uint32_t type, KxString* filter) const = 0;                    // 31
  virtual uint32_t typeFromFileName(const KxString& name) const = 0;                            // 32
  // The const covers the service only; the stream is passed non-const because its read and seek
  // calls are not const.
  virtual uint32_t typeFromStream(KxRxStream* stream) const = 0;                                // 33
  virtual uint32_t typeFromFile(const KxString& path) const = 0;                                // 34
  virtual bool isFileDecodable(const char16_t* path) const = 0;                                 // 35
  virtual KxSmartPtr<KxGiRasterImage> imageFromBitmapHandle(void* bitmap, void* second,        // 36
                                                            unsigned char flag) = 0;
  virtual KxSmartPtr<KxGiRasterImage> imageFromImagingImage(const Vimg::Image* image) = 0;     // 37
};
