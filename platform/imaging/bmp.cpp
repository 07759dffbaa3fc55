/*
 * Reads BMP files by checking the file header and handing the DIB behind it to the shared DIB
 * code. The full decode, the thumbnail and the size query start with the same header check and
 * stop if it fails; the query never asks for pixels.
 */
#include "host/kxerror.h"
#include "platform/imaging/codecs.h"
#include "platform/imaging/dib_decoder.h"
#include "platform/imaging/thumbnail.h"

namespace Vimg {

namespace {

// The 14-byte file header, then the DIB. A pixel offset of 0 puts the pixels
// right after the colour table.
bool readBmpHeader(const ByteSource& input, DibHeader& header) {
  uint8_t file[14];
  const size_t got = input.readAt(0, file, sizeof file);
  // The count is tested first, since bytes that were not read are uninitialised.
  if (got < 2 || file[0] != 'B' || file[1] != 'M') {
    kxrxSetLastFailure(Kxcore::eUnknownImageFormat, u"the bytes are not a BMP file");
    return false;
  }
  if (got < sizeof file) {
    kxrxSetLastFailure(Kxcore::eInvalidImageData, u"the file ends inside its BMP file header");
    return false;
  }
  const uint32_t pixelOffset = le32(file + 10);
  return readDibHeader(input, sizeof file, pixelOffset ? std::optional<uint64_t>(pixelOffset) : std::nullopt,
                       false, header);
}

}  // namespace

std::unique_ptr<Bitmap> decodeBmp(const ByteSource& input) {
  DibHeader header;
  if (!readBmpHeader(input, header)) return nullptr;
  return decodeDib(input, header, DibTarget::kNatural);
}

std::unique_ptr<Bitmap> decodeBmpThumbnail(const ByteSource& input, Extent target) {
  DibHeader header;
  if (!readBmpHeader(input, header)) return nullptr;
  return decodeDibThumbnail(input, header, target);
}

bool readBmpInfo(const ByteSource& input, HeaderInfo& info) {
  DibHeader header;
  if (!readBmpHeader(input, header)) return false;
  // The depth reported is that of the bitmap decodeBmp would aim for, which need not be the depth
  // stored in the file.
  info = HeaderInfo{header.width, header.height, header.outputBitCount(DibTarget::kNatural)};
  return true;
}

}  // namespace Vimg
