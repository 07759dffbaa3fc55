#include "tools/kxhost/commands.h"

#include <cxxabi.h>

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <memory>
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
#include "tools/kxhost/host_platform.h"
#include "tools/kxhost/json_writer.h"
#include "tools/kxhost/module_host.h"

namespace kxhost {

namespace {

constexpr uint32_t kNoType = 0xFFFFFFFFu;

// The type codes the host knows by name, in the order the host lists them.
constexpr uint32_t kKnownTypes[] = {0x20504D42u, 0x4745504Au, 0x20414754u, 0x20464947u,
                                    0x20474E50u, 0x204F4349u, 0x46464954u};

// The four characters of a type code, lowest byte first.
std::string typeCodeText(uint32_t type) {
  std::string text;
  for (int i = 0; i < 4; ++i) {
    const char c = char((type >> (8 * i)) & 0xFF);
    text += c >= 0x20 && c < 0x7F ? c : '?';
  }
  return text;
}

std::string hexText(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08" PRIX32, value);
  return text;
}

void writeType(JsonWriter& json, uint32_t type) {
  json.beginObject().key("code");
  if (type == kNoType) {
    json.null();
  } else {
    json.value(typeCodeText(type));
  }
  json.key("value").value(uint64_t(type)).key("hex").value(hexText(type)).endObject();
}

std::string trimmedTypeCode(uint32_t type) {
  std::string code = typeCodeText(type);
  code.resize(code.find_last_not_of(' ') + 1);
  return code;
}

std::string typeText(uint32_t type) {
  return (type == kNoType ? "none" : trimmedTypeCode(type)) + "  " + hexText(type);
}

void finishJson(const Output& out, const JsonWriter& json) {
  std::fprintf(out.stream, "%s\n", json.text().c_str());
}

KxString kxPath(const std::string& utf8) { return KxString::fromUtf8(utf8); }

// The class of the image object as the source code names it, without the
// counting wrapper around it.
std::string imageKind(const KxGiRasterImage& image) {
  const char* mangled = typeid(image).name();
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> demangled(
      abi::__cxa_demangle(mangled, nullptr, nullptr, &status), &std::free);
  std::string name = status == 0 && demangled ? demangled.get() : mangled;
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
    case Kxcore::eFileSeekError: return "it cannot be read";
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
  const KxFailure failure = kxrxLastFailure();
  if (failure.status == Kxcore::eOk) return fallback;
  std::string words = wordsFor(failure.status, failure.reason);
  if (failure.status == Kxcore::eOverDecodedBytesLimit) words += " (--max-image-bytes raises that limit)";
  return words;
}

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
  if (colours != 0)
    return depth + " with a palette of " + std::to_string(colours) +
           (colours == 1 ? " colour" : " colours");
  return depth + " true colour" + (image.pixelFormat().alphaBits != 0 ? " with alpha" : "");
}

std::string resolutionText(double x, double y, unsigned units) {
  if (x == 0.0 && y == 0.0) return "no resolution";
  const auto pair = [&](const std::string& a, const std::string& b) {
    return a == b ? a : a + " \u00D7 " + b;
  };
  constexpr unsigned kPixelsPerMetre = 3;
  if (units == kPixelsPerMetre) {
    const auto dpi = [](double perMetre) { return shortestDouble(std::round(perMetre * 0.0254)); };
    return pair(shortestDouble(x), shortestDouble(y)) + " pixels per metre (" +
           pair(dpi(x), dpi(y)) + " dpi)";
  }
  return pair(shortestDouble(x), shortestDouble(y)) + " pixels per unit (units code " +
         std::to_string(units) + ")";
}

// The output description given by --size: the width and height asked for,
// and the source's pixel format, depth and alignment, without palette. Its
// pixels are never read; they read as zeros.
class SizedTemplate : public KxGiRasterImage {
 public:
  SizedTemplate(unsigned width, unsigned height, const KxGiRasterImage& source)
      : m_width(width),
        m_height(height),
        m_depth(source.colorDepth()),
        m_alignment(source.scanLineAlignment()),
        m_format(source.pixelFormat()) {}

  unsigned pixelWidth() const override { return m_width; }
  unsigned pixelHeight() const override { return m_height; }
  unsigned colorDepth() const override { return m_depth; }
  unsigned numColors() const override { return 0; }
  unsigned color(unsigned) const override { return 0; }
  unsigned paletteDataSize() const override { return 0; }
  void paletteData(unsigned char*) const override {}
  void scanLines(unsigned char* dst, unsigned, unsigned numLines) const override {
    std::fill_n(dst, size_t(scanLineSize()) * numLines, uint8_t(0));
  }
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
  KxRxObject* extension = KxGiRasterImage::desc()->queryX(KxRasterConvertPE::desc());
  if (!extension) throw HostFailure("the module provides no raster conversion");
  KxSmartPtr<KxRasterConvertPE> conversion(extension);
  if (options.linear) conversion->setAdjustmentMode(1);
  return conversion->convertRasterImage(
      source.get(), options.trueColor, options.brightness, options.contrast, options.fade,
      options.fadeColor, options.mirrorX, options.mirrorY, false, templateImage,
      options.premultiply);
}

// separate: a blank line goes before the text, between the files of one run.
void describeImage(KxRxRasterServices& services, const std::string& file, bool separate,
                   const Output& out) {
  const KxSmartPtr<KxGiRasterImage> image = openImage(services, file);
  const KxGiRasterImage& raster = *image;
  const PixelFormatInfo format = raster.pixelFormat();
  double resolutionX = 0.0;
  double resolutionY = 0.0;
  const unsigned units = raster.defaultResolution(resolutionX, resolutionY);
  const std::string sourceFileName = raster.sourceFileName().toUtf8();
  const std::string kind = imageKind(raster);
  const uint32_t type = services.typeFromFile(kxPath(file));
  const std::string typeName = type == kNoType ? "unknown format" : trimmedTypeCode(type);

  const std::pair<const char*, unsigned> formatFields[] = {
      {"redOffset", format.redOffset},     {"redBits", format.redBits},
      {"greenOffset", format.greenOffset}, {"greenBits", format.greenBits},
      {"blueOffset", format.blueOffset},   {"blueBits", format.blueBits},
      {"alphaOffset", format.alphaOffset}, {"alphaBits", format.alphaBits},
      {"bitsPerPixel", format.bitsPerPixel},
  };

  if (out.json) {
    JsonWriter json;
    json.beginObject()
        .key("file").value(file)
        .key("format");
    if (type == kNoType) {
      json.null();
    } else {
      json.value(typeName);
    }
    json.key("pixelWidth").value(raster.pixelWidth())
        .key("pixelHeight").value(raster.pixelHeight())
        .key("colorDepth").value(raster.colorDepth())
        .key("numColors").value(raster.numColors())
        .key("paletteDataSize").value(raster.paletteDataSize())
        .key("pixelFormat").beginObject();
    for (const auto& [name, value] : formatFields) json.key(name).value(value);
    json.endObject()
        .key("scanLineSize").value(raster.scanLineSize())
        .key("scanLineAlignment").value(raster.scanLineAlignment())
        .key("defaultResolution").beginObject()
            .key("x").value(resolutionX)
            .key("y").value(resolutionY)
            .key("units").value(units)
        .endObject()
        .key("imageParamA").value(raster.imageParamA())
        .key("imageParamB").value(raster.imageParamB())
        .key("sourceFileName").value(sourceFileName)
        .key("kind").value(kind)
        .endObject();
    finishJson(out, json);
    return;
  }

  if (separate) std::fputc('\n', out.stream);
  std::fprintf(out.stream, "%s: %s, %s, %s, %s\n", file.c_str(), sizeText(raster).c_str(),
               layoutText(raster).c_str(), typeName.c_str(),
               resolutionText(resolutionX, resolutionY, units).c_str());
  const auto line = [&](const char* name, const std::string& value) {
    std::fprintf(out.stream, "%-19s%s\n", name, value.c_str());
  };
  line("kind", kind);
  line("pixelWidth", std::to_string(raster.pixelWidth()));
  line("pixelHeight", std::to_string(raster.pixelHeight()));
  line("colorDepth", std::to_string(raster.colorDepth()));
  line("numColors", std::to_string(raster.numColors()));
  line("paletteDataSize", std::to_string(raster.paletteDataSize()));
  std::string formatText;
  for (const auto& [name, value] : formatFields) {
    if (!formatText.empty()) formatText += ' ';
    formatText += std::string(name) + '=' + std::to_string(value);
  }
  line("pixelFormat", formatText);
  line("scanLineSize", std::to_string(raster.scanLineSize()));
  line("scanLineAlignment", std::to_string(raster.scanLineAlignment()));
  line("defaultResolution", shortestDouble(resolutionX) + " x " + shortestDouble(resolutionY) +
                                ", units " + std::to_string(units));
  line("imageParamA", std::to_string(raster.imageParamA()));
  line("imageParamB", std::to_string(raster.imageParamB()));
  line("sourceFileName", sourceFileName);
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
  if (kxPath(output).right(4).compareNoCase(u".bmp") != 0)
    throw HostFailure(prefix + "the module writes .bmp files only");
  throw HostFailure(prefix + recordedFailureWords("the module did not write it"));
}

}  // namespace

std::string failureWords(const KxError& error) {
  const auto* file = dynamic_cast<const KxError_FileException*>(&error);
  return wordsFor(error.code(), file ? file->reason() : KxString());
}

void reportError(const Output& out, const std::string& message,
                 const std::vector<std::pair<std::string, std::string>>& members) {
  if (out.json) {
    JsonWriter json;
    json.beginObject().key("error").value(message);
    for (const auto& [name, value] : members) json.key(name).value(value);
    json.endObject();
    std::fprintf(stderr, "%s\n", json.text().c_str());
  } else {
    std::fprintf(stderr, "kxhost: %s\n", message.c_str());
  }
}

int listTypes(KxRxRasterServices& services, const Output& out) {
  std::vector<uint32_t> types(std::begin(kKnownTypes), std::end(kKnownTypes));
  const PlainArray<uint32_t> supported = services.supportedImageTypes();
  for (int i = 0; i < supported.length(); ++i) {
    if (std::find(types.begin(), types.end(), supported[i]) == types.end())
      types.push_back(supported[i]);
  }

  JsonWriter json;
  json.beginObject().key("types").beginArray();
  constexpr const char* kRow = "%-6s%-12s%-11s%-11s%s\n";
  if (!out.json)
    std::fprintf(out.stream, kRow, "code", "value", "extension", "supported", "filter");
  for (const uint32_t type : types) {
    KxString filter;
    const std::string extension = services.typeExtension(type, &filter).toUtf8();
    const bool isSupported = services.isRasterImageTypeSupported(type);
    if (out.json) {
      json.beginObject()
          .key("code").value(typeCodeText(type))
          .key("value").value(uint64_t(type))
          .key("hex").value(hexText(type))
          .key("extension").value(extension)
          .key("filter").value(filter.toUtf8())
          .key("supported").value(isSupported)
          .endObject();
    } else {
      std::fprintf(out.stream, kRow, typeCodeText(type).c_str(), hexText(type).c_str(),
                   extension.c_str(), isSupported ? "yes" : "no", filter.toUtf8().c_str());
    }
  }
  json.endArray().endObject();
  if (out.json) finishJson(out, json);
  return kSucceeded;
}

// The bytes are read only of a regular file that can be read; of any other
// existing file the type comes from the name alone and kxhost says why.
int describeType(KxRxRasterServices& services, const std::string& name, const Output& out) {
  const uint32_t fromName = services.typeFromFileName(kxPath(name));
  std::error_code error;
  const bool exists = std::filesystem::exists(pathFromUtf8(name), error);
  const std::string problem = exists ? unreadableReason(pathFromUtf8(name)) : std::string();
  const bool readFile = exists && problem.empty();
  const uint32_t fromFile = readFile ? services.typeFromFile(kxPath(name)) : kNoType;

  if (out.json) {
    JsonWriter json;
    json.beginObject().key("name").value(name).key("typeFromFileName");
    writeType(json, fromName);
    json.key("typeFromFile");
    if (readFile) {
      writeType(json, fromFile);
    } else {
      json.null();
    }
    json.endObject();
    finishJson(out, json);
  } else {
    std::fprintf(out.stream, "%-18s%s\n", "typeFromFileName", typeText(fromName).c_str());
    if (readFile)
      std::fprintf(out.stream, "%-18s%s\n", "typeFromFile", typeText(fromFile).c_str());
  }
  if (problem.empty()) return kSucceeded;
  reportError(out, "cannot read " + name + ": " + problem);
  return kFailed;
}

int describeImages(KxRxRasterServices& services, const std::vector<std::string>& files,
                   const Output& out) {
  int status = kSucceeded;
  bool described = false;
  for (const std::string& file : files) {
    try {
      describeImage(services, file, described, out);
      described = true;
    } catch (const HostFailure& failure) {
      reportError(out, failure.what(), {{"file", file}});
      status = kFailed;
    } catch (const KxError& error) {
      reportError(out, file + ": " + failureWords(error), {{"file", file}});
      status = kFailed;
    }
  }
  return status;
}

int convertImage(KxRxRasterServices& services, const std::string& input, const std::string& output,
                 const ConvertOptions& options, bool anyOption, const Output& out) {
  const KxSmartPtr<KxGiRasterImage> source = openImage(services, input);
  KxSmartPtr<KxGiRasterImage> image = source;
  if (anyOption) {
    KxSmartPtr<KxGiRasterImage> templateImage;
    if (!options.templateFile.empty()) {
      templateImage = openImage(services, options.templateFile);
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
  if (out.json) {
    JsonWriter json;
    json.beginObject()
        .key("input").value(input)
        .key("output").value(output)
        .key("converted").value(converted)
        .key("pixelWidth").value(image->pixelWidth())
        .key("pixelHeight").value(image->pixelHeight())
        .key("colorDepth").value(image->colorDepth())
        .key("numColors").value(image->numColors())
        .endObject();
    finishJson(out, json);
  } else {
    std::fprintf(out.stream, "%s: %s %s, %s\n", output.c_str(),
                 converted ? "converted to" : "saved unchanged,", layoutText(*image).c_str(),
                 sizeText(*image).c_str());
  }
  return kSucceeded;
}

}  // namespace kxhost
