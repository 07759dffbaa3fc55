#pragma once
// The subcommands of kxhost, run against a loaded and initialised module.
// Each writes its result to out, as text or as one JSON object, and returns
// the exit code; failures throw (HostFailure, KxError) for main to report.
#include <cstdint>
#include <cstdio>
#include <string>

#include "host/rx_module.h"

namespace kxhost {

struct Output {
  std::FILE* stream;
  bool json;
};

struct ConvertOptions {
  // Whether any option asks for a conversion; without one the source is
  // saved as it is.
  bool requested = false;
  bool trueColor = false;
  double brightness = 50.0;
  double contrast = 50.0;
  double fade = 0.0;
  uint32_t fadeColor = 0;  // red in bits 0-7, green 8-15, blue 16-23
  bool mirrorX = false;
  bool mirrorY = false;
  bool premultiply = false;
  bool linear = false;
  std::string templateFile;  // empty: none
  bool sized = false;        // a template of width x height
  unsigned width = 0;
  unsigned height = 0;
};

void listTypes(KxRxRasterServices& services, const Output& out);
void describeType(KxRxRasterServices& services, const std::string& name, const Output& out);
void describeImage(KxRxRasterServices& services, const std::string& file, const Output& out);
void convertImage(KxRxRasterServices& services, const std::string& input, const std::string& output,
                  const ConvertOptions& options, const Output& out);

}  // namespace kxhost
