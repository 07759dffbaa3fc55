#include "module/ex_raster_module.h"

#include "module/processing_services.h"

ExRasterModule::ExRasterModule() = default;

// The host calls uninitModule before destroyModule; the registration is not
// touched here.
ExRasterModule::~ExRasterModule() = default;

// A second initModule while registered keeps the registration it has, rather
// than leaking it behind a new one.
void ExRasterModule::initModule() {
  if (m_processingServices) return;
  m_processingServices = new KxRasterProcessingServicesImpl;
}

void ExRasterModule::uninitModule() {
  delete m_processingServices;
  m_processingServices = nullptr;
}

bool ExRasterModule::reservedQuery(uint32_t, void*) { return false; }
