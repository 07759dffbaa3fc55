// kxhost: the command-line host of KxRaster. Loads the module as the host
// application does and drives its raster services.
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "tools/kxhost/commands.h"
#include "tools/kxhost/host_platform.h"
#include "tools/kxhost/json_writer.h"
#include "tools/kxhost/module_host.h"

namespace {

using namespace kxhost;

constexpr int kFailed = 1;
constexpr int kWrongUsage = 2;

constexpr const char* kUsage =
    "usage: kxhost [--json] COMMAND ...\n"
    "  types                    every known raster type and whether the module\n"
    "                           reads and writes it itself\n"
    "  type NAME                the type from the name and, for an existing file,\n"
    "                           from its bytes\n"
    "  info FILE                what the module reports of the image in FILE\n"
    "  convert IN OUT [OPTION]  open IN, convert it, save it to OUT (.bmp)\n"
    "options of convert:\n"
    "  --true-color             output without palette\n"
    "  --brightness B           0 to 100, 50 leaves it\n"
    "  --contrast C             0 to 100, 50 leaves it\n"
    "  --fade F                 percentage of fading towards the fade colour\n"
    "  --fade-color RRGGBB      the fade colour in hexadecimal (default 000000)\n"
    "  --mirror-x, --mirror-y   reverse the columns, the rows\n"
    "  --premultiply            multiply colour by alpha\n"
    "  --linear                 linear brightness and contrast rules\n"
    "  --template FILE          the size, layout and palette of the image in FILE\n"
    "  --size WxH               that size, with the source's layout and no palette\n"
    "--json prints one JSON object; errors go to standard error.\n"
    "The module is KxRaster.qmx beside kxhost, or $KXRASTER_MODULE.\n";

struct UsageError {
  std::string message;
};

struct Command {
  std::string name;
  std::vector<std::string> operands;
  ConvertOptions options;
};

double parseNumber(const std::string& option, const std::string& text) {
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  if (text.empty() || *end != '\0' || !std::isfinite(value))
    throw UsageError{option + " needs a number, not '" + text + "'"};
  return value;
}

uint32_t parseFadeColor(const std::string& text) {
  if (text.size() != 6 || text.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
    throw UsageError{"--fade-color needs six hexadecimal digits RRGGBB, not '" + text + "'"};
  const unsigned long rgb = std::strtoul(text.c_str(), nullptr, 16);
  const uint32_t red = (rgb >> 16) & 0xFF;
  const uint32_t green = (rgb >> 8) & 0xFF;
  const uint32_t blue = rgb & 0xFF;
  return red | green << 8 | blue << 16;
}

unsigned parseDimension(const std::string& text) {
  if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos)
    return 0;
  return unsigned(std::stoul(text));
}

void parseSize(const std::string& text, ConvertOptions& options) {
  const size_t x = text.find_first_of("xX");
  const unsigned width = x == std::string::npos ? 0 : parseDimension(text.substr(0, x));
  const unsigned height = x == std::string::npos ? 0 : parseDimension(text.substr(x + 1));
  if (width == 0 || height == 0)
    throw UsageError{"--size needs WIDTHxHEIGHT in pixels, not '" + text + "'"};
  options.sized = true;
  options.width = width;
  options.height = height;
}

ConvertOptions parseConvertOptions(const std::vector<std::string>& arguments, size_t first) {
  ConvertOptions options;
  for (size_t i = first; i < arguments.size(); ++i) {
    const std::string& option = arguments[i];
    const auto operand = [&]() -> const std::string& {
      if (i + 1 >= arguments.size()) throw UsageError{option + " needs a value"};
      return arguments[++i];
    };
    if (option == "--true-color") {
      options.trueColor = true;
    } else if (option == "--brightness") {
      options.brightness = parseNumber(option, operand());
    } else if (option == "--contrast") {
      options.contrast = parseNumber(option, operand());
    } else if (option == "--fade") {
      options.fade = parseNumber(option, operand());
    } else if (option == "--fade-color") {
      options.fadeColor = parseFadeColor(operand());
    } else if (option == "--mirror-x") {
      options.mirrorX = true;
    } else if (option == "--mirror-y") {
      options.mirrorY = true;
    } else if (option == "--premultiply") {
      options.premultiply = true;
    } else if (option == "--linear") {
      options.linear = true;
    } else if (option == "--template") {
      options.templateFile = operand();
      if (options.templateFile.empty()) throw UsageError{"--template needs a file"};
    } else if (option == "--size") {
      parseSize(operand(), options);
    } else {
      throw UsageError{"unknown option of convert: " + option};
    }
    options.requested = true;
  }
  if (options.sized && !options.templateFile.empty())
    throw UsageError{"--template and --size both describe the output: give one"};
  return options;
}

Command parseCommand(const std::vector<std::string>& arguments) {
  if (arguments.empty()) throw UsageError{"no command given"};
  Command command;
  command.name = arguments[0];
  const auto expectOperands = [&](size_t count) {
    if (arguments.size() < count + 1)
      throw UsageError{command.name + " needs " + std::to_string(count) +
                       (count == 1 ? " operand" : " operands")};
    command.operands.assign(arguments.begin() + 1, arguments.begin() + 1 + std::ptrdiff_t(count));
  };
  if (command.name == "types") {
    if (arguments.size() != 1) throw UsageError{"types takes no operands"};
  } else if (command.name == "type" || command.name == "info") {
    expectOperands(1);
    if (arguments.size() != 2) throw UsageError{command.name + " takes one operand"};
  } else if (command.name == "convert") {
    expectOperands(2);
    command.options = parseConvertOptions(arguments, 3);
  } else {
    throw UsageError{"unknown command: " + command.name};
  }
  return command;
}

void reportError(const Output& out, const std::string& message, bool withUsage) {
  if (out.json) {
    JsonWriter json;
    json.beginObject().key("error").value(message);
    if (withUsage) json.key("usage").value(kUsage);
    json.endObject();
    std::fprintf(stderr, "%s\n", json.text().c_str());
  } else {
    std::fprintf(stderr, "kxhost: %s\n", message.c_str());
    if (withUsage) std::fputs(kUsage, stderr);
  }
}

void run(const Command& command, KxRxRasterServices& services, const Output& out) {
  if (command.name == "types") {
    listTypes(services, out);
  } else if (command.name == "type") {
    describeType(services, command.operands[0], out);
  } else if (command.name == "info") {
    describeImage(services, command.operands[0], out);
  } else {
    convertImage(services, command.operands[0], command.operands[1], command.options, out);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // The module writes its diagnostic trace to standard output.
  std::FILE* own = takeStandardOutput();
  Output out{own ? own : stdout, false};

  std::vector<std::string> arguments;
  for (std::string& argument : utf8Arguments(argc, argv)) {
    if (argument == "--json") {
      out.json = true;
    } else {
      arguments.push_back(std::move(argument));
    }
  }
  if (arguments.size() == 1 && (arguments[0] == "--help" || arguments[0] == "help")) {
    std::fputs(kUsage, out.stream);
    return 0;
  }

  Command command;
  try {
    command = parseCommand(arguments);
  } catch (const UsageError& error) {
    reportError(out, error.message, true);
    return kWrongUsage;
  }

  int status = 0;
  try {
    ModuleHost host(modulePath());
    // Every image is released inside, before the module is shut down.
    try {
      run(command, host.services(), out);
    } catch (const std::exception& failure) {
      reportError(out, failure.what(), false);
      status = kFailed;
    }
  } catch (const HostFailure& failure) {
    reportError(out, failure.what(), false);
    status = kFailed;
  }
  if (std::fflush(out.stream) != 0 && status == 0) status = kFailed;
  return status;
}
