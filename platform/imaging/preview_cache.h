#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace Vimg {

// The MD5 digest of bytes (the platform's implementation); false when the
// system has none to give.
bool md5Digest(std::string_view bytes, uint8_t digest[16]);

// The cache file name of a rendering of a source file: the hexadecimal MD5
// of the path's UTF-8 bytes followed by the file's size and modification
// time (64 bits each, little-endian), then ".png". A changed file gets a new
// name, so that a stale rendering is never found. Empty, with the reason
// recorded, without a digest.
std::string previewFileName(std::string_view pathUtf8, uint64_t size, uint64_t modified);

}  // namespace Vimg
