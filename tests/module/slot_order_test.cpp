// The host calls the module object, the conversion extension and the raster
// service through their virtual tables, so every operation must sit in the
// slot the host's interface gives it. Under the Itanium C++ ABI (g++ and
// mingw g++) a pointer to a virtual member function holds 1 + the byte offset
// of its table entry; the destructor takes the first two entries, so slot n
// is entry n + 1.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "conversion/raster_convert_pe_impl.h"
#include "loader/ex_gi_image_impl.h"
#include "module/ex_raster_module.h"
#include "module/processing_services.h"

namespace {

template <class F>
int slotOf(F member) {
  static_assert(sizeof(F) == 2 * sizeof(uintptr_t));
  uintptr_t words[2];
  std::memcpy(words, &member, sizeof words);
  if ((words[0] & 1) == 0) return -1;  // not a virtual function
  return int((words[0] - 1) / sizeof(void*)) - 1;
}

struct Slot {
  const char* name;
  int actual;
  int expected;
};

// subQueryX is protected: only a derived class may name it.
struct ObjectAccess : KxRxObject {
  static int subQueryXSlot() { return slotOf(&ObjectAccess::subQueryX); }
};

void expectSlots(const std::vector<Slot>& slots) {
  for (const Slot& slot : slots) EXPECT_EQ(slot.actual, slot.expected) << slot.name;
}

#define KX_SLOT(CLASS, NAME, EXPECTED) \
  Slot { #NAME, slotOf(&CLASS::NAME), EXPECTED }

TEST(SlotOrder, ModuleObjectHasTheThirtyEightOperationsInHostOrder) {
  using M = KxRasterModuleObject;
  expectSlots({
      KX_SLOT(M, isA, 1),
      KX_SLOT(M, clone, 2),
      KX_SLOT(M, copyFrom, 3),
      KX_SLOT(M, isEqualTo, 4),
      KX_SLOT(M, comparedTo, 5),
      Slot{"subQueryX", ObjectAccess::subQueryXSlot(), 6},
      KX_SLOT(M, moduleInstance, 7),
      KX_SLOT(M, destroyModule, 8),
      KX_SLOT(M, initModule, 9),
      KX_SLOT(M, uninitModule, 10),
      KX_SLOT(M, moduleFileName, 11),
      KX_SLOT(M, addRxClass, 12),
      KX_SLOT(M, delRxClass, 13),
      KX_SLOT(M, isKrxExtend, 14),
      KX_SLOT(M, addLoadReference, 15),
      KX_SLOT(M, releaseLoadReference, 16),
      KX_SLOT(M, loadReference, 17),
      KX_SLOT(M, isApplicationLocked, 18),
      KX_SLOT(M, setApplicationLock, 19),
      KX_SLOT(M, status, 20),
      KX_SLOT(M, imageFromMemory, 21),
      KX_SLOT(M, imageFromStream, 22),
      KX_SLOT(M, imageFromFile, 23),
      KX_SLOT(M, createRasterImage, 24),
      KX_SLOT(M, saveImageToFile, 25),
      KX_SLOT(M, saveImageByExtension, 26),
      KX_SLOT(M, reservedQuery, 27),
      KX_SLOT(M, saveImageToStream, 28),
      KX_SLOT(M, supportedImageTypes, 29),
      KX_SLOT(M, isRasterImageTypeSupported, 30),
      KX_SLOT(M, typeExtension, 31),
      KX_SLOT(M, typeFromFileName, 32),
      KX_SLOT(M, typeFromStream, 33),
      KX_SLOT(M, typeFromFile, 34),
      KX_SLOT(M, isFileDecodable, 35),
      KX_SLOT(M, imageFromBitmapHandle, 36),
      KX_SLOT(M, imageFromImagingImage, 37),
  });
}

// The overrides of ExRasterModule and KxRxWin32Module land in the host's
// slots, not in new ones after them.
TEST(SlotOrder, ModuleOverridesAddNoSlots) {
  expectSlots({
      KX_SLOT(ExRasterModule, initModule, 9),
      KX_SLOT(ExRasterModule, uninitModule, 10),
      KX_SLOT(ExRasterModule, reservedQuery, 27),
      KX_SLOT(ExRasterModule, imageFromImagingImage, 37),
      KX_SLOT(KxRasterModuleObject, moduleInstance, 7),
      KX_SLOT(KxRasterModuleObject, destroyModule, 8),
      KX_SLOT(KxRasterModuleObject, moduleFileName, 11),
      KX_SLOT(KxRasterModuleObject, loadReference, 17),
  });
}

TEST(SlotOrder, ConversionExtensionAndRasterService) {
  expectSlots({
      KX_SLOT(KxRasterConvertPEImpl, isA, 1),
      KX_SLOT(KxRasterConvertPEImpl, convertRasterImage, 7),
      KX_SLOT(KxRasterConvertPEImpl, setAdjustmentMode, 8),
      KX_SLOT(KxRasterConvertPEImpl, adjustmentMode, 9),
      KX_SLOT(KxRxRasterSvrImpl, isA, 1),
      KX_SLOT(KxRxRasterSvrImpl, imageFormatName, 7),
      KX_SLOT(KxRasterProcessingServicesImpl, comparedTo, 5),
  });
}

// The host reaches the loaded image behind a file view through these slots.
TEST(SlotOrder, LoadedImageAnswersTheHostsImageInterface) {
  using L = KxExGiImageImpl;
  expectSlots({
      KX_SLOT(L, isA, 1),
      KX_SLOT(L, image, 7),
      KX_SLOT(L, setImage, 8),
      KX_SLOT(L, reload, 9),
      KX_SLOT(L, setImageOption, 10),
      KX_SLOT(L, imageOption, 11),
      KX_SLOT(L, setDib, 12),
      KX_SLOT(L, dib, 13),
      KX_SLOT(L, dibNumber, 14),
      KX_SLOT(L, dibWidth, 15),
      KX_SLOT(L, dibHeight, 16),
      KX_SLOT(L, dibPointer, 17),
      KX_SLOT(L, dibBits, 18),
      KX_SLOT(L, releaseDib, 19),
      KX_SLOT(L, isUsingFullImage, 20),
      KX_SLOT(L, isLoadOk, 21),
      KX_SLOT(L, width, 22),
      KX_SLOT(L, height, 23),
      KX_SLOT(L, resolution, 24),
  });
}

}  // namespace
