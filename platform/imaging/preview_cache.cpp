#include "platform/imaging/preview_cache.h"

#include "host/kxerror.h"

namespace Vimg {

std::string previewFileName(std::string_view pathUtf8, uint64_t size, uint64_t modified) {
  std::string message(pathUtf8);
  // Fixed-width fields after the path: no two sources share a message.
  for (const uint64_t value : {size, modified})
    for (int shift = 0; shift < 64; shift += 8) message += char(uint8_t(value >> shift));
  uint8_t digest[16];
  if (!md5Digest(message, digest)) {
    kxrxSetLastFailure(Kxcore::eNotApplicable, u"the system has no MD5 digest");
    return {};
  }
  std::string name;
  for (const uint8_t byte : digest) {
    name += "0123456789abcdef"[byte >> 4];
    name += "0123456789abcdef"[byte & 15];
  }
  return name + ".png";
}

}  // namespace Vimg
