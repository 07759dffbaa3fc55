#include <csetjmp>
#include <cstdio>  // jpeglib.h needs size_t and FILE first

#include <jerror.h>
#include <jpeglib.h>

#include <algorithm>
#include <climits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/kxerror.h"
#include "host/kxmemory.h"
#include "host/raster_image.h"
#include "platform/imaging/codecs.h"
#include "platform/imaging/exif.h"
#include "platform/imaging/oriented_rows.h"
#include "platform/imaging/thumbnail.h"

namespace Vimg {

namespace {

// Encoders write about ten scans; thousands only make a small file cost
// minutes, every scan a pass over the whole image.
constexpr int kMaxScans = 1000;

// Everything a decode keeps lives here, not in locals of the functions that
// call libjpeg: its errors return by longjmp.
struct JpegDecoder {
  explicit JpegDecoder(const ByteSource& source);
  ~JpegDecoder() { jpeg_destroy_decompress(&cinfo); }
  JpegDecoder(const JpegDecoder&) = delete;
  JpegDecoder& operator=(const JpegDecoder&) = delete;

  // Reads the headers up to the first scan. On false the failure is recorded.
  bool readHeader();
  // The size as shown, once the Exif orientation is applied.
  uint32_t shownWidth() const { return transposes(exif.orientation) ? cinfo.output_height : cinfo.output_width; }
  uint32_t shownHeight() const { return transposes(exif.orientation) ? cinfo.output_width : cinfo.output_height; }
  bool decode();
  // At the largest DCT scaling that still gives at least the target's size,
  // the rows streamed into an area filter.
  bool decodeReduced(Extent target);
  void fail(Kxcore::ErrorStatus status, const std::string& reason) const;
  // Records the error libjpeg ended with.
  void failWithMessage() const;

  // The rows of the picture whose data the scans so far have had complete.
  uint32_t rowsWithData() const;
  // How many rows just above a cut in the data are made with data from
  // beyond it.
  uint32_t cutReach() const;
  // The most rows the input's bytes can hold.
  uint64_t rowsHeld() const;
  // Output rows an iMCU row makes, at the scaling chosen.
  uint32_t rowGroupRows() const { return uint32_t(cinfo.max_v_samp_factor * cinfo.min_DCT_scaled_size); }
  // Hands the held rows before end to the filter.
  void feedHeld(uint32_t end);
  void setResolution(Bitmap& shown) const;

  jpeg_decompress_struct cinfo{};
  jpeg_error_mgr errors{};
  jpeg_progress_mgr progress{};
  std::jmp_buf jump{};
  char message[JMSG_LENGTH_MAX] = "";

  // The file when it is not in memory, read in blocks.
  const ByteSource& input;
  jpeg_source_mgr source{};
  uint64_t offset = 0;
  std::vector<JOCTET> block;

  // The first Exif segment's facts; segment holds an APP1 segment while it
  // is read.
  bool exifSeen = false;
  ExifFacts exif;
  std::vector<uint8_t> segment;

  // Per component, how many rows from the top its first scan with DC
  // coefficients covered; 0 while it had none.
  int scansSeen = 0;
  uint32_t dcRows[MAX_COMPONENTS] = {};

  std::unique_ptr<Bitmap> bitmap;
  std::optional<OrientedRows> rows;  // the stored rows' way into the bitmap
  std::vector<JSAMPLE> cmykRow;

  // A reduced decode: the filter, and the last cutReach() + 1 rows, held
  // back until no cut found later can take their data.
  std::unique_ptr<AreaFilter> filter;
  std::vector<uint8_t> held;
  size_t heldRowBytes = 0;
  uint32_t heldRows = 1;
  uint32_t fed = 0;
};

[[noreturn]] void onError(j_common_ptr common) {
  auto* decoder = static_cast<JpegDecoder*>(common->client_data);
  common->err->format_message(common, decoder->message);
  std::longjmp(decoder->jump, 1);
}

// The rows-covered entry of each component of the current scan. libjpeg
// fills the scan's component list as it reads the scan's header, which a
// cut file can end inside: an entry not filled yet is passed over.
template <class Apply>
void forScanComponents(JpegDecoder& d, Apply apply) {
  const jpeg_decompress_struct& cinfo = d.cinfo;
  for (int i = 0; i < std::min(cinfo.comps_in_scan, MAX_COMPS_IN_SCAN); ++i)
    if (const jpeg_component_info* component = cinfo.cur_comp_info[i]) apply(d.dcRows[component->component_index]);
}

// Registers each new scan once (libjpeg counts a scan when all its header
// is read): its DC coefficients may now cover every row.
void noteScan(JpegDecoder& d) {
  jpeg_decompress_struct& cinfo = d.cinfo;
  if (cinfo.input_scan_number == d.scansSeen) return;
  d.scansSeen = cinfo.input_scan_number;
  if (d.scansSeen > kMaxScans) {
    std::snprintf(d.message, sizeof d.message, "more than %d scans", kMaxScans);
    d.errors.msg_code = JMSG_NOMESSAGE;
    std::longjmp(d.jump, 1);
  }
  if (cinfo.Ss != 0 || cinfo.Ah != 0) return;
  const uint32_t height = cinfo.output_height;
  forScanComponents(d, [height](uint32_t& rows) {
    if (rows == 0) rows = height;
  });
}

// Warnings are silent. The one that says a scan's data ended marks where
// the scan stopped: libjpeg fills the rest with grey. With Huffman coding
// that is the decoder running into the end marker (the one the source adds
// when the input runs out, or the file's own); any other marker inside the
// data (a restart marker after damaged data) is no end: libjpeg fills up to
// it and takes up again there. With arithmetic coding the input ran out
// while the scan's data, not a marker, was read; its scans end in a marker
// anyway.
void onMessage(j_common_ptr common, int level) {
  if (level >= 0) return;
  auto* decoder = static_cast<JpegDecoder*>(common->client_data);
  jpeg_decompress_struct& cinfo = decoder->cinfo;
  const int code = common->err->msg_code;
  const bool ended = code == JWRN_HIT_MARKER ? cinfo.unread_marker == JPEG_EOI
                                             : code == JWRN_JPEG_EOF && cinfo.arith_code && cinfo.unread_marker == 0;
  if (!ended) return;
  noteScan(*decoder);
  if (cinfo.Ss != 0 || cinfo.Ah != 0) return;  // a later scan only refines
  // The iMCU row being decoded is the first one the scan does not complete.
  const uint32_t rows = std::min(cinfo.input_iMCU_row * decoder->rowGroupRows(), uint32_t(cinfo.output_height));
  forScanComponents(*decoder, [rows](uint32_t& covered) { covered = std::min(covered, rows); });
}

void onProgress(j_common_ptr common) { noteScan(*static_cast<JpegDecoder*>(common->client_data)); }

void initSource(j_decompress_ptr) {}
void termSource(j_decompress_ptr) {}

boolean fillSource(j_decompress_ptr cinfo) {
  auto* d = static_cast<JpegDecoder*>(cinfo->client_data);
  size_t n = d->input.readAt(d->offset, d->block.data(), d->block.size());
  d->offset += n;
  if (n == 0) {
    // As libjpeg's own sources do: a warning and an end marker.
    WARNMS(cinfo, JWRN_JPEG_EOF);
    d->block[0] = 0xFF;
    d->block[1] = JPEG_EOI;
    n = 2;
  }
  cinfo->src->next_input_byte = d->block.data();
  cinfo->src->bytes_in_buffer = n;
  return TRUE;
}

void skipSource(j_decompress_ptr cinfo, long count) {
  if (count <= 0) return;
  jpeg_source_mgr& src = *cinfo->src;
  if (size_t(count) <= src.bytes_in_buffer) {
    src.next_input_byte += count;
    src.bytes_in_buffer -= size_t(count);
    return;
  }
  static_cast<JpegDecoder*>(cinfo->client_data)->offset += size_t(count) - src.bytes_in_buffer;
  src.bytes_in_buffer = 0;
}

// Reads the first Exif segment's facts; every other APP1 segment (XMP, a
// second Exif copy) is passed over. At most one segment, 64 KiB, is held.
boolean readApp1(j_decompress_ptr cinfo) {
  auto* d = static_cast<JpegDecoder*>(cinfo->client_data);
  jpeg_source_mgr& src = *cinfo->src;
  // Our sources never suspend: at the input's end they give an end marker.
  auto fill = [&] { return src.bytes_in_buffer > 0 || src.fill_input_buffer(cinfo); };
  uint32_t length = 0;
  for (int i = 0; i < 2; ++i) {
    if (!fill()) return FALSE;
    length = length << 8 | *src.next_input_byte++;
    --src.bytes_in_buffer;
  }
  length = length > 2 ? length - 2 : 0;
  if (d->exifSeen) {
    src.skip_input_data(cinfo, long(length));
    return TRUE;
  }
  d->segment.clear();
  while (d->segment.size() < length) {
    if (!fill()) return FALSE;
    const size_t n = std::min(src.bytes_in_buffer, length - d->segment.size());
    d->segment.insert(d->segment.end(), src.next_input_byte, src.next_input_byte + n);
    src.next_input_byte += n;
    src.bytes_in_buffer -= n;
  }
  if (isExifSegment(d->segment)) {
    d->exifSeen = true;
    d->exif = readExifSegment(d->segment);
  }
  return TRUE;
}

// Inks to blue, green, red; Adobe's CMYK stores 255 - ink.
void cmykToBgr(const std::vector<JSAMPLE>& cmyk, bool inverted, uint8_t* out) {
  for (const JSAMPLE* p = cmyk.data(); p != cmyk.data() + cmyk.size(); p += 4, out += 3) {
    const unsigned k = inverted ? p[3] : 255 - p[3];
    for (int i = 0; i < 3; ++i) {
      const unsigned v = (inverted ? p[2 - i] : 255 - p[2 - i]) * k + 128;
      out[i] = JSAMPLE((v + (v >> 8)) >> 8);  // the product over 255, rounded
    }
  }
}

JpegDecoder::JpegDecoder(const ByteSource& source) : input(source) {
  cinfo.err = jpeg_std_error(&errors);
  errors.error_exit = onError;
  errors.emit_message = onMessage;
  cinfo.client_data = this;
  progress.progress_monitor = onProgress;
}

void JpegDecoder::fail(Kxcore::ErrorStatus status, const std::string& reason) const {
  kxrxSetLastFailure(status, KxString::fromUtf8("the JPEG data cannot be decoded: " + reason));
}

void JpegDecoder::failWithMessage() const {
  // Past max_memory_to_use libjpeg would need a backing store, which it lacks.
  if (errors.msg_code == JERR_NO_BACKING_STORE)
    kxrxSetLastFailure(Kxcore::eOverDecodedBytesLimit,
                       u"decoding the JPEG data needs more memory than the host allows a decoded image");
  else
    fail(errors.msg_code == JERR_OUT_OF_MEMORY ? Kxcore::eOutOfMemory : Kxcore::eInvalidImageData, message);
}

bool JpegDecoder::readHeader() {
  if (setjmp(jump)) {
    failWithMessage();
    return false;
  }
  jpeg_create_decompress(&cinfo);
  cinfo.progress = &progress;
  // libjpeg's own buffers (a progressive file keeps all coefficients) obey
  // the host's ceiling too.
  cinfo.mem->max_memory_to_use = long(std::min<unsigned long long>(kxrxDecodedBytesLimit(), LONG_MAX));
  if (input.data()) {
    jpeg_mem_src(&cinfo, input.data(), static_cast<unsigned long>(input.size()));
  } else {
    block.resize(64 * 1024);
    source.init_source = initSource;
    source.fill_input_buffer = fillSource;
    source.skip_input_data = skipSource;
    source.resync_to_restart = jpeg_resync_to_restart;
    source.term_source = termSource;
    cinfo.src = &source;
  }
  jpeg_set_marker_processor(&cinfo, JPEG_APP0 + 1, readApp1);
  jpeg_read_header(&cinfo, TRUE);
  switch (cinfo.jpeg_color_space) {
    case JCS_GRAYSCALE:
      cinfo.out_color_space = JCS_GRAYSCALE;
      break;
    case JCS_YCbCr:
    case JCS_RGB:
      cinfo.out_color_space = JCS_EXT_BGR;
      break;
    case JCS_CMYK:
    case JCS_YCCK:
      cinfo.out_color_space = JCS_CMYK;
      break;
    default:
      fail(Kxcore::eInvalidImageData, "its colour space is not one of grey, YCbCr, RGB, CMYK or YCCK");
      return false;
  }
  jpeg_calc_output_dimensions(&cinfo);
  return true;
}

uint32_t JpegDecoder::rowsWithData() const {
  uint32_t rows = cinfo.output_height;
  for (int c = 0; c < cinfo.num_components; ++c) rows = std::min(rows, dcRows[c]);
  if (rows == cinfo.output_height) return rows;
  const uint32_t reach = cutReach();
  return rows > reach ? rows - reach : 0;
}

uint32_t JpegDecoder::cutReach() const {
  // Upsampling a subsampled component takes its next row, and the block
  // smoothing of a progressive file (for blocks without all their AC
  // coefficients) the DC values of two block rows below.
  uint32_t reach = 0;
  const uint32_t blockRows = cinfo.min_DCT_scaled_size;
  for (int c = 0; c < cinfo.num_components; ++c) {
    const uint32_t v = cinfo.comp_info[c].v_samp_factor, vMax = cinfo.max_v_samp_factor;
    if (v < vMax) reach = std::max(reach, 1u);
    if (cinfo.progressive_mode && cinfo.do_block_smoothing)
      reach = std::max(reach, (2 * blockRows * vMax + v - 1) / v + (v < vMax ? 1 : 0));
  }
  return reach;
}

uint64_t JpegDecoder::rowsHeld() const {
  // A complete file spends at least one bit on every block of every
  // component: the Huffman code of its DC difference in the first scan that
  // has it. With arithmetic coding a block takes at least one decision; the
  // coder's interval, kept between 2^15 and 2^16, shrinks by at least 1 with
  // each decision and is doubled, emitting a bit, whenever it falls below
  // 2^15: at most 2^15 decisions a bit, a far weaker bound.
  const uint64_t blocksPerByte = cinfo.arith_code ? 8ull << 15 : 8;
  uint64_t blocksPerRowGroup = 0;  // blocks of one iMCU row, all components
  for (int c = 0; c < cinfo.num_components; ++c)
    blocksPerRowGroup += uint64_t(cinfo.comp_info[c].width_in_blocks) * cinfo.comp_info[c].v_samp_factor;
  const uint64_t rowGroupsHeld = input.size() * blocksPerByte / std::max<uint64_t>(blocksPerRowGroup, 1);
  return std::min<uint64_t>(rowGroupsHeld * rowGroupRows(), cinfo.output_height);
}

bool JpegDecoder::decode() {
  if (setjmp(jump)) {
    // An error after rows came out still leaves them.
    if (bitmap && cinfo.output_scanline > 0) return true;
    failWithMessage();
    rows.reset();
    bitmap.reset();
    return false;
  }
  const uint32_t width = cinfo.output_width, height = cinfo.output_height;
  const uint32_t bitCount = cinfo.out_color_space == JCS_GRAYSCALE ? 8 : 24;
  // Every stored row must lie within what the input can hold; so checked,
  // the bitmap's rows do too, turned or not.
  bitmap = Bitmap::create(shownWidth(), shownHeight(), bitCount, bitCount == 8 ? 256 : 0,
                          rowsHeld() < height ? 0 : UINT64_MAX);
  if (!bitmap) return false;
  if (bitCount == 8) bitmap->setGreyPalette();
  setResolution(*bitmap);
  // Rows are read in bands of at most 16 that never cross a multiple of 16,
  // so that a band lies in one block of the staging.
  rows.emplace(*bitmap, exif.orientation);
  if (!rows->reserve(16)) {
    kxrxSetLastFailure(Kxcore::eOutOfMemory, u"not enough memory to turn the image");
    rows.reset();
    bitmap.reset();
    return false;
  }
  if (cinfo.out_color_space == JCS_CMYK) cmykRow.resize(size_t(width) * 4);

  // A file of several scans is read whole here; one of a single scan, row by row.
  jpeg_start_decompress(&cinfo);
  noteScan(*this);
  const bool inverted = cinfo.saw_Adobe_marker;
  while (cinfo.output_scanline < rowsWithData()) {
    const uint32_t y = cinfo.output_scanline;
    if (cmykRow.empty()) {
      JSAMPROW band[16];
      const uint32_t count = std::min(16 - y % 16, height - y);
      for (uint32_t i = 0; i < count; ++i) band[i] = rows->row(y + i);
      if (jpeg_read_scanlines(&cinfo, band, count) == 0) break;
    } else {
      JSAMPROW row = cmykRow.data();
      if (jpeg_read_scanlines(&cinfo, &row, 1) == 0) break;
      cmykToBgr(cmykRow, inverted, rows->row(y));
    }
    rows->place(cinfo.output_scanline);
  }
  return true;
}

bool JpegDecoder::decodeReduced(Extent target) {
  if (setjmp(jump)) {
    // An error after rows came out still leaves them.
    if (filter && cinfo.output_scanline > 0) {
      feedHeld(std::min<uint32_t>(cinfo.output_scanline, rowsWithData()));
      return true;
    }
    failWithMessage();
    filter.reset();
    return false;
  }
  // Scaling by eighths: the fewest that still give the target's size.
  for (int eighths = 1; eighths <= 8; ++eighths) {
    cinfo.scale_num = unsigned(eighths);
    cinfo.scale_denom = 8;
    jpeg_calc_output_dimensions(&cinfo);
    if (cinfo.output_width >= target.width && cinfo.output_height >= target.height) break;
  }
  const uint32_t width = cinfo.output_width, height = cinfo.output_height;
  if (rowsHeld() < height) {
    kxrxSetLastFailure(Kxcore::eImageTooLarge, u"the image claims more pixels than its file can hold");
    return false;
  }
  const bool grey = cinfo.out_color_space == JCS_GRAYSCALE;
  filter = AreaFilter::create({width, height, grey ? SourceRows::Samples::kGrey : SourceRows::Samples::kBgr}, target);
  if (!filter) return false;
  if (cinfo.out_color_space == JCS_CMYK) cmykRow.resize(size_t(width) * 4);

  jpeg_start_decompress(&cinfo);
  noteScan(*this);
  heldRowBytes = size_t(width) * (grey ? 1 : 3);
  heldRows = cutReach() + 1;
  held.resize(heldRowBytes * heldRows);
  const bool inverted = cinfo.saw_Adobe_marker;
  while (cinfo.output_scanline < rowsWithData()) {
    uint8_t* slot = held.data() + cinfo.output_scanline % heldRows * heldRowBytes;
    JSAMPROW row = cmykRow.empty() ? slot : cmykRow.data();
    if (jpeg_read_scanlines(&cinfo, &row, 1) == 0) break;
    if (!cmykRow.empty()) cmykToBgr(cmykRow, inverted, slot);
    // A cut found later lies at or below the rows out so far: those more
    // than cutReach() above the next one keep their data.
    if (cinfo.output_scanline >= heldRows) feedHeld(cinfo.output_scanline - heldRows + 1);
  }
  feedHeld(std::min<uint32_t>(cinfo.output_scanline, rowsWithData()));
  return true;
}

void JpegDecoder::feedHeld(uint32_t end) {
  for (; fed < end; ++fed) filter->addRow(held.data() + fed % heldRows * heldRowBytes);
}

// JFIF's density, where it states a unit, wins over Exif's resolution: an
// editor rewrites JFIF and often carries a camera's Exif over unchanged.
// Exif's serves where JFIF has none (cameras and scanners write only it).
// Both are along the stored axes.
void JpegDecoder::setResolution(Bitmap& shown) const {
  double x = exif.resolutionX, y = exif.resolutionY;
  int unit = exif.resolutionUnit;
  if (cinfo.saw_JFIF_marker && (cinfo.density_unit == 1 || cinfo.density_unit == 2) && cinfo.X_density &&
      cinfo.Y_density) {
    x = cinfo.X_density;
    y = cinfo.Y_density;
    unit = cinfo.density_unit;
  }
  if (unit == 0) return;
  if (transposes(exif.orientation)) std::swap(x, y);
  shown.setResolution(x, y, unit);
}

}  // namespace

// The stored rows are reduced to the target's size turned as they are
// stored, and the small result is turned as the orientation shows it.
std::unique_ptr<Bitmap> decodeJpegThumbnail(const ByteSource& input, Extent target) {
  JpegDecoder decoder(input);
  if (!decoder.readHeader()) return nullptr;
  const Orientation orientation = decoder.exif.orientation;
  if (!decoder.decodeReduced(transposes(orientation) ? Extent{target.height, target.width} : target)) return nullptr;
  if (decoder.fed == 0) {
    decoder.fail(Kxcore::eInvalidImageData, "its data ends before the first row");
    return nullptr;
  }
  return orientBitmap(decoder.filter->finish(), orientation);
}

bool readJpegInfo(const ByteSource& input, HeaderInfo& info) {
  JpegDecoder decoder(input);
  if (!decoder.readHeader()) return false;
  info.width = decoder.shownWidth();
  info.height = decoder.shownHeight();
  info.bitCount = decoder.cinfo.out_color_space == JCS_GRAYSCALE ? 8 : 24;
  return true;
}

std::unique_ptr<Bitmap> decodeJpeg(const ByteSource& input) {
  JpegDecoder decoder(input);
  if (!decoder.readHeader() || !decoder.decode()) return nullptr;
  const uint32_t rows = std::min<uint32_t>(decoder.cinfo.output_scanline, decoder.rowsWithData());
  if (rows == 0) {
    decoder.fail(Kxcore::eInvalidImageData, "its data ends before the first row");
    return nullptr;
  }
  decoder.rows->finish(rows);
  decoder.bitmap->finish(decoder.bitmap->height());
  return std::move(decoder.bitmap);
}

}  // namespace Vimg
