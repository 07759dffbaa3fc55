#pragma once
#include <cstdint>

#include "host/kx_smart_ptr.h"
#include "host/raster_image.h"
#include "loader/ex_gi_image_impl.h"

// The raster image of a file the imaging library decodes: a view over one
// loaded image (KxExGiImageImpl), answering from its decoded bitmap. Owns no
// pixels; rows are copied out of the bitmap. Clones share the loaded image.
// Where the loaded image has no bitmap the answers are neutral: depth 32, no
// palette, no rows, a null address. Keeps the two integer parameters of its
// own and the host's default file name. Handed out inside KxRxObjectImpl.
class KxExGiRasterImageMain : public KxGiRasterImageParamFields {
 public:
  // Over a new loaded image in its default state.
  KxExGiRasterImageMain();
  // Over the given loaded image, shared.
  explicit KxExGiRasterImageMain(const KxSmartPtr<KxExGiImageImpl>& loaded);
  ~KxExGiRasterImageMain() override;

  // A new counted view over a new loaded image; the holder has the only
  // reference.
  static KxSmartPtr<KxExGiRasterImageMain> create();

  KxExGiImageImpl& loadedImage() const { return *m_loaded; }
  // Loads the file into the loaded image the way its loadMode says.
  bool openFile(const KxString& path);
  // Decodes an encoded image file held in memory.
  bool loadFromMemory(const void* data, uint32_t size);

  // KxRxObject
  KxRxObject* clone() const override;

  // KxGiRasterImage
  unsigned pixelWidth() const override;
  unsigned pixelHeight() const override;
  unsigned realPixelWidth() const override;
  unsigned realPixelHeight() const override;
  bool usingOriRaster() const override;
  unsigned char defaultResolution(double& x, double& y) const override;
  unsigned colorDepth() const override;
  unsigned numColors() const override;
  unsigned color(unsigned index) const override;
  unsigned paletteDataSize() const override;
  void paletteData(unsigned char* dst) const override;
  void scanLines(unsigned char* dst, unsigned firstLine, unsigned numLines) const override;
  const unsigned char* scanLinesAddr() const override;
  PixelFormatInfo pixelFormat() const override;
  unsigned scanLineAlignment() const override;
  const KxString& sourceFileName() const override;
  void* internalData() const override;

  // KxGiRasterImageParam
  unsigned supportedParams() const override;
  void setSourceFileName(const KxString& name) override;

 private:
  KxSmartPtr<KxExGiImageImpl> m_loaded;
};

// Has image hold the full pixels it stands for before they are read as the
// picture's (a save, a conversion): a view that shows a preview waits for
// them (KxExGiImageImpl::waitForFullImage). Any other image is taken as it
// is, unless it says it is no full raster. False, with the reason in the
// thread's failure record, when the full image cannot be had.
bool waitForFullImage(const KxGiRasterImage& image);
