/*
 * Finds the module library, brings it up and takes it down again. The constructor opens the
 * library, checks its entries and interface version, creates the module object and initialises it;
 * the destructor undoes this in reverse. unload() is shared by both and copes with a module only
 * partly brought up.
 */
#include "tools/kxhost/module_host.h"

#include <exception>

#include "host/module_entry_types.h"

namespace fs = std::filesystem;

namespace kxhost {

fs::path modulePath() {
  if (auto configured = environmentPath("KXRASTER_MODULE")) return *configured;
  return executablePath().parent_path() / "KxRaster.qmx";
}

ModuleHost::ModuleHost(const fs::path& path) {
  std::string error;
  m_library = openLibrary(path, error);
  if (!m_library.handle) throw HostFailure(error);

  const auto getApiVersion =
      reinterpret_cast<KxrxGetApiVersionFunc>(librarySymbol(m_library, "kxrxGetApiVersion"));
  const auto createModuleObject = reinterpret_cast<KxrxCreateModuleObjectFunc>(
      librarySymbol(m_library, "kxrxCreateModuleObject"));
  int32_t major = 0, minor = 0, build = 0, revision = 0;
  if (!getApiVersion || !createModuleObject) {
    // A constructor that throws gets no destructor call, so each failure from here on has to
    // unload by itself.
    unload();
    throw HostFailure(utf8FromPath(path) + " is not a module: its entries are missing");
  }
  getApiVersion(&major, &minor, &build, &revision);
  // Checked before createModuleObject, because an object built for another interface version could
  // not be called reliably through these headers.
  if (major != kInterfaceVersion) {
    unload();
    throw HostFailure(utf8FromPath(path) + " was built for interface version " +
                      std::to_string(major) + ", not " + std::to_string(kInterfaceVersion));
  }

  // The module takes the handle over and clears the variable; the library
  // handle itself stays ours to unload.
  void* instanceHandle = m_library.handle;
  m_module = createModuleObject(&instanceHandle);
  m_services = m_module ? KxRxRasterServices::cast(m_module) : nullptr;
  if (!m_services) {
    unload();
    throw HostFailure(utf8FromPath(path) + " gave no raster services module object");
  }
  try {
    m_module->initModule();
  } catch (const std::exception& failure) {
    unload();
    throw HostFailure(std::string("the module failed to initialise: ") + failure.what());
  }
}

ModuleHost::~ModuleHost() {
  // Reached only after a complete construction, so m_module is set and initialised.
  m_module->uninitModule();
  unload();
}

void ModuleHost::unload() {
  // The object goes before the library because its code lives there. It is null when construction
  // stopped before creating it.
  if (m_module) m_module->destroyModule();
  m_module = nullptr;
  m_services = nullptr;
  closeLibrary(m_library);
  m_library = {};
}

}  // namespace kxhost
