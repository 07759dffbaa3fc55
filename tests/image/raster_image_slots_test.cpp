/*
 * Pins the order of the virtual functions of KxGiRasterImageParam, since a virtual call goes by
 * vtable position and not by name. The position is read out of member function pointers, which
 * works only where their layout is known, so elsewhere the test is skipped. A virtual function
 * added, removed or moved ahead of others shifts the entries after it, and the check fails with
 * their names.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>

#include "host/raster_image.h"

namespace {

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
// Limited to x86 because some other processors, ARM among them, keep the virtual flag in the
// adjustment word instead.
#define KX_ITANIUM_PMF 1

// Under the Itanium C++ ABI a pointer to a virtual member function holds
// 1 + the byte offset of its vtable entry (and an adjustment word). -1 for a
// pointer to a non-virtual function.
template <class Pmf>
std::ptrdiff_t vtableEntry(Pmf pmf) {
  // Two words, the entry and the adjustment; any other size means the pointer is not laid out as
  // assumed.
  static_assert(sizeof(Pmf) == 2 * sizeof(std::ptrdiff_t));
  std::ptrdiff_t words[2];
  std::memcpy(words, &pmf, sizeof words);
  // Function addresses are even under this scheme, so an odd first word marks a virtual function.
  if ((words[0] & 1) == 0) return -1;
  // With 8-byte pointers isA, in entry 2, is stored as 1 + 2 * 8 = 17, and (17 - 1) / 8 gives 2
  // back.
  return (words[0] - 1) / std::ptrdiff_t(sizeof(void*));
}

// subQueryX is protected: named through a derived class.
struct SubQueryXProbe : KxGiRasterImageParam {
  static std::ptrdiff_t entry() { return vtableEntry(&SubQueryXProbe::subQueryX); }
};
#endif

TEST(RasterImageSlotsTest, VirtualOperationsSitInTheHostsSlotOrder) {
#ifndef KX_ITANIUM_PMF
  GTEST_SKIP() << "vtable entries are read the Itanium C++ ABI way";
#else
  using I = KxGiRasterImageParam;
  struct Slot {
    const char* name;
    int slot;
    std::ptrdiff_t entry;
  };
  // A function that is no longer virtual gives -1 and so fails too.
  const Slot slots[] = {
      {"isA", 1, vtableEntry(&I::isA)},
      {"clone", 2, vtableEntry(&I::clone)},
      {"copyFrom", 3, vtableEntry(&I::copyFrom)},
      {"isEqualTo", 4, vtableEntry(&I::isEqualTo)},
      {"comparedTo", 5, vtableEntry(&I::comparedTo)},
      {"subQueryX", 6, SubQueryXProbe::entry()},
      {"pixelWidth", 7, vtableEntry(&I::pixelWidth)},
      {"pixelHeight", 8, vtableEntry(&I::pixelHeight)},
      {"realPixelWidth", 9, vtableEntry(&I::realPixelWidth)},
      {"realPixelHeight", 10, vtableEntry(&I::realPixelHeight)},
      {"usingOriRaster", 11, vtableEntry(&I::usingOriRaster)},
      {"defaultResolution", 12, vtableEntry(&I::defaultResolution)},
      {"colorDepth", 13, vtableEntry(&I::colorDepth)},
      {"numColors", 14, vtableEntry(&I::numColors)},
      {"transparentColor", 15, vtableEntry(&I::transparentColor)},
      {"color", 16, vtableEntry(&I::color)},
      {"paletteDataSize", 17, vtableEntry(&I::paletteDataSize)},
      {"paletteData", 18, vtableEntry(&I::paletteData)},
      {"scanLineSize", 19, vtableEntry(&I::scanLineSize)},
      {"scanLines", 20, vtableEntry(&I::scanLines)},
      {"scanLinesAddr", 21, vtableEntry(&I::scanLinesAddr)},
      {"pixelFormat", 22, vtableEntry(&I::pixelFormat)},
      {"scanLineAlignment", 23, vtableEntry(&I::scanLineAlignment)},
      {"imageParamA", 24, vtableEntry(&I::imageParamA)},
      {"sourceFileName", 25, vtableEntry(&I::sourceFileName)},
      {"imageParamB", 26, vtableEntry(&I::imageParamB)},
      {"crop", 27, vtableEntry(&I::crop)},
      {"imp", 28, vtableEntry(&I::imp)},
      {"internalData", 29, vtableEntry(&I::internalData)},
      {"supportedParams", 30, vtableEntry(&I::supportedParams)},
      {"setImageParamA", 31, vtableEntry(&I::setImageParamA)},
      {"setSourceFileName", 32, vtableEntry(&I::setSourceFileName)},
      {"setImageParamB", 33, vtableEntry(&I::setImageParamB)},
  };
  // Slot 0, the destructor, takes two entries (complete and deleting), so
  // slot s sits in entry s + 1.
  for (const Slot& s : slots) EXPECT_EQ(s.entry, s.slot + 1) << s.name;
#endif
}

}  // namespace
