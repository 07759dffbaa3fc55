#pragma once
#include <cstdint>

#include "host/kx_smart_ptr.h"
#include "host/kxmemory.h"
#include "host/raster_image.h"
#include "host/rx_module.h"
#include "host/stream.h"

// Limits of one read, part of the reader's interface so that callers that
// read untrusted data (the fuzz target) can cap what it allocates.
struct BmpReadLimits {
  // Most bytes of decoded image (pixel and palette arrays) in bytes; larger
  // images give an empty result (eImageTooLarge). The host's ceiling unless a
  // caller sets its own; the arrays' own limit, INT32_MAX, applies as well.
  uint64_t maxPixelBytes = kxrxDecodedBytesLimit();
};

// What the reader allocates is bounded by the bytes the stream really holds
// after the headers, whatever the header claims:
// - uncompressed and bit-field pixel data may be short of the rows it claims
//   by at most what it holds (the file holds at least half of its pixels), or
//   by at most kBmpSmallImageBytes; data cut shorter gives an empty result;
// - run-length data may describe at most kBmpRunLengthExpansion times its own
//   bytes, or kBmpSmallImageBytes, whichever is more; else an empty result;
// - pixel data that begins where the stream ends, or past it, gives an empty
//   result (eEndOfFile), however small the image.
inline constexpr uint64_t kBmpSmallImageBytes = uint64_t(16) << 20;
// Runs of 255 pixels in two bytes reach 127.5 : 1 at most (a white
// 30000 x 30000 drawing in run-length 8 is 126 : 1); only data that skips
// pixels with deltas, ends of line or an early end of bitmap goes beyond.
inline constexpr uint64_t kBmpRunLengthExpansion = 256;

// The image in the stream from its current position on (the start position;
// every offset in BMP data counts from it). BMP data becomes an in-memory
// image, rows bottom row first; BMP data the reader cannot represent, or a
// requested type (FMT key of the flags) other than BMP, gives an empty result.
// Data that is not BMP, from the start position to the end of the stream, is
// decoded by the imaging library into a file view (an empty result when it
// cannot, or when it is more than 4 GiB - 1 bytes). Stream errors while the
// headers are read reach the caller. Uncompressed pixel data up to 8 bytes short is read as far as it
// goes; data cut shorter (within the bounds above) keeps the rows read when
// the stream reports its end and the header's file size is at least the width
// and the height, and throws the stream's error otherwise; bytes the data does
// not cover are 0. Short bit-field data throws the stream's error; run-length
// data decodes as far as it goes. An array that cannot be had throws
// KxError(eOutOfMemory).
// Every empty result and every error thrown leaves its status and reason in
// the thread's failure record (kxrxLastFailure), which the read clears first.
KxSmartPtr<KxGiRasterImage> readBmpImage(KxRxStream& stream, KxRxFlagsChain flags,
                                         const BmpReadLimits& limits = {});
