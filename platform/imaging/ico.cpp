#include <algorithm>
#include <cstring>
#include <vector>

#include "host/kxerror.h"
#include "host/raster_image.h"
#include "platform/imaging/codecs.h"
#include "platform/imaging/dib_decoder.h"

namespace Vimg {

namespace {

// The bytes of one icon image: from its offset to the end of the file. The
// directory's size field is not trusted (cursors in use carry sizes that do
// not cover their data); the decoders bound themselves by what is there.
class EntrySource final : public ByteSource {
 public:
  EntrySource(const ByteSource& file, uint64_t offset) : file_(file), offset_(offset), size_(file.size() - offset) {}
  uint64_t size() const override { return size_; }
  size_t readAt(uint64_t offset, void* dst, size_t count) const override {
    if (offset >= size_) return 0;
    return file_.readAt(offset_ + offset, dst, size_t(std::min<uint64_t>(count, size_ - offset)));
  }
  const uint8_t* data() const override {
    const uint8_t* all = file_.data();
    return all ? all + offset_ : nullptr;
  }

 private:
  const ByteSource& file_;
  uint64_t offset_;
  uint64_t size_;
};

constexpr uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

struct IcoEntry {
  uint64_t offset = 0;
  uint64_t area = 0;
  uint32_t depth = 0;
  bool png = false;
};

// The bits per pixel an image's own header gives: a DIB's bit count, a PNG's
// bit depth times its channels.
uint32_t entryDepth(const uint8_t* head, size_t got, bool png) {
  if (!png) return got >= 16 ? le16(head + 14) : 0;
  if (got < 26) return 0;
  static constexpr uint8_t kChannels[7] = {1, 0, 3, 1, 2, 0, 4};
  return head[25] < 7 ? uint32_t(head[24]) * kChannels[head[25]] : 0;
}

// The largest image of the directory, of equal ones the deepest; entries
// whose data lies outside the file do not count.
bool chooseEntry(const ByteSource& input, IcoEntry& chosen) {
  uint8_t h[6];
  if (input.readAt(0, h, sizeof h) < sizeof h || le16(h) != 0 || (le16(h + 2) != 1 && le16(h + 2) != 2)) {
    kxrxSetLastFailure(Kxcore::eUnknownImageFormat, u"the bytes are not an icon or cursor file");
    return false;
  }
  const unsigned count = le16(h + 4);
  bool found = false;
  for (unsigned i = 0; i < count; ++i) {
    uint8_t e[16];
    if (input.readAt(6 + 16 * uint64_t(i), e, sizeof e) < sizeof e) break;
    IcoEntry entry;
    entry.offset = le32(e + 12);
    if (entry.offset >= input.size()) continue;
    // A width or height of 0 stands for 256.
    entry.area = uint64_t(e[0] ? e[0] : 256) * (e[1] ? e[1] : 256);
    uint8_t head[26];
    const size_t got = input.readAt(entry.offset, head, sizeof head);
    entry.png = got >= sizeof kPngSignature && std::memcmp(head, kPngSignature, sizeof kPngSignature) == 0;
    entry.depth = entryDepth(head, got, entry.png);
    if (!found || entry.area > chosen.area || (entry.area == chosen.area && entry.depth > chosen.depth)) {
      chosen = entry;
      found = true;
    }
  }
  if (!found) {
    kxrxSetLastFailure(Kxcore::eInvalidImageData, u"the icon file holds no image");
    return false;
  }
  return true;
}

// The mask after the image: a set bit is a transparent pixel. 32-bit images
// with any alpha of their own keep it. Where the file ends before the mask,
// the image keeps the alpha it has.
void applyMask(const ByteSource& entry, const DibHeader& header, Bitmap& bitmap) {
  const uint32_t width = header.width, height = header.height;
  if (header.bitCount == 32) {
    for (uint32_t y = 0; y < height; ++y) {
      const uint8_t* row = bitmap.row(y);
      for (uint64_t x = 0; x < width; ++x)
        if (row[4 * x + 3] != 0) return;
    }
  }
  const uint64_t maskAt = header.pixelOffset + header.storedRowBytes() * height;
  const uint64_t maskRowBytes = kxrxBmpRowBytes(width, 1);
  std::vector<uint8_t> mask(static_cast<size_t>(maskRowBytes));
  for (uint32_t fileRow = 0; fileRow < height; ++fileRow) {
    const size_t got = entry.readAt(maskAt + fileRow * maskRowBytes, mask.data(), mask.size());
    uint8_t* row = bitmap.row(header.topDown ? fileRow : height - 1 - fileRow);
    const auto covered = uint32_t(std::min<uint64_t>(width, uint64_t(got) * 8));
    for (uint64_t x = 0; x < covered; ++x) row[4 * x + 3] = (mask[x / 8] >> (7 - x % 8)) & 1 ? 0 : 0xFF;
    if (got < mask.size()) break;
  }
}

}  // namespace

std::unique_ptr<Bitmap> decodeIco(const ByteSource& input) {
  IcoEntry chosen;
  if (!chooseEntry(input, chosen)) return nullptr;
  const EntrySource entry(input, chosen.offset);
  if (chosen.png) return decodePng(entry);
  DibHeader header;
  if (!readDibHeader(entry, 0, std::nullopt, true, header)) return nullptr;
  std::unique_ptr<Bitmap> bitmap = decodeDib(entry, header, DibTarget::kBgra);
  if (bitmap) applyMask(entry, header, *bitmap);
  return bitmap;
}

bool readIcoInfo(const ByteSource& input, HeaderInfo& info) {
  IcoEntry chosen;
  if (!chooseEntry(input, chosen)) return false;
  const EntrySource entry(input, chosen.offset);
  if (chosen.png) return readPngInfo(entry, info);
  DibHeader header;
  if (!readDibHeader(entry, 0, std::nullopt, true, header)) return false;
  info = HeaderInfo{header.width, header.height, 32};
  return true;
}

}  // namespace Vimg
