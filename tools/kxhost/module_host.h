#pragma once
// Loads KxRaster.qmx as the host application does: the library, its module
// object through kxrxCreateModuleObject, initModule before any work, and
// uninitModule, destroyModule and unloading at the end.
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "host/rx_module.h"
#include "tools/kxhost/host_platform.h"

namespace kxhost {

// The host interface version kxhost speaks and requires of a module.
constexpr int32_t kInterfaceVersion = 26;

// A failure that kxhost reports with exit code 1.
class HostFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// $KXRASTER_MODULE when set, else KxRaster.qmx beside the program.
std::filesystem::path modulePath();

class ModuleHost {
 public:
  // Throws HostFailure when the module cannot be loaded or initialised.
  explicit ModuleHost(const std::filesystem::path& path);
  ~ModuleHost();
  ModuleHost(const ModuleHost&) = delete;
  ModuleHost& operator=(const ModuleHost&) = delete;

  KxRxRasterServices& services() const { return *m_services; }

 private:
  void unload();

  LibraryHandle m_library;
  KxRxModule* m_module = nullptr;
  KxRxRasterServices* m_services = nullptr;
};

}  // namespace kxhost
