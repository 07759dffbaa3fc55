#include <gif_lib.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "host/kxerror.h"
#include "host/raster_image.h"
#include "platform/imaging/codecs.h"

// GIF through giflib: the first frame, drawn on the logical screen, records
// read one by one so that nothing after the first image is touched. Without a
// transparent index the bitmap keeps the frame's colour table (local, else
// global) as its palette at 1, 4 or 8 bits (tables of up to 2, 16 or 256
// entries) and the screen around the frame takes the background index (0 when
// that is not in the table). With a transparent index it is 32-bit BGRA:
// those pixels, and the screen around the frame, have alpha 0 and keep the
// transparent entry's colour. A pixel index beyond the table reads as index 0.
// A GIF without any colour table reads its indices as grey levels 0 to 255.
namespace Vimg {

namespace {

struct Reader {
  const ByteSource* source;
  uint64_t position;
};

int readBytes(GifFileType* gif, GifByteType* buffer, int count) {
  auto* reader = static_cast<Reader*>(gif->UserData);
  if (count <= 0) return 0;
  const size_t got = reader->source->readAt(reader->position, buffer, size_t(count));
  reader->position += got;
  return int(got);
}

bool failWith(int gifError) {
  // giflib has no text for a code it does not know, nor for 0, which some of
  // its failed reads leave.
  const char* text = GifErrorString(gifError);
  const std::string reason = text ? text : "error " + std::to_string(gifError) + " of the GIF library";
  kxrxSetLastFailure(Kxcore::eInvalidImageData, KxString::fromUtf8("the GIF cannot be read: " + reason));
  return false;
}

class GifFile {
 public:
  explicit GifFile(const ByteSource& input) : reader_{&input, 0} {
    int error = 0;
    file_ = DGifOpen(&reader_, readBytes, &error);
    if (!file_) failWith(error);
  }
  ~GifFile() {
    int error = 0;
    if (file_) DGifCloseFile(file_, &error);
  }
  GifFile(const GifFile&) = delete;
  GifFile& operator=(const GifFile&) = delete;

  GifFileType* get() const { return file_; }

 private:
  Reader reader_;
  GifFileType* file_ = nullptr;
};

// What the bitmap is made of, known once the first image's description is read.
struct FirstFrame {
  int transparent = NO_TRANSPARENT_COLOR;
  const ColorMapObject* colours = nullptr;  // null: the file has none
  int entries = 256;                        // of colours, or of the grey ramp

  uint32_t bitCount() const {
    if (transparent != NO_TRANSPARENT_COLOR) return 32;
    return entries <= 2 ? 1 : entries <= 16 ? 4 : 8;
  }
};

// Reads the records up to the first image's pixel data, remembering the
// transparent index of a graphic control extension before it.
bool readToFirstImage(GifFileType* gif, FirstFrame& frame) {
  for (;;) {
    GifRecordType type = UNDEFINED_RECORD_TYPE;
    if (DGifGetRecordType(gif, &type) == GIF_ERROR) return failWith(gif->Error);
    if (type == IMAGE_DESC_RECORD_TYPE) {
      if (DGifGetImageDesc(gif) == GIF_ERROR) return failWith(gif->Error);
      frame.colours = gif->Image.ColorMap ? gif->Image.ColorMap : gif->SColorMap;
      if (frame.colours) frame.entries = frame.colours->ColorCount;
      return true;
    }
    if (type == TERMINATE_RECORD_TYPE) {
      kxrxSetLastFailure(Kxcore::eInvalidImageData, u"the GIF has no image");
      return false;
    }
    int code = 0;
    GifByteType* block = nullptr;
    if (DGifGetExtension(gif, &code, &block) == GIF_ERROR) return failWith(gif->Error);
    GraphicsControlBlock control;
    if (code == GRAPHICS_EXT_FUNC_CODE && block &&
        DGifExtensionToGCB(block[0], block + 1, &control) == GIF_OK)
      frame.transparent = control.TransparentColor;
    while (block)
      if (DGifGetExtensionNext(gif, &block) == GIF_ERROR) return failWith(gif->Error);
  }
}

// A w-bit LZW code stands for fewer than 2^w pixels and GIF codes are at most
// 12 bits wide: a file holds at most 4096 / 12 pixels per bit, 2731 per byte.
uint64_t mostPixels(const ByteSource& input) { return input.size() * 2731; }

// Turns rows of colour indices, one screen wide, into bitmap rows.
class RowWriter {
 public:
  RowWriter(const FirstFrame& frame, Bitmap& bitmap) : bitmap_(bitmap), bitCount_(frame.bitCount()) {
    RgbQuad colours[256] = {};
    for (int i = 0; i < frame.entries; ++i) {
      const GifColorType grey{GifByteType(i), GifByteType(i), GifByteType(i)};
      const GifColorType& c = frame.colours ? frame.colours->Colors[i] : grey;
      colours[i] = RgbQuad{c.Blue, c.Green, c.Red, 0};
    }
    for (int i = 0; i < 256; ++i) {
      index_[i] = uint8_t(i < frame.entries ? i : 0);
      quad_[i] = colours[index_[i]];
      quad_[i].rgbReserved = i == frame.transparent ? 0 : 255;
    }
    if (bitCount_ <= 8) std::copy(colours, colours + frame.entries, bitmap.palette());
  }

  void write(uint32_t y, const GifPixelType* indices) {
    uint8_t* out = bitmap_.row(y);
    const uint32_t width = bitmap_.width();
    switch (bitCount_) {
      case 32:
        for (uint32_t x = 0; x < width; ++x) std::memcpy(out + 4 * x, &quad_[indices[x]], 4);
        break;
      case 8:
        for (uint32_t x = 0; x < width; ++x) out[x] = index_[indices[x]];
        break;
      default: {
        // 1 or 4 bits: pixels packed from the high bits down; finish clears
        // the bits after the last pixel.
        const uint32_t perByte = 8 / bitCount_;
        for (uint32_t x = 0; x < width; x += perByte) {
          uint8_t packed = 0;
          for (uint32_t i = 0; i < perByte; ++i)
            packed = uint8_t(packed << bitCount_ | (x + i < width ? index_[indices[x + i]] : 0));
          out[x / perByte] = packed;
        }
      }
    }
  }

 private:
  Bitmap& bitmap_;
  uint32_t bitCount_;
  uint8_t index_[256];
  RgbQuad quad_[256];
};

// The order in which the frame's rows come in the file: top to bottom, or the
// four interlace passes.
class RowOrder {
 public:
  RowOrder(uint32_t height, bool interlaced) : height_(height), interlaced_(interlaced) { settle(); }
  bool done() const { return pass_ == 4; }
  uint32_t row() const { return row_; }
  void next() {
    row_ += interlaced_ ? kStep[pass_] : 1;
    settle();
  }

 private:
  static constexpr uint32_t kStart[4] = {0, 4, 2, 1};
  static constexpr uint32_t kStep[4] = {8, 8, 4, 2};

  void settle() {
    while (pass_ < 4 && row_ >= height_) {
      if (!interlaced_ || ++pass_ == 4) {
        pass_ = 4;
        return;
      }
      row_ = kStart[pass_];
    }
  }

  uint32_t height_;
  bool interlaced_;
  unsigned pass_ = 0;
  uint32_t row_ = 0;
};

}  // namespace

std::unique_ptr<Bitmap> decodeGif(const ByteSource& input) {
  GifFile file(input);
  GifFileType* gif = file.get();
  FirstFrame frame;
  if (!gif || !readToFirstImage(gif, frame)) return nullptr;

  const GifImageDesc& desc = gif->Image;
  const uint32_t screenWidth = uint32_t(gif->SWidth), screenHeight = uint32_t(gif->SHeight);
  const uint32_t left = uint32_t(desc.Left), top = uint32_t(desc.Top);
  const uint32_t frameWidth = uint32_t(desc.Width);
  const uint32_t frameHeight = frameWidth ? uint32_t(desc.Height) : 0;
  const uint64_t pixels = mostPixels(input);
  if (uint64_t(frameWidth) * frameHeight > pixels) {
    kxrxSetLastFailure(Kxcore::eImageTooLarge, u"the GIF's first frame claims more pixels than its file can hold");
    return nullptr;
  }
  const uint32_t bitCount = frame.bitCount();
  // The screen's rows within what the file's pixels could fill.
  const uint64_t plausibleRows = screenWidth ? (pixels + screenWidth - 1) / screenWidth : 0;
  auto bitmap = Bitmap::create(screenWidth, screenHeight, bitCount, bitCount <= 8 ? uint32_t(frame.entries) : 0,
                               kxrxBmpRowBytes(screenWidth, bitCount) * plausibleRows);
  if (!bitmap) return nullptr;
  RowWriter writer(frame, *bitmap);

  const int fill = frame.transparent != NO_TRANSPARENT_COLOR ? frame.transparent
                   : gif->SColorMap && gif->SBackGroundColor < frame.entries ? gif->SBackGroundColor
                                                                             : 0;
  std::vector<GifPixelType> canvas(screenWidth, GifPixelType(fill));
  for (uint32_t y = 0; y < screenHeight; ++y)
    if (y < top || y - top >= frameHeight) writer.write(y, canvas.data());

  // Only the part of the frame on the screen is drawn.
  const uint32_t visibleWidth = left < screenWidth ? std::min(frameWidth, screenWidth - left) : 0;
  std::vector<GifPixelType> line(frameWidth);
  RowOrder order(frameHeight, desc.Interlace);
  for (; !order.done(); order.next()) {
    if (DGifGetLine(gif, line.data(), int(frameWidth)) == GIF_ERROR) break;
    const uint64_t y = uint64_t(top) + order.row();
    if (y >= screenHeight) continue;
    if (visibleWidth) std::copy(line.begin(), line.begin() + visibleWidth, canvas.begin() + left);
    writer.write(uint32_t(y), canvas.data());
  }
  // A file cut short: the frame's rows it did not reach are zero.
  for (; !order.done(); order.next()) {
    const uint64_t y = uint64_t(top) + order.row();
    if (y < screenHeight) std::memset(bitmap->row(uint32_t(y)), 0, size_t(bitmap->stride()));
  }
  bitmap->finish(screenHeight);
  return bitmap;
}

bool readGifInfo(const ByteSource& input, HeaderInfo& info) {
  GifFile file(input);
  FirstFrame frame;
  if (!file.get() || !readToFirstImage(file.get(), frame)) return false;
  info.width = uint32_t(file.get()->SWidth);
  info.height = uint32_t(file.get()->SHeight);
  info.bitCount = frame.bitCount();
  return true;
}

}  // namespace Vimg
