#pragma once
// The subcommands of kxhost, run against a loaded and initialised module.
// Each writes its results to out, as text or as JSON (one object per line),
// reports what failed on standard error and returns the exit code.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "host/kxerror.h"
#include "host/rx_module.h"
#include "tools/kxhost/report.h"

namespace kxhost {

constexpr int kSucceeded = 0;
constexpr int kFailed = 1;
constexpr int kWrongUsage = 2;

struct Output {
  std::FILE* stream;
  bool json;
};

// A failure: "kxhost: MESSAGE" in text or, in JSON, an object
// {"error": MESSAGE} with the members given.
Report failureReport(const std::string& message,
                     const std::vector<std::pair<std::string, std::string>>& members = {});
// Writes the failure on standard error.
void reportError(const Output& out, const Report& failure);
void reportError(const Output& out, const std::string& message,
                 const std::vector<std::pair<std::string, std::string>>& members = {});

// What a host error means, in words, with the module's reason when it gave one.
std::string failureWords(const KxError& error);

struct ConvertOptions {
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

int listTypes(KxRxRasterServices& services, const Output& out);
int describeType(KxRxRasterServices& services, const std::string& name, const Output& out);
int describeImages(KxRxRasterServices& services, const std::vector<std::string>& files,
                   const Output& out);
// With no option given the source is saved as it is; when the options ask for
// a change that the module could not make, nothing is written.
int convertImage(KxRxRasterServices& services, const std::string& input, const std::string& output,
                 const ConvertOptions& options, bool anyOption, const Output& out);
// Renders the image as 8-bit RGBA and writes it to output as a PNG file.
int exportImage(KxRxRasterServices& services, const std::string& input, const std::string& output,
                const Output& out);

}  // namespace kxhost
