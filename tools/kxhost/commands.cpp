#include "tools/kxhost/commands.h"

#include <cxxabi.h>

#include <algorithm>
#include <cinttypes>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string_view>
#include <typeinfo>
#include <vector>

#include "host/raster_convert.h"
#include "host/raster_image.h"
#include "image/plain_array.h"
#include "module/kx_object_impl.h"
#include "module/kx_smart_ptr.h"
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

std::string typeText(uint32_t type) {
  std::string code = type == kNoType ? "none" : typeCodeText(type);
  code.resize(code.find_last_not_of(' ') + 1);
  return code + "  " + hexText(type);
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

KxSmartPtr<KxGiRasterImage> openImage(KxRxRasterServices& services, const std::string& file) {
  KxSmartPtr<KxGiRasterImage> image = services.imageFromFile(kxPath(file), nullptr);
  if (!image) throw HostFailure("cannot open " + file + " as a raster image");
  return image;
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
  KxSmartPtr<KxGiRasterImage> converted = conversion->convertRasterImage(
      source.get(), options.trueColor, options.brightness, options.contrast, options.fade,
      options.fadeColor, options.mirrorX, options.mirrorY, false, templateImage,
      options.premultiply);
  if (!converted) throw HostFailure("the conversion gave no image");
  return converted;
}

}  // namespace

void listTypes(KxRxRasterServices& services, const Output& out) {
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
}

void describeType(KxRxRasterServices& services, const std::string& name, const Output& out) {
  const uint32_t fromName = services.typeFromFileName(kxPath(name));
  std::error_code error;
  const bool isFile = std::filesystem::is_regular_file(pathFromUtf8(name), error);
  const uint32_t fromFile = isFile ? services.typeFromFile(kxPath(name)) : kNoType;

  if (out.json) {
    JsonWriter json;
    json.beginObject().key("name").value(name).key("typeFromFileName");
    writeType(json, fromName);
    json.key("typeFromFile");
    if (isFile) {
      writeType(json, fromFile);
    } else {
      json.null();
    }
    json.endObject();
    finishJson(out, json);
    return;
  }
  std::fprintf(out.stream, "%-18s%s\n", "typeFromFileName", typeText(fromName).c_str());
  if (isFile) std::fprintf(out.stream, "%-18s%s\n", "typeFromFile", typeText(fromFile).c_str());
}

void describeImage(KxRxRasterServices& services, const std::string& file, const Output& out) {
  const KxSmartPtr<KxGiRasterImage> image = openImage(services, file);
  const KxGiRasterImage& raster = *image;
  const PixelFormatInfo format = raster.pixelFormat();
  double resolutionX = 0.0;
  double resolutionY = 0.0;
  const unsigned units = raster.defaultResolution(resolutionX, resolutionY);
  const std::string sourceFileName = raster.sourceFileName().toUtf8();
  const std::string kind = imageKind(raster);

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
        .key("pixelWidth").value(raster.pixelWidth())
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

void convertImage(KxRxRasterServices& services, const std::string& input, const std::string& output,
                  const ConvertOptions& options, const Output& out) {
  const KxSmartPtr<KxGiRasterImage> source = openImage(services, input);
  KxSmartPtr<KxGiRasterImage> image = source;
  if (options.requested) {
    KxSmartPtr<KxGiRasterImage> templateImage;
    if (!options.templateFile.empty()) {
      templateImage = openImage(services, options.templateFile);
    } else if (options.sized) {
      templateImage = kxrxCreateCounted<KxGiRasterImage, SizedTemplate>(
          options.width, options.height, *source);
    }
    image = convert(source, templateImage.get(), options);
  }
  if (!services.saveImageByExtension(image.get(), kxPath(output), nullptr))
    throw HostFailure("cannot save " + output + ": the module writes .bmp files only");

  const bool converted = image.get() != source.get();
  if (out.json) {
    JsonWriter json;
    json.beginObject()
        .key("output").value(output)
        .key("converted").value(converted)
        .key("pixelWidth").value(image->pixelWidth())
        .key("pixelHeight").value(image->pixelHeight())
        .key("colorDepth").value(image->colorDepth())
        .key("numColors").value(image->numColors())
        .endObject();
    finishJson(out, json);
  } else {
    std::fprintf(out.stream, "%s: %u x %u, %u bits%s\n", output.c_str(), image->pixelWidth(),
                 image->pixelHeight(), image->colorDepth(), converted ? ", converted" : "");
  }
}

}  // namespace kxhost
