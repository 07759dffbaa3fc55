#pragma once
// The little a JPEG's Exif segment says of how its picture shows: the
// orientation and resolution of its first directory (the main image's).
// The camera's and the thumbnail's directories are not read.
#include <cstdint>
#include <span>

#include "platform/imaging/oriented_rows.h"

namespace Vimg {

struct ExifFacts {
  Orientation orientation = kTopLeft;
  // Along the stored rows and columns, in dots per unit: 1 inch, 2
  // centimetre; unit 0 when no usable resolution is stated.
  double resolutionX = 0;
  double resolutionY = 0;
  int resolutionUnit = 0;
};

// Whether an APP1 segment's body (what follows its length) is Exif's.
bool isExifSegment(std::span<const uint8_t> body);

// The facts of an Exif segment's body. Whatever is missing, damaged or
// points outside the body keeps its default: a broken segment shows the
// rows as stored, without a resolution. Reads only inside the body.
ExifFacts readExifSegment(std::span<const uint8_t> body);

}  // namespace Vimg
