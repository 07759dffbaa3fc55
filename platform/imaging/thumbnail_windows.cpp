// WIC decodes the codec formats whole: none of them has a reduced decoding
// here.
#include "platform/imaging/thumbnail.h"

namespace Vimg {

std::optional<std::unique_ptr<Bitmap>> decodeCodecReduced(const ByteSource&, Format, Extent) { return std::nullopt; }

}  // namespace Vimg
