#pragma once
#include <cstdint>

namespace Kxcore {

// Status numbers carried by KxError. The numbers are the host's and are
// relied on by callers; add new ones, never renumber.
enum ErrorStatus : int {
  eOk = 0,
  ePixelFormatNotConvertible = 1,
  ePaletteIndexOutOfRange = 2,
  eNotApplicable = 3,
  eNotThatKindOfClass = 5,
  eOutOfMemory = 6,
  eInvalidIndex = 24,
  eEndOfFile = 41,
  eCantOpenFile = 42,
  eFileWriteError = 43,
  eFileSeekError = 44,
  eInvalidImageData = 45,  // the bytes are not a valid image of their kind
  eUnknownImageFormat = 46,  // no reader knows the bytes
  eImageTooLarge = 47,  // more than the input can hold or an array can take
  eOverDecodedBytesLimit = 48,  // more than the host's ceiling of decoded bytes allows
  eFileReadError = 49,  // the system failed a read before the end of the data
};

}  // namespace Kxcore

namespace KxRx {

enum Ordering : int {
  kLessThan = -1,
  kEqual = 0,
  kGreaterThan = 1,
  kNotOrderable = 2,
};

}  // namespace KxRx
