#pragma once
#include <cstdint>

#include "host/raster_image.h"
#include "image/kx_array.h"

// The layout record of an image in BMP layout: BGRA for every image with a
// palette (the record then describes an entry), else by depth: 16 bits 5-5-5,
// 24 BGR, 32 BGRA, none for the others.
PixelFormatInfo bmpPixelFormat(unsigned numColors, unsigned colorDepth);

// In-memory raster image in BMP layout: rows bottom row first, scanLineSize()
// bytes each (the host's BMP row size); palette 4 bytes per entry (blue,
// green, red, reserved). Pixels and palette are shared copy-on-write, so
// clone and copyFrom are cheap. Handed out inside KxRxObjectImpl.
class KxExGiRasterImage : public KxGiRasterImageParamFields {
 public:
  KxExGiRasterImage();
  KxExGiRasterImage(unsigned width, unsigned height, uint8_t bitsPerPixel);
  ~KxExGiRasterImage() override;

  // Filling, for the BMP reader and decoders.
  // Stores the three values; imageParamB becomes -1 below 32 bits, else 2.
  int setSizeAndDepth(unsigned width, unsigned height, unsigned bitsPerPixel);
  // Stores both resolutions with units code 3.
  void setResolution(double x, double y);
  KxArray<uint8_t>& pixels() { return m_pixels; }
  KxArray<uint8_t>& palette() { return m_palette; }
  const KxArray<uint8_t>& pixels() const { return m_pixels; }
  const KxArray<uint8_t>& palette() const { return m_palette; }
  void setTransparentColor(int color) { m_transparentColor = color; }

  // Entry bytes blue, green, red (and reserved when fourth is given);
  // throws KxError(eInvalidIndex) unless every byte read is in the palette.
  void paletteEntryBytes(unsigned index, uint8_t& first, uint8_t& second, uint8_t& third,
                         uint8_t* fourth = nullptr) const;
  // The three colour bytes of pixel (x, y) in memory order: the pixel's own
  // bytes at 24 bits, its palette entry's at 1, 4 and 8 bits.
  void pixelColor(unsigned x, unsigned y, uint8_t& first, uint8_t& second, uint8_t& third) const;

  // KxRxObject
  KxRxObject* clone() const override;
  Kxcore::ErrorStatus copyFrom(const KxRxObject* source) override;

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
  void scanLines(unsigned char* dst, unsigned firstLine, unsigned numLines) const override;
  const unsigned char* scanLinesAddr() const override;
  PixelFormatInfo pixelFormat() const override;
  unsigned scanLineAlignment() const override;

 private:
  // Shares the pixel and palette buffers and copies every other field.
  void copyContent(const KxExGiRasterImage& source);

  unsigned m_width = 0;
  unsigned m_height = 0;
  uint16_t m_bitsPerPixel = 0;
  double m_resolutionX = 0.0;
  double m_resolutionY = 0.0;
  uint8_t m_units = 0;
  KxArray<uint8_t> m_pixels;
  KxArray<uint8_t> m_palette;
  int m_transparentColor = -1;
};
