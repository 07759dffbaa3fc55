// The module object as a host obtains it through the exported entry: the
// singleton, the instance handle, load references and the fixed answers.
#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <vector>

#include "host/rx_module.h"
#include "module/ex_raster_module.h"
#include "module/module_entry.h"

namespace {

// Calls the module's entries directly in the test program, with made-up handle values that the
// tests only compare. The fixture's create stores the new object in m_module and TearDown destroys
// it; the object is a singleton of the process, so one left over would be handed to the next test.
// The tests follow who takes the handle, when a fresh object is built, how load references count
// and how the object answers casts and reference counting.
void* fakeHandle(uintptr_t value) { return reinterpret_cast<void*>(value); }

// Each test starts and ends without a module object.
class ModuleObjectTest : public ::testing::Test {
 protected:
  // Only for use while no module object exists: the check that the variable was cleared holds for
  // the call that builds the singleton, not for a later one.
  KxRxModule* create(void* handle) {
    void* variable = handle;
    KxRxModule* module = kxrxCreateModuleObject(&variable);
    EXPECT_EQ(variable, nullptr) << "the module takes the handle over";
    m_module = module;
    return module;
  }
  void TearDown() override {
    if (m_module) m_module->destroyModule();
  }
  KxRxModule* m_module = nullptr;
};

TEST_F(ModuleObjectTest, SecondCreateReturnsTheSingletonAndLeavesTheVariable) {
  KxRxModule* module = create(fakeHandle(0x1000));
  // The singleton keeps its first handle, so the second one stays in the caller's variable and
  // remains the caller's.
  void* variable = fakeHandle(0x2000);
  EXPECT_EQ(kxrxCreateModuleObject(&variable), module);
  EXPECT_EQ(variable, fakeHandle(0x2000));
  EXPECT_EQ(module->moduleInstance(), fakeHandle(0x1000));
  EXPECT_EQ(kxrxCreateModuleObject(nullptr), module);
}

TEST_F(ModuleObjectTest, DestroyThenCreateBuildsAFreshObject) {
  KxRxModule* module = create(fakeHandle(0x1000));
  module->addLoadReference();
  module->addLoadReference();
  // The two load references do not hold the object back, and the next one starts again from 0.
  module->destroyModule();
  m_module = nullptr;

  KxRxModule* fresh = create(fakeHandle(0x3000));
  EXPECT_EQ(fresh->loadReference(), 0);
  EXPECT_EQ(fresh->moduleInstance(), fakeHandle(0x3000));
}

TEST_F(ModuleObjectTest, NullVariablePointerGivesANullHandle) {
  // Calls the entry itself, because create passes the address of a variable even when the handle
  // is null.
  m_module = kxrxCreateModuleObject(nullptr);
  ASSERT_NE(m_module, nullptr);
  EXPECT_EQ(m_module->moduleInstance(), nullptr);
}

TEST_F(ModuleObjectTest, LoadReferencesCount) {
  KxRxModule* module = create(nullptr);
  EXPECT_EQ(module->loadReference(), 0);
  module->addLoadReference();
  module->addLoadReference();
  module->releaseLoadReference();
  EXPECT_EQ(module->loadReference(), 1);
}

TEST_F(ModuleObjectTest, LoadReferencesCountAtomically) {
  KxRxModule* module = create(nullptr);
  constexpr int kThreads = 8;
  constexpr int kRounds = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([module] {
      // Each round adds two and releases one, so it nets one: 8 threads of 20000 rounds leave
      // 160000. A counter that is not atomic could lose updates and miss that sum.
      for (int i = 0; i < kRounds; ++i) {
        module->addLoadReference();
        module->addLoadReference();
        module->releaseLoadReference();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(module->loadReference(), kThreads * kRounds);
}

TEST_F(ModuleObjectTest, IsTheRasterServicesAndNotCounted) {
  KxRxModule* module = create(nullptr);
  EXPECT_EQ(module->isA(), KxRxRasterServices::desc());
  KxRxRasterServices* services = KxRxRasterServices::cast(module);
  EXPECT_EQ(static_cast<KxRxModule*>(services), module);
  EXPECT_EQ(kxrxNumRefs(module), 0);
  // Counting calls reach the host's default: the object stays alive.
  kxrxAddRef(module);
  kxrxRelease(module);
  // One release more than was added: an object that really counted would have lost its last
  // reference by now, and the isA call below would touch freed memory.
  kxrxRelease(module);
  EXPECT_EQ(module->isA(), KxRxRasterServices::desc());
  EXPECT_EQ(kxrxNumRefs(module), 0);
}

TEST_F(ModuleObjectTest, ReservedQueryIsAlwaysFalse) {
  auto* services = KxRxRasterServices::cast(create(nullptr));
  // The 7 shows whether a query wrote through the pointer.
  uint32_t data = 7;
  EXPECT_FALSE(services->reservedQuery(0, nullptr));
  EXPECT_FALSE(services->reservedQuery(1, &data));
  EXPECT_FALSE(services->reservedQuery(0xFFFFFFFFu, &data));
  EXPECT_EQ(data, 7u);
}

TEST_F(ModuleObjectTest, UninitWithoutInitAndTwiceIsHarmless) {
  auto* module = static_cast<KxRasterModuleObject*>(create(nullptr));
  module->uninitModule();
  module->uninitModule();
  EXPECT_EQ(module->processingServices(), nullptr);
}

TEST_F(ModuleObjectTest, DestroyingAnotherInstanceKeepsTheSingleton) {
  KxRxModule* module = create(nullptr);
  (new KxRasterModuleObject(nullptr))->destroyModule();
  // Destroying the other instance must not clear the singleton, or this call would build a new
  // object and take 0x4000 out of the variable.
  void* variable = fakeHandle(0x4000);
  EXPECT_EQ(kxrxCreateModuleObject(&variable), module);
  EXPECT_EQ(variable, fakeHandle(0x4000));
}

TEST(ApiVersion, Is26000) {
  int32_t version[4] = {-1, -1, -1, -1};
  EXPECT_EQ(kxrxGetApiVersion(&version[0], &version[1], &version[2], &version[3]), 0);
  EXPECT_EQ(version[0], 26);
  EXPECT_EQ(version[1], 0);
  EXPECT_EQ(version[2], 0);
  EXPECT_EQ(version[3], 0);

  // A caller may pass null for the parts it does not want; the others are still written.
  int32_t major = -1;
  EXPECT_EQ(kxrxGetApiVersion(&major, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(major, 26);
}

}  // namespace
