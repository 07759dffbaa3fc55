#include "tools/kxhost/commands.h"

#include <cxxabi.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <string_view>
#include <typeinfo>
#include <vector>

#include "host/kx_object_impl.h"
#include "host/kx_smart_ptr.h"
#include "host/kxerror.h"
#include "host/kxmemory.h"
#include "host/plain_array.h"
#include "host/raster_convert.h"
#include "host/raster_image.h"
#include "host/vimg.h"
#include "tools/kxhost/host_platform.h"
#include "tools/kxhost/json_writer.h"
#include "tools/kxhost/loaded_image.h"
#include "tools/kxhost/module_host.h"
#include "tools/kxhost/render.h"

namespace kxhost {

namespace {

// The code for no type. typeField writes it as null in JSON and as "none" in text, and
// describeType uses it for a file whose bytes it does not read.
constexpr uint32_t kNoType = 0xFFFFFFFFu;

// The type codes the host knows by name, in the order the host lists them.
constexpr uint32_t kKnownTypes[] = {0x20504D42u, 0x4745504Au, 0x20414754u, 0x20464947u,
                                    0x20474E50u, 0x204F4349u, 0x46464954u};

// The four characters of a type code, lowest byte first.
std::string typeCodeText(uint32_t type) {
  // For 0x20504D42 the loop takes the bytes 42, 4D, 50, 20 in turn and gives "BMP " with its
  // trailing space.
  std::string text;
  for (int i = 0; i < 4; ++i) {
    const char c = char((type >> (8 * i)) & 0xFF);
    // Bytes outside printable ASCII become '?', so the result has four characters whatever the
    // code. Different codes can therefore look alike here, which is why the reports also give the
    // number.
    text += c >= 0x20 && c < 0x7F ? c : '?';
  }
  return text;
}

std::string hexText(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08" PRIX32, value);
  return text;
}

// For a code of four spaces find_last_not_of gives npos, and npos + 1 wraps to 0, so the text
// becomes empty rather than the resize failing.
std::string trimmedTypeCode(uint32_t type) {
  std::string code = typeCodeText(type);
  code.resize(code.find_last_not_of(' ') + 1);
  return code;
}

// JSON gets the code, number and hex form as a group; text gets one line such as "BMP
// 0x20504D42", or "none  0xFFFFFFFF" for kNoType.
Field typeField(const std::string& name, uint32_t type) {
  return {name,
          Fields{{"code", type == kNoType ? Value(nullptr) : typeCodeText(type)},
                 {"value", type},
                 {"hex", hexText(type)}},
          InText::inPlace,
          (type == kNoType ? "none" : trimmedTypeCode(type)) + "  " + hexText(type)};
}

void print(std::FILE* stream, bool json, const Report& report) {
  writeText(stream, json ? reportJson(report) : reportText(report));
}

// following: it comes after another report of the same run, which text sets
// apart with a blank line.
void printReport(const Output& out, const Report& report, bool following = false) {
  if (following && !out.json) writeText(out.stream, "\n");
  print(out.stream, out.json, report);
}

KxString kxPath(const std::string& utf8) { return KxString::fromUtf8(utf8); }

// The class of the image object as the source code names it, without the
// counting wrapper around it.
std::string imageKind(const KxGiRasterImage& image) {
  // Applied to a reference to a polymorphic class, typeid names the object's actual class, not
  // KxGiRasterImage.
  const char* mangled = typeid(image).name();
  int status = 0;
  // __cxa_demangle allocates its result with malloc and leaves it to the caller, hence std::free
  // as the deleter. On failure the mangled name is used instead.
  std::unique_ptr<char, decltype(&std::free)> demangled(
      abi::__cxa_demangle(mangled, nullptr, nullptr, &status), &std::free);
  std::string name = status == 0 && demangled ? demangled.get() : mangled;
  // Cuts the prefix and the closing bracket, so that KxRxObjectImpl<Name> becomes Name; a class
  // without the wrapper keeps its name as it is.
  constexpr std::string_view kWrapper = "KxRxObjectImpl<";
  if (name.starts_with(kWrapper) && name.ends_with('>'))
    name = name.substr(kWrapper.size(), name.size() - kWrapper.size() - 1);
  return name;
}

// What a status means when the module gave no reason with it.
std::string statusWords(Kxcore::ErrorStatus status) {
  switch (status) {
    case Kxcore::eEndOfFile: return "it is truncated";
    case Kxcore::eInvalidImageData: return "it is corrupt";
    case Kxcore::eUnknownImageFormat: return "not a raster file it can read";
    case Kxcore::eImageTooLarge: return "it is too large";
    case Kxcore::eOverDecodedBytesLimit: return "it takes more than one image may";
    case Kxcore::eOutOfMemory: return "not enough memory";
    case Kxcore::ePixelFormatNotConvertible: return "the pixel layout cannot be converted";
    case Kxcore::eCantOpenFile: return "it cannot be opened";
    case Kxcore::eFileWriteError: return "it cannot be written";
    case Kxcore::eFileSeekError:
    case Kxcore::eFileReadError: return "it cannot be read";
    default: return "the module failed with status " + std::to_string(int(status));
  }
}

// The module's reasons are whole statements of why ("the file ends inside
// its headers"); a status name in front of them would say it twice.
std::string wordsFor(Kxcore::ErrorStatus status, const KxString& reason) {
  return reason.isEmpty() ? statusWords(status) : reason.toUtf8();
}

// Why the module failed, from its failure record; fallback when it recorded
// nothing.
std::string recordedFailureWords(const std::string& fallback) {
  // The record is the module's last failure, whichever call made it. Callers must clear it just
  // before the call they ask about, or an older failure would be given as the reason for this one.
  const KxFailure failure = kxrxLastFailure();
  if (failure.status == Kxcore::eOk) return fallback;
  std::string words = wordsFor(failure.status, failure.reason);
  // The hint goes after the module's own reason as well as after the stock words, because this is
  // the limit the option raises.
  if (failure.status == Kxcore::eOverDecodedBytesLimit) words += " (--max-image-bytes raises that limit)";
  return words;
}

// Gives an image or throws HostFailure; callers need no null check. A file that cannot be read is
// turned down before the module sees it, with the host's own words.
KxSmartPtr<KxGiRasterImage> openImage(KxRxRasterServices& services, const std::string& file) {
  const std::string prefix = "cannot open " + file + ": ";
  const std::string problem = unreadableReason(pathFromUtf8(file));
  if (!problem.empty()) throw HostFailure(prefix + problem);
  kxrxClearLastFailure();
  KxSmartPtr<KxGiRasterImage> image;
  try {
    image = services.imageFromFile(kxPath(file), nullptr);
  } catch (const KxError& error) {
    throw HostFailure(prefix + failureWords(error));
  }
  // An empty result without an exception is the module's other way to fail; the reason then comes
  // from the record cleared above.
  if (!image) throw HostFailure(prefix + recordedFailureWords("the module gave no image"));
  return image;
}

std::string sizeText(const KxGiRasterImage& image) {
  return std::to_string(image.pixelWidth()) + " \u00D7 " + std::to_string(image.pixelHeight());
}

// Depth and palette: "8-bit with a palette of 252 colours", "24-bit true colour".
std::string layoutText(const KxGiRasterImage& image) {
  const std::string depth = std::to_string(image.colorDepth()) + "-bit";
  const unsigned colours = image.numColors();
  // A palette decides the wording before alpha is looked at, so a paletted image is not called
  // "with alpha" even when its format has alpha bits.
  if (colours != 0)
    return depth + " with a palette of " + std::to_string(colours) +
           (colours == 1 ? " colour" : " colours");
  return depth + " true colour" + (image.pixelFormat().alphaBits != 0 ? " with alpha" : "");
}

// The size of the rows that can be read now. While a view shows a preview this is the preview's
// size, whereas sizeText gives that of the whole image.
std::string previewSizeText(const KxGiRasterImage& image) {
  return std::to_string(image.realPixelWidth()) + " \u00D7 " + std::to_string(image.realPixelHeight());
}

// A line on standard error while kxhost waits, when it is a terminal: a
// turning bar and the seconds waited. It stands only while kxhost pauses, so
// that the module's trace, which each ask may write there, never runs into
// it, and nothing of it is left at the end.
class WaitProgress {
 public:
  // Whether to show anything is settled once, here. Without a terminal draw does nothing, so
  // m_width stays 0 and erase does nothing either.
  explicit WaitProgress(const std::string& file)
      : m_shown(standardErrorIsTerminal()), m_text("kxhost: waiting for the full image of " + file + "  ") {}
  // Clears the line also when the wait ends by an exception.
  ~WaitProgress() { erase(); }
  WaitProgress(const WaitProgress&) = delete;
  WaitProgress& operator=(const WaitProgress&) = delete;

  void draw(std::chrono::milliseconds waited) {
    if (!m_shown) return;
    constexpr std::chrono::milliseconds kTurn{100};
    char line[64];
    std::snprintf(line, sizeof line, "%c %.1f s", "|/-\\"[(waited / kTurn) % 4], double(waited.count()) / 1000.0);
    const std::string text = m_text + line;
    writeText(stderr, "\r" + text);
    m_width = KxString::fromUtf8(text).length();
  }

  void erase() {
    if (m_width == 0) return;
    writeText(stderr, "\r" + std::string(m_width, ' ') + "\r");
    m_width = 0;
  }

 private:
  bool m_shown;
  std::string m_text;
  int m_width = 0;  // characters of the line standing; 0: none
};

struct WaitResult {
  WaitOutcome outcome;
  std::chrono::milliseconds waited;
  // Why the load failed, as the module recorded it (": not enough memory");
  // empty when it recorded nothing.
  std::string because;
};

WaitResult waitForFullImage(const KxGiRasterImage& image, const std::string& file, const WaitOptions& wait) {
  using Clock = std::chrono::steady_clock;
  // Short enough that the full image shows as soon as it is there, long
  // enough that the wait takes no processor time to speak of.
  constexpr std::chrono::milliseconds kPollPause{15};
  const Clock::time_point start = Clock::now();
  WaitProgress progress(file);
  kxrxClearLastFailure();
  const WaitOutcome outcome =
      awaitFullImage(image, wait.timeLimit, kPollPause,
                     {[&](std::chrono::milliseconds waited) { progress.draw(waited); }, [&] { progress.erase(); }});
  const std::string why = outcome == WaitOutcome::loadFailed ? recordedFailureWords({}) : std::string();
  return {outcome, std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start),
          why.empty() ? why : ": " + why};
}

// A time measured, as a person reads it ("0.68 s").
std::string secondsText(std::chrono::milliseconds time) { return readableNumber(double(time.count()) / 1000.0) + " s"; }

// A time limit as it was given ("0.005 s"): to the millisecond it counts in.
std::string limitText(std::chrono::milliseconds limit) { return shortestDouble(double(limit.count()) / 1000.0) + " s"; }

// How the wait ended, as a report field: {"outcome": "fullImage",
// "seconds": 0.42} in JSON, "the full image after 0.42 s" in text.
Field waitField(const WaitResult& result) {
  // Chooses the JSON name and the text words together so that they cannot drift apart. timeUp
  // leaves the switch by its break and gets the return below, which gives the lambda a value on
  // every path.
  const auto [name, words] = [&]() -> std::pair<const char*, const char*> {
    switch (result.outcome) {
      case WaitOutcome::fullImage: return {"fullImage", "the full image"};
      case WaitOutcome::loadFailed: return {"loadFailed", "its load failed"};
      case WaitOutcome::timeUp: break;
    }
    return {"timeUp", "time up"};
  }();
  return {"wait",
          Fields{{"outcome", name}, {"seconds", double(result.waited.count()) / 1000.0}},
          InText::inPlace,
          std::string(words) + " after " + secondsText(result.waited)};
}

std::string resolutionText(double x, double y, unsigned units) {
  if (x == 0.0 && y == 0.0) return "no resolution";
  const auto pair = [&](const std::string& a, const std::string& b) {
    return a == b ? a : a + " \u00D7 " + b;
  };
  // The BMP reader's images count per metre, the imaging library's per
  // centimetre or per inch.
  constexpr unsigned kPixelsPerMetre = 3;
  constexpr unsigned kPixelsPerCentimetre = 2;
  constexpr unsigned kPixelsPerInch = 5;
  const auto perUnit = [&](double inchesPerUnit, const char* unit) {
    const auto dpi = [&](double perUnit) { return readableNumber(std::round(perUnit / inchesPerUnit)); };
    return pair(readableNumber(x), readableNumber(y)) + " pixels per " + unit + " (" + pair(dpi(x), dpi(y)) +
           " dpi)";
  };
  if (units == kPixelsPerMetre) return perUnit(1 / 0.0254, "metre");
  if (units == kPixelsPerCentimetre) return perUnit(1 / 2.54, "centimetre");
  if (units == kPixelsPerInch) return pair(readableNumber(x), readableNumber(y)) + " dpi";
  return pair(readableNumber(x), readableNumber(y)) + " pixels per unit (units code " +
         std::to_string(units) + ")";
}

// The output description given by --size: the width and height asked for,
// and the source's pixel format, depth and alignment, without palette. Its
// pixels are never read; they read as zeros.
class SizedTemplate : public KxGiRasterImage {
 public:
  // Copies what it needs from source and keeps no reference to it, so the template does not depend
  // on the source's lifetime.
  SizedTemplate(unsigned width, unsigned height, const KxGiRasterImage& source)
      : m_width(width),
        m_height(height),
        m_depth(source.colorDepth()),
        m_alignment(source.scanLineAlignment()),
        m_format(source.pixelFormat()) {}

  unsigned pixelWidth() const override { return m_width; }
  unsigned pixelHeight() const override { return m_height; }
  unsigned colorDepth() const override { return m_depth; }
  // Zero even when the depth copied from source is that of a paletted image; color,
  // paletteDataSize and paletteData agree with it and must change together.
  unsigned numColors() const override { return 0; }
  unsigned color(unsigned) const override { return 0; }
  unsigned paletteDataSize() const override { return 0; }
  void paletteData(unsigned char*) const override {}
  // Fills numLines whole rows of scanLineSize bytes, so dst must have room for that many.
  void scanLines(unsigned char* dst, unsigned, unsigned numLines) const override {
    std::fill_n(dst, size_t(scanLineSize()) * numLines, uint8_t(0));
  }
  // There are no rows in memory to point at; a reader has to go through scanLines.
  const unsigned char* scanLinesAddr() const override { return nullptr; }
  PixelFormatInfo pixelFormat() const override { return m_format; }
  unsigned scanLineAlignment() const override { return m_alignment; }
  int imageParamA() const override { return -1; }
  int imageParamB() const override { return -1; }

 private:
  unsigned m_width;
  unsigned m_height;
  unsigned m_depth;
  unsigned m_alignment;
  PixelFormatInfo m_format;
};

// The conversion as a host reaches it: the KxRasterConvertPE extension of the
// raster image class.
KxSmartPtr<KxGiRasterImage> convert(const KxSmartPtr<KxGiRasterImage>& source,
                                    const KxGiRasterImage* templateImage,
                                    const ConvertOptions& options) {
  // The lookup goes through the class descriptor, where the module's extension is found once the
  // module is initialised. Null means that none is installed.
  KxRxObject* extension = KxGiRasterImage::desc()->queryX(KxRasterConvertPE::desc());
  if (!extension) throw HostFailure("the module provides no raster conversion");
  KxSmartPtr<KxRasterConvertPE> conversion(extension);
  // Set on the conversion object, not passed as an argument, so it has to come before
  // convertRasterImage.
  if (options.linear) conversion->setAdjustmentMode(1);
  // May give back source itself, or nothing; convertImage tells these cases apart. templateImage
  // may be null, when no output description was asked for.
  return conversion->convertRasterImage(
      source.get(), options.trueColor, options.brightness, options.contrast, options.fade,
      options.fadeColor, options.mirrorX, options.mirrorY, false, templateImage,
      options.premultiply);
}

// The fields of the image in file, as they are once the wait, if any, has
// ended; waited says how it ended.
Report imageReport(KxRxRasterServices& services, const std::string& file, const WaitOptions& wait,
                   std::optional<WaitResult>& waited) {
  const KxSmartPtr<KxGiRasterImage> image = openImage(services, file);
  const KxGiRasterImage& raster = *image;
  // Asked first: a view showing a preview may take the full image over here.
  // After a wait it is not asked again, so that the fields are those the
  // wait ended with.
  if (wait.wait) waited = waitForFullImage(raster, file, wait);
  const bool full = waited ? waited->outcome == WaitOutcome::fullImage : raster.usingOriRaster();
  const PixelFormatInfo format = raster.pixelFormat();
  double resolutionX = 0.0;
  double resolutionY = 0.0;
  const unsigned units = raster.defaultResolution(resolutionX, resolutionY);
  const LoadState load = loadStateOf(raster);

  const Fields pixelFormat = {
      {"redOffset", format.redOffset},     {"redBits", format.redBits},
      {"greenOffset", format.greenOffset}, {"greenBits", format.greenBits},
      {"blueOffset", format.blueOffset},   {"blueBits", format.blueBits},
      {"alphaOffset", format.alphaOffset}, {"alphaBits", format.alphaBits},
      {"bitsPerPixel", format.bitsPerPixel},
  };
  const Field resolution = {"defaultResolution",
                            Fields{{"x", resolutionX}, {"y", resolutionY}, {"units", units}},
                            InText::inPlace,
                            readableNumber(resolutionX) + " x " + readableNumber(resolutionY) +
                                ", units " + std::to_string(units)};
  std::string shown;
  if (!full) shown = " shown as a preview of " + previewSizeText(raster);
  if (!load.loadOk) shown += " (its full image could not be loaded)";
  Report report{file + ": " + sizeText(raster) + shown + ", " + layoutText(raster) + ", " +
                    load.formatName.value_or("unknown format") + ", " +
                    resolutionText(resolutionX, resolutionY, units),
          {
              {"file", file, InText::hidden},
              {"format", load.formatName ? Value(*load.formatName) : Value(nullptr), InText::hidden},
              {"kind", imageKind(raster)},
              {"pixelWidth", raster.pixelWidth()},
              {"pixelHeight", raster.pixelHeight()},
              {"realPixelWidth", raster.realPixelWidth()},
              {"realPixelHeight", raster.realPixelHeight()},
              {"usingOriRaster", full},
              {"isLoadOk", load.loadOk},
              {"colorDepth", raster.colorDepth()},
              {"numColors", raster.numColors()},
              {"paletteDataSize", raster.paletteDataSize()},
              {"pixelFormat", pixelFormat},
              {"scanLineSize", raster.scanLineSize()},
              {"scanLineAlignment", raster.scanLineAlignment()},
              resolution,
              {"imageParamA", raster.imageParamA()},
              {"imageParamB", raster.imageParamB()},
              {"sourceFileName", raster.sourceFileName().toUtf8()},
          }};
  if (waited) report.fields.push_back(waitField(*waited));
  return report;
}

void saveImage(KxRxRasterServices& services, const KxGiRasterImage& image,
               const std::string& output) {
  const std::string prefix = "cannot save " + output + ": ";
  kxrxClearLastFailure();
  bool saved = false;
  try {
    saved = services.saveImageByExtension(&image, kxPath(output), nullptr);
  } catch (const KxError& error) {
    throw HostFailure(prefix + failureWords(error));
  }
  if (saved) return;
  throw HostFailure(prefix + recordedFailureWords("the module did not write it"));
}

}  // namespace

// Only a file exception carries a reason text; for another KxError the empty string makes wordsFor
// fall back to the words for its status.
std::string failureWords(const KxError& error) {
  const auto* file = dynamic_cast<const KxError_FileException*>(&error);
  return wordsFor(error.code(), file ? file->reason() : KxString());
}

// The text form shows just the line with the message; JSON gets the message as "error", followed
// by the members, such as the file concerned.
Report failureReport(const std::string& message,
                     const std::vector<std::pair<std::string, std::string>>& members) {
  Report failure{"kxhost: " + message, {{"error", message, InText::hidden}}};
  for (const auto& [name, value] : members) failure.fields.push_back({name, value, InText::hidden});
  return failure;
}

// Goes to standard error in JSON mode too, so out.stream holds nothing but the reports themselves.
void reportError(const Output& out, const Report& failure) { print(stderr, out.json, failure); }

void reportError(const Output& out, const std::string& message,
                 const std::vector<std::pair<std::string, std::string>>& members) {
  reportError(out, failureReport(message, members));
}

int listTypes(KxRxRasterServices& services, const Output& out) {
  // Starts with the types known by name in their fixed order, then appends what the module
  // supports beyond them. A type in both lists appears once, and a known type the module lacks
  // still gets a row, with supported false.
  std::vector<uint32_t> types(std::begin(kKnownTypes), std::end(kKnownTypes));
  const PlainArray<uint32_t> supported = services.supportedImageTypes();
  for (int i = 0; i < supported.length(); ++i) {
    if (std::find(types.begin(), types.end(), supported[i]) == types.end())
      types.push_back(supported[i]);
  }

  Rows rows;
  for (const uint32_t type : types) {
    KxString filter;
    // One call gives both: the extension as its result and the file filter through the pointer.
    const std::string extension = services.typeExtension(type, &filter).toUtf8();
    rows.push_back({
        {"code", typeCodeText(type)},
        {"value", type, InText::inPlace, hexText(type)},
        {"hex", hexText(type), InText::hidden},
        {"extension", extension},
        {"filter", filter.toUtf8(), InText::lastColumn},
        {"supported", services.isRasterImageTypeSupported(type)},
    });
  }
  printReport(out, {{}, {{"types", rows}}});
  return kSucceeded;
}

// The bytes are read only of a regular file that can be read; of any other
// existing file the type comes from the name alone and kxhost says why.
int describeType(KxRxRasterServices& services, const std::string& name, const Output& out) {
  // The name alone is enough for this answer, so it is asked even for a file that does not exist.
  const uint32_t fromName = services.typeFromFileName(kxPath(name));
  std::error_code error;
  // The overload with an error code does not throw; if the check itself fails, the file counts as
  // absent.
  const bool exists = std::filesystem::exists(pathFromUtf8(name), error);
  const std::string problem = exists ? unreadableReason(pathFromUtf8(name)) : std::string();
  const bool readFile = exists && problem.empty();
  const uint32_t fromFile = readFile ? services.typeFromFile(kxPath(name)) : kNoType;

  printReport(out, {{},
                    {{"name", name, InText::hidden},
                     typeField("typeFromFileName", fromName),
                     readFile ? typeField("typeFromFile", fromFile) : Field{"typeFromFile", nullptr}}});
  // A missing file leaves problem empty and is a success, as the name has been answered. For an
  // existing file that cannot be read the report is already out, and the error follows it.
  if (problem.empty()) return kSucceeded;
  reportError(out, "cannot read " + name + ": " + problem);
  return kFailed;
}

// A failure outweighs a wait whose time was up.
int describeImages(KxRxRasterServices& services, const std::vector<std::string>& files,
                   const WaitOptions& wait, const Output& out) {
  int status = kSucceeded;
  bool described = false;
  const auto fail = [&](const std::string& message, const std::string& file, int code) {
    reportError(out, message, {{"file", file}});
    if (status != kFailed) status = code;
  };
  for (const std::string& file : files) {
    try {
      std::optional<WaitResult> waited;
      printReport(out, imageReport(services, file, wait, waited), described);
      described = true;
      if (waited && waited->outcome == WaitOutcome::loadFailed)
        fail(file + ": its full image could not be loaded" + waited->because, file, kFailed);
      if (waited && waited->outcome == WaitOutcome::timeUp)
        fail(file + ": its full image was not in place after " + limitText(wait.timeLimit), file, kTimeUp);
    } catch (const HostFailure& failure) {
      fail(failure.what(), file, kFailed);
    } catch (const KxError& error) {
      fail(file + ": " + failureWords(error), file, kFailed);
    }
  }
  return status;
}

// The module converts and saves a large file's full image, never its
// preview: it waits for it as long as the loader works, and decodes the file
// itself when the load fails, or says why it cannot. kxhost waits the same
// way first only so that a long wait shows its progress; what a failed load
// comes to is the module's to say.
void showFullImageWait(const KxGiRasterImage& image, const std::string& file) {
  waitForFullImage(image, file, WaitOptions{true, std::chrono::milliseconds::max()});
}

int convertImage(KxRxRasterServices& services, const std::string& input, const std::string& output,
                 const ConvertOptions& options, bool anyOption, const Output& out) {
  const KxSmartPtr<KxGiRasterImage> source = openImage(services, input);
  showFullImageWait(*source, input);
  KxSmartPtr<KxGiRasterImage> image = source;
  if (anyOption) {
    KxSmartPtr<KxGiRasterImage> templateImage;
    if (!options.templateFile.empty()) {
      templateImage = openImage(services, options.templateFile);
      showFullImageWait(*templateImage, options.templateFile);
    } else if (options.sized) {
      templateImage = kxrxCreateCounted<KxGiRasterImage, SizedTemplate>(
          options.width, options.height, *source);
    }
    const std::string prefix = "cannot convert " + input + ": ";
    kxrxClearLastFailure();
    try {
      image = convert(source, templateImage.get(), options);
    } catch (const KxError& error) {
      throw HostFailure(prefix + failureWords(error));
    }
    if (!image) throw HostFailure(prefix + recordedFailureWords("the module gave no image"));
    // The source comes back for a conversion that changes nothing, and for
    // one the module gave up on, which it records.
    if (image.get() == source.get() && kxrxLastFailure().status != Kxcore::eOk)
      throw HostFailure(prefix + recordedFailureWords({}));
  }
  saveImage(services, *image, output);

  const bool converted = image.get() != source.get();
  printReport(out, {output + (converted ? ": converted to " : ": saved unchanged, ") +
                        layoutText(*image) + ", " + sizeText(*image),
                    {
                        {"input", input, InText::hidden},
                        {"output", output, InText::hidden},
                        {"converted", converted, InText::hidden},
                        {"pixelWidth", image->pixelWidth(), InText::hidden},
                        {"pixelHeight", image->pixelHeight(), InText::hidden},
                        {"colorDepth", image->colorDepth(), InText::hidden},
                        {"numColors", image->numColors(), InText::hidden},
                    }});
  return kSucceeded;
}

int exportImage(KxRxRasterServices& services, const std::string& input, const std::string& output,
                const WaitOptions& wait, const Output& out) {
  const KxSmartPtr<KxGiRasterImage> image = openImage(services, input);
  const std::string prefix = "cannot export " + input + ": ";
  std::optional<WaitResult> waited;
  if (wait.wait) {
    waited = waitForFullImage(*image, input, wait);
    const std::string preview = ", only a preview of " + previewSizeText(*image);
    if (waited->outcome == WaitOutcome::loadFailed)
      throw HostFailure(prefix + "its full image could not be loaded" + waited->because + preview);
    if (waited->outcome == WaitOutcome::timeUp) {
      reportError(out, prefix + "its full image was not in place after " + limitText(wait.timeLimit) + preview);
      return kTimeUp;
    }
  }
  RgbaImage rgba;
  try {
    rgba = renderRgba(*image);
  } catch (const RenderFailure& failure) {
    throw HostFailure(prefix + failure.what());
  } catch (const std::bad_alloc&) {
    throw HostFailure(prefix + "not enough memory for its " + sizeText(*image) + " pixels of RGBA");
  } catch (const KxError& error) {
    throw HostFailure(prefix + failureWords(error));
  }

  kxrxClearLastFailure();
  if (!Vimg::ImageUtils::writeRgbaPng(kxPath(output).kwszPtr(), rgba.width, rgba.height,
                                      rgba.pixels.get(), rgba.stride()))
    throw HostFailure("cannot save " + output + ": " + recordedFailureWords("the PNG writer failed"));

  const std::optional<std::string> formatName = loadStateOf(*image).formatName;
  Report report{output + ": " + std::to_string(rgba.width) + " \u00D7 " + std::to_string(rgba.height) +
                    " in 8-bit RGBA, " + (rgba.preview ? "a preview of " + sizeText(*image) + ", " : "") +
                    "from " + layoutText(*image) + (formatName ? ", " + *formatName : std::string()),
                {
                    {"input", input, InText::hidden},
                    {"output", output, InText::hidden},
                    {"pixelWidth", rgba.width, InText::hidden},
                    {"pixelHeight", rgba.height, InText::hidden},
                    {"preview", rgba.preview, InText::hidden},
                }};
  if (waited) report.fields.push_back({"wait", waitField(*waited).value, InText::hidden});
  printReport(out, report);
  return kSucceeded;
}

}  // namespace kxhost
