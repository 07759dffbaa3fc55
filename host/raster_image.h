#pragma once
#include <cstdint>
#include <utility>

#include "host/kxbase_api.h"
#include "host/rxobject.h"

// Bytes of one BMP row: width * bitsPerPixel bits rounded up to 4 bytes. In
// 64 bits, where no 32-bit width and depth overflow.
constexpr uint64_t kxrxBmpRowBytes(uint32_t width, uint32_t bitsPerPixel) {
  return (uint64_t(width) * bitsPerPixel + 31) / 32 * 4;
}

// Layout of one pixel value (or one palette entry for images with a palette):
// bit offset and bit count of each channel, counted from the least
// significant bit of the little-endian value. Nine zeros: no known layout.
struct PixelFormatInfo {
  uint8_t redOffset = 0;
  uint8_t redBits = 0;
  uint8_t greenOffset = 0;
  uint8_t greenBits = 0;
  uint8_t blueOffset = 0;
  uint8_t blueBits = 0;
  uint8_t alphaOffset = 0;
  uint8_t alphaBits = 0;
  uint8_t bitsPerPixel = 0;

  bool operator==(const PixelFormatInfo&) const = default;

  void setNone() { *this = PixelFormatInfo{}; }
  void set555() { *this = PixelFormatInfo{10, 5, 5, 5, 0, 5, 0, 0, 16}; }
  // The 24-bit setters leave alpha alone: clear the record first.
  void setBGR() { setColors(16, 8, 0, 24); }
  void setRGB() { setColors(0, 8, 16, 24); }
  void setBGRA() { *this = PixelFormatInfo{16, 8, 8, 8, 0, 8, 24, 8, 32}; }
  void setRGBA() { *this = PixelFormatInfo{0, 8, 8, 8, 16, 8, 24, 8, 32}; }
  // The 24-bit tests do not look at alpha.
  bool isBGR() const { return hasColors(16, 8, 0, 24); }
  bool isRGB() const { return hasColors(0, 8, 16, 24); }
  bool isBGRA() const { return hasColors(16, 8, 0, 32) && hasAlpha(); }
  bool isRGBA() const { return hasColors(0, 8, 16, 32) && hasAlpha(); }

 private:
  void setColors(uint8_t red, uint8_t green, uint8_t blue, uint8_t bits) {
    redOffset = red;
    greenOffset = green;
    blueOffset = blue;
    redBits = greenBits = blueBits = 8;
    bitsPerPixel = bits;
  }
  bool hasColors(uint8_t red, uint8_t green, uint8_t blue, uint8_t bits) const {
    return bitsPerPixel == bits && redOffset == red && redBits == 8 && greenOffset == green &&
           greenBits == 8 && blueOffset == blue && blueBits == 8;
  }
  bool hasAlpha() const { return alphaOffset == 24 && alphaBits == 8; }
};

// The host's raster image interface, virtual slots 7 to 29 after KxRxObject's.
// Rows are stored bottom row first, scanLineSize() bytes each; palettes are
// 4 bytes per entry: blue, green, red, reserved.
class KXBASE_API KxGiRasterImage : public KxRxObject {
  KXRX_DECLARE_MEMBERS(KxGiRasterImage);

 public:
  virtual unsigned pixelWidth() const = 0;                                           // 7
  virtual unsigned pixelHeight() const = 0;                                          // 8
  virtual unsigned realPixelWidth() const;                                           // 9: pixelWidth()
  virtual unsigned realPixelHeight() const;                                          // 10: pixelHeight()
  virtual bool usingOriRaster() const;                                               // 11: true
  virtual unsigned char defaultResolution(double& x, double& y) const;               // 12: 0, 0, units 0
  virtual unsigned colorDepth() const = 0;                                           // 13
  virtual unsigned numColors() const = 0;                                            // 14
  virtual int transparentColor() const;                                              // 15: -1
  virtual unsigned color(unsigned index) const = 0;                                  // 16
  virtual unsigned paletteDataSize() const = 0;                                      // 17
  virtual void paletteData(unsigned char* dst) const = 0;                            // 18
  virtual unsigned scanLineSize() const;                                             // 19: BMP row size
  virtual void scanLines(unsigned char* dst, unsigned firstLine, unsigned numLines) const = 0;  // 20
  virtual const unsigned char* scanLinesAddr() const = 0;                            // 21
  virtual PixelFormatInfo pixelFormat() const = 0;                                   // 22
  virtual unsigned scanLineAlignment() const = 0;                                    // 23
  virtual int imageParamA() const = 0;                                               // 24
  virtual const KxString& sourceFileName() const;                                    // 25: empty
  virtual int imageParamB() const = 0;                                               // 26
  // A new image holding a copy of the given rectangle (x, y: its lower left
  // corner in row order; clipped to the image); empty when nothing remains.
  virtual KxSmartPtr<KxGiRasterImage> crop(unsigned x, unsigned y,                   // 27
                                           unsigned width, unsigned height) const;
  virtual void* imp() const;                                                         // 28: null
  virtual void* internalData() const;                                                // 29: null

  // kxrxBmpRowBytes, or UINT_MAX for a row longer than that.
  static unsigned calcBMPScanLineSize(unsigned width, unsigned bitsPerPixel);

  // Records where the image came from (imageSource 0: a file at path); sets
  // the source file name of images that keep one. Returns the image.
  KxSmartPtr<KxGiRasterImage> changeImageSource(int imageSource, const char16_t* path);
};

// Raster image with two integer parameters and a source file name: slots 30-33.
class KXBASE_API KxGiRasterImageParam : public KxGiRasterImage {
  KXRX_DECLARE_MEMBERS(KxGiRasterImageParam);

 public:
  enum : unsigned { kParamA = 1, kParamB = 2, kSourceFileName = 4 };
  virtual unsigned supportedParams() const = 0;                                      // 30
  virtual void setImageParamA(int value) = 0;                                        // 31
  virtual void setSourceFileName(const KxString& name);                              // 32: ignored
  virtual void setImageParamB(int value) = 0;                                        // 33
};

// The parameter slots (24-26, 30-33) for an image that keeps both integers and
// a file name as its own fields: both integers -1 and the name empty when new.
class KxGiRasterImageParamFields : public KxGiRasterImageParam {
 public:
  struct Params {
    int a = -1;
    KxString sourceFileName;
    int b = -1;
  };

  int imageParamA() const override { return m_params.a; }
  const KxString& sourceFileName() const override { return m_params.sourceFileName; }
  int imageParamB() const override { return m_params.b; }

  unsigned supportedParams() const override { return kParamA | kParamB | kSourceFileName; }
  void setImageParamA(int value) override { m_params.a = value; }
  void setSourceFileName(const KxString& name) override { m_params.sourceFileName = name; }
  void setImageParamB(int value) override { m_params.b = value; }

 protected:
  // For clone and copyFrom, which take all three at once.
  const Params& params() const { return m_params; }
  void setParams(Params params) { m_params = std::move(params); }

 private:
  Params m_params;
};
