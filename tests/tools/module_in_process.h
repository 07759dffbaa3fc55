#pragma once
// The module's object in this test's own process, initialised as kxhost
// initialises it: its conversion extension and raster service are installed.
#include <gtest/gtest.h>

#include "host/rx_module.h"
#include "module/module_entry.h"

namespace kxtest {

class ModuleInProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    void* handle = nullptr;
    m_services = KxRxRasterServices::cast(kxrxCreateModuleObject(&handle));
    ASSERT_NE(m_services, nullptr);
    m_services->initModule();
  }
  void TearDown() override {
    if (!m_services) return;
    m_services->uninitModule();
    m_services->destroyModule();
  }

  KxRxRasterServices& services() const { return *m_services; }

 private:
  KxRxRasterServices* m_services = nullptr;
};

}  // namespace kxtest
