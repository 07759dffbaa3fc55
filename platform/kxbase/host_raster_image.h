#pragma once
#include <cstdint>
#include <vector>

#include "host/kx_smart_ptr.h"
#include "host/raster_image.h"

// The host's own in-memory raster image, made by crop and createRasterImage:
// rows bottom row first with 4-byte alignment (the BMP row size), palette
// bytes blue, green, red, reserved. Handed out counted.
class KxHostRasterImage : public KxGiRasterImageParamFields {
 public:
  struct Layout {
    unsigned width = 0;
    unsigned height = 0;
    unsigned depth = 0;
    PixelFormatInfo format;
    std::vector<uint8_t> palette;    // 4 bytes per entry
    std::vector<unsigned> colors;    // what color(i) answers, one per entry
  };

  // Cleared rows of the layout's size; throws std::bad_alloc.
  explicit KxHostRasterImage(Layout layout);

  // A counted image, or empty when the layout cannot be held.
  static KxSmartPtr<KxGiRasterImage> create(Layout layout);
  // The depth's standard layout record for an image without palette.
  static PixelFormatInfo formatForDepth(unsigned depth);

  uint8_t* rows() { return m_rows.data(); }
  void setTransparentColor(int color) { m_transparentColor = color; }
  void setResolution(double x, double y, unsigned char units);

  KxRxObject* clone() const override;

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

 private:
  Layout m_layout;
  unsigned m_scanLineSize;
  std::vector<uint8_t> m_rows;
  double m_resolutionX = 0.0;
  double m_resolutionY = 0.0;
  unsigned char m_units = 0;
  int m_transparentColor = -1;
};
