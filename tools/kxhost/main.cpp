// kxhost: the command-line host of KxRaster. Loads the module as the host
// application does and drives its raster services.
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include "host/kxerror.h"
#include "host/kxmemory.h"
#include "tools/kxhost/commands.h"
#include "tools/kxhost/host_platform.h"
#include "tools/kxhost/module_host.h"

namespace {

using namespace kxhost;

// Several values in this text repeat ones held in code: the 60 seconds of WaitOptions, the level
// of 50 and the black fade colour of ConvertOptions, and exit statuses 0 to 3 of commands.h.
// Changing one means changing the other.
constexpr const char* kUsage =
    "usage: kxhost [OPTION]... COMMAND [ARGUMENT]...\n"
    "commands:\n"
    "  types                    every known raster type and whether the module\n"
    "                           reads and writes it itself\n"
    "  type NAME                the type from the name and, for a file, from its\n"
    "                           bytes\n"
    "  info FILE...             a line on each image, then what the module reports\n"
    "                           of it\n"
    "  convert IN OUT           open IN, convert it as the options of convert say,\n"
    "                           save it to OUT (.bmp)\n"
    "  export IN OUT            write the pixels of IN to OUT (.png) in 8-bit RGBA\n"
    "                           (of a large file shown as a preview, the preview's)\n"
    "options (anywhere on the line; -- ends them):\n"
    "  --json                   JSON output: one object per line, one per file\n"
    "  --trace                  let the module's diagnostic trace (the character\n"
    "                           codes of a large file's path, one a line, at each\n"
    "                           look at its loader) through to standard output\n"
    "  --max-image-bytes N      the most one decoded image may take (default 4G);\n"
    "                           N in bytes or with K, M, G or T (powers of 1024)\n"
    "  -h, --help               this text\n"
    "  --version                the version of kxhost\n"
    "options of info and export:\n"
    "  --wait [SECONDS]         wait up to SECONDS (default 60; a number such as 5\n"
    "                           or 0.5) for the full image of a large file that\n"
    "                           is shown at first as a preview, then go on\n"
    "options of convert:\n"
    "  --true-color             output without palette\n"
    "  --brightness B           0 to 100; 50 leaves it\n"
    "  --contrast C             0 to 100; 50 leaves it\n"
    "  --fade F                 0 to 100: percentage of fading towards the fade colour\n"
    "  --fade-color RRGGBB      the fade colour in hexadecimal (default 000000)\n"
    "  --mirror-x, --mirror-y   reverse the columns, the rows\n"
    "  --premultiply            multiply colour by alpha\n"
    "  --linear                 linear brightness and contrast rules\n"
    "  --template FILE          the size, layout and palette of the image in FILE\n"
    "  --size WxH               that size, with the source's layout and no palette\n"
    "An option's value follows it or is joined to it with '=' (--size=64x64).\n"
    "Exit status: 0 done, 1 failed (the reason goes to standard error; also a\n"
    "full image whose load failed), 2 wrong usage (also an OUT whose name is not\n"
    "of the type its command writes: .bmp for convert, .png for export), 3 the\n"
    "time of --wait was up before the full image was in place. The module is\n"
    "KxRaster.qmx beside kxhost, or $KXRASTER_MODULE.\n";

// Thrown by the parsers below and caught in main around parseCommand alone. It does not derive
// from std::exception, so one thrown later, while a command runs, would pass every handler there.
struct UsageError {
  std::string message;
};

// The parsed command line. Unless help or version is set, parseCommand returns it with a known
// command name and the number of operands that command needs, which run relies on when it indexes
// them.
struct Command {
  bool help = false;
  bool version = false;
  unsigned long long maxImageBytes = 0;  // 0: the module's default
  std::string name;
  std::vector<std::string> operands;
  ConvertOptions options;
  std::string firstConvertOption;  // empty: none given
  WaitOptions wait;
};

// Reads a level as strtod does, so "12.5" and "1e1" are both accepted. Both bounds belong to the
// range.
double parseLevel(const std::string& option, const std::string& text) {
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  // An empty text would otherwise read as 0, since strtod stops at once on the terminator. NaN has
  // to be refused here because both range comparisons below are false for it.
  if (text.empty() || *end != '\0' || !std::isfinite(value))
    throw UsageError{option + " needs a number from 0 to 100, not '" + text + "'"};
  if (value < 0.0 || value > 100.0)
    throw UsageError{option + " is 0 to 100, not " + text};
  return value;
}

// Turns RRGGBB, with red highest, into the order ConvertOptions keeps, with red lowest: "FF8000"
// gives red FF, green 80 and blue 00, packed as 0x0080FF.
uint32_t parseFadeColor(const std::string& text) {
  // The digits are checked first because strtoul alone would take a sign, leading spaces or an
  // "0x" prefix.
  if (text.size() != 6 || text.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
    throw UsageError{"--fade-color needs six hexadecimal digits RRGGBB, not '" + text + "'"};
  const unsigned long rgb = std::strtoul(text.c_str(), nullptr, 16);
  const uint32_t red = (rgb >> 16) & 0xFF;
  const uint32_t green = (rgb >> 8) & 0xFF;
  const uint32_t blue = rgb & 0xFF;
  return red | green << 8 | blue << 16;
}

// Returns 0 for anything that is not a plain decimal number, which parseSize treats like a written
// 0. Nine digits at most, 999999999, fit 32 bits, so neither stoul nor the conversion can
// overflow.
unsigned parseDimension(const std::string& text) {
  if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos)
    return 0;
  return unsigned(std::stoul(text));
}

void parseSize(const std::string& text, ConvertOptions& options) {
  // Splits at the first x: "64x48" gives 64 and 48, while "64x48x2" leaves "48x2" as the height,
  // which is no number and so is refused.
  const size_t x = text.find_first_of("xX");
  const unsigned width = x == std::string::npos ? 0 : parseDimension(text.substr(0, x));
  const unsigned height = x == std::string::npos ? 0 : parseDimension(text.substr(x + 1));
  if (width == 0 || height == 0)
    throw UsageError{"--size needs WIDTHxHEIGHT in pixels, not '" + text + "'"};
  // The options are changed only once both dimensions are valid.
  options.sized = true;
  options.width = width;
  options.height = height;
}

// The most --wait takes: well within what milliseconds count.
constexpr double kLongestWaitSeconds = 1e6;

// Accepts digits with at most one point and at least one digit: "5", "0.5" and ".5" pass, while
// "", ".", "-1" and "1e3" do not. parseCommand also uses it to decide whether the argument after
// --wait is its value, so widening it would take more file names for numbers.
bool isSeconds(const std::string& text) {
  const size_t point = text.find('.');
  return text.find_first_not_of("0123456789.") == std::string::npos &&
         text.find_first_of("0123456789") != std::string::npos &&
         (point == std::string::npos || text.find('.', point + 1) == std::string::npos);
}

std::chrono::milliseconds parseSeconds(const std::string& text) {
  if (!isSeconds(text)) throw UsageError{"--wait needs a number of seconds such as 5 or 0.5, not '" + text + "'"};
  const double seconds = std::strtod(text.c_str(), nullptr);
  // Checked before the conversion to milliseconds, so even a digit string too long for a double,
  // which strtod reads as infinity, ends here and never reaches llround.
  if (seconds > kLongestWaitSeconds)
    throw UsageError{"--wait is at most " + std::to_string(int(kLongestWaitSeconds)) + " seconds, not " + text};
  // Rounds to the nearest millisecond: 0.5 becomes 500, and 0.0004 becomes 0, which still asks for
  // the full image once.
  return std::chrono::milliseconds(std::llround(seconds * 1000.0));
}

// Digits, then optionally K, M, G or T (powers of 1024), each optionally
// followed by "iB" or "B".
unsigned long long parseByteCount(const std::string& text) {
  const UsageError wrong{"--max-image-bytes needs a count of bytes such as 512M or 2G, not '" +
                         text + "'"};
  const size_t digits = text.find_first_not_of("0123456789");
  // A position of 0 means that the text starts with something other than a digit, as "G" and "-1"
  // do.
  if (text.empty() || digits == 0) throw wrong;
  std::string unit = digits == std::string::npos ? "" : text.substr(digits);
  for (char& c : unit) c = char(std::toupper(static_cast<unsigned char>(c)));
  // The unit is in capitals by now, so "KiB" arrives as "KIB" and "KB" as "KB", and both shrink to
  // "K". The length tests leave a lone "B" alone for the last branch to accept as plain bytes, and
  // "IB" becomes "I", which is refused.
  if (unit.ends_with("IB") && unit.size() == 3) unit.resize(1);
  if (unit.ends_with('B') && unit.size() == 2) unit.resize(1);
  int shift = 0;
  if (unit == "K") {
    shift = 10;
  } else if (unit == "M") {
    shift = 20;
  } else if (unit == "G") {
    shift = 30;
  } else if (unit == "T") {
    shift = 40;
  } else if (!unit.empty() && unit != "B") {
    throw wrong;
  }
  const std::string number = text.substr(0, digits);
  constexpr unsigned long long kMost = std::numeric_limits<unsigned long long>::max();
  // Nineteen digits fit 64 bits, so the length test keeps stoull from throwing. The second test
  // keeps the shift from losing high bits: with T the limit is 16777215, as 16777216 shifted by 40
  // would be 2 to the power 64.
  if (number.size() > 19 || std::stoull(number) > (kMost >> shift))
    throw UsageError{"--max-image-bytes " + text + " is more than can be counted"};
  const unsigned long long bytes = std::stoull(number) << shift;
  // Refusing 0 leaves it free to mean in Command that no limit was given.
  if (bytes == 0) throw UsageError{"--max-image-bytes must be at least 1 byte"};
  return bytes;
}

// Sets the convert option name from its value; false when it is none.
bool parseConvertOption(const std::string& name, const std::string* value,
                        ConvertOptions& options) {
  if (name == "--true-color") {
    options.trueColor = true;
  } else if (name == "--brightness") {
    options.brightness = parseLevel(name, *value);
  } else if (name == "--contrast") {
    options.contrast = parseLevel(name, *value);
  } else if (name == "--fade") {
    options.fade = parseLevel(name, *value);
  } else if (name == "--fade-color") {
    options.fadeColor = parseFadeColor(*value);
  } else if (name == "--mirror-x") {
    options.mirrorX = true;
  } else if (name == "--mirror-y") {
    options.mirrorY = true;
  } else if (name == "--premultiply") {
    options.premultiply = true;
  } else if (name == "--linear") {
    options.linear = true;
  } else if (name == "--template") {
    if (value->empty()) throw UsageError{"--template needs a file"};
    options.templateFile = *value;
  } else if (name == "--size") {
    parseSize(*value, options);
  } else {
    return false;
  }
  return true;
}

// Has to name each option whose branch in parseConvertOption reads the value. One left out would
// have its joined value refused and, without one, reach its parser with an empty text. --wait is
// absent because its value is optional.
bool takesValue(const std::string& name) {
  for (const char* option : {"--max-image-bytes", "--brightness", "--contrast", "--fade",
                             "--fade-color", "--template", "--size"}) {
    if (name == option) return true;
  }
  return false;
}

// Whether name ends in the extension, in any case (".BMP" too).
bool endsIn(const std::string& name, const std::string& extension) {
  // Keeps the subtraction below from wrapping when the name is shorter than the extension.
  if (name.size() < extension.size()) return false;
  std::string end = name.substr(name.size() - extension.size());
  for (char& c : end) c = char(std::tolower(static_cast<unsigned char>(c)));
  // Only the name is lowered, so callers have to give the extension in lower case.
  return end == extension;
}

// Options may stand anywhere among the command and its operands, as with
// getopt_long; "--" makes every later argument an operand.
Command parseCommand(const std::vector<std::string>& arguments) {
  Command command;
  std::vector<std::string> words;
  bool optionsEnded = false;
  for (size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    // A lone "-" is shorter than two characters and so counts as a word, not an option.
    if (optionsEnded || argument.size() < 2 || argument[0] != '-') {
      words.push_back(argument);
      continue;
    }
    if (argument == "--") {
      optionsEnded = true;
      continue;
    }
    // Only long options split at '='. Without one, equals is npos and substr takes the whole
    // argument as the name.
    const size_t equals = argument.starts_with("--") ? argument.find('=') : std::string::npos;
    const std::string name = argument.substr(0, equals);
    std::string value;
    if (takesValue(name)) {
      if (equals != std::string::npos) {
        value = argument.substr(equals + 1);
      } else if (i + 1 < arguments.size()) {
        // Takes the next argument whatever it looks like, so in "--brightness -5" the -5 reaches
        // parseLevel, which reports the range.
        value = arguments[++i];
      } else {
        throw UsageError{name + " needs a value"};
      }
    } else if (equals != std::string::npos && name != "--wait") {
      throw UsageError{name + " takes no value"};
    }
    if (name == "-h" || name == "--help") {
      command.help = true;
    } else if (name == "--version") {
      command.version = true;
    } else if (name == "--json" || name == "--trace") {
      // Read before parsing, so that usage errors come as JSON too and the
      // module's output is placed before it is loaded.
    } else if (name == "--max-image-bytes") {
      command.maxImageBytes = parseByteCount(value);
    } else if (name == "--wait") {
      // Its value is optional: joined with '=', or the next argument when
      // that is a number (a file named so follows "--").
      command.wait.wait = true;
      if (equals != std::string::npos) {
        command.wait.timeLimit = parseSeconds(argument.substr(equals + 1));
      } else if (i + 1 < arguments.size() && isSeconds(arguments[i + 1])) {
        command.wait.timeLimit = parseSeconds(arguments[++i]);
      }
    } else if (parseConvertOption(name, &value, command.options)) {
      // Keeps the first name for two uses: the message when the command is not convert, and run's
      // test of whether any convert option was given, even one set to its default value.
      if (command.firstConvertOption.empty()) command.firstConvertOption = name;
    } else {
      throw UsageError{"unknown option '" + argument + "'"};
    }
  }
  // Help and version need no command, so they return before those checks; a bad option on the same
  // line has already thrown by now.
  if (command.help || command.version) return command;

  if (words.empty()) throw UsageError{"no command given"};
  command.name = words[0];
  command.operands.assign(words.begin() + 1, words.end());
  const size_t count = command.operands.size();
  if (command.name == "types") {
    if (count != 0) throw UsageError{"types takes no operands"};
  } else if (command.name == "type") {
    if (count != 1) throw UsageError{"type takes one name"};
  } else if (command.name == "info") {
    if (count == 0) throw UsageError{"info needs at least one file"};
  } else if (command.name == "convert") {
    if (count != 2) throw UsageError{"convert needs IN and OUT"};
    // The output name is checked here, before the module is loaded or a file opened, so a wrong
    // one counts as wrong usage and not as a failed conversion.
    if (!endsIn(command.operands[1], ".bmp"))
      throw UsageError{"convert writes BMP files: OUT must end in .bmp, not '" + command.operands[1] + "'"};
    if (command.options.sized && !command.options.templateFile.empty())
      throw UsageError{"--template and --size both describe the output: give one"};
  } else if (command.name == "export") {
    if (count != 2) throw UsageError{"export needs IN and OUT"};
    if (!endsIn(command.operands[1], ".png"))
      throw UsageError{"export writes PNG files: OUT must end in .png, not '" + command.operands[1] + "'"};
  } else {
    throw UsageError{"unknown command '" + command.name + "'"};
  }
  // Options are gathered before the command is known to be valid, as they may stand ahead of it,
  // so whether they belong to it can be tested only here. "info a.bmp --size=4x4" is refused
  // rather than run with the size ignored.
  if (command.name != "convert" && !command.firstConvertOption.empty())
    throw UsageError{command.firstConvertOption + " is an option of convert, not of " +
                     command.name};
  if (command.wait.wait && command.name != "info" && command.name != "export")
    throw UsageError{"--wait is an option of info and export, not of " + command.name};
  return command;
}

// Indexes the operands without a check because parseCommand has matched their count to the
// command. The name is known to be valid too, so what is left at the end is convert.
int run(const Command& command, KxRxRasterServices& services, const Output& out) {
  if (command.name == "types") return listTypes(services, out);
  if (command.name == "type") return describeType(services, command.operands[0], out);
  if (command.name == "info") return describeImages(services, command.operands, command.wait, out);
  if (command.name == "export")
    return exportImage(services, command.operands[0], command.operands[1], command.wait, out);
  return convertImage(services, command.operands[0], command.operands[1], command.options,
                      !command.firstConvertOption.empty(), out);
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> arguments = utf8Arguments(argc, argv);
  bool json = false;
  bool trace = false;
  // A first look for the two options that must be known before parsing. It stops at "--", after
  // which "--json" is the name of a file.
  for (const std::string& argument : arguments) {
    if (argument == "--") break;
    json = json || argument == "--json";
    trace = trace || argument == "--trace";
  }
  // The module writes its diagnostic trace to standard output.
  std::FILE* own = takeStandardOutput(trace ? ModuleOutput::shown : ModuleOutput::dropped);
  // Without a stream of its own kxhost goes on with stdout rather than give up.
  const Output out{own ? own : stdout, json};

  Command command;
  try {
    command = parseCommand(arguments);
  } catch (const UsageError& error) {
    Report usage = failureReport(error.message, {{"help", "kxhost --help"}});
    // The hint is added to the summary as well as given as the help member.
    usage.summary += " (try 'kxhost --help')";
    reportError(out, usage);
    return kWrongUsage;
  }
  if (command.help || command.version) {
    const std::string version = "kxhost " KXRASTER_VERSION
                                ", for raster modules of interface version " +
                                std::to_string(kInterfaceVersion) + "\n";
    // Help wins when both options are given.
    writeText(out.stream, command.help ? kUsage : version);
    return std::fflush(out.stream) == 0 ? kSucceeded : kFailed;
  }
  // Set before the module is loaded, so the limit holds for the first image decoded.
  if (command.maxImageBytes != 0) kxrxSetDecodedBytesLimit(command.maxImageBytes);

  int status = kSucceeded;
  try {
    // The two levels of try give the order of release: an exception from run unwinds its images
    // and is reported while host still exists, and host is destroyed only when the outer block
    // ends. The outer handler is for a HostFailure from finding or starting the module, when there
    // is no host to run a command against.
    ModuleHost host(modulePath());
    // Every image is released inside, before the module is shut down.
    try {
      status = run(command, host.services(), out);
    } catch (const HostFailure& failure) {
      reportError(out, failure.what());
      status = kFailed;
    } catch (const KxError& error) {
      reportError(out, failureWords(error));
      status = kFailed;
    } catch (const std::bad_alloc&) {
      reportError(out, "not enough memory");
      status = kFailed;
    } catch (const std::exception& failure) {
      reportError(out, failure.what());
      status = kFailed;
    }
  } catch (const HostFailure& failure) {
    reportError(out, failure.what());
    status = kFailed;
  }
  // Buffered output may fail only now, on a full disk for example, and that must not end as
  // success. A status already set, such as 3 for a wait that ran out, is kept.
  if (std::fflush(out.stream) != 0 && status == 0) status = kFailed;
  return status;
}
