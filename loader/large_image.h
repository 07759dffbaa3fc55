#pragma once
// The rules by which the large-image path tells a large file and sizes its
// preview.
#include <cstdint>

#include "host/vimg.h"

namespace KxLoader {

// A side above 1920 pixels and more than 0x4000000 decoded bytes: both
// limits strict.
bool isLarge(uint64_t width, uint64_t height, uint64_t estimatedBytes);
// The decoded bytes of a file GDI+ measured, from its pixel format's bits.
uint64_t gdiplusEstimate(uint64_t width, uint64_t height, int32_t pixelFormat);
// The longer side 1920, the other in proportion, truncated toward zero.
Vimg::Size previewSize(uint64_t sourceWidth, uint64_t sourceHeight);

}  // namespace KxLoader
