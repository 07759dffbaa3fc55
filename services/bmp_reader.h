#pragma once
#include <cstdint>

#include "host/raster_image.h"
#include "host/rx_module.h"
#include "host/stream.h"
#include "module/kx_smart_ptr.h"

// Limits of one read, part of the reader's interface so that callers that
// read untrusted data (the fuzz target) can cap what it allocates.
struct BmpReadLimits {
  // Largest pixel array (and source buffer) in bytes; larger images give an
  // empty result. The arrays' own limit is INT32_MAX.
  uint64_t maxPixelBytes = uint64_t(INT32_MAX);
};

// The image in the stream from its current position on (the start position;
// every offset in BMP data counts from it). BMP data becomes an in-memory
// image, rows bottom row first; BMP data the reader cannot represent, or a
// requested type (FMT key of the flags) other than BMP, gives an empty result.
// Data that is not BMP gives an empty result for now, with the stream moved
// back to the start position. Stream errors while the headers are read reach
// the caller. Uncompressed pixel data up to 8 bytes short is read as far as it
// goes; data cut shorter keeps the rows read when the stream reports its end
// and the header's file size is at least the width and the height, and throws
// the stream's error otherwise; bytes the data does not cover are 0. Short
// bit-field data throws the stream's error; run-length data decodes as far as
// it goes.
KxSmartPtr<KxGiRasterImage> readBmpImage(KxRxStream& stream, KxRxFlagsChain flags,
                                         const BmpReadLimits& limits = {});
