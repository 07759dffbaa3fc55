#pragma once
// The block through which the loader process hands a decoded image to the
// host: a named file mapping that the loader creates and fills, guarded by a
// named mutex. Both sides name them after the source path and the host
// process's id. The host hands its loader its ceiling of decoded bytes in the
// loader's environment.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "host/kxstring.h"
#include "host/os.h"

namespace KxLoaderBlock {

// Byte offsets of the fields. Integers are little-endian signed 32-bit
// values at unaligned offsets, four to a group.
inline constexpr size_t kStatus = 0;
inline constexpr size_t kStatusSize = 5;
inline constexpr size_t kGeometry = 5;        // [1] width, [2] height (rows)
inline constexpr size_t kDataModelArgs = 21;  // [1], [2], [3]: Vimg::DataModel's arguments
inline constexpr size_t kPixelLayout = 37;    // [2] bits per pixel, [3] palette length in bytes
inline constexpr size_t kPixelSourceName = 53;  // narrow text, zero-terminated within the field
inline constexpr size_t kPixelSourceNameSize = 1024;
inline constexpr size_t kPalette = 1077;
// The longest colour table: 256 entries of 4 bytes. The loader makes every
// block this large, so that any palette fits.
inline constexpr size_t kMaxPaletteSize = 1024;
inline constexpr size_t kSize = kPalette + kMaxPaletteSize;

// The statuses: "START" and "FAILD" are the loader's, "END" (followed by
// two zero bytes) the host's, once it has taken the result over or given up.
inline constexpr char kStart[kStatusSize] = {'S', 'T', 'A', 'R', 'T'};
inline constexpr char kFailed[kStatusSize] = {'F', 'A', 'I', 'L', 'D'};
inline constexpr char kEnd[kStatusSize] = {'E', 'N', 'D', 0, 0};

inline int32_t readInt32(const uint8_t* block, size_t group, int index) {
  const uint8_t* at = block + group + 4 * size_t(index);
  return int32_t(uint32_t(at[0]) | uint32_t(at[1]) << 8 | uint32_t(at[2]) << 16 | uint32_t(at[3]) << 24);
}

inline void writeInt32(uint8_t* block, size_t group, int index, int32_t value) {
  uint8_t* at = block + group + 4 * size_t(index);
  for (int shift = 0; shift < 32; shift += 8) *at++ = uint8_t(uint32_t(value) >> shift);
}

// The pixel source name of a block of at least kPalette bytes; false when
// it is not ended within its field.
inline bool readPixelSourceName(const uint8_t* block, std::string& name) {
  const char* field = reinterpret_cast<const char*>(block + kPixelSourceName);
  const void* end = std::memchr(field, 0, kPixelSourceNameSize);
  if (!end) return false;
  name.assign(field, static_cast<const char*>(end));
  return true;
}

// The stem of both names: the source path with every separator replaced by
// an underscore.
inline KxString namePrefix(const KxString& sourcePath) {
  KxString prefix;
  for (int i = 0; i < sourcePath.length(); ++i) {
    const char16_t unit = sourcePath.kwszPtr()[i];
    prefix += unit == KxOs::kPathSeparator ? u'_' : unit;
  }
  return prefix;
}

inline KxString mappingName(const KxString& prefix, const KxString& processIdText) {
  return prefix + processIdText;
}

inline KxString mutexName(const KxString& prefix, const KxString& processIdText) {
  return prefix + u"_mutex" + processIdText;
}

// The variable of the loader's environment that holds the most bytes one
// decoded image may take in the host (kxrxDecodedBytesLimit): the loader
// decodes on the host's behalf, so the host's ceiling is its own.
inline constexpr char kDecodedBytesLimitVariable[] = "KXRASTER_DECODED_BYTES_LIMIT";

inline std::string decodedBytesLimitText(unsigned long long bytes) { return std::to_string(bytes); }

// A count of at least one byte in decimal digits alone; false for anything
// else (nothing, a sign, a space, more than 64 bits can count).
inline bool parseDecodedBytesLimit(const char* text, unsigned long long& bytes) {
  if (!text || !*text) return false;
  unsigned long long value = 0;
  for (const char* digit = text; *digit; ++digit) {
    if (*digit < '0' || *digit > '9') return false;
    const unsigned next = unsigned(*digit - '0');
    if (value > (~0ull - next) / 10) return false;
    value = value * 10 + next;
  }
  if (value == 0) return false;
  bytes = value;
  return true;
}

}  // namespace KxLoaderBlock
