#pragma once
#include <cstdint>

#include "host/kx_smart_ptr.h"
#include "host/kxcore.h"
#include "host/rx_module.h"
#include "host/stream.h"

// Raster type codes: four ASCII characters, the first in the lowest byte, so
// that the bytes in memory spell the name.
namespace RasterType {

constexpr uint32_t code(const char (&name)[5]) {
  return uint32_t(uint8_t(name[0])) | uint32_t(uint8_t(name[1])) << 8 |
         uint32_t(uint8_t(name[2])) << 16 | uint32_t(uint8_t(name[3])) << 24;
}

inline constexpr uint32_t kBmp = code("BMP ");
inline constexpr uint32_t kJpeg = code("JPEG");
inline constexpr uint32_t kTga = code("TGA ");
inline constexpr uint32_t kGif = code("GIF ");
inline constexpr uint32_t kPng = code("PNG ");
inline constexpr uint32_t kIco = code("ICO ");
inline constexpr uint32_t kTiff = code("TIFF");
// No type recognised, and no type requested.
inline constexpr uint32_t kNone = 0xFFFFFFFFu;

// FlagsChain key whose value is the raster type a caller asks for.
inline constexpr uint32_t kFormatKey = code("FMT ");

static_assert(kBmp == 0x20504D42u && kJpeg == 0x4745504Au && kFormatKey == 0x20544D46u);

// The value of the first kFormatKey pair of the chain; kNone when the chain is
// null or has no such pair.
uint32_t requestedType(KxRxFlagsChain flags);

}  // namespace RasterType

// Opens an existing file for reading through the host's system services, as
// the raster services do; empty when the file cannot be opened, with the
// system's reason in the thread's failure record.
KxSmartPtr<KxRxStream> openFileForReading(const KxString& path);

// Records why an operation gives an empty result, unless what it called (the
// imaging library, the BMP reader) has already recorded why.
void recordFailureUnlessKnown(Kxcore::ErrorStatus status, const char16_t* reason);
