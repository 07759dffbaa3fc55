#pragma once
#include <cstdint>

#include "host/plain_array.h"
#include "host/raster_image.h"

// Snapshot raster image: owns a private deep copy of everything it reports.
// Conversion fills one field by field; copyFrom makes one from any raster
// image through the raster interface alone. Handed out inside KxRxObjectImpl.
class KxRasterImageImpl : public KxGiRasterImageParamFields {
 public:
  KxRasterImageImpl();
  ~KxRasterImageImpl() override;

  // Direct setters and storage, for conversion.
  void setWidth(unsigned width) { m_width = width; }
  void setHeight(unsigned height) { m_height = height; }
  void setColorCount(unsigned count) { m_colorCount = count; }
  void setBitsPerPixel(unsigned bits) { m_bitsPerPixel = bits; }
  void setAlignment(unsigned alignment) { m_alignment = alignment; }
  void setPixelFormat(const PixelFormatInfo& format) { m_pixelFormat = format; }
  PlainArray<uint8_t>& palette() { return m_palette; }
  PlainArray<uint8_t>& pixels() { return m_pixels; }
  const PlainArray<uint8_t>& palette() const { return m_palette; }
  const PlainArray<uint8_t>& pixels() const { return m_pixels; }

  // The row size scanLineSize reports for such a snapshot, unsaturated.
  static uint64_t rowBytes(unsigned width, unsigned bitsPerPixel, unsigned alignment);

  // KxRxObject
  KxRxObject* clone() const override;
  Kxcore::ErrorStatus copyFrom(const KxRxObject* source) override;

  // KxGiRasterImage
  unsigned pixelWidth() const override;
  unsigned pixelHeight() const override;
  unsigned colorDepth() const override;
  unsigned numColors() const override;
  unsigned color(unsigned index) const override;
  unsigned paletteDataSize() const override;
  void paletteData(unsigned char* dst) const override;
  unsigned scanLineSize() const override;
  void scanLines(unsigned char* dst, unsigned firstLine, unsigned numLines) const override;
  const unsigned char* scanLinesAddr() const override;
  PixelFormatInfo pixelFormat() const override;
  unsigned scanLineAlignment() const override;

 private:
  // Copies every field (a deep copy of both arrays).
  void copyContent(const KxRasterImageImpl& source);

  unsigned m_width = 0;
  unsigned m_height = 0;
  PlainArray<uint8_t> m_palette;
  unsigned m_colorCount = 0;
  unsigned m_bitsPerPixel = 0;
  unsigned m_alignment = 0;
  PlainArray<uint8_t> m_pixels;
  PixelFormatInfo m_pixelFormat;
};
