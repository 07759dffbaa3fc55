#pragma once
// The subcommands of kxhost, run against a loaded and initialised module.
// Each writes its results to out, as text or as JSON (one object per line),
// reports what failed on standard error and returns the exit code.
#include <chrono>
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
// --wait ended before the full image of a large file was in place.
constexpr int kTimeUp = 3;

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

// --wait: how long info and export wait for the full image of a large file
// that the module shows at first as a reduced preview.
struct WaitOptions {
  bool wait = false;
  std::chrono::milliseconds timeLimit{60'000};
};

int listTypes(KxRxRasterServices& services, const Output& out);
int describeType(KxRxRasterServices& services, const std::string& name, const Output& out);
// With wait, each image's full image is waited for before it is described.
int describeImages(KxRxRasterServices& services, const std::vector<std::string>& files,
                   const WaitOptions& wait, const Output& out);
// With no option given the source is saved as it is; when the options ask for
// a change that the module could not make, nothing is written. A large file
// is converted from its full image, which the module waits for (and decodes
// itself when its load fails); kxhost shows the wait's progress.
int convertImage(KxRxRasterServices& services, const std::string& input, const std::string& output,
                 const ConvertOptions& options, bool anyOption, const Output& out);
// Renders what the image holds as 8-bit RGBA (a large file's preview, unless
// its full image is waited for) and writes it to output as a PNG file.
int exportImage(KxRxRasterServices& services, const std::string& input, const std::string& output,
                const WaitOptions& wait, const Output& out);

}  // namespace kxhost
