#pragma once
#include <cstdint>

#include "host/kxbase_api.h"
#include "host/rxobject.h"

namespace Vimg {
class Image;
class CDib;
}  // namespace Vimg

// The host's loaded-image interface: the image object behind a file view,
// which the host reaches through the view's internalData. Virtual slots 7 to
// 24 after KxRxObject's.
class KXBASE_API KxExGiImage : public KxRxObject {
  KXRX_DECLARE_MEMBERS(KxExGiImage);

 public:
  ~KxExGiImage() override;

  // The decoded image (null when there is none); a pending background load
  // may first replace a preview by the full image.
  virtual Vimg::Image* image() = 0;                                       // 7
  // Replaces the image by a copy of the given one and returns the copy.
  virtual Vimg::Image* setImage(const Vimg::Image& image) = 0;            // 8
  virtual bool reload() = 0;                                              // 9
  // Options the host stores with the image: 0 and 1 flags, 2 to 4 integers.
  // A null value changes nothing.
  virtual void setImageOption(int32_t index, const int32_t* value) = 0;  // 10
  // The address of option 0 to 4; for 5 the format name (UTF-16 text); else null.
  virtual void* imageOption(int32_t index) = 0;                           // 11
  // A DIB the host keeps with the image; only releaseDib deletes it.
  virtual void setDib(Vimg::CDib* dib) = 0;                               // 12
  virtual Vimg::CDib* dib() const = 0;                                    // 13
  virtual int32_t dibNumber() const = 0;                                  // 14
  virtual int32_t dibWidth() const = 0;                                   // 15
  virtual int32_t dibHeight() const = 0;                                  // 16
  virtual void* dibPointer() const = 0;                                   // 17
  virtual uint8_t* dibBits() const = 0;                                   // 18
  virtual void releaseDib() = 0;                                          // 19
  // False while the image is a reduced preview of a larger file.
  virtual bool isUsingFullImage() const = 0;                              // 20
  virtual bool isLoadOk() const = 0;                                      // 21
  // The full image's size, also while a preview is shown.
  virtual uint32_t width() const = 0;                                     // 22
  virtual uint32_t height() const = 0;                                    // 23
  // Pixels per unit; returns the unit code (5: inch, 2: centimetre, 0: none).
  virtual unsigned char resolution(double& x, double& y) const = 0;      // 24
};
