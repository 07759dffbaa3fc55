#include <gif_lib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "host/kxerror.h"
#include "host/raster_image.h"
#include "platform/imaging/codecs.h"
#include "platform/imaging/thumbnail.h"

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

// giflib asks for a sub-block's length byte and then its (at most 255)
// bytes: a file is read a block at a time, not in a read per ask.
class Reader {
 public:
  explicit Reader(const ByteSource& source) : source_(source) {}

  int read(GifByteType* buffer, int count) {
    if (count <= 0) return 0;
    if (const uint8_t* bytes = source_.data()) {
      const uint64_t left = position_ < source_.size() ? source_.size() - position_ : 0;
      const auto got = size_t(std::min<uint64_t>(uint64_t(count), left));
      std::memcpy(buffer, bytes + position_, got);
      position_ += got;
      return int(got);
    }
    size_t got = 0;
    while (got < size_t(count)) {
      if (position_ < blockAt_ || position_ - blockAt_ >= blockBytes_) {
        if (block_.empty()) block_.resize(kBlock);
        blockAt_ = position_;
        blockBytes_ = source_.readAt(position_, block_.data(), block_.size());
        if (blockBytes_ == 0) break;
      }
      const size_t n = size_t(std::min<uint64_t>(size_t(count) - got, blockBytes_ - (position_ - blockAt_)));
      std::memcpy(buffer + got, block_.data() + (position_ - blockAt_), n);
      got += n;
      position_ += n;
    }
    return int(got);
  }

 private:
  static constexpr size_t kBlock = 64 * 1024;
  const ByteSource& source_;
  uint64_t position_ = 0;
  std::vector<uint8_t> block_;
  uint64_t blockAt_ = 0;  // where in the source block_ was read
  size_t blockBytes_ = 0;
};

int readBytes(GifFileType* gif, GifByteType* buffer, int count) {
  return static_cast<Reader*>(gif->UserData)->read(buffer, count);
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
  explicit GifFile(const ByteSource& input) : reader_(input) {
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

// Turns rows of colour indices, one screen wide, into rows of bitCount bits:
// the frame's bitCount, or 8 for its indices unpacked.
class RowWriter {
 public:
  RowWriter(const FirstFrame& frame, uint32_t bitCount) : bitCount_(bitCount) {
    for (int i = 0; i < frame.entries; ++i) {
      const GifColorType grey{GifByteType(i), GifByteType(i), GifByteType(i)};
      const GifColorType& c = frame.colours ? frame.colours->Colors[i] : grey;
      colours_[i] = RgbQuad{c.Blue, c.Green, c.Red, 0};
    }
    for (int i = 0; i < 256; ++i) {
      index_[i] = uint8_t(i < frame.entries ? i : 0);
      quad_[i] = colours_[index_[i]];
      quad_[i].rgbReserved = i == frame.transparent ? 0 : 255;
    }
  }

  // The colour table, of the frame's entries (grey levels for a file without one).
  const RgbQuad* colours() const { return colours_; }
  // Each index's colour, an index past the table taking the first entry's.
  std::array<RgbQuad, 256> coloursOfIndices() const {
    std::array<RgbQuad, 256> out;
    for (int i = 0; i < 256; ++i) out[i] = colours_[index_[i]];
    return out;
  }

  void write(uint8_t* out, uint32_t width, const GifPixelType* indices) const {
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
  uint32_t bitCount_;
  RgbQuad colours_[256] = {};
  uint8_t index_[256];
  RgbQuad quad_[256];
};

// Where the first frame lies on the logical screen, and what the screen
// shows around it; false, with the reason recorded, when the frame claims
// more pixels than the file can hold.
struct Screen {
  uint32_t width = 0, height = 0;
  uint32_t left = 0, top = 0, frameWidth = 0, frameHeight = 0;
  uint32_t visibleWidth = 0;  // of the frame, on the screen
  int fill = 0;               // the index around the frame

  bool measure(GifFileType* gif, const FirstFrame& frame, const ByteSource& input) {
    const GifImageDesc& desc = gif->Image;
    width = uint32_t(gif->SWidth);
    height = uint32_t(gif->SHeight);
    left = uint32_t(desc.Left);
    top = uint32_t(desc.Top);
    frameWidth = uint32_t(desc.Width);
    frameHeight = frameWidth ? uint32_t(desc.Height) : 0;
    if (uint64_t(frameWidth) * frameHeight > mostPixels(input)) {
      kxrxSetLastFailure(Kxcore::eImageTooLarge, u"the GIF's first frame claims more pixels than its file can hold");
      return false;
    }
    fill = frame.transparent != NO_TRANSPARENT_COLOR                   ? frame.transparent
           : gif->SColorMap && gif->SBackGroundColor < frame.entries ? gif->SBackGroundColor
                                                                       : 0;
    visibleWidth = left < width ? std::min(frameWidth, width - left) : 0;
    return true;
  }

  // The screen's rows within what the file's pixels could fill: the screen
  // around the frame costs no byte of the file, but a decoding of every row.
  uint64_t plausibleRows(const ByteSource& input) const {
    return width ? (mostPixels(input) + width - 1) / width : 0;
  }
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

// The frame's lines top to bottom, asked for in that order. An interlaced
// frame's passes are read each by a reader of its own.
class FrameLines {
 public:
  FrameLines(const ByteSource& input, GifFileType* first, uint32_t width, uint32_t height, bool interlaced)
      : input_(input), width_(width), height_(height), interlaced_(interlaced) {
    passes_[0].gif = first;
  }

  // Line r into line; false once the file fails at it or before.
  bool get(uint32_t r, GifPixelType* line) {
    Pass& pass = passes_[interlaced_ ? passOf(r) : 0];
    if (!pass.gif && !pass.failed) start(unsigned(&pass - passes_), line);
    if (pass.failed) return false;
    pass.failed = DGifGetLine(pass.gif, line, int(width_)) == GIF_ERROR;
    return !pass.failed;
  }

 private:
  struct Pass {
    std::unique_ptr<GifFile> own;
    GifFileType* gif = nullptr;
    bool failed = false;
  };

  static unsigned passOf(uint32_t r) { return r % 8 == 0 ? 0 : r % 8 == 4 ? 1 : r % 4 == 2 ? 2 : 3; }

  // Opens the file again and reads past the passes before this one.
  void start(unsigned index, GifPixelType* scratch) {
    static constexpr uint32_t kStart[4] = {0, 4, 2, 1};
    static constexpr uint32_t kStep[4] = {8, 8, 4, 2};
    Pass& pass = passes_[index];
    pass.own = std::make_unique<GifFile>(input_);
    FirstFrame frame;
    if (!pass.own->get() || !readToFirstImage(pass.own->get(), frame)) {
      pass.failed = true;
      return;
    }
    pass.gif = pass.own->get();
    for (unsigned before = 0; before < index; ++before)
      for (uint32_t r = kStart[before]; r < height_; r += kStep[before])
        if (DGifGetLine(pass.gif, scratch, int(width_)) == GIF_ERROR) {
          pass.failed = true;
          return;
        }
  }

  const ByteSource& input_;
  uint32_t width_, height_;
  bool interlaced_;
  Pass passes_[4];
};

}  // namespace

std::unique_ptr<Bitmap> decodeGif(const ByteSource& input) {
  GifFile file(input);
  GifFileType* gif = file.get();
  FirstFrame frame;
  Screen screen;
  if (!gif || !readToFirstImage(gif, frame) || !screen.measure(gif, frame, input)) return nullptr;

  const uint32_t bitCount = frame.bitCount();
  auto bitmap = Bitmap::create(screen.width, screen.height, bitCount, bitCount <= 8 ? uint32_t(frame.entries) : 0,
                               kxrxBmpRowBytes(screen.width, bitCount) * screen.plausibleRows(input));
  if (!bitmap) return nullptr;
  const RowWriter writer(frame, bitCount);
  if (bitCount <= 8) std::copy(writer.colours(), writer.colours() + frame.entries, bitmap->palette());

  std::vector<GifPixelType> canvas(screen.width, GifPixelType(screen.fill));
  for (uint32_t y = 0; y < screen.height; ++y)
    if (y < screen.top || y - screen.top >= screen.frameHeight)
      writer.write(bitmap->row(y), screen.width, canvas.data());

  // Only the part of the frame on the screen is drawn.
  std::vector<GifPixelType> line(screen.frameWidth);
  RowOrder order(screen.frameHeight, gif->Image.Interlace);
  for (; !order.done(); order.next()) {
    if (DGifGetLine(gif, line.data(), int(screen.frameWidth)) == GIF_ERROR) break;
    const uint64_t y = uint64_t(screen.top) + order.row();
    if (y >= screen.height) continue;
    std::copy(line.begin(), line.begin() + screen.visibleWidth, canvas.begin() + screen.left);
    writer.write(bitmap->row(uint32_t(y)), screen.width, canvas.data());
  }
  // A file cut short: the frame's rows it did not reach are zero.
  for (; !order.done(); order.next()) {
    const uint64_t y = uint64_t(screen.top) + order.row();
    if (y < screen.height) std::memset(bitmap->row(uint32_t(y)), 0, size_t(bitmap->stride()));
  }
  bitmap->finish(screen.height);
  return bitmap;
}

// The screen's rows go to the area filter top to bottom as the frame's lines
// come. An interlaced frame's lines come by pass: each pass is read by a
// reader of the file of its own, which reads past the passes before it, so
// that a line is held at a time instead of the whole frame (the file is
// decoded 1.875 times: the passes hold 1/8, 1/8, 1/4 and 1/2 of the lines).
std::unique_ptr<Bitmap> decodeGifThumbnail(const ByteSource& input, Extent target) {
  GifFile file(input);
  GifFileType* gif = file.get();
  FirstFrame frame;
  Screen screen;
  if (!gif || !readToFirstImage(gif, frame) || !screen.measure(gif, frame, input)) return nullptr;
  // As the full decoding refuses it, without the rows it would reduce.
  if (screen.height > screen.plausibleRows(input)) {
    kxrxSetLastFailure(Kxcore::eImageTooLarge, u"the image claims more pixels than its file can hold");
    return nullptr;
  }
  const bool alpha = frame.bitCount() == 32;
  const RowWriter writer(frame, alpha ? 32 : 8);
  const std::array<RgbQuad, 256> colours = writer.coloursOfIndices();
  const SourceRows source = alpha ? SourceRows{screen.width, screen.height, SourceRows::Samples::kBgra}
                                  : SourceRows{screen.width, screen.height, SourceRows::Samples::kIndexed, 8,
                                               colours.data(), 256};
  std::unique_ptr<AreaFilter> filter = AreaFilter::create(source, target);
  if (!filter) return nullptr;

  const size_t rowBytes = size_t(screen.width) * (alpha ? 4 : 1);
  std::vector<uint8_t> around(rowBytes), row(rowBytes), zero(rowBytes);
  std::vector<GifPixelType> canvas(screen.width, GifPixelType(screen.fill));
  writer.write(around.data(), screen.width, canvas.data());
  std::vector<GifPixelType> line(screen.frameWidth);
  const bool interlaced = gif->Image.Interlace;
  FrameLines lines(input, gif, screen.frameWidth, screen.frameHeight, interlaced);
  for (uint32_t y = 0; y < screen.height; ++y) {
    if (y < screen.top || y - screen.top >= screen.frameHeight) {
      filter->addRow(around.data());
    } else if (lines.get(y - screen.top, line.data())) {
      std::copy(line.begin(), line.begin() + screen.visibleWidth, canvas.begin() + screen.left);
      writer.write(row.data(), screen.width, canvas.data());
      filter->addRow(row.data());
    } else {
      filter->addRow(zero.data());  // a file cut short, as the full decoding leaves it
    }
  }
  return filter->finish();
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
