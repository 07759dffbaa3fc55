#include "conversion/pixel_transfer.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <new>
#include <optional>

#include "host/kxerror.h"
#include "host/plain_array.h"

// Vector forms of some row kernels, for any x86-64 that has the instructions:
// each is compiled for its instruction set alone and chosen at run time.
#if defined(__x86_64__) && defined(__GNUC__)
#define KX_X86_KERNELS 1
#include <tmmintrin.h>
#define KX_TARGET_SSSE3 __attribute__((target("ssse3")))
#endif

PixelLayout layoutOf(const PixelFormatInfo& f) {
  if (f.redBits == 8 && f.greenBits == 8 && f.blueBits == 8 && f.greenOffset == 8) {
    const bool redFirst = f.redOffset == 0 && f.blueOffset == 16;
    const bool blueFirst = f.redOffset == 16 && f.blueOffset == 0;
    if (f.bitsPerPixel == 24) {
      if (redFirst) return LayoutRGB;
      if (blueFirst) return LayoutBGR;
    }
    if (f.bitsPerPixel == 32 && f.alphaOffset == 24 && f.alphaBits == 8) {
      if (redFirst) return LayoutRGBA;
      if (blueFirst) return LayoutBGRA;
    }
  }
  throw KxError(Kxcore::ePixelFormatNotConvertible);
}

SourceKind sourceKindOf(unsigned numColors, unsigned colorDepth, PixelLayout layout) {
  if (colorDepth == 24) return layoutRedFirst(layout) ? SourceKind::Rgb24 : SourceKind::Bgr24;
  if (colorDepth == 32) {
    if (layout == LayoutBGRA) return SourceKind::Bgra32;
    if (layout == LayoutRGBA) return SourceKind::Rgba32;
  } else if (numColors != 0 && isIndexDepth(colorDepth)) {
    return SourceKind::Indexed;
  }
  throw KxError(Kxcore::ePixelFormatNotConvertible);
}

void writeColour(uint8_t* at, PixelLayout layout, Rgba colour) {
  const bool redFirst = layoutRedFirst(layout);
  at[0] = redFirst ? colour.red : colour.blue;
  at[1] = colour.green;
  at[2] = redFirst ? colour.blue : colour.red;
  if (layoutBytes(layout) == 4) at[3] = colour.alpha;
}

// ---------------------------------------------------------------- palettes

SourcePaletteView::SourcePaletteView(const uint8_t* bytes, size_t size, unsigned numColors,
                                     PixelLayout layout)
    : m_bytes(bytes),
      m_entries(std::min<uint64_t>(numColors, size / layoutBytes(layout))),
      m_entryBytes(layoutBytes(layout)),
      m_layout(layout) {}

std::array<uint8_t, 4> SourcePaletteView::entry(uint64_t index) const {
  if (index >= m_entries) return {0, 0, 0, 255};
  const uint8_t* at = m_bytes + index * m_entryBytes;
  return {at[0], at[1], at[2], m_entryBytes == 4 ? at[3] : uint8_t(255)};
}

void SourcePaletteView::copyEntries(uint8_t* to) const {
  if (m_entries > 0) std::memcpy(to, m_bytes, size_t(m_entries * m_entryBytes));
}

Rgba SourcePaletteView::colourInLayoutOrder(uint64_t index) const {
  const auto e = entry(index);
  const bool redFirst = layoutRedFirst(m_layout);
  return {redFirst ? e[0] : e[2], e[1], redFirst ? e[2] : e[0], e[3]};
}

Rgba SourcePaletteView::colourBlueFirst(uint64_t index) const {
  const auto e = entry(index);
  return {e[2], e[1], e[0], 255};
}

ChannelTables::ChannelTables(const ColourAdjustment& adjustment)
    : red(adjustment.tone), green(adjustment.tone), blue(adjustment.tone) {
  if (!adjustment.fadeActive) return;
  for (size_t v = 0; v < 256; ++v) {
    red[v] = fadeChannel(red[v], adjustment.fadeRed, adjustment.fade);
    green[v] = fadeChannel(green[v], adjustment.fadeGreen, adjustment.fade);
    blue[v] = fadeChannel(blue[v], adjustment.fadeBlue, adjustment.fade);
  }
}

// ---------------------------------------------------------------- nearest colour

namespace {
constexpr unsigned kCacheBits = 12;
constexpr uint32_t kCacheFilled = 1u << 31;
}  // namespace

NearestPaletteIndex::NearestPaletteIndex(const KxGiRasterImage& image)
    : m_image(image),
      m_count(image.numColors()),
      m_cacheKeys(size_t(1) << kCacheBits, 0),
      m_cacheIndices(size_t(1) << kCacheBits, 0) {}

unsigned NearestPaletteIndex::operator()(uint8_t red, uint8_t green, uint8_t blue) {
  const uint32_t key = kCacheFilled | uint32_t(red) | uint32_t(green) << 8 | uint32_t(blue) << 16;
  const size_t slot = (key * 2654435761u) >> (32 - kCacheBits);
  if (m_cacheKeys[slot] == key) return m_cacheIndices[slot];
  if (m_byRed.empty() && m_entries.size() == m_count && m_count > 0) {
    m_byRed = m_entries;
    std::stable_sort(m_byRed.begin(), m_byRed.end(), [](const Entry& a, const Entry& b) { return a.red < b.red; });
  }
  const unsigned index = m_byRed.empty() ? searchInOrder(red, green, blue) : searchByRed(red, green, blue);
  m_cacheKeys[slot] = key;
  m_cacheIndices[slot] = index;
  return index;
}

void NearestPaletteIndex::fetch() {
  const auto index = unsigned(m_entries.size());
  const unsigned c = m_image.color(index);
  m_entries.push_back({int(c & 0xFF), int(c >> 8 & 0xFF), int(c >> 16 & 0xFF), index});
}

namespace {

uint32_t weightedDistance(int dr, int dg, int db) { return uint32_t(30 * dr * dr + 59 * dg * dg + 11 * db * db); }

}  // namespace

unsigned NearestPaletteIndex::searchInOrder(int red, int green, int blue) {
  uint32_t best = std::numeric_limits<uint32_t>::max();
  unsigned chosen = 0;
  for (unsigned k = 0; k < m_count; ++k) {
    if (k == m_entries.size()) fetch();
    const Entry& e = m_entries[k];
    const uint32_t distance = weightedDistance(e.red - red, e.green - green, e.blue - blue);
    if (distance == 0) return k;
    if (distance < best) {
      best = distance;
      chosen = k;
    }
  }
  return chosen;
}

// Entries further in red than 30 * dr^2 > best cannot win; among equal
// distances the lower index wins, so the answer is the palette-order one.
unsigned NearestPaletteIndex::searchByRed(int red, int green, int blue) const {
  uint32_t best = std::numeric_limits<uint32_t>::max();
  unsigned chosen = 0;
  auto consider = [&](const Entry& e) {
    const int dr = e.red - red;
    if (uint32_t(30 * dr * dr) > best) return false;
    const uint32_t distance = weightedDistance(dr, e.green - green, e.blue - blue);
    if (distance < best || (distance == best && e.index < chosen)) {
      best = distance;
      chosen = e.index;
    }
    return true;
  };
  const auto first = std::lower_bound(m_byRed.begin(), m_byRed.end(), red,
                                      [](const Entry& e, int value) { return e.red < value; });
  auto up = first;
  auto down = first;
  bool upOpen = up != m_byRed.end();
  bool downOpen = down != m_byRed.begin();
  while (upOpen || downOpen) {
    if (upOpen) upOpen = consider(*up) && ++up != m_byRed.end();
    if (downOpen) downOpen = consider(*(down - 1)) && --down != m_byRed.begin();
  }
  return chosen;
}

// ---------------------------------------------------------------- row kernels

namespace {

// Words are read and written as little-endian: one move where the machine
// is, bytes otherwise.
inline uint32_t load32(const uint8_t* p) {
  if constexpr (std::endian::native == std::endian::little) {
    uint32_t w;
    std::memcpy(&w, p, 4);
    return w;
  } else {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
  }
}
inline void store32(uint8_t* p, uint32_t w) {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(p, &w, 4);
  } else {
    p[0] = uint8_t(w);
    p[1] = uint8_t(w >> 8);
    p[2] = uint8_t(w >> 16);
    p[3] = uint8_t(w >> 24);
  }
}
inline uint64_t load64(const uint8_t* p) {
  if constexpr (std::endian::native == std::endian::little) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
  } else {
    return uint64_t(load32(p)) | uint64_t(load32(p + 4)) << 32;
  }
}
inline void store64(uint8_t* p, uint64_t w) {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(p, &w, 8);
  } else {
    store32(p, uint32_t(w));
    store32(p + 4, uint32_t(w >> 32));
  }
}
inline void store24(uint8_t* p, uint32_t w) {
  p[0] = uint8_t(w);
  p[1] = uint8_t(w >> 8);
  p[2] = uint8_t(w >> 16);
}
inline uint32_t swapRedBlue(uint32_t w) { return (w & 0xFF00FF00u) | (w >> 16 & 0xFFu) | (w & 0xFFu) << 16; }
inline uint64_t swapRedBlueOfTwo(uint64_t w) {
  constexpr uint64_t kFirst = 0x000000FF000000FFull;
  return (w & 0xFF00FF00FF00FF00ull) | (w >> 16 & kFirst) | (w & kFirst) << 16;
}

// premultiplied[alpha * 256 + value], built once.
const uint8_t* premultiplyTable() {
  static const std::vector<uint8_t> table = [] {
    std::vector<uint8_t> t(256 * 256);
    for (unsigned a = 0; a < 256; ++a)
      for (unsigned v = 0; v < 256; ++v) t[a * 256 + v] = premultiplyChannel(uint8_t(v), uint8_t(a));
    return t;
  }();
  return table.data();
}

// What the kernels of one conversion share; fixed before the first row.
struct KernelContext {
  size_t width = 0;
  const uint32_t* columns = nullptr;  // source column of each output column
  const uint8_t* premultiplied = nullptr;
  const ChannelTables* channels = nullptr;
  const uint32_t* indexValues = nullptr;  // per source index: output bytes or index
  NearestPaletteIndex* nearest = nullptr;
  unsigned outDepth = 0;
  const uint16_t* bytePairs = nullptr;  // a tone table applied to both bytes of a pair
};

// Readers give the value at source column x of a row. A colour is one word:
// its three colour bytes in the source's order (red first when kRedFirst,
// else blue first), then alpha; red and blue trade places only where a
// writer needs the other order.
template <bool kRedFirstBytes>
struct Read24 {
  static constexpr bool kRedFirst = kRedFirstBytes;
  explicit Read24(const KernelContext&) {}
  // The row buffer has slack after the last pixel for the fourth byte.
  uint32_t operator()(const uint8_t* row, size_t x) const { return load32(row + 3 * x) | 0xFF000000u; }
};

template <bool kRedFirstBytes, bool kPremultiply>
struct Read32 {
  static constexpr bool kRedFirst = kRedFirstBytes;
  explicit Read32(const KernelContext& c) : premultiplied(c.premultiplied) {}
  uint32_t operator()(const uint8_t* row, size_t x) const {
    const uint32_t w = load32(row + 4 * x);
    if constexpr (!kPremultiply) {
      return w;
    } else {
      const uint8_t* scale = premultiplied + (w >> 24) * 256;
      return uint32_t(scale[w & 0xFF]) | uint32_t(scale[w >> 8 & 0xFF]) << 8 |
             uint32_t(scale[w >> 16 & 0xFF]) << 16 | (w & 0xFF000000u);
    }
  }
  const uint8_t* premultiplied;
};

template <class Inner>
struct Adjusted {
  static constexpr bool kRedFirst = Inner::kRedFirst;
  explicit Adjusted(const KernelContext& c)
      : inner(c),
        first(kRedFirst ? c.channels->red : c.channels->blue),
        green(c.channels->green),
        third(kRedFirst ? c.channels->blue : c.channels->red) {}
  uint32_t operator()(const uint8_t* row, size_t x) const { return adjust(inner(row, x)); }
  uint32_t adjust(uint32_t w) const {
    return uint32_t(first[w & 0xFF]) | uint32_t(green[w >> 8 & 0xFF]) << 8 |
           uint32_t(third[w >> 16 & 0xFF]) << 16 | (w & 0xFF000000u);
  }
  Inner inner;
  const ToneTable& first;
  const ToneTable& green;
  const ToneTable& third;
};

// Everything about an indexed pixel is known per index before the first row.
template <unsigned kBits>
struct ReadIndex {
  explicit ReadIndex(const KernelContext& c) : values(c.indexValues) {}
  uint32_t operator()(const uint8_t* row, size_t x) const { return values[readIndexBits(row, x, kBits)]; }
  const uint32_t* values;
};

// Writers store a value at output column j of a row. Those with kSpills
// also offer spilling(), which may write one byte past the pixel: fine for
// every pixel but a row's last, whose successor overwrites it.
template <unsigned kBytes>
struct WriteBytes {
  static constexpr bool kSpills = kBytes == 3;
  explicit WriteBytes(const KernelContext&) {}
  void operator()(uint8_t* row, size_t j, uint32_t w) const {
    if constexpr (kBytes == 4) {
      store32(row + 4 * j, w);
    } else {
      store24(row + 3 * j, w);
    }
  }
  void spilling(uint8_t* row, size_t j, uint32_t w) const { store32(row + 3 * j, w); }
};

template <PixelLayout kLayout, bool kInRedFirst>
struct WriteColour : WriteBytes<layoutBytes(kLayout)> {
  explicit WriteColour(const KernelContext& c) : WriteBytes<layoutBytes(kLayout)>(c) {}
  static uint32_t ordered(uint32_t w) { return layoutRedFirst(kLayout) == kInRedFirst ? w : swapRedBlue(w); }
  void operator()(uint8_t* row, size_t j, uint32_t w) const { WriteBytes<layoutBytes(kLayout)>::operator()(row, j, ordered(w)); }
  void spilling(uint8_t* row, size_t j, uint32_t w) const { WriteBytes<layoutBytes(kLayout)>::spilling(row, j, ordered(w)); }
};

template <unsigned kBits>
struct WriteIndex {
  static constexpr bool kSpills = false;
  explicit WriteIndex(const KernelContext&) {}
  void operator()(uint8_t* row, size_t j, uint32_t index) const { writeIndexBits(row, j, kBits, index); }
  void spilling(uint8_t* row, size_t j, uint32_t index) const { (*this)(row, j, index); }
};

// The search dominates here; the depth can stay a run-time value.
template <bool kInRedFirst>
struct WriteNearestIndex {
  static constexpr bool kSpills = false;
  explicit WriteNearestIndex(const KernelContext& c) : nearest(*c.nearest), bits(c.outDepth) {}
  void operator()(uint8_t* row, size_t j, uint32_t w) const {
    const uint8_t first = uint8_t(w), green = uint8_t(w >> 8), third = uint8_t(w >> 16);
    writeIndexBits(row, j, bits, kInRedFirst ? nearest(first, green, third) : nearest(third, green, first));
  }
  void spilling(uint8_t* row, size_t j, uint32_t w) const { (*this)(row, j, w); }
  NearestPaletteIndex& nearest;
  unsigned bits;
};

using RowKernel = void (*)(const KernelContext&, const uint8_t* source, uint8_t* out);

template <class Reader, class Writer, bool kMappedColumns>
void convertRow(const KernelContext& context, const uint8_t* source, uint8_t* out) {
  const Reader read(context);
  const Writer write(context);
  const size_t width = context.width;
  const uint32_t* columns = context.columns;
  size_t j = 0;
  if constexpr (Writer::kSpills) {
    for (; j + 1 < width; ++j) write.spilling(out, j, read(source, kMappedColumns ? columns[j] : j));
  }
  for (; j < width; ++j) write(out, j, read(source, kMappedColumns ? columns[j] : j));
}

// Byte shapes that the per-pixel kernels leave slow, for unmapped rows.

// 3-byte pixels to 4 bytes with alpha 255, eight at a time from three words.
template <bool kSwap>
void expandThreeToFour(const KernelContext& context, const uint8_t* source, uint8_t* out) {
  constexpr uint64_t kColour = 0xFFFFFF;
  constexpr uint64_t kOpaque = 0xFF000000FF000000ull;
  const size_t width = context.width;
  size_t j = 0;
  for (; j + 8 <= width; j += 8) {
    const uint8_t* s = source + 3 * j;
    const uint64_t a = load64(s), b = load64(s + 8), c = load64(s + 16);
    const uint64_t pairs[4] = {
        (a & kColour) | (a >> 24 & kColour) << 32,
        ((a >> 48 | b << 16) & kColour) | (b >> 8 & kColour) << 32,
        (b >> 32 & kColour) | ((b >> 56 | c << 8) & kColour) << 32,
        (c >> 16 & kColour) | (c >> 40) << 32,
    };
    for (size_t q = 0; q < 4; ++q) {
      const uint64_t two = pairs[q] | kOpaque;
      store64(out + 4 * j + 8 * q, kSwap ? swapRedBlueOfTwo(two) : two);
    }
  }
  for (; j < width; ++j) {
    const uint32_t w = load32(source + 3 * j) | 0xFF000000u;
    store32(out + 4 * j, kSwap ? swapRedBlue(w) : w);
  }
}

// 3-byte pixels with red and blue exchanged, eight at a time: the bytes of
// each group of three words come from fixed places in the same three words.
void swapThreeByteOrder(const KernelContext& context, const uint8_t* source, uint8_t* out) {
  // Byte masks by position within a word.
  constexpr uint64_t k0_3 = 0x00000000FF0000FFull, k1_4_7 = 0xFF0000FF0000FF00ull;
  constexpr uint64_t k2_5 = 0x0000FF0000FF0000ull, k6 = 0x00FF000000000000ull;
  constexpr uint64_t k1_4 = 0x000000FF0000FF00ull, k3_6 = 0x00FF0000FF000000ull;
  constexpr uint64_t k7 = 0xFF00000000000000ull, k0_3_6 = 0x00FF0000FF0000FFull;
  constexpr uint64_t k1 = 0x000000000000FF00ull, k4_7 = 0xFF0000FF00000000ull;
  const size_t width = context.width;
  size_t j = 0;
  for (; j + 8 <= width; j += 8) {
    const uint8_t* s = source + 3 * j;
    uint8_t* d = out + 3 * j;
    const uint64_t a = load64(s), b = load64(s + 8), c = load64(s + 16);
    store64(d, (a >> 16 & k0_3) | (a & k1_4_7) | (a << 16 & k2_5) | (b << 48 & k6));
    store64(d + 8, (a >> 48 & 0xFF) | (b >> 16 & k1_4) | (b & k2_5) | (b << 16 & k3_6) | (c << 48 & k7));
    store64(d + 16, (c & k0_3_6) | (b >> 48 & k1) | (c >> 16 & k2_5) | (c << 16 & k4_7));
  }
  for (; j < width; ++j) store24(out + 3 * j, swapRedBlue(load32(source + 3 * j)));
}

#ifdef KX_X86_KERNELS

// Sixteen 3-byte pixels at a time, 48 bytes read as three vectors. Rows of
// sixteen pixels or more end with a group that overlaps the one before it,
// which writes the same bytes again, so nothing past the row is touched;
// shorter rows take the portable kernel.

KX_TARGET_SSSE3 inline __m128i load128(const uint8_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
// Streaming stores go around the caches and need 16-byte aligned addresses.
template <bool kStream>
KX_TARGET_SSSE3 inline void store128(uint8_t* p, __m128i v) {
  if constexpr (kStream) {
    _mm_stream_si128(reinterpret_cast<__m128i*>(p), v);
  } else {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
  }
}

template <bool kSwap>
struct ExpandGroup {
  static constexpr size_t kOutBytes = 4;
  static void portable(const KernelContext& context, const uint8_t* source, uint8_t* out) {
    expandThreeToFour<kSwap>(context, source, out);
  }
  template <bool kStream>
  KX_TARGET_SSSE3 static void sixteen(const uint8_t* s, uint8_t* d) {
    // Each vector's first four pixels to four words; their fourth bytes
    // stay free for alpha.
    const __m128i spread = kSwap ? _mm_setr_epi8(2, 1, 0, -1, 5, 4, 3, -1, 8, 7, 6, -1, 11, 10, 9, -1)
                                 : _mm_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1);
    const __m128i opaque = _mm_set1_epi32(int(0xFF000000u));
    const __m128i a = load128(s), b = load128(s + 16), c = load128(s + 32);
    store128<kStream>(d, _mm_or_si128(_mm_shuffle_epi8(a, spread), opaque));
    store128<kStream>(d + 16, _mm_or_si128(_mm_shuffle_epi8(_mm_alignr_epi8(b, a, 12), spread), opaque));
    store128<kStream>(d + 32, _mm_or_si128(_mm_shuffle_epi8(_mm_alignr_epi8(c, b, 8), spread), opaque));
    store128<kStream>(d + 48, _mm_or_si128(_mm_shuffle_epi8(_mm_srli_si128(c, 4), spread), opaque));
  }
};

struct SwapGroup {
  static constexpr size_t kOutBytes = 3;
  static void portable(const KernelContext& context, const uint8_t* source, uint8_t* out) {
    swapThreeByteOrder(context, source, out);
  }
  // Output byte k is source byte 3 * (k / 3) + 2 - k % 3. Pixels 5 and 10
  // straddle two vectors: their bytes come from the neighbouring vector.
  template <bool kStream>
  KX_TARGET_SSSE3 static void sixteen(const uint8_t* s, uint8_t* d) {
    const __m128i a = load128(s), b = load128(s + 16), c = load128(s + 32);
    const __m128i first = _mm_or_si128(
        _mm_shuffle_epi8(a, _mm_setr_epi8(2, 1, 0, 5, 4, 3, 8, 7, 6, 11, 10, 9, 14, 13, 12, -1)),
        _mm_shuffle_epi8(b, _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 1)));
    const __m128i second = _mm_or_si128(
        _mm_or_si128(_mm_shuffle_epi8(b, _mm_setr_epi8(0, -1, 4, 3, 2, 7, 6, 5, 10, 9, 8, 13, 12, 11, -1, 15)),
                     _mm_shuffle_epi8(a, _mm_setr_epi8(-1, 15, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1))),
        _mm_shuffle_epi8(c, _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 0, -1)));
    const __m128i third = _mm_or_si128(
        _mm_shuffle_epi8(c, _mm_setr_epi8(-1, 3, 2, 1, 6, 5, 4, 9, 8, 7, 12, 11, 10, 15, 14, 13)),
        _mm_shuffle_epi8(b, _mm_setr_epi8(14, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1)));
    store128<kStream>(d, first);
    store128<kStream>(d + 16, second);
    store128<kStream>(d + 32, third);
  }
};

// With kStream the groups run from the first pixel whose output is aligned,
// after one group of plain stores for the pixels before it; rows that never
// align (4-byte pixels off a 4-byte boundary) keep plain stores.
template <class Group, bool kStream>
KX_TARGET_SSSE3 void reshapeSsse3(const KernelContext& context, const uint8_t* source, uint8_t* out) {
  const size_t width = context.width;
  if (width < 16) return Group::portable(context, source, out);
  constexpr size_t kOut = Group::kOutBytes;
  size_t j = 0;
  if constexpr (kStream) {
    const size_t misalignment = reinterpret_cast<uintptr_t>(out) % 16;
    size_t aligned = 0;
    while (aligned < 16 && (misalignment + kOut * aligned) % 16 != 0) ++aligned;
    if (aligned < 16) {
      if (aligned > 0) Group::template sixteen<false>(source, out);
      for (j = aligned; j + 16 <= width; j += 16) Group::template sixteen<true>(source + 3 * j, out + kOut * j);
      // Later stores, and other threads, see the streamed bytes in order.
      _mm_sfence();
    }
  }
  for (; j + 16 <= width; j += 16) Group::template sixteen<false>(source + 3 * j, out + kOut * j);
  if (j < width) Group::template sixteen<false>(source + 3 * (width - 16), out + kOut * (width - 16));
}

#endif

// Pixels kept as they are.
template <unsigned kBytes>
void copyPixels(const KernelContext& context, const uint8_t* source, uint8_t* out) {
  std::memcpy(out, source, kBytes * context.width);
}

// One tone table for every channel of 3-byte pixels kept in their order: a
// plain byte lookup, two bytes a step.
void lookUpEachByte(const KernelContext& context, const uint8_t* source, uint8_t* out) {
  const uint16_t* pairs = context.bytePairs;
  const ToneTable& table = context.channels->red;
  const size_t bytes = 3 * context.width;
  size_t k = 0;
  for (; k + 8 <= bytes; k += 8) {
    const uint64_t w = load64(source + k);
    store64(out + k, uint64_t(pairs[w & 0xFFFF]) | uint64_t(pairs[w >> 16 & 0xFFFF]) << 16 |
                         uint64_t(pairs[w >> 32 & 0xFFFF]) << 32 | uint64_t(pairs[w >> 48]) << 48);
  }
  for (; k < bytes; ++k) out[k] = table[source[k]];
}

// The kernels of each three-byte shape, in one form.
struct ThreeByteKernels {
  RowKernel toFour;
  RowKernel toFourSwapped;
  RowKernel swapped;
  RowKernel operator[](ThreeByteShape shape) const {
    switch (shape) {
      case ThreeByteShape::ToFour: return toFour;
      case ThreeByteShape::ToFourSwapped: return toFourSwapped;
      case ThreeByteShape::Swapped: return swapped;
    }
    return nullptr;
  }
};

constexpr ThreeByteKernels kPortableThreeByteKernels{&expandThreeToFour<false>, &expandThreeToFour<true>,
                                                     &swapThreeByteOrder};

struct VectorThreeByteKernels {
  ThreeByteKernels cached;
  ThreeByteKernels streaming;
};

// Asked of the processor once, by the first conversion; the portable
// kernels where it lacks the instructions.
const VectorThreeByteKernels& vectorThreeByteKernels() {
  static const VectorThreeByteKernels kernels = [] {
#ifdef KX_X86_KERNELS
    if (__builtin_cpu_supports("ssse3"))
      return VectorThreeByteKernels{
          {&reshapeSsse3<ExpandGroup<false>, false>, &reshapeSsse3<ExpandGroup<true>, false>,
           &reshapeSsse3<SwapGroup, false>},
          {&reshapeSsse3<ExpandGroup<false>, true>, &reshapeSsse3<ExpandGroup<true>, true>,
           &reshapeSsse3<SwapGroup, true>}};
#endif
    return VectorThreeByteKernels{kPortableThreeByteKernels, kPortableThreeByteKernels};
  }();
  return kernels;
}

const ThreeByteKernels& threeByteKernels(KernelForm form) {
  switch (form) {
    case KernelForm::Vector: return vectorThreeByteKernels().cached;
    case KernelForm::VectorStreaming: return vectorThreeByteKernels().streaming;
    case KernelForm::Portable: break;
  }
  return kPortableThreeByteKernels;
}

// Output beyond a last-level cache share is written around the caches:
// nothing reads it soon, and stores through them would first fetch every line.
constexpr uint64_t kStreamingOutputBytes = uint64_t(8) << 20;

std::vector<uint16_t> bytePairTable(const ToneTable& table) {
  std::vector<uint16_t> pairs(65536);
  for (size_t v = 0; v < pairs.size(); ++v) pairs[v] = uint16_t(table[v & 0xFF] | table[v >> 8] << 8);
  return pairs;
}

// The choice of one kernel per conversion, step by step from the outside in.
struct KernelChoice {
  bool mappedColumns;
  bool adjust;
  bool premultiply;
  bool toTrueColor;
  PixelLayout outLayout;
  unsigned outDepth;
};

// A byte-shape kernel for true-colour pixels along unmapped rows, or null.
RowKernel byteShapeKernel(const TransferRequest& rq, const KernelChoice& choice, const ChannelTables& channels) {
  if (rq.kind == SourceKind::Indexed || !rq.toTrueColor || choice.mappedColumns) return nullptr;
  const bool redFirst = rq.kind == SourceKind::Rgb24 || rq.kind == SourceKind::Rgba32;
  const bool sameOrder = layoutRedFirst(rq.outLayout) == redFirst;
  const bool threeBytes = rq.kind == SourceKind::Bgr24 || rq.kind == SourceKind::Rgb24;
  const unsigned outBytes = layoutBytes(rq.outLayout);
  if (choice.adjust) {
    const bool oneTable = channels.red == channels.green && channels.green == channels.blue;
    return threeBytes && outBytes == 3 && sameOrder && oneTable ? &lookUpEachByte : nullptr;
  }
  if (threeBytes) {
    if (outBytes == 3 && sameOrder) return &copyPixels<3>;
    const bool large = uint64_t(rq.outRowSize) * rq.outHeight >= kStreamingOutputBytes;
    const ThreeByteKernels& reshape = threeByteKernels(large ? KernelForm::VectorStreaming : KernelForm::Vector);
    if (outBytes == 3) return reshape.swapped;
    return sameOrder ? reshape.toFour : reshape.toFourSwapped;
  }
  if (outBytes == 4 && sameOrder && !choice.premultiply) return &copyPixels<4>;
  return nullptr;
}

template <class Reader, class Writer>
RowKernel withColumns(const KernelChoice& choice) {
  return choice.mappedColumns ? &convertRow<Reader, Writer, true> : &convertRow<Reader, Writer, false>;
}

template <class Reader>
RowKernel withColourWriter(const KernelChoice& choice) {
  constexpr bool kRedFirst = Reader::kRedFirst;
  if (!choice.toTrueColor) return withColumns<Reader, WriteNearestIndex<kRedFirst>>(choice);
  switch (choice.outLayout) {
    case LayoutRGB: return withColumns<Reader, WriteColour<LayoutRGB, kRedFirst>>(choice);
    case LayoutBGR: return withColumns<Reader, WriteColour<LayoutBGR, kRedFirst>>(choice);
    case LayoutRGBA: return withColumns<Reader, WriteColour<LayoutRGBA, kRedFirst>>(choice);
    case LayoutBGRA: return withColumns<Reader, WriteColour<LayoutBGRA, kRedFirst>>(choice);
  }
  return nullptr;
}

template <class Reader>
RowKernel withAdjustment(const KernelChoice& choice) {
  return choice.adjust ? withColourWriter<Adjusted<Reader>>(choice) : withColourWriter<Reader>(choice);
}

template <bool kRedFirst>
RowKernel with32BitReader(const KernelChoice& choice) {
  return choice.premultiply ? withAdjustment<Read32<kRedFirst, true>>(choice)
                            : withAdjustment<Read32<kRedFirst, false>>(choice);
}

RowKernel trueColourKernel(SourceKind kind, const KernelChoice& choice) {
  switch (kind) {
    case SourceKind::Bgr24: return withAdjustment<Read24<false>>(choice);
    case SourceKind::Rgb24: return withAdjustment<Read24<true>>(choice);
    case SourceKind::Bgra32: return with32BitReader<false>(choice);
    case SourceKind::Rgba32: return with32BitReader<true>(choice);
    case SourceKind::Indexed: break;
  }
  return nullptr;
}

template <unsigned kBits>
RowKernel indexKernelFor(const KernelChoice& choice) {
  using Reader = ReadIndex<kBits>;
  if (choice.toTrueColor) {
    return layoutBytes(choice.outLayout) == 4 ? withColumns<Reader, WriteBytes<4>>(choice)
                                              : withColumns<Reader, WriteBytes<3>>(choice);
  }
  switch (choice.outDepth) {
    case 1: return withColumns<Reader, WriteIndex<1>>(choice);
    case 2: return withColumns<Reader, WriteIndex<2>>(choice);
    case 4: return withColumns<Reader, WriteIndex<4>>(choice);
    case 8: return withColumns<Reader, WriteIndex<8>>(choice);
  }
  return nullptr;
}

RowKernel indexKernel(unsigned sourceDepth, const KernelChoice& choice) {
  switch (sourceDepth) {
    case 1: return indexKernelFor<1>(choice);
    case 2: return indexKernelFor<2>(choice);
    case 4: return indexKernelFor<4>(choice);
    case 8: return indexKernelFor<8>(choice);
  }
  return nullptr;
}

// What each source index turns into on the chosen path.
std::vector<uint32_t> indexValues(const TransferRequest& rq, TransferPath path, bool adjust,
                                  const ChannelTables& channels, NearestPaletteIndex* nearest) {
  std::vector<uint32_t> values(size_t(1) << rq.sourceDepth);
  for (uint32_t index = 0; index < values.size(); ++index) {
    // The per-kind loop reads entries in the source layout's order, alpha
    // included; the other paths read blue, green, red and opaque.
    Rgba colour = path == TransferPath::PerKind ? rq.sourcePalette->colourInLayoutOrder(index)
                                                : rq.sourcePalette->colourBlueFirst(index);
    if (rq.transparentIndex >= 0 && index == uint32_t(rq.transparentIndex)) colour.alpha = 0;
    if (adjust) colour = channels.apply(colour);
    if (rq.toTrueColor) {
      uint8_t bytes[4] = {0, 0, 0, 0};
      writeColour(bytes, rq.outLayout, colour);
      values[index] = load32(bytes);
    } else if (rq.indexSource == IndexSource::SourceIndices) {
      values[index] = index;
    } else {
      values[index] = (*nearest)(colour.red, colour.green, colour.blue);
    }
  }
  return values;
}

// floor(j * sourceWidth / outWidth) for every output column, mirrored when
// asked; stepped by quotient and remainder, without a division per column.
std::vector<uint32_t> columnMap(uint64_t sourceWidth, uint64_t outWidth, bool mirror) {
  std::vector<uint32_t> columns(outWidth);
  const uint64_t step = sourceWidth / outWidth;
  const uint64_t stepRemainder = sourceWidth % outWidth;
  uint64_t x = 0;
  uint64_t remainder = 0;
  for (uint64_t j = 0; j < outWidth; ++j) {
    columns[j] = uint32_t(mirror ? sourceWidth - 1 - x : x);
    x += step;
    remainder += stepRemainder;
    if (remainder >= outWidth) {
      remainder -= outWidth;
      ++x;
    }
  }
  return columns;
}

}  // namespace

int plainArrayLength(uint64_t n) {
  if (n > uint64_t(std::numeric_limits<int>::max())) throw std::bad_alloc();
  return int(n);
}

// ---------------------------------------------------------------- paths

TransferPath chooseTransferPath(const TransferRequest& rq) {
  const bool sameSize = rq.sourceWidth == rq.outWidth && rq.sourceHeight == rq.outHeight;
  const bool noMirror = !rq.mirrorX && !rq.mirrorY;
  if (sameSize && noMirror && rq.toTrueColor && !rq.adjustment->adjustActive) return TransferPath::DirectCopy;
  // Whole rows are copied only when they have the same size on both sides:
  // the storage holds outHeight rows of outRowSize bytes and no more.
  if (!rq.toTrueColor && rq.indexSource == IndexSource::SourceIndices &&
      rq.sourceAlignment == rq.outAlignment && sameSize && noMirror && rq.sourceDepth == rq.outDepth &&
      rq.sourceRowSize == rq.outRowSize)
    return TransferPath::IndexCopy;
  if (sameSize && noMirror && rq.toTrueColor) return TransferPath::PerKind;
  return TransferPath::General;
}

void transferPixels(const TransferRequest& rq) {
  const size_t rowSize = rq.outRowSize;
  if (rowSize == 0 || rq.outHeight == 0) return;
  const TransferPath path = chooseTransferPath(rq);
  if (path == TransferPath::IndexCopy) {
    rq.source->scanLines(rq.pixels, 0, rq.outHeight);
    return;
  }
  // An empty source has no pixel to show.
  if (rq.sourceWidth == 0 || rq.sourceHeight == 0) {
    std::memset(rq.pixels, 0, rowSize * rq.outHeight);
    return;
  }

  const bool general = path == TransferPath::General;
  const bool adjust = path == TransferPath::PerKind || (general && rq.adjustment->adjustActive);
  const bool mappedRows = general && (rq.mirrorY || rq.sourceHeight != rq.outHeight);
  const KernelChoice choice{general && (rq.mirrorX || rq.sourceWidth != rq.outWidth), adjust,
                            rq.premultiplyAlpha, rq.toTrueColor, rq.outLayout, rq.outDepth};

  const ChannelTables channels(*rq.adjustment);
  std::vector<uint32_t> columns;
  if (choice.mappedColumns) columns = columnMap(rq.sourceWidth, rq.outWidth, rq.mirrorX);
  std::optional<NearestPaletteIndex> nearest;
  if (!rq.toTrueColor && rq.indexSource == IndexSource::NearestTemplateColour)
    nearest.emplace(*rq.templateImage);

  KernelContext context;
  context.width = rq.outWidth;
  context.columns = columns.data();
  context.channels = &channels;
  context.nearest = nearest ? &*nearest : nullptr;
  context.outDepth = rq.outDepth;
  if (rq.premultiplyAlpha) context.premultiplied = premultiplyTable();

  std::vector<uint32_t> values;
  std::vector<uint16_t> bytePairs;
  RowKernel kernel = byteShapeKernel(rq, choice, channels);
  if (kernel == &lookUpEachByte) {
    bytePairs = bytePairTable(channels.red);
    context.bytePairs = bytePairs.data();
  } else if (!kernel && rq.kind == SourceKind::Indexed) {
    values = indexValues(rq, path, adjust, channels, context.nearest);
    context.indexValues = values.data();
    kernel = indexKernel(rq.sourceDepth, choice);
  } else if (!kernel && (rq.toTrueColor || rq.indexSource == IndexSource::NearestTemplateColour)) {
    kernel = trueColourKernel(rq.kind, choice);
  }
  // Otherwise a true-colour source has no indices of its own: its rows stay 0.

  // One source row, with slack for the word-wide reads of the last pixel. A
  // source whose rows are shorter than its pixels reads zeros past them.
  const uint64_t pixelBytes = (uint64_t(rq.sourceWidth) * rq.sourceDepth + 7) / 8;
  PlainArray<uint8_t> row(plainArrayLength(std::max<uint64_t>(rq.sourceRowSize, pixelBytes) + kSourceRowSlack));
  std::memset(row.data(), 0, size_t(row.length()));

  const bool indexOutput = !rq.toTrueColor;
  const size_t written = indexOutput ? 0 : size_t(rq.outWidth) * layoutBytes(rq.outLayout);
  uint64_t fetched = std::numeric_limits<uint64_t>::max();
  for (uint64_t i = 0; i < rq.outHeight; ++i) {
    uint64_t sourceRow = i;
    if (mappedRows) {
      sourceRow = i * rq.sourceHeight / rq.outHeight;
      if (rq.mirrorY) sourceRow = rq.sourceHeight - 1 - sourceRow;
    }
    uint8_t* out = rq.pixels + i * rowSize;
    // Enlarging repeats rows: the previous output row is this one.
    if (sourceRow == fetched) {
      std::memcpy(out, out - rowSize, rowSize);
      continue;
    }
    rq.source->scanLines(row.data(), unsigned(sourceRow), 1);
    fetched = sourceRow;
    // Index writes keep the other bits of their byte, and padding is never
    // left undefined.
    std::memset(out + written, 0, rowSize - written);
    if (kernel) kernel(context, row.data(), out);
  }
}

bool vectorFormsRun() { return threeByteKernels(KernelForm::Vector).toFour != kPortableThreeByteKernels.toFour; }

void reshapeThreeByteRow(ThreeByteShape shape, KernelForm form, const uint8_t* source, uint8_t* out,
                         size_t width) {
  KernelContext context;
  context.width = width;
  threeByteKernels(form)[shape](context, source, out);
}
