#pragma once
#include "host/raster_image.h"

// Presents another raster image with red and blue exchanged, so that a
// red-first image can be written by code that writes blue-first rows. Owns
// no pixels: rows deeper than 8 bits are converted as they are read. The
// wrapped image is not counted; whoever creates the view keeps it alive for
// as long as the view is used. Handed out inside KxRxObjectImpl.
class KxGiSwappedRBImage : public KxGiRasterImage {
 public:
  explicit KxGiSwappedRBImage(const KxGiRasterImage* wrapped) : m_wrapped(wrapped) {}

  const KxGiRasterImage* wrappedImage() const { return m_wrapped; }

  // KxGiRasterImage
  unsigned pixelWidth() const override;
  unsigned pixelHeight() const override;
  unsigned char defaultResolution(double& x, double& y) const override;
  unsigned colorDepth() const override;
  unsigned numColors() const override;
  int transparentColor() const override;
  unsigned color(unsigned index) const override;
  unsigned paletteDataSize() const override;
  void paletteData(unsigned char* dst) const override;
  unsigned scanLineSize() const override;
  void scanLines(unsigned char* dst, unsigned firstLine, unsigned numLines) const override;
  const unsigned char* scanLinesAddr() const override;
  PixelFormatInfo pixelFormat() const override;
  unsigned scanLineAlignment() const override;
  int imageParamA() const override;
  const KxString& sourceFileName() const override;
  int imageParamB() const override;

 private:
  // 3 when the wrapped record describes 3-byte palette entries, else 4.
  unsigned paletteEntryBytes() const;
  // Palette entries reported: as many as fit an unsigned size.
  unsigned paletteEntries(unsigned entryBytes) const;

  const KxGiRasterImage* m_wrapped;
};
