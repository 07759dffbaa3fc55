// KxRaster.qmx loaded as a host loads it: from the build's bin folder, the two
// exported entries looked up by name, nothing else visible.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "conversion/raster_convert_pe_impl.h"
#include "host/module_entry_types.h"
#include "host/rx_module.h"
#include "host/service_table.h"
#include "tests/module/module_test_support.h"
#include "tests/support/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using kxtest::Library;

// Loads the built module file as a separate library and works on it from outside. Its entries are
// found by name, and the module object made through them is initialised, uninitialised and
// destroyed while the library is still loaded, because the object's code lives there. What the
// module registers is then looked up from the test program. Further cases try names that must stay
// hidden and a path longer than the host's buffer.
fs::path moduleFileNameOf(const KxRxModule& module) {
  const KxString name = module.moduleFileName();
  return fs::path(std::u16string(name.kwszPtr(), size_t(name.length())));
}

class ModuleLibraryTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so a missing build gives this one
  // message instead of a row of null handles.
  void SetUp() override {
    m_path = kxtest::builtModulePath();
    ASSERT_TRUE(fs::exists(m_path)) << m_path << " is missing: build the KxRaster target";
  }
  fs::path m_path;
};

TEST_F(ModuleLibraryTest, HostLoadsInitialisesAndUnloadsTheModule) {
  Library library(m_path);
  ASSERT_NE(library.handle(), nullptr);
  auto getApiVersion = library.function<KxrxGetApiVersionFunc>("kxrxGetApiVersion");
  auto createModuleObject = library.function<KxrxCreateModuleObjectFunc>("kxrxCreateModuleObject");
  ASSERT_NE(getApiVersion, nullptr);
  ASSERT_NE(createModuleObject, nullptr);

  // The -1 values expose an entry that writes nothing: the three parts would then sum to -3, not
  // 0.
  int32_t major = 0, minor = -1, build = -1, revision = -1;
  EXPECT_EQ(getApiVersion(&major, &minor, &build, &revision), 0);
  EXPECT_EQ(major, 26);
  EXPECT_EQ(minor + build + revision, 0);

  void* handle = library.handle();
  KxRxModule* module = createModuleObject(&handle);
  ASSERT_NE(module, nullptr);
  EXPECT_EQ(handle, nullptr);
  EXPECT_EQ(module->moduleInstance(), library.handle());
  // The comparison is by file identity, so another spelling of the same path passes; that the path
  // is absolute needs its own check.
  EXPECT_TRUE(fs::equivalent(moduleFileNameOf(*module), m_path)) << moduleFileNameOf(*module);
  EXPECT_TRUE(moduleFileNameOf(*module).is_absolute());

  KxRxRasterServices* services = KxRxRasterServices::cast(module);
  ASSERT_NE(services, nullptr);
  EXPECT_TRUE(services->isRasterImageTypeSupported(0x20504D42u));

  module->initModule();
  // This lookup runs in the test program, so it finds the class only if module and program share
  // one set of host tables.
  KxRxClass* cls = kxrxFindKxRxClass(KxRasterConvertPEImpl::kClassName);
  ASSERT_NE(cls, nullptr);
  EXPECT_NE(KxGiRasterImage::desc()->getX(KxRasterConvertPE::desc()), nullptr);
  EXPECT_NE(kxrxGetService(7), nullptr);
  module->uninitModule();
  EXPECT_EQ(kxrxFindKxRxClass(KxRasterConvertPEImpl::kClassName), nullptr);
  EXPECT_EQ(KxGiRasterImage::desc()->getX(KxRasterConvertPE::desc()), nullptr);
  EXPECT_EQ(kxrxGetService(7), nullptr);
  module->destroyModule();
}

TEST_F(ModuleLibraryTest, ExportsNothingButTheEntries) {
  Library library(m_path);
  ASSERT_NE(library.handle(), nullptr);
  for (const char* hidden : {
           "_ZN14ExRasterModuleC2Ev",                   // ExRasterModule::ExRasterModule()
           "_ZN21KxRasterConvertPEImpl10classCacheEv",  // KxRasterConvertPEImpl::classCache()
           "_ZTV14ExRasterModule",                      // its virtual table
           "_ZN30KxRasterProcessingServicesImplC1Ev",
       }) {
    EXPECT_EQ(library.symbol(hidden), nullptr) << hidden;
  }
}

// The host's path buffer holds 260 units: a longer module path comes back
// cut to 259.
TEST_F(ModuleLibraryTest, LongModulePathIsCutToTheBuffer) {
#if defined(_WIN32)
  GTEST_SKIP() << "Windows loads such paths only in the \\\\?\\ form";
#else
  const kxtest::TempFolder root("kxraster_long");
  // The length comes from nesting, since common file systems limit a single name to 255 bytes.
  // Each round adds 41 bytes, a separator and 40 letters, so the cut at 259 falls inside the
  // folder part.
  fs::path folder = root.path();
  while (folder.native().size() < 300) folder /= std::string(40, 'd');
  fs::create_directories(folder);
  const fs::path copy = folder / "KxRaster.qmx";
  fs::copy_file(m_path, copy);
  {
    // The inner scope unloads the library before root removes the folder that holds its file.
    Library library(copy);
    ASSERT_NE(library.handle(), nullptr);
    void* handle = library.handle();
    KxRxModule* module =
        library.function<KxrxCreateModuleObjectFunc>("kxrxCreateModuleObject")(&handle);
    const KxString name = module->moduleFileName();
    EXPECT_EQ(name.length(), 259);
    EXPECT_EQ(name.toUtf8(), copy.native().substr(0, 259));
    module->destroyModule();
  }
#endif
}

}  // namespace
