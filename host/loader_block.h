#pragma once
// The block through which the loader process hands a decoded image to the
// host: a named file mapping that the loader creates and fills, guarded by a
// named mutex. Both sides name them after the source path and the host
// process's id. The host hands its loader its ceiling of decoded bytes in the
// loader's environment.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include "host/kxstring.h"
#include "host/os.h"

namespace KxLoaderBlock {

// Byte offsets of the fields. Integers are little-endian signed 32-bit
// values at unaligned offsets, four to a group.
inline constexpr size_t kStatus = 0;
inline constexpr size_t kStatusSize = 5;
inline constexpr size_t kGeometry = 5;
inline constexpr size_t kDataModelArgs = 21;
inline constexpr size_t kPixelLayout = 37;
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

enum class Status { kOther, kStart, kFailed, kEnd };

// The status of a block of at least kStatusSize bytes. The loader takes its
// first three letters for "END": only the host writes there once "START" or
// "FAILD" stands.
inline Status statusOf(const uint8_t* block) {
  if (std::memcmp(block + kStatus, kStart, kStatusSize) == 0) return Status::kStart;
  if (std::memcmp(block + kStatus, kFailed, kStatusSize) == 0) return Status::kFailed;
  if (std::memcmp(block + kStatus, kEnd, 3) == 0) return Status::kEnd;
  return Status::kOther;
}

// Writes "START", "FAILD" or "END" (kOther writes nothing).
inline void writeStatus(uint8_t* block, Status status) {
  const char* text = status == Status::kStart ? kStart : status == Status::kFailed ? kFailed : kEnd;
  if (status != Status::kOther) std::memcpy(block + kStatus, text, kStatusSize);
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

// Fills the name's field: the name, then zeros. A name that fills the field
// has no end within it, which readPixelSourceName refuses.
inline void writePixelSourceName(uint8_t* block, const std::string& name) {
  const size_t length = std::min(name.size(), kPixelSourceNameSize);
  std::memcpy(block + kPixelSourceName, name.data(), length);
  std::memset(block + kPixelSourceName + length, 0, kPixelSourceNameSize - length);
}

namespace detail {

inline int32_t readInt32(const uint8_t* block, size_t group, int index) {
  const uint8_t* at = block + group + 4 * size_t(index);
  return int32_t(uint32_t(at[0]) | uint32_t(at[1]) << 8 | uint32_t(at[2]) << 16 | uint32_t(at[3]) << 24);
}

inline void writeInt32(uint8_t* block, size_t group, int index, int32_t value) {
  uint8_t* at = block + group + 4 * size_t(index);
  for (int shift = 0; shift < 32; shift += 8) *at++ = uint8_t(uint32_t(value) >> shift);
}

}  // namespace detail

// What a "START" block says after its status: the decoded image, and where
// its pixels are. Every writer and reader of the block goes through encode
// and decode.
struct StartFields {
  int32_t width = 0;
  int32_t height = 0;  // rows
  // Vimg::DataModel's arguments.
  int32_t dataType = 0;
  int32_t bitsPerPixelCode = 0;
  int32_t dataValue = 0;
  int32_t bitsPerPixel = 0;
  int32_t paletteLength = 0;  // bytes; 0 = no palette
  // Empty: the loader delivers no pixels, and the host decodes the file itself.
  std::string pixelSourceName;
  std::array<uint8_t, kMaxPaletteSize> palette{};  // zero beyond paletteLength
  // The words of the groups that the host does not read, carried as they came.
  struct Unread {
    int32_t geometryFirst = 0;
    int32_t geometryLast = 0;
    int32_t dataModelFirst = 0;
    int32_t layoutFirst = 0;
    int32_t layoutSecond = 0;
    bool operator==(const Unread&) const = default;
  } unread;

  bool operator==(const StartFields&) const = default;

  // The rows' bytes, each row padded to 4 bytes, in 64 bits.
  uint64_t stride() const { return (uint64_t(uint32_t(width)) * uint64_t(uint32_t(bitsPerPixel)) + 31) / 32 * 4; }
  uint64_t byteSize() const { return uint64_t(uint32_t(height)) * stride(); }

  // Writes every byte after the status of a block of kSize bytes, the
  // values as they are, valid or not; a palette length beyond the field (or
  // below 0) writes the whole field.
  void encode(uint8_t* block) const {
    detail::writeInt32(block, kGeometry, 0, unread.geometryFirst);
    detail::writeInt32(block, kGeometry, 1, width);
    detail::writeInt32(block, kGeometry, 2, height);
    detail::writeInt32(block, kGeometry, 3, unread.geometryLast);
    detail::writeInt32(block, kDataModelArgs, 0, unread.dataModelFirst);
    detail::writeInt32(block, kDataModelArgs, 1, dataType);
    detail::writeInt32(block, kDataModelArgs, 2, bitsPerPixelCode);
    detail::writeInt32(block, kDataModelArgs, 3, dataValue);
    detail::writeInt32(block, kPixelLayout, 0, unread.layoutFirst);
    detail::writeInt32(block, kPixelLayout, 1, unread.layoutSecond);
    detail::writeInt32(block, kPixelLayout, 2, bitsPerPixel);
    detail::writeInt32(block, kPixelLayout, 3, paletteLength);
    writePixelSourceName(block, pixelSourceName);
    std::memcpy(block + kPalette, palette.data(), palette.size());
  }

  // The fields of a block of size bytes (the mapping's whole size), taken
  // only when every field the host uses lies within what it says and within
  // the block: the block comes from another process.
  static std::optional<StartFields> decode(const uint8_t* block, uint64_t size) {
    if (size < kPalette) return std::nullopt;
    StartFields fields;
    fields.unread = {detail::readInt32(block, kGeometry, 0), detail::readInt32(block, kGeometry, 3),
                     detail::readInt32(block, kDataModelArgs, 0), detail::readInt32(block, kPixelLayout, 0),
                     detail::readInt32(block, kPixelLayout, 1)};
    fields.width = detail::readInt32(block, kGeometry, 1);
    fields.height = detail::readInt32(block, kGeometry, 2);
    fields.dataType = detail::readInt32(block, kDataModelArgs, 1);
    fields.bitsPerPixelCode = detail::readInt32(block, kDataModelArgs, 2);
    fields.dataValue = detail::readInt32(block, kDataModelArgs, 3);
    fields.bitsPerPixel = detail::readInt32(block, kPixelLayout, 2);
    fields.paletteLength = detail::readInt32(block, kPixelLayout, 3);
    const int32_t depth = fields.bitsPerPixel;
    if (fields.width <= 0 || fields.height <= 0) return std::nullopt;
    if (depth != 1 && depth != 4 && depth != 8 && depth != 24 && depth != 32) return std::nullopt;
    // The rows are attached at the data model's depth and sized at this one.
    if (fields.bitsPerPixelCode != depth) return std::nullopt;
    // The host attaches the rows with a 32-bit byte count.
    if (fields.stride() > 0x7FFFFFFF || fields.byteSize() > 0xFFFFFFFFu) return std::nullopt;
    if (fields.paletteLength < 0 || size_t(fields.paletteLength) > kMaxPaletteSize ||
        size < kPalette + uint64_t(fields.paletteLength))
      return std::nullopt;
    if (!readPixelSourceName(block, fields.pixelSourceName)) return std::nullopt;
    std::memcpy(fields.palette.data(), block + kPalette, size_t(fields.paletteLength));
    return fields;
  }
};

// What a "FAILD" block says after its status: why the loader failed. An
// older loader leaves these bytes zero, which tells no reason; an older host
// reads nothing after "FAILD". The pixel source name's field stays empty:
// a failed loader delivers no pixels.
inline constexpr size_t kFailureStatus = kGeometry;      // a Kxcore::ErrorStatus; 0: none told
inline constexpr size_t kFailureCause = kGeometry + 4;   // a FailedFields::Cause
inline constexpr size_t kFailureReason = kPalette;       // UTF-8, zero-terminated within the field
inline constexpr size_t kFailureReasonSize = kMaxPaletteSize;

struct FailedFields {
  // What keeps the loader from delivering.
  enum class Cause : int32_t {
    kFile = 0,    // the file itself (it does not decode, it is beyond the ceiling), or not told
    kLoader = 1,  // a want of the loader's own (no shared memory for the rows): the host may decode it itself
  };
  int32_t status = 0;
  Cause cause = Cause::kFile;
  std::string reason;  // words for a person; empty: none told

  bool operator==(const FailedFields&) const = default;

  // Writes every byte after the status of a block of kSize bytes; a reason
  // longer than its field is cut, so that its terminating zero fits.
  void encode(uint8_t* block) const {
    std::memset(block + kStatusSize, 0, kSize - kStatusSize);
    detail::writeInt32(block, kFailureStatus, 0, status);
    detail::writeInt32(block, kFailureCause, 0, int32_t(cause));
    const size_t length = std::min(reason.size(), kFailureReasonSize - 1);
    std::memcpy(block + kFailureReason, reason.data(), length);
  }

  // The fields of a block of size bytes (the mapping's whole size); a cause
  // it does not know, or a reason not ended within the block and its
  // field, is not told.
  static FailedFields decode(const uint8_t* block, uint64_t size) {
    FailedFields fields;
    if (size < kFailureCause + 4) return fields;
    fields.status = std::max(detail::readInt32(block, kFailureStatus, 0), 0);
    if (detail::readInt32(block, kFailureCause, 0) == int32_t(Cause::kLoader)) fields.cause = Cause::kLoader;
    if (size <= kFailureReason) return fields;
    const size_t room = size_t(std::min<uint64_t>(size - kFailureReason, kFailureReasonSize));
    const char* text = reinterpret_cast<const char*>(block + kFailureReason);
    if (const void* end = std::memchr(text, 0, room)) fields.reason.assign(text, static_cast<const char*>(end));
    return fields;
  }
};

// How the loader ends, for a host that finds no word of it in a block. The
// system adds 126 and 127 (a loader that cannot be run) and, on POSIX, 128
// + the signal that ended it.
enum LoaderExit : int {
  kExitDone = 0,        // its handover is over, or its host is gone
  kExitTerminated = 1,  // asked to end (SIGTERM, SIGINT, SIGHUP) before its handover was over
  kExitUsage = 2,       // not started with a path and a host process id
  kExitNoSharedObjects = 3,  // its block or mutex cannot be made: the names are taken, or no shared memory can be had
};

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
