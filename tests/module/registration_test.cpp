// initModule and uninitModule: the conversion class, its extension on the
// raster image class and the raster service, made and undone in order.
#include <gtest/gtest.h>

#include <string>

#include "conversion/raster_convert_pe_impl.h"
#include "host/ex_gi_image.h"
#include "host/kx_object_impl.h"
#include "host/kx_smart_ptr.h"
#include "host/raster_convert.h"
#include "host/raster_image.h"
#include "host/service_table.h"
#include "image/ex_gi_raster_image.h"
#include "loader/ex_gi_image_impl.h"
#include "module/ex_raster_module.h"
#include "module/module_entry.h"
#include "module/processing_services.h"
#include "tests/module/module_test_support.h"
#include "tests/support/bmp_builder.h"

namespace {

using kxtest::AbortCalled;
using kxtest::AbortThrows;

// Runs initModule and uninitModule and follows their effects through the class registry, the
// extensions of the raster image class and the service slot. Initialising builds a processing
// services object that gives access to the conversion; uninitialising takes it all back. These
// tables outlive a single module object, so TearDown undoes the registration and checks that
// nothing stays for the next test. The last test needs no registration and asks a raster service
// directly for the format names of loaded images.
constexpr int kServiceSlot = 7;

KxRxObject* attachedExtension() { return KxGiRasterImage::desc()->getX(KxRasterConvertPE::desc()); }

// Asks the registry by name. This can differ from classCache, which keeps its pointer after the
// class has left the registry.
KxRxClass* registeredClass() { return kxrxFindKxRxClass(KxRasterConvertPEImpl::kClassName); }

// A module object from the exported entry, uninitialised and destroyed at the
// end; a fatal error of the host throws AbortCalled meanwhile.
class RegistrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_module = static_cast<KxRasterModuleObject*>(kxrxCreateModuleObject(nullptr));
  }
  void TearDown() override {
    // Runs also after tests that have already uninitialised, so a repeated call has to be
    // harmless. It comes before destroyModule, which ends the object.
    m_module->uninitModule();
    m_module->destroyModule();
    EXPECT_EQ(registeredClass(), nullptr);
    EXPECT_EQ(kxrxGetService(kServiceSlot), nullptr);
  }
  KxRasterModuleObject* m_module = nullptr;
  // As a member it is in force from before SetUp until after TearDown, so fatal errors during the
  // cleanup throw as well.
  AbortThrows m_abortThrows;
};

TEST_F(RegistrationTest, InitRegistersClassExtensionAndService) {
  m_module->initModule();
  ASSERT_NE(m_module->processingServices(), nullptr);

  KxRxClass* cls = registeredClass();
  ASSERT_NE(cls, nullptr);
  EXPECT_EQ(cls, KxRasterConvertPEImpl::classCache());
  EXPECT_EQ(cls->myParent(), KxRasterConvertPE::desc());

  KxRasterConvertPE* conversion = m_module->processingServices()->conversionObject();
  ASSERT_NE(conversion, nullptr);
  EXPECT_EQ(attachedExtension(), conversion);
  EXPECT_NE(dynamic_cast<KxRasterConvertPEImpl*>(conversion), nullptr);
  EXPECT_EQ(conversion->isA(), cls);
  // One reference kept by the module, one by the class it is attached to.
  EXPECT_EQ(kxrxNumRefs(conversion), 2);

  KxRxObject* service = kxrxGetService(kServiceSlot);
  ASSERT_NE(service, nullptr);
  // The service answers with the plain base class, so its real type shows only through the
  // dynamic_cast below.
  EXPECT_EQ(service->isA(), KxRxObject::desc());
  EXPECT_NE(dynamic_cast<KxRxRasterSvrImpl*>(service), nullptr);
  // Unlike the conversion, the service reports no references even while it sits in its slot.
  EXPECT_EQ(kxrxNumRefs(service), 0);
}

// The way a host reaches the conversion: from any raster image object, through
// its class chain, and as a counted KxRasterConvertPE.
TEST_F(RegistrationTest, RasterImagesReachTheConversionThroughTheirClass) {
  m_module->initModule();
  KxSmartPtr<KxGiRasterImage> image = kxrxCreateCounted<KxGiRasterImage, KxExGiRasterImage>();
  // The extension is attached to KxGiRasterImage, while the object is a KxExGiRasterImage: the
  // search has to climb from the object's own class to its base.
  KxRxObject* extension = image->x(KxRasterConvertPE::desc());
  EXPECT_EQ(extension, m_module->processingServices()->conversionObject());

  KxSmartPtr<KxRasterConvertPE> conversion(extension);
  // The smart pointer adds its reference to the two of the module and the class. It goes out of
  // scope before TearDown runs.
  EXPECT_EQ(kxrxNumRefs(conversion.get()), 3);
}

TEST_F(RegistrationTest, UninitUndoesEverythingAndReleasesTheConversionOnce) {
  m_module->initModule();
  // Keeps the conversion alive past uninitModule, so that its count can still be read afterwards.
  KxSmartPtr<KxRasterConvertPE> held(m_module->processingServices()->conversionObject());
  ASSERT_EQ(kxrxNumRefs(held.get()), 3);

  m_module->uninitModule();
  EXPECT_EQ(m_module->processingServices(), nullptr);
  EXPECT_EQ(kxrxGetService(kServiceSlot), nullptr);
  EXPECT_EQ(attachedExtension(), nullptr);
  EXPECT_EQ(registeredClass(), nullptr);
  // The cached pointer now names a deleted class, so it may be compared but not followed.
  EXPECT_NE(KxRasterConvertPEImpl::classCache(), nullptr) << "the cache keeps its value";
  // The module and the class each gave up one reference: 3 - 2 = 1. One release too many would
  // give 0 and delete the object while held still points to it.
  EXPECT_EQ(kxrxNumRefs(held.get()), 1);
}

TEST_F(RegistrationTest, SecondInitAfterUninitRegistersAgain) {
  m_module->initModule();
  m_module->uninitModule();
  m_module->initModule();
  KxRxClass* cls = registeredClass();
  ASSERT_NE(cls, nullptr);
  // After uninitModule the cache still held the deleted class. It has to agree with the registry
  // again, and the new conversion has to report that same class.
  EXPECT_EQ(KxRasterConvertPEImpl::classCache(), cls);
  EXPECT_EQ(m_module->processingServices()->conversionObject()->isA(), cls);
  EXPECT_NE(kxrxGetService(kServiceSlot), nullptr);
}

TEST_F(RegistrationTest, SecondInitWhileRegisteredKeepsTheRegistration) {
  m_module->initModule();
  const KxRasterProcessingServicesImpl* first = m_module->processingServices();
  KxRxObject* service = kxrxGetService(kServiceSlot);
  // The same pointers before and after show that nothing was rebuilt or attached twice, and
  // TearDown's single uninitModule is enough to empty the tables.
  m_module->initModule();
  EXPECT_EQ(m_module->processingServices(), first);
  EXPECT_EQ(kxrxGetService(kServiceSlot), service);
  EXPECT_EQ(attachedExtension(), first->conversionObject());
}

// Someone else registers the name after the module deleted its class: the
// next registration is a fatal error, and nothing of it is left behind.
TEST_F(RegistrationTest, ForeignClassOfTheSameNameIsAClassMismatch) {
  // This first round leaves the cache pointing to the module's deleted class. The next initModule
  // then finds the name registered to a class other than the cached one, which is the mismatch.
  m_module->initModule();
  m_module->uninitModule();
  KxRxClass* foreign =
      newKxRxClass(KxRasterConvertPEImpl::kClassName, u"KxRxObject", 0, nullptr, nullptr, nullptr);
  try {
    m_module->initModule();
    ADD_FAILURE() << "no fatal error";
  } catch (const AbortCalled& abort) {
    EXPECT_EQ(abort.message, u"Class mismatch");
  }
  // The error leaves initModule halfway through, so the services object, the slot and the
  // extension must all be as empty as before the call. The foreign class is not the module's and
  // has to stay registered.
  EXPECT_EQ(m_module->processingServices(), nullptr);
  EXPECT_EQ(kxrxGetService(kServiceSlot), nullptr);
  EXPECT_EQ(attachedExtension(), nullptr);
  EXPECT_EQ(registeredClass(), foreign);
  deleteKxRxClass(foreign);

  // With the name free again, the same module object can register: the failed attempt has not
  // spoiled it.
  m_module->initModule();
  EXPECT_NE(registeredClass(), nullptr);
}

// A loaded image of the host's own, not the module's.
struct ForeignImage : KxExGiImage {
  // The answers are fillers that make the type complete; what counts for the format name is that
  // the object is no KxExGiImageImpl.
  Vimg::Image* image() override { return nullptr; }
  Vimg::Image* setImage(const Vimg::Image&) override { return nullptr; }
  bool reload() override { return false; }
  void setImageOption(int32_t, const int32_t*) override {}
  void* imageOption(int32_t) override { return nullptr; }
  void setDib(Vimg::CDib*) override {}
  Vimg::CDib* dib() const override { return nullptr; }
  int32_t dibNumber() const override { return 0; }
  int32_t dibWidth() const override { return 0; }
  int32_t dibHeight() const override { return 0; }
  void* dibPointer() const override { return nullptr; }
  uint8_t* dibBits() const override { return nullptr; }
  void releaseDib() override {}
  bool isUsingFullImage() const override { return true; }
  // Claims a good load, so a null format name cannot be put down to a failed one.
  bool isLoadOk() const override { return true; }
  uint32_t width() const override { return 0; }
  uint32_t height() const override { return 0; }
  unsigned char resolution(double&, double&) const override { return 0; }
};

TEST(RasterService, NamesTheFormatOfTheModulesLoadedImagesOnly) {
  const KxRxRasterSvrImpl service;
  // Calls go through the host's interface, as the host makes them.
  const KxRxRasterSvr& asHost = service;
  ForeignImage foreign;
  EXPECT_EQ(asHost.imageFormatName(&foreign), nullptr);
  EXPECT_EQ(asHost.imageFormatName(nullptr), nullptr);

  KxSmartPtr<KxExGiImageImpl> loaded;
  // Attaching takes over the reference the new object comes with instead of adding one, so loaded
  // holds the only one and frees the image at the end.
  loaded.attach(KxRxObjectImpl<KxExGiImageImpl>::createObject());
  // A loaded image that has no picture yet gives an empty string, not null: null is the answer for
  // images that are not the module's own.
  const char16_t* none = asHost.imageFormatName(loaded.get());
  ASSERT_NE(none, nullptr);
  EXPECT_EQ(std::u16string(none), u"");
  kxtest::BmpParts parts;
  parts.pixels = kxtest::Bytes(24, 0x5A);
  const kxtest::Bytes bmp = parts.build();
  ASSERT_TRUE(loaded->loadFromMemory(bmp.data(), uint32_t(bmp.size())));
  EXPECT_EQ(std::u16string(asHost.imageFormatName(loaded.get())), u"BMP");
}

}  // namespace
