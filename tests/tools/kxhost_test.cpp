// kxhost as a user runs it: the built program beside this test, the module
// beside it, files from the BMP corpus and files the tests write.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "host/kx_smart_ptr.h"
#include "host/raster_image.h"
#include "host/rx_module.h"
#include "host/vimg.h"
#include "module/module_entry.h"
#include "tests/support/bmp_builder.h"
#include "tests/support/temp_folder.h"
#include "tests/tools/kxhost_runner.h"
#include "tools/kxhost/render.h"

#if !defined(_WIN32)
#include <sys/stat.h>
#endif

namespace {

namespace fs = std::filesystem;
using kxtest::RunResult;
using Bytes = std::vector<uint8_t>;

// Both paths are relative, so they hold only while kxhost runs in the current folder of the test
// program. run() leaves the working folder alone and can be given them; runHere() changes it and
// cannot.
const std::string kPal8 = "../shared/bmpsuite/g/pal8.bmp";
const std::string kRgbaPng = "../shared/imagecorpus/png/basn6a08.png";

// A file that cannot be opened gives an empty vector and no error of its own. Tests notice through
// a size check, a comparison with known bytes, or the bounds check in le32.
Bytes readBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The stream is closed when the function returns, so the bytes are on disk before a test starts
// kxhost on the file. An existing file of that name is replaced.
void writeBytes(const fs::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// Reads a little-endian field, the byte order of BMP headers: 26 04 00 00 gives 0x426, or 1062,
// which is where pixels start after 54 header bytes and a palette of 1008. at() throws when the
// file is too short, which fails the test instead of reading past the end.
uint32_t le32(const Bytes& bytes, size_t offset) {
  return uint32_t(bytes.at(offset)) | uint32_t(bytes.at(offset + 1)) << 8 |
         uint32_t(bytes.at(offset + 2)) << 16 | uint32_t(bytes.at(offset + 3)) << 24;
}

// The counterpart of le32, lowest byte first: the value 1 is stored as 01 00 00 00. The index is
// not checked here, so offset + 3 must lie inside the vector.
void put32(Bytes& bytes, size_t offset, uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[offset + i] = uint8_t(value >> (8 * i));
}

// An uncompressed BMP with a 40-byte header; rows holds the padded rows,
// bottom row first.
Bytes bmpFile(uint32_t width, uint32_t height, uint16_t depth, const Bytes& palette,
              const Bytes& rows) {
  // Callers without a palette pass {}. Width and height become signed, and a positive height is
  // what tells a BMP reader that the bottom row comes first, so heights must stay below 2^31. An
  // image size of 0 is allowed by the format for uncompressed rows.
  kxtest::BmpParts parts;
  parts.width = int32_t(width);
  parts.height = int32_t(height);
  parts.bitsPerPixel = depth;
  parts.pixelsPerMetreX = 0;
  parts.pixelsPerMetreY = 0;
  parts.imageSize = 0;
  parts.gap = palette;
  parts.pixels = rows;
  return parts.build();
}

// Headers claiming width x height at depth (and compression), followed by
// pixelBytes bytes of data.
Bytes claimingBmp(uint32_t width, uint32_t height, uint16_t depth, size_t pixelBytes,
                  uint32_t compression = 0) {
  // The file is built as an uncompressed one and the compression field, 16 bytes into the header
  // that follows the 14-byte file header, is overwritten afterwards. Nothing ties the claim to the
  // data: 2400 x 2400 at 24 bits claims 17,280,000 bytes of pixels, while pixelBytes may be 1000
  // or 0.
  Bytes file = bmpFile(width, height, depth, {}, Bytes(pixelBytes, 0));
  put32(file, 30, compression);
  return file;
}

// 256 x 2 at 24 bits, grey: the bottom row runs from 0 to 255, the top row
// at half that, so that mirroring either way shows.
uint8_t gradientValue(unsigned x, unsigned y) { return uint8_t(y == 0 ? x : x / 2); }

// Each pixel is one value three times over, so the order of the channels does not matter, and in
// the bottom row the column number is the grey value itself. Column 101 holds 101 in the bottom
// row and 50 in the top row.
Bytes greyGradient() {
  Bytes rows;
  for (unsigned y = 0; y < 2; ++y) {
    for (unsigned x = 0; x < 256; ++x) rows.insert(rows.end(), 3, gradientValue(x, y));
  }
  return bmpFile(256, 2, 24, {}, rows);
}

// 256 pixels of 3 bytes make 768, already a multiple of 4, so these rows need no padding and the
// whole file is 54 + 2 * 768 = 1590 bytes.
constexpr size_t kGradientRow = 256 * 3;

// Blue, green and red of pixel x in row y of an uncompressed 24- or 32-bit BMP.
struct Pixel {
  // The fields stand in the order of the bytes in the file, so pixelAt fills them from three
  // neighbouring bytes. Expected values in the tests are therefore written blue first: a pixel
  // faded towards red reads {50, 50, 178}.
  uint8_t blue, green, red;
  bool operator==(const Pixel&) const = default;
};

// Width, depth and the start of the pixels come from the file's own headers, so a palette or a
// padded row needs no special care. y counts rows as they are stored, 0 being the bottom one. In
// the gradient, x = 100 and y = 1 lead to byte 54 + 768 + 300 = 1122. The fourth byte of a 32-bit
// pixel is left out.
Pixel pixelAt(const Bytes& bmp, unsigned x, unsigned y) {
  const uint32_t width = le32(bmp, 18);
  const unsigned bytesPerPixel = bmp.at(28) / 8;
  const size_t row = kxrxBmpRowBytes(width, bmp.at(28));
  const size_t at = le32(bmp, 10) + row * y + size_t(x) * bytesPerPixel;
  return Pixel{bmp.at(at), bmp.at(at + 1), bmp.at(at + 2)};
}

// The raw JSON value of the first member named key: a number, a literal, a
// string with its quotes, or an object or array with its brackets.
std::string jsonValue(const std::string& json, const std::string& key) {
  // The opening quote keeps a key from matching the tail of a longer one, and the colon directly
  // after the closing quote means that only JSON written without a space there is found. The
  // search does not look at nesting: the first match counts, at whatever depth. The text
  // "(missing)" lets a test expect that a member is absent.
  const std::string marker = "\"" + key + "\":";
  const size_t start = json.find(marker);
  if (start == std::string::npos) return "(missing)";
  size_t i = start + marker.size();
  const size_t first = i;
  int depth = 0;
  bool inString = false;
  // depth counts the brackets opened inside the value, and brackets or commas within a string are
  // passed over. For {"x":28.35,"y":28.35,"units":2} the commas are met at depth 1 and ignored,
  // and the closing brace brings depth back to 0 and ends the value. A number such as 127 ends at
  // the comma after it.
  for (; i < json.size(); ++i) {
    const char c = json[i];
    if (inString) {
      // The character after a backslash is skipped, so an escaped quote does not end the string.
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
        if (depth == 0) return json.substr(first, i + 1 - first);
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      // A closing bracket at depth 0 belongs to the object around the value: the value was its
      // last member, and the bracket is not part of it.
      if (depth == 0) break;
      if (--depth == 0) return json.substr(first, i + 1 - first);
    } else if (c == ',' && depth == 0) {
      break;
    }
  }
  return json.substr(first, i - first);
}

// The text as it stands in a JSON string (for names without control
// characters or bytes beyond ASCII), and with the quotes.
std::string jsonEscaped(const std::string& text) {
  // Used to build expected output from paths. The backslashes of a Windows path come out doubled,
  // as kxhost must print them.
  std::string escaped;
  for (const char c : text) {
    if (c == '"' || c == '\\') escaped += '\\';
    escaped += c;
  }
  return escaped;
}

std::string jsonQuoted(const std::string& text) { return "\"" + jsonEscaped(text) + "\""; }

// Gives each test a folder named after it and runs kxhost with its captured output in that same
// folder, so a test that lists the folder has to pass over names ending in .out and .err. The
// module override is unset for the life of the fixture; a test that sets it again with its own
// ScopedEnvironment falls back to unset when that object goes.
class KxhostTest : public ::testing::Test {
 protected:
  RunResult run(const std::vector<std::string>& arguments, const kxtest::RunOptions& options = {}) {
    return kxtest::runKxhost(arguments, m_dir, options);
  }
  // kxhost run from the test's folder.
  RunResult runHere(const std::vector<std::string>& arguments) {
    // Needed where a name must be given without a folder before it, as for a file whose name
    // starts with a dash.
    return run(arguments, {.workingFolder = m_dir});
  }
  // An empty name gives the folder with a separator at its end, so a file name can be appended to
  // it directly.
  std::string temp(const std::string& name) const { return (m_dir / name).string(); }
  std::string writeTemp(const std::string& name, const Bytes& bytes) const {
    writeBytes(m_dir / name, bytes);
    return temp(name);
  }

  // Converts the grey gradient with the options and returns the written file.
  Bytes convertGradient(const std::vector<std::string>& options) {
    // Input and output have the same names on every call, so a second conversion overwrites the
    // first. Returning the bytes instead of the path lets a test hold several results at once, as
    // MirrorAndFade does. The exit code is checked with EXPECT because ASSERT cannot be used in a
    // function that returns a value.
    const std::string in = writeTemp("gradient.bmp", greyGradient());
    std::vector<std::string> arguments{"convert", in, temp("converted.bmp")};
    arguments.insert(arguments.end(), options.begin(), options.end());
    const RunResult result = run(arguments);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    return readBytes(temp("converted.bmp"));
  }

 private:
  // The test's name is already known when GoogleTest constructs the fixture. m_folder has to stay
  // declared before m_dir, which refers to the path inside it and is initialised next.
  kxtest::TempFolder m_folder{"kxhost_" + std::string(::testing::UnitTest::GetInstance()
                                                          ->current_test_info()
                                                          ->name())};
  const fs::path& m_dir = m_folder.path();
  // The module comes from beside kxhost unless a test says otherwise.
  kxtest::ScopedEnvironment m_noModuleOverride{"KXRASTER_MODULE", ""};
};

TEST_F(KxhostTest, TypesListsEveryKnownTypeAndWhatTheModuleWrites) {
  const RunResult text = run({"types"});
  ASSERT_EQ(text.exitCode, 0) << text.err;
  // The number is the four-character code read as a little-endian integer: 42 4D 50 20 are the
  // letters B, M, P and a space. That is why the JSON below has "BMP " with a space at its end,
  // and 542133570 is the same value in decimal. The column of yes and no says whether the module
  // can write the type.
  EXPECT_NE(text.out.find("BMP   0x20504D42  .bmp       yes        Bitmap (*.bmp)\n"),
            std::string::npos)
      << text.out;
  EXPECT_NE(text.out.find("JPEG  0x4745504A  .jpg       no         JPEG (*.jpg;*.jpeg)\n"),
            std::string::npos);
  EXPECT_NE(text.out.find("TIFF  0x46464954  .tif       no         TIFF (*.tif;*tiff)\n"),
            std::string::npos);

  const RunResult json = run({"types", "--json"});
  ASSERT_EQ(json.exitCode, 0) << json.err;
  EXPECT_NE(
      json.out.find(R"j({"code":"BMP ","value":542133570,"hex":"0x20504D42","extension":".bmp",)j"
                    R"j("filter":"Bitmap (*.bmp)","supported":true})j"),
      std::string::npos)
      << json.out;
  EXPECT_NE(
      json.out.find(R"j({"code":"PNG ","value":541544016,"hex":"0x20474E50","extension":".png",)j"
                    R"j("filter":"PNG (*.png)","supported":false})j"),
      std::string::npos);
  // Each entry has one "code" member, so counting the quoted key counts the entries. The fixed
  // total makes the test fail when a type is added or lost, which the searches above would not
  // notice. The search resumes one character on, or it would find the same place for ever.
  size_t entries = 0;
  for (size_t at = json.out.find("\"code\""); at != std::string::npos;
       at = json.out.find("\"code\"", at + 1))
    ++entries;
  EXPECT_EQ(entries, 7u);
}

TEST_F(KxhostTest, TypeTellsTheTypeFromTheNameAndFromTheBytes) {
  // BMP bytes under a name that says PNG.
  const std::string disguised = writeTemp("picture.png", readBytes(kPal8));
  // The name and the bytes are judged apart. The disguised file has no type by its name, reported
  // as 0xFFFFFFFF with a null code, but is BMP by its bytes. The last case has no file at all: the
  // name still gives a type, with the extension matched in capitals, the text output drops its
  // second line, the JSON has null, and the exit code is still 0.
  struct Case {
    std::string name;
    std::string text;
    std::string fromName;
    std::string fromFile;
  } cases[] = {
      {kPal8, "typeFromFileName  BMP  0x20504D42\ntypeFromFile      BMP  0x20504D42\n",
       R"j({"code":"BMP ","value":542133570,"hex":"0x20504D42"})j",
       R"j({"code":"BMP ","value":542133570,"hex":"0x20504D42"})j"},
      {disguised, "typeFromFileName  none  0xFFFFFFFF\ntypeFromFile      BMP  0x20504D42\n",
       R"j({"code":null,"value":4294967295,"hex":"0xFFFFFFFF"})j",
       R"j({"code":"BMP ","value":542133570,"hex":"0x20504D42"})j"},
      {"no such file.BMP", "typeFromFileName  BMP  0x20504D42\n",
       R"j({"code":"BMP ","value":542133570,"hex":"0x20504D42"})j", "null"},
  };
  for (const Case& c : cases) {
    const RunResult text = run({"type", c.name});
    EXPECT_EQ(text.exitCode, 0) << c.name << ": " << text.err;
    EXPECT_EQ(text.out, c.text) << c.name;
    const RunResult json = run({"--json", "type", c.name});
    EXPECT_EQ(json.exitCode, 0) << c.name;
    EXPECT_EQ(jsonValue(json.out, "typeFromFileName"), c.fromName) << json.out;
    EXPECT_EQ(jsonValue(json.out, "typeFromFile"), c.fromFile) << json.out;
  }
}

TEST_F(KxhostTest, InfoJsonReportsWhatTheModuleReadFromPal8) {
  const RunResult result = run({"info", "--json", kPal8});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  ASSERT_FALSE(result.out.empty());
  EXPECT_EQ(result.out.front(), '{');
  EXPECT_EQ(result.out.back(), '\n');
  // The only line break is the last character, so a reader can take the output line by line, one
  // object each.
  EXPECT_EQ(result.out.find('\n'), result.out.size() - 1) << "one JSON object on one line";
  EXPECT_TRUE(result.err.empty()) << result.err;

  // The values are compared as raw JSON text, so their spelling counts too. Several follow from
  // one another: 252 colours of 4 bytes make a palette of 1008 bytes, and 127 pixels of one byte
  // are padded to the next multiple of 4, a scan line of 128. The pixel format describes 32-bit
  // pixels although the image itself has a depth of 8.
  const std::pair<const char*, const char*> expected[] = {
      {"pixelWidth", "127"},
      {"pixelHeight", "64"},
      // The whole image is decoded at once: no preview.
      {"realPixelWidth", "127"},
      {"realPixelHeight", "64"},
      {"usingOriRaster", "true"},
      {"isLoadOk", "true"},
      {"format", R"j("BMP")j"},
      {"colorDepth", "8"},
      {"numColors", "252"},
      {"paletteDataSize", "1008"},
      {"pixelFormat",
       R"j({"redOffset":16,"redBits":8,"greenOffset":8,"greenBits":8,"blueOffset":0,)j"
       R"j("blueBits":8,"alphaOffset":24,"alphaBits":8,"bitsPerPixel":32})j"},
      {"scanLineSize", "128"},
      {"scanLineAlignment", "4"},
      {"defaultResolution", R"j({"x":28.35,"y":28.35,"units":2})j"},
      {"imageParamA", "-1"},
      {"imageParamB", "-1"},
      {"sourceFileName", R"j("")j"},
      {"kind", R"j("KxExGiRasterImageMain")j"},
  };
  for (const auto& [key, value] : expected) EXPECT_EQ(jsonValue(result.out, key), value) << key;
}

TEST_F(KxhostTest, InfoTextAndThirtyTwoBitImage) {
  const RunResult result = run({"info", "../shared/bmpsuite/g/rgb32.bmp"});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  // The first line sums the file up and the fields follow, one a line, with names padded to a
  // common column. The dpi in brackets is converted: 28.35 pixels per centimetre times 2.54 is
  // about 72. An image without a palette reports 0 colours, as checked below.
  EXPECT_TRUE(result.out.starts_with(
      "../shared/bmpsuite/g/rgb32.bmp: 127 \u00D7 64, 32-bit true colour with alpha, BMP, "
      "28.35 pixels per centimetre (72 dpi)\nkind "))
      << result.out;
  EXPECT_NE(result.out.find("kind               KxExGiRasterImageMain\n"), std::string::npos)
      << result.out;
  EXPECT_NE(result.out.find("colorDepth         32\n"), std::string::npos);
  EXPECT_NE(result.out.find("numColors          0\n"), std::string::npos);
  EXPECT_NE(result.out.find("defaultResolution  28.35 x 28.35, units 2\n"), std::string::npos);
}

TEST_F(KxhostTest, InfoGivesResolutionsPerInchInDpi) {
  const RunResult result = run({"info", "../shared/imagecorpus/tiff/hopper.tif"});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  EXPECT_TRUE(result.out.starts_with("../shared/imagecorpus/tiff/hopper.tif: 128 \u00D7 128, 24-bit true colour, "
                                     "TIFF, 96 dpi\n"))
      << result.out;
  EXPECT_NE(result.out.find("defaultResolution  96 x 96, units 5\n"), std::string::npos);
}

// A resolution kept as a float reads as a person writes it; JSON keeps every
// digit. The file says 37.79 pixels per centimetre, which Windows' codecs
// give in dots per inch.
TEST_F(KxhostTest, InfoTextRoundsTheResolutionAndJsonKeepsItWhole) {
#if defined(_WIN32)
  const std::string summary = "95.99 dpi";
  const std::string field = "95.99 x 95.99, units 5";
  const std::string json = R"j({"x":95.98660232543945,"y":95.98660232543945,"units":5})j";
#else
  const std::string summary = "37.79 pixels per centimetre (96 dpi)";
  const std::string field = "37.79 x 37.79, units 2";
  const std::string json = R"j({"x":37.790000915527344,"y":37.790000915527344,"units":2})j";
#endif
  const std::string file = "../shared/imagecorpus/tiff/hopper_lzw.tif";
  const RunResult text = run({"info", file});
  ASSERT_EQ(text.exitCode, 0) << text.err;
  EXPECT_TRUE(text.out.starts_with(file + ": 128 \u00D7 128, 24-bit true colour, TIFF, " + summary + "\n")) << text.out;
  EXPECT_NE(text.out.find("defaultResolution  " + field + "\n"), std::string::npos) << text.out;
  const RunResult full = run({"--json", "info", file});
  ASSERT_EQ(full.exitCode, 0) << full.err;
  EXPECT_EQ(jsonValue(full.out, "defaultResolution"), json);
}

#if !defined(_WIN32)
// Names that need escaping in JSON, and names beyond ASCII, come back intact.
TEST_F(KxhostTest, InfoJsonEscapesTheFileName) {
  const Bytes pal8 = readBytes(kPal8);
  const struct {
    std::string name;
    std::string escaped;
  } cases[] = {
      {"say \"hi\"\\there.bmp", R"j(say \"hi\"\\there.bmp")j"},
      {"tab\there.bmp", R"j(tab\there.bmp")j"},
      {"gr\u00f6\u00dfe.bmp", "gr\u00f6\u00dfe.bmp\""},
  };
  for (const auto& c : cases) {
    const std::string path = writeTemp(c.name, pal8);
    const RunResult result = run({"--json", "info", path});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    const std::string value = jsonValue(result.out, "file");
    EXPECT_TRUE(value.ends_with("/" + c.escaped)) << value;
  }
}
#endif

TEST_F(KxhostTest, ConvertWithoutOptionsSavesTheSourceAsTheModuleWritesIt) {
  const std::string out = temp("copy.bmp");
  const RunResult result = run({"convert", kPal8, out});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.out,
            out + ": saved unchanged, 8-bit with a palette of 252 colours, 127 \u00D7 64\n");

  // The same file written by the module in this process.
  void* handle = nullptr;
  KxRxRasterServices* services = KxRxRasterServices::cast(kxrxCreateModuleObject(&handle));
  ASSERT_NE(services, nullptr);
  const std::string expectedPath = temp("expected.bmp");
  {
    // The inner block releases the image before destroyModule is called: the object comes from the
    // module and must not outlive it.
    KxSmartPtr<KxGiRasterImage> image = services->imageFromFile(KxString::fromUtf8(kPal8), nullptr);
    ASSERT_TRUE(image);
    ASSERT_TRUE(services->saveImageToFile(image.get(), KxString::fromUtf8(expectedPath),
                                          0x20504D42u, nullptr));
  }
  services->destroyModule();

  const Bytes written = readBytes(out);
  EXPECT_EQ(written, readBytes(expectedPath));
  ASSERT_GE(written.size(), 54u);
  // The size field must match the layout: 54 bytes of headers, 1008 of palette and 64 rows of 128
  // bytes, 9254 in all. The next check holds the start of the pixels to 1062.
  EXPECT_EQ(le32(written, 2), 54u + 1008u + 128u * 64u);
  EXPECT_EQ(le32(written, 10), 54u + 1008u);
  const Bytes source = readBytes(kPal8);
  // Counted from the end of both files, so the comparison depends only on the pixel rows coming
  // last, not on how long the source's headers are.
  EXPECT_TRUE(std::equal(written.end() - 128 * 64, written.end(), source.end() - 128 * 64))
      << "pixel rows";
}

// The pixels of a PNG file as the imaging library decodes it, top row first
// in red, green, blue, alpha; empty when it does not decode to 32 bits.
Bytes pngRgba(const std::string& path) {
  // The decoded rows are stored bottom row first with blue leading, so rows are walked downwards
  // and the first and third bytes change places. y is unsigned, which is why the loop tests it
  // before lowering it: 64 rows visit 63 to 0. Any failure gives an empty result, so a test
  // comparing two results of this function must also check the size.
  Vimg::Image image;
  Vimg::UserBuffer& buffer = *image.getUserBuffer();
  if (buffer.decodeFile(std::u16string(KxString::fromUtf8(path).kwszPtr())) != 0) return {};
  const Vimg::DibRecord* dib = buffer.dibRecord(0);
  if (!dib || dib->bitCount != 32) return {};
  const auto width = uint32_t(dib->bitmapInfo->bmiHeader.biWidth);
  Bytes rgba;
  for (uint32_t y = dib->rowCount; y-- > 0;) {
    const uint8_t* row = dib->bits + dib->stride * y;
    for (uint32_t x = 0; x < width; ++x, row += 4) rgba.insert(rgba.end(), {row[2], row[1], row[0], row[3]});
  }
  return rgba;
}

// export writes what the renderer makes of the module's image, and nothing
// else; the PNG reads back as those pixels.
TEST_F(KxhostTest, ExportWritesTheRenderedImageAsPng) {
  // The inputs cover depths of 1, 4, 8, 24 and 32 bits and three file formats. The text names the
  // size, then what the source was, so the same 8-bit RGBA output still tells a palette image from
  // a true-colour one.
  const struct {
    std::string file;
    std::string read;
  } inputs[] = {
      {kPal8, "127 \u00D7 64 in 8-bit RGBA, from 8-bit with a palette of 252 colours, BMP"},
      {"../shared/bmpsuite/g/pal1.bmp", "127 \u00D7 64 in 8-bit RGBA, from 1-bit with a palette of 2 colours, BMP"},
      {"../shared/bmpsuite/g/rgb24.bmp", "127 \u00D7 64 in 8-bit RGBA, from 24-bit true colour, BMP"},
      {"../shared/bmpsuite/q/rgb32fakealpha.bmp",
       "127 \u00D7 64 in 8-bit RGBA, from 32-bit true colour with alpha, BMP"},
      {kRgbaPng, "32 \u00D7 32 in 8-bit RGBA, from 32-bit true colour with alpha, PNG"},
      {"../shared/imagecorpus/png/basn3p04.png", "32 \u00D7 32 in 8-bit RGBA, from 4-bit with a palette of 15 colours, PNG"},
      {"../shared/imagecorpus/tiff/hopper.tif", "128 \u00D7 128 in 8-bit RGBA, from 24-bit true colour, TIFF"},
  };
  // One module object serves the whole loop. Each image is declared inside the loop body, so it is
  // released at the end of its turn and none is left when destroyModule runs.
  void* handle = nullptr;
  KxRxRasterServices* services = KxRxRasterServices::cast(kxrxCreateModuleObject(&handle));
  ASSERT_NE(services, nullptr);
  const std::string out = temp("export.png");
  for (const auto& [file, read] : inputs) {
    const RunResult result = run({"export", file, out});
    ASSERT_EQ(result.exitCode, 0) << file << ": " << result.err;
    EXPECT_EQ(result.out, out + ": " + read + "\n");
    const KxSmartPtr<KxGiRasterImage> image = services->imageFromFile(KxString::fromUtf8(file), nullptr);
    ASSERT_TRUE(image) << file;
    // The expected pixels are rendered in this process from the same file and compared as one
    // block of stride times height bytes. The output file is reused, so from the second input on
    // export also has to replace an existing file.
    const kxhost::RgbaImage rgba = kxhost::renderRgba(*image);
    EXPECT_EQ(pngRgba(out), Bytes(rgba.pixels.get(), rgba.pixels.get() + rgba.stride() * rgba.height)) << file;
  }
  services->destroyModule();
  // An RGBA PNG comes back as it was.
  ASSERT_EQ(run({"export", kRgbaPng, out}).exitCode, 0);
  EXPECT_EQ(pngRgba(out), pngRgba(kRgbaPng));
  // Without this size the comparison above would pass if neither file could be decoded, since two
  // empty results are equal. 32 x 32 pixels of 4 bytes make 4096.
  EXPECT_EQ(pngRgba(out).size(), 32u * 32u * 4u);

  // After eight exports to one name the folder may hold only that file and the captured output of
  // the runs.
  std::vector<std::string> written;
  for (const auto& entry : fs::directory_iterator(temp(""))) {
    const std::string name = entry.path().filename().string();
    if (!name.ends_with(".out") && !name.ends_with(".err")) written.push_back(name);
  }
  EXPECT_EQ(written, std::vector<std::string>{"export.png"}) << "no temporary file left";

  const RunResult json = run({"--json", "export", kPal8, out});
  ASSERT_EQ(json.exitCode, 0) << json.err;
  EXPECT_EQ(json.out, R"j({"input":)j" + jsonQuoted(kPal8) + R"j(,"output":)j" + jsonQuoted(out) +
                          R"j(,"pixelWidth":127,"pixelHeight":64,"preview":false})j" "\n");
}

// A large file, small on disk: 4800 x 4800 in 24 bits (66 MiB decoded), in
// blocks of 5 x 5 pixels of one colour, so that its rows compress well and
// each block is 2 x 2 pixels of a 1920 x 1920 preview, whatever the filter.
constexpr unsigned kLargeSide = 4800;
constexpr unsigned kPreviewSide = 1920;
// The three sizes depend on each other. The large side must be a multiple of the block, here 960
// blocks, and kBlock * kPreviewSide / kLargeSide must divide evenly, here 5 * 1920 / 4800 = 2.
// With a remainder, block edges would fall inside preview pixels and their colours would be
// mixtures.
constexpr unsigned kBlock = 5;

// Red, green, blue, alpha of the block at column bx and row by, top row first.
std::array<uint8_t, 4> blockColour(unsigned bx, unsigned by) {
  // The products wrap at 256: block column 40 gives 280, stored as 24. Neighbouring columns still
  // differ in red and neighbouring rows in green, so an image shifted by a block does not match.
  // Alpha is 255 throughout.
  return {uint8_t(bx * 7), uint8_t(by * 11), uint8_t((bx + by) * 3), 255};
}

void writeLargePng(const std::string& path) {
  const size_t stride = size_t(kLargeSide) * 3;
  // A row takes 14,400 bytes, a multiple of 4, so the bitmap needs no padding between rows.
  std::vector<uint8_t> bits(stride * kLargeSide);
  for (unsigned y = 0; y < kLargeSide; ++y) {
    uint8_t* row = bits.data() + stride * (kLargeSide - 1 - y);  // bottom row first
    for (unsigned x = 0; x < kLargeSide; ++x) {
      const auto colour = blockColour(x / kBlock, y / kBlock);
      // The bitmap wants blue first while blockColour returns red first, hence the crossed
      // indices.
      row[3 * x] = colour[2];
      row[3 * x + 1] = colour[1];
      row[3 * x + 2] = colour[0];
    }
  }
  // The positive height declares the rows bottom first, which is how the loop above has filled
  // them. Fields not set here stay zero.
  Vimg::BitmapInfo info{};
  info.bmiHeader.biSize = sizeof(Vimg::BitmapInfoHeader);
  info.bmiHeader.biWidth = int32_t(kLargeSide);
  info.bmiHeader.biHeight = int32_t(kLargeSide);
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 24;
  ASSERT_TRUE(Vimg::ImageUtils::writeDibPng(KxString::fromUtf8(path).kwszPtr(), &info, bits.data()));
}

// Whether the RGBA of a PNG kxhost wrote, side pixels a side, holds at a few
// places (corners among them) the colours of the large file's blocks, each
// blockSide pixels a side.
void expectBlocks(const Bytes& rgba, unsigned side, unsigned blockSide) {
  // The size is asserted first because the places below are read without a bounds check; an image
  // that failed to decode is empty and stops here.
  ASSERT_EQ(rgba.size(), size_t(side) * side * 4);
  const unsigned last = side - 1;
  // Besides the corners there are two places off the axes, which would show swapped x and y. In a
  // preview of 1920 with blocks of 2, the first is (641, 963) in block (320, 481), whose colour is
  // 192, 171, 99 after wrapping.
  const std::pair<unsigned, unsigned> places[] = {{0, 0}, {last, 0}, {0, last}, {last, last},
                                                  {side / 3 + 1, side / 2 + 3}, {side / 7, side - 9}};
  for (const auto& [x, y] : places) {
    const size_t at = (size_t(y) * side + x) * 4;
    const auto colour = blockColour(x / blockSide, y / blockSide);
    EXPECT_EQ(Bytes(rgba.begin() + at, rgba.begin() + at + 4), Bytes(colour.begin(), colour.end())) << x << ", " << y;
  }
}

// What kxhost writes on standard error: the lines given and nothing else,
// none of the module's trace (and no progress, which a file never shows).
void expectOnlyLines(const std::string& err, const std::vector<std::string>& lines = {}) {
  std::string expected;
  for (const std::string& line : lines) expected += line + "\n";
  EXPECT_EQ(err, expected);
}

// A large file is shown at first as a reduced preview while the loader
// process decodes its full image; previews are cached in a folder of the
// test's own.
class KxhostLargeFileTest : public KxhostTest {
 protected:
  void SetUp() override {
    // The cache makes its own folders in the one named, which must exist.
    fs::create_directory(m_cacheFolder);
    writeLargePng(m_file);
    // The loader starts before the preview is made, and a first opening
    // that makes the preview from the whole PNG may find the full image
    // ready: the cached preview is in place well before the loader is done.
    ASSERT_EQ(run({"info", m_file}).exitCode, 0);
  }

  // temp() can be called in this initialiser because the base fixture, with its folder, is
  // constructed before the members of this class.
  const std::string m_file = temp("large.png");

 private:
  // Declared before m_cache, whose initialiser reads it: members are initialised in the order of
  // their declaration. make_preferred turns the separators into backslashes on Windows and changes
  // nothing elsewhere.
  const std::string m_cacheFolder = fs::path(temp("cache")).make_preferred().string();
#if defined(_WIN32)
  kxtest::ScopedEnvironment m_cache{"LOCALAPPDATA", m_cacheFolder};
#else
  kxtest::ScopedEnvironment m_cache{"XDG_CACHE_HOME", m_cacheFolder};
#endif
};

TEST_F(KxhostLargeFileTest, InfoShowsThePreviewAtOnceAndWithWaitTheFullImage) {
  const struct {
    std::vector<std::string> arguments;
    std::vector<std::pair<const char*, std::string>> fields;
  } runs[] = {
      {{"--json", "info", m_file},
       {{"pixelWidth", "4800"},
        {"pixelHeight", "4800"},
        {"realPixelWidth", "1920"},
        {"realPixelHeight", "1920"},
        {"usingOriRaster", "false"},
        {"isLoadOk", "true"},
        {"wait", "(missing)"}}},
      {{"--json", "info", "--wait", m_file},
       {{"pixelWidth", "4800"},
        {"realPixelWidth", "4800"},
        {"realPixelHeight", "4800"},
        {"usingOriRaster", "true"},
        {"isLoadOk", "true"},
        {"outcome", R"j("fullImage")j"}}},
  };
  for (const auto& [arguments, fields] : runs) {
    const RunResult result = run(arguments);
    ASSERT_EQ(result.exitCode, 0) << result.err;
    for (const auto& [key, value] : fields) EXPECT_EQ(jsonValue(result.out, key), value) << key << ": " << result.out;
    // Rows of the full width, at the depth the image is decoded to (24 bits
    // here, 32 through Windows' codecs), also while the preview is shown.
    EXPECT_EQ(jsonValue(result.out, "scanLineSize"), std::to_string(4800 * std::stoi(jsonValue(result.out, "colorDepth")) / 8));
    EXPECT_EQ(result.out.find('\n'), result.out.size() - 1) << "kxhost's own line alone";
    expectOnlyLines(result.err);
  }

  const RunResult now = run({"info", m_file});
  ASSERT_EQ(now.exitCode, 0) << now.err;
  EXPECT_TRUE(now.out.starts_with(m_file + ": 4800 \u00D7 4800 shown as a preview of 1920 \u00D7 1920, "))
      << now.out;
  EXPECT_NE(now.out.find("usingOriRaster     no\n"), std::string::npos) << now.out;
  const RunResult waited = run({"info", m_file, "--wait", "60"});
  ASSERT_EQ(waited.exitCode, 0) << waited.err;
  EXPECT_TRUE(waited.out.starts_with(m_file + ": 4800 \u00D7 4800, ")) << waited.out;
  EXPECT_NE(waited.out.find("usingOriRaster     yes\n"), std::string::npos) << waited.out;
  // The seconds with at most two decimals.
  const std::string after = "\nwait               the full image after ";
  const size_t at = waited.out.find(after);
  ASSERT_NE(at, std::string::npos) << waited.out;
  const std::string seconds = waited.out.substr(at + after.size(), waited.out.find(" s\n", at) - at - after.size());
  const size_t point = seconds.find('.');
  const std::string decimals = point == std::string::npos ? "" : seconds.substr(point + 1);
  const auto digits = [](const std::string& text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
  };
  EXPECT_TRUE(digits(seconds.substr(0, point)) && (point == std::string::npos || (digits(decimals) && decimals.size() <= 2)))
      << seconds;
}

// The module writes the character codes of the path, one a line, each time
// it looks at the loader's block: thousands of lines on a long wait. kxhost
// drops them unless --trace lets them through to standard output, where
// kxhost's own output goes too, whole.
TEST_F(KxhostLargeFileTest, TheModulesTraceShowsOnlyWithTrace) {
  const RunResult traced = run({"--json", "--trace", "info", "--wait", m_file});
  ASSERT_EQ(traced.exitCode, 0) << traced.err;
  expectOnlyLines(traced.err);
  std::string codes;
  const KxString path = KxString::fromUtf8(m_file);
  for (int i = 0; i < path.length(); ++i) codes += std::to_string(unsigned(path.kwszPtr()[i])) + "\n";
  const size_t report = traced.out.find('{');
  ASSERT_NE(report, std::string::npos) << traced.out;
  EXPECT_EQ(jsonValue(traced.out.substr(report), "outcome"), R"j("fullImage")j");
  EXPECT_EQ(traced.out.find('\n', report), traced.out.size() - 1) << "the report ends the output";
  const std::string trace = traced.out.substr(0, report);
  ASSERT_FALSE(trace.empty()) << "no trace";
  ASSERT_EQ(trace.size() % codes.size(), 0u) << trace;
  for (size_t at = 0; at < trace.size(); at += codes.size()) EXPECT_EQ(trace.substr(at, codes.size()), codes);

  const RunResult quiet = run({"info", "--wait", m_file});
  ASSERT_EQ(quiet.exitCode, 0) << quiet.err;
  EXPECT_TRUE(quiet.out.starts_with(m_file + ": 4800 \u00D7 4800, ")) << quiet.out;
  expectOnlyLines(quiet.err);
}

// No time to wait, or too little for the loader, leaves the preview: info
// says so and describes it, export writes nothing; both exit with 3.
TEST_F(KxhostLargeFileTest, AWaitWhoseTimeIsUpSaysSoAndExitsWithThree) {
  const std::string out = temp("out.png");
  const std::string notInPlace = m_file + ": its full image was not in place after ";
  for (const std::string seconds : {"0", "0.01"}) {
    SCOPED_TRACE(seconds);
    const RunResult json = run({"--json", "info", "--wait", seconds, m_file});
    EXPECT_EQ(json.exitCode, 3) << json.err;
    EXPECT_EQ(jsonValue(json.out, "usingOriRaster"), "false");
    EXPECT_EQ(jsonValue(json.out, "realPixelWidth"), "1920");
    EXPECT_EQ(jsonValue(json.out, "outcome"), R"j("timeUp")j");
    const std::string error =
        R"j({"error":)j" + jsonQuoted(notInPlace + seconds + " s") + R"j(,"file":)j" + jsonQuoted(m_file) + "}";
    EXPECT_NE(json.err.find(error + "\n"), std::string::npos) << json.err;
    expectOnlyLines(json.err, {error});

    const RunResult text = run({"info", "--wait=" + seconds, m_file});
    EXPECT_EQ(text.exitCode, 3);
    EXPECT_NE(text.out.find("\nwait               time up after "), std::string::npos) << text.out;
    expectOnlyLines(text.err, {"kxhost: " + notInPlace + seconds + " s"});

    const RunResult exported = run({"export", m_file, out, "--wait", seconds});
    EXPECT_EQ(exported.exitCode, 3);
    EXPECT_TRUE(exported.out.empty()) << exported.out;
    expectOnlyLines(exported.err, {"kxhost: cannot export " + notInPlace + seconds +
                                   " s, only a preview of 1920 \u00D7 1920"});
    EXPECT_FALSE(fs::exists(out));
  }
  const RunResult json = run({"--json", "info", "--wait", "0.01", m_file});
  EXPECT_GE(std::stod(jsonValue(json.out, "seconds")), 0.01) << json.out;
}

// Of several files, one that fails outweighs one whose time was up,
// whichever comes first; both are told.
TEST_F(KxhostLargeFileTest, AFailureOutweighsATimeUp) {
  const std::string missing = temp("missing.png");
  for (const auto& files : {std::vector{missing, m_file}, std::vector{m_file, missing}}) {
    SCOPED_TRACE(files.front());
    std::vector<std::string> arguments{"info", "--wait", "0"};
    arguments.insert(arguments.end(), files.begin(), files.end());
    const RunResult result = run(arguments);
    EXPECT_EQ(result.exitCode, 1) << result.err;
    EXPECT_NE(result.err.find("kxhost: cannot open " + missing + ": "), std::string::npos) << result.err;
    EXPECT_NE(result.err.find(m_file + ": its full image was not in place after 0 s"), std::string::npos) << result.err;
  }
}

// The loader decodes within the ceiling kxhost sets, as kxhost would: a full
// image above it fails to load while the preview is shown, and kxhost says
// why, in the loader's words.
TEST_F(KxhostLargeFileTest, TheFullImageIsHeldToMaxImageBytes) {
  // 4800 x 4800 takes 69 MB at 24 bits, 92 MB at 32; the preview 11 MB.
  const RunResult below = run({"--json", "--max-image-bytes", "64M", "info", "--wait", m_file});
  EXPECT_EQ(below.exitCode, 1) << below.err;
  EXPECT_EQ(jsonValue(below.out, "isLoadOk"), "false") << below.out;
  EXPECT_EQ(jsonValue(below.out, "realPixelWidth"), "1920");
  EXPECT_EQ(jsonValue(below.out, "outcome"), R"j("loadFailed")j");
  const std::string why = m_file + ": its full image could not be loaded: the image is larger than the host allows "
                                   "a decoded image to be (--max-image-bytes raises that limit)";
  expectOnlyLines(below.err, {R"j({"error":)j" + jsonQuoted(why) + R"j(,"file":)j" + jsonQuoted(m_file) + "}"});
  const RunResult above = run({"--json", "--max-image-bytes", "128M", "info", "--wait", m_file});
  EXPECT_EQ(above.exitCode, 0) << above.err;
  EXPECT_EQ(jsonValue(above.out, "realPixelWidth"), "4800");
}

// export writes what the host holds: the preview at its own size at once,
// the full image once waited for.
TEST_F(KxhostLargeFileTest, ExportWritesThePreviewAtOnceAndWithWaitTheFullImage) {
  const std::string preview = temp("preview.png");
  const RunResult now = run({"export", m_file, preview});
  ASSERT_EQ(now.exitCode, 0) << now.err;
  EXPECT_TRUE(now.out.starts_with(preview + ": 1920 \u00D7 1920 in 8-bit RGBA, a preview of 4800 \u00D7 4800, from "))
      << now.out;
  expectOnlyLines(now.err);
  expectBlocks(pngRgba(preview), kPreviewSide, kBlock * kPreviewSide / kLargeSide);

  const std::string full = temp("full.png");
  const RunResult waited = run({"--json", "export", "--wait", m_file, full});
  ASSERT_EQ(waited.exitCode, 0) << waited.err;
  EXPECT_EQ(jsonValue(waited.out, "pixelWidth"), "4800");
  EXPECT_EQ(jsonValue(waited.out, "pixelHeight"), "4800");
  EXPECT_EQ(jsonValue(waited.out, "preview"), "false");
  EXPECT_EQ(jsonValue(waited.out, "outcome"), R"j("fullImage")j");
  expectOnlyLines(waited.err);
  expectBlocks(pngRgba(full), kLargeSide, kBlock);
}

// A conversion of a preview would write it as if it were the file: convert
// takes the full image, mirrored here so that the whole of it is read.
TEST_F(KxhostLargeFileTest, ConvertWritesTheFullImage) {
  const std::string out = temp("full.bmp");
  const RunResult result = run({"convert", m_file, out, "--mirror-x"});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  expectOnlyLines(result.err);
  const Bytes bmp = readBytes(out);
  ASSERT_EQ(le32(bmp, 18), kLargeSide);
  for (const auto& [x, y] : {std::pair{0u, 0u}, {kLargeSide - 1, 0u}, {1234u, 4000u}, {kLargeSide - 1, kLargeSide - 1}}) {
    // Rows bottom row first; mirrored across, so x comes from the far side.
    const auto colour = blockColour((kLargeSide - 1 - x) / kBlock, (kLargeSide - 1 - y) / kBlock);
    EXPECT_EQ(pixelAt(bmp, x, y), (Pixel{colour[2], colour[1], colour[0]})) << x << ", " << y;
  }
}

#if defined(_WIN32)
const std::string kProgramSuffix = ".exe";
#else
const std::string kProgramSuffix;
#endif

// A copy of kxhost and the module in folder, beside the loader that
// writeLoader puts there (its path given); the copied kxhost to run.
fs::path kxhostBesideLoader(const fs::path& folder, const std::function<void(const fs::path&)>& writeLoader) {
  fs::create_directory(folder);
  const fs::path built = kxtest::testProgramFolder();
  // A copied kxhost finds its libraries beside itself, as installed.
  for (const auto& entry : fs::directory_iterator(built)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("libkxbase.") || name.starts_with("libKxImaging."))
      fs::copy(entry.path(), folder / name, fs::copy_options::copy_symlinks);
  }
  fs::copy_file(built / ("kxhost" + kProgramSuffix), folder / ("kxhost" + kProgramSuffix));
  fs::copy_file(built / "KxRaster.qmx", folder / "KxRaster.qmx");
  writeLoader(folder / ("loadImage" + kProgramSuffix));
  return folder / ("kxhost" + kProgramSuffix);
}

// A loader that ends at once, without a word: the test's helper process,
// which takes no such arguments.
void helperAsLoader(const fs::path& loader) { fs::copy_file(kxtest::testProgramFolder() / ("os_child" + kProgramSuffix), loader); }

// kxhost's own wait only shows how long the full image takes: what a failed
// load comes to is the module's to say, and the module decodes the file
// itself. Here kxhost lies beside a loader that ends at once, without a word.
TEST_F(KxhostLargeFileTest, ConvertOfAFileWhoseLoaderFailsIsDecodedByTheModule) {
  const fs::path kxhost = kxhostBesideLoader(temp("failing loader"), helperAsLoader);
  const std::string out = temp("decoded.bmp");
  const RunResult result = run({"convert", m_file, out, "--mirror-x"}, {.program = kxhost});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  expectOnlyLines(result.err);
  const Bytes bmp = readBytes(out);
  ASSERT_EQ(le32(bmp, 18), kLargeSide);
  for (const auto& [x, y] : {std::pair{0u, 0u}, {kLargeSide - 1, kLargeSide - 1}, {1234u, 4000u}}) {
    const auto colour = blockColour((kLargeSide - 1 - x) / kBlock, (kLargeSide - 1 - y) / kBlock);
    EXPECT_EQ(pixelAt(bmp, x, y), (Pixel{colour[2], colour[1], colour[0]})) << x << ", " << y;
  }
}

// A loader that cannot deliver for a reason of its own, not the file's,
// leaves no preview for good: the module decodes the file itself, also for
// a host that only asks whether the full image is there.
TEST_F(KxhostLargeFileTest, AFileWhoseLoaderCannotRunIsDecodedByTheModule) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> writeLoader;
  };
  std::vector<Case> cases = {{"a loader that takes no such arguments", helperAsLoader}};
#if !defined(_WIN32)
  cases.push_back({"a loader whose program is missing (exit status 127)", [](const fs::path& loader) {
                     std::ofstream(loader) << "#!/bin/sh\nexec /nonexistent/loadImage \"$@\"\n";
                     fs::permissions(loader, fs::perms::owner_all);
                   }});
#endif
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path kxhost = kxhostBesideLoader(temp("loader " + std::to_string(++round)), c.writeLoader);
    const RunResult result = run({"--json", "info", "--wait", m_file}, {.program = kxhost});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(jsonValue(result.out, "realPixelWidth"), "4800") << result.out;
    EXPECT_EQ(jsonValue(result.out, "isLoadOk"), "true");
    EXPECT_EQ(jsonValue(result.out, "outcome"), R"j("fullImage")j");
    expectOnlyLines(result.err);
  }
}

#if !defined(_WIN32)
// /dev/shm too small for the pixels (a default container has 64 MiB, the
// size a file must pass to be large): the loader says so, and the module
// decodes the file itself. kxhost runs in a mount namespace of its own with
// a small /dev/shm, its files outside it.
TEST_F(KxhostTest, TooLittleSharedMemoryHasTheFullImageDecodedByTheModule) {
  const fs::path unshare = "/usr/bin/unshare";
  const std::vector<std::string> smallSharedMemory = {
      "--mount", "sh", "-c", "mount -t tmpfs -o size=16M kxtest /dev/shm && exec \"$0\" \"$@\""};
  std::vector<std::string> probe = smallSharedMemory;
  probe.push_back("true");
  if (!fs::exists(unshare) || run(probe, {.program = unshare}).exitCode != 0)
    GTEST_SKIP() << "no mount namespace with a small /dev/shm can be made here";
  const kxtest::ScopedEnvironment outside("TMPDIR", "/tmp");
  const kxtest::TempFolder folder("kxhost_small_shm");
  const std::string file = folder.file("large.png").string();
  writeLargePng(file);
  fs::create_directory(folder.file("cache"));
  const kxtest::ScopedEnvironment cache("XDG_CACHE_HOME", folder.file("cache").string());
  std::vector<std::string> arguments = smallSharedMemory;
  arguments.insert(arguments.end(), {(kxtest::testProgramFolder() / "kxhost").string(), "--json", "info", "--wait", file});
  const RunResult result = run(arguments, {.program = unshare});
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(jsonValue(result.out, "realPixelWidth"), "4800") << result.out;
  EXPECT_EQ(jsonValue(result.out, "isLoadOk"), "true");
  EXPECT_EQ(jsonValue(result.out, "outcome"), R"j("fullImage")j");
  expectOnlyLines(result.err);
}
#endif

TEST_F(KxhostTest, BrightnessFollowsTheToneTable) {
  struct Rules {
    std::vector<std::string> options;
    // Brightness 75 adds 63: 64 becomes 127 and 128 becomes 191. 200 would become 263 and is held
    // at 254, and only 255 itself stays 255; with --linear the limit is 255 for all of them.
    // Contrast 25 draws values towards the middle, 64 up to 95 and 200 down to 168, but leaves 0
    // and 255 where they are.
    uint8_t expected[8];
  } rules[] = {
      {{"--brightness", "75"}, {63, 64, 127, 190, 191, 254, 254, 255}},
      {{"--brightness", "75", "--linear"}, {63, 64, 127, 190, 191, 255, 255, 255}},
      {{"--contrast", "25"}, {0, 32, 95, 127, 127, 168, 222, 255}},
  };
  // Both ends with their neighbours are among the inputs because the table treats the ends apart.
  // In the bottom row of the gradient the column equals the grey value, so each input doubles as
  // the x to look at.
  const unsigned inputs[8] = {0, 1, 64, 127, 128, 200, 254, 255};
  for (const Rules& rule : rules) {
    const Bytes out = convertGradient(rule.options);
    ASSERT_EQ(out.size(), 54 + 2 * kGradientRow) << rule.options[0];
    EXPECT_EQ(out[28], 24);
    for (int i = 0; i < 8; ++i) {
      const uint8_t v = rule.expected[i];
      EXPECT_EQ(pixelAt(out, inputs[i], 0), (Pixel{v, v, v}))
          << rule.options[0] << " of " << inputs[i];
    }
  }
}

// An indexed image keeps its indices; the tone table goes into its palette.
TEST_F(KxhostTest, BrightnessOnAPaletteImageAdjustsThePaletteOnly) {
  const uint8_t values[8] = {0, 1, 64, 127, 128, 200, 254, 255};
  const uint8_t brightened[8] = {63, 64, 127, 190, 191, 254, 254, 255};
  Bytes palette;
  // Green runs through the values backwards, so a table applied to the wrong channel, or to one
  // only, would show. Entry 0 is {0, 255, 0} and must become {63, 255, 63}; the fourth byte stays
  // 0.
  for (int k = 0; k < 8; ++k) palette.insert(palette.end(), {values[k], values[7 - k], values[k], 0});
  const Bytes rows = {7, 6, 5, 4, 3, 2, 1, 0};
  const std::string in = writeTemp("pal.bmp", bmpFile(8, 1, 8, palette, rows));

  const RunResult result = run({"convert", in, temp("bright.bmp"), "--brightness", "75"});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  const Bytes out = readBytes(temp("bright.bmp"));
  // 54 bytes of headers, 8 palette entries of 4 bytes and one row of 8: the palette keeps its 8
  // entries and is not filled up to 256.
  ASSERT_EQ(out.size(), 54u + 32u + 8u);
  EXPECT_EQ(out.at(28), 8);
  for (int k = 0; k < 8; ++k) {
    const Bytes entry(out.begin() + 54 + 4 * k, out.begin() + 58 + 4 * k);
    EXPECT_EQ(entry, (Bytes{brightened[k], brightened[7 - k], brightened[k], 0})) << k;
  }
  // The indices were written in falling order, so a conversion that rebuilt the palette and
  // numbered the pixels afresh would not leave them like this.
  EXPECT_EQ(Bytes(out.end() - 8, out.end()), rows);
}

TEST_F(KxhostTest, MirrorAndFade) {
  const Bytes mirroredX = convertGradient({"--mirror-x"});
  const Bytes mirroredY = convertGradient({"--mirror-y"});
  const auto grey = [](uint8_t v) { return Pixel{v, v, v}; };
  for (unsigned y : {0u, 1u}) {
    for (unsigned x : {0u, 1u, 100u, 255u}) {
      // At x = 100 in the bottom row, mirroring across gives the value of column 155, which is
      // 155, and mirroring top to bottom gives the top row's 100 / 2 = 50. The two rows differ, so
      // one kind of mirroring cannot pass for the other.
      EXPECT_EQ(pixelAt(mirroredX, x, y), grey(gradientValue(255 - x, y))) << x << ", " << y;
      EXPECT_EQ(pixelAt(mirroredY, x, y), grey(gradientValue(x, 1 - y))) << x << ", " << y;
    }
  }

  // Halfway towards pure red: red rises towards 255, green and blue fall to 0,
  // halves rounding up.
  const Bytes faded = convertGradient({"--fade", "50", "--fade-color", "FF0000"});
  // For grey 100 the red is (100 + 255) / 2 = 177.5, rounded to 178, and the others are 50. Grey
  // 101 gives 50.5, rounded to 51, and grey 0 gives a red of 127.5, rounded to 128.
  EXPECT_EQ(pixelAt(faded, 100, 0), (Pixel{50, 50, 178}));
  EXPECT_EQ(pixelAt(faded, 101, 0), (Pixel{51, 51, 178}));
  EXPECT_EQ(pixelAt(faded, 0, 0), (Pixel{0, 0, 128}));
}

TEST_F(KxhostTest, TrueColorSizeAndTemplate) {
  const Bytes source = readBytes(kPal8);
  const size_t sourcePixels = le32(source, 10);

  const RunResult trueColor = run({"convert", kPal8, temp("true.bmp"), "--true-color"});
  ASSERT_EQ(trueColor.exitCode, 0) << trueColor.err;
  EXPECT_EQ(trueColor.out,
            temp("true.bmp") + ": converted to 32-bit true colour with alpha, 127 \u00D7 64\n");
  const Bytes trueBytes = readBytes(temp("true.bmp"));
  EXPECT_EQ(trueBytes.at(28), 32);
  EXPECT_EQ(le32(trueBytes, 10), 54u) << "no palette";
  for (unsigned x : {0u, 5u, 126u}) {
    // The expected colour is looked up by hand: the index comes from the source's bottom row, and
    // its entry stands at 54 + 4 * index as blue, green, red. This relies on the source having a
    // 40-byte header directly followed by its palette. Column 126 is the last pixel before the
    // padding byte.
    const uint8_t index = source.at(sourcePixels + x);
    const Pixel entry{source.at(54 + 4 * index), source.at(55 + 4 * index),
                      source.at(56 + 4 * index)};
    EXPECT_EQ(pixelAt(trueBytes, x, 0), entry) << x;
  }

  const RunResult sized = run({"--json", "convert", kPal8, temp("sized.bmp"), "--size", "20x10"});
  ASSERT_EQ(sized.exitCode, 0) << sized.err;
  EXPECT_EQ(jsonValue(sized.out, "converted"), "true");
  // Only the size changes: offsets 18 and 22 hold the new width and height, while the depth stays
  // 8 and the pixels still start after a palette of 252 entries.
  const Bytes sizedBytes = readBytes(temp("sized.bmp"));
  EXPECT_EQ(le32(sizedBytes, 18), 20u);
  EXPECT_EQ(le32(sizedBytes, 22), 10u);
  EXPECT_EQ(sizedBytes.at(28), 8);
  EXPECT_EQ(le32(sizedBytes, 10), 54u + 1008u) << "the source palette";

  // The 24-bit gradient in the size and palette of pal8.
  const std::string gradient = writeTemp("gradient.bmp", greyGradient());
  const RunResult templated =
      run({"convert", gradient, temp("templated.bmp"), "--template", kPal8});
  ASSERT_EQ(templated.exitCode, 0) << templated.err;
  const Bytes templatedBytes = readBytes(temp("templated.bmp"));
  EXPECT_EQ(le32(templatedBytes, 18), 127u);
  EXPECT_EQ(le32(templatedBytes, 22), 64u);
  EXPECT_EQ(templatedBytes.at(28), 8);
  ASSERT_EQ(le32(templatedBytes, 10), 54u + 1008u);
  // Size, depth and palette all come from the template, and only the picture comes from the
  // gradient. The palette is compared byte for byte, which the assertion on the pixel offset makes
  // possible: it proves that the 1008 bytes are there.
  EXPECT_TRUE(std::equal(templatedBytes.begin() + 54, templatedBytes.begin() + 54 + 1008,
                         source.begin() + 54));
}

TEST_F(KxhostTest, PremultiplyScalesColourByAlpha) {
  // Bytes are blue, green, red, alpha. With alpha 128 the colours 200, 100, 50 are multiplied by
  // 128 / 255 and become 100, 50, 25. The last pixel has alpha 255 and must come through
  // unchanged.
  const Bytes rows = {200, 100, 50, 128, 200, 100, 50, 128, 200, 100, 50, 128, 200, 100, 50, 255};
  const std::string in = writeTemp("alpha.bmp", bmpFile(4, 1, 32, {}, rows));
  const RunResult result = run({"convert", in, temp("premultiplied.bmp"), "--premultiply"});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  const Bytes out = readBytes(temp("premultiplied.bmp"));
  EXPECT_EQ(pixelAt(out, 0, 0), (Pixel{100, 50, 25}));
  EXPECT_EQ(pixelAt(out, 3, 0), (Pixel{200, 100, 50}));
}

// Wrong usage is one line naming what is wrong and where help is; nothing
// is opened or written.
TEST_F(KxhostTest, WrongUsageExitsWithTwo) {
  const std::string out = temp("b.bmp");
  const struct {
    std::vector<std::string> arguments;
    std::string says;
  } runs[] = {
      {{}, "no command given"},
      {{"draw"}, "unknown command 'draw'"},
      {{"--jsn", "types"}, "unknown option '--jsn'"},
      {{"types", "-x"}, "unknown option '-x'"},
      {{"types", "extra"}, "types takes no operands"},
      {{"info"}, "info needs at least one file"},
      {{"type", "a.bmp", "b.bmp"}, "type takes one name"},
      {{"convert", kPal8}, "convert needs IN and OUT"},
      {{"export", kPal8}, "export needs IN and OUT"},
      // A wrong output name is wrong usage, for either command that writes.
      {{"export", kPal8, out}, "export writes PNG files: OUT must end in .png, not '" + out + "'"},
      {{"convert", kPal8, temp("b.png")}, "convert writes BMP files: OUT must end in .bmp, not '" + temp("b.png") + "'"},
      {{"convert", kPal8, temp("b.bmp.tmp"), "--mirror-x"}, "OUT must end in .bmp"},
      {{"export", kPal8, temp("b")}, "OUT must end in .png"},
      {{"export", kPal8, "a.png", "--mirror-x"}, "--mirror-x is an option of convert, not of export"},
      {{"info", kPal8, "--brightness", "60"}, "--brightness is an option of convert, not of info"},
      {{"--json=yes", "types"}, "--json takes no value"},
      {{"convert", kPal8, out, "--brightness"}, "--brightness needs a value"},
      {{"convert", kPal8, out, "--brightness", "bright"}, "--brightness needs a number"},
      {{"convert", kPal8, out, "--brightness", "nan"}, "--brightness needs a number"},
      {{"convert", kPal8, out, "--brightness", "101"}, "--brightness is 0 to 100, not 101"},
      {{"convert", kPal8, out, "--contrast", "-0.5"}, "--contrast is 0 to 100"},
      {{"convert", kPal8, out, "--fade=100.5"}, "--fade is 0 to 100"},
      {{"convert", kPal8, out, "--fade-color", "12345"}, "--fade-color needs six"},
      {{"convert", kPal8, out, "--size", "0x5"}, "--size needs WIDTHxHEIGHT"},
      {{"convert", kPal8, out, "--size", "5"}, "--size needs WIDTHxHEIGHT"},
      {{"convert", kPal8, out, "--template", kPal8, "--size", "2x2"}, "give one"},
      {{"convert", kPal8, out, "--sharpen"}, "unknown option '--sharpen'"},
      {{"info", kPal8, "--max-image-bytes", "0"}, "at least 1 byte"},
      {{"info", kPal8, "--max-image-bytes", "12Q"}, "--max-image-bytes needs a count"},
      {{"info", kPal8, "--max-image-bytes", "99999999999T"}, "more than can be counted"},
      {{"convert", kPal8, out, "--wait"}, "--wait is an option of info and export, not of convert"},
      {{"info", kPal8, "--wait=soon"}, "--wait needs a number of seconds such as 5 or 0.5, not 'soon'"},
      {{"info", kPal8, "--wait=1.2.3"}, "--wait needs a number of seconds"},
      {{"info", kPal8, "--wait", "2000000"}, "--wait is at most 1000000 seconds, not 2000000"},
  };
  for (const auto& [arguments, says] : runs) {
    const RunResult result = run(arguments);
    EXPECT_EQ(result.exitCode, 2) << says;
    EXPECT_TRUE(result.out.empty()) << says;
    EXPECT_EQ(result.err, "kxhost: " + result.err.substr(8, result.err.find(" (try") - 8) +
                              " (try 'kxhost --help')\n")
        << says;
    EXPECT_NE(result.err.find(says), std::string::npos) << says << ": " << result.err;
  }
  EXPECT_FALSE(fs::exists(out));
  EXPECT_FALSE(fs::exists(temp("b.png")));
  EXPECT_FALSE(fs::exists(temp("b.bmp.tmp")));

  const RunResult json = run({"types", "--json", "--sharpen"});
  EXPECT_EQ(json.exitCode, 2);
  EXPECT_EQ(json.err, R"j({"error":"unknown option '--sharpen'","help":"kxhost --help"})j" "\n");
}

// Options stand anywhere, before, between or after the operands, with their
// value after them or joined with '='; "--" ends them.
TEST_F(KxhostTest, OptionsFollowTheUsualConventions) {
  const std::string out = temp("out.bmp");
  const struct {
    std::vector<std::string> arguments;
    std::string outputStarts;
  } runs[] = {
      {{"-h"}, "usage: kxhost "},
      {{"--help"}, "usage: kxhost "},
      {{"convert", "--help", "a.bmp"}, "usage: kxhost "},
      {{"--version"}, "kxhost " KXRASTER_VERSION ", for raster modules of interface version 26"},
      {{"convert", "--size", "20x10", kPal8, out}, out + ": converted to 8-bit"},
      {{"convert", kPal8, "--size=20x10", out, "--mirror-x"}, out + ": converted to 8-bit"},
      {{"convert", kPal8, temp("bright.bmp"), "--json", "--brightness=60"}, R"j({"input":)j"},
      // The output's extension in any case.
      {{"convert", kPal8, temp("UPPER.BMP")}, temp("UPPER.BMP") + ": saved unchanged, "},
      {{"export", kPal8, temp("UPPER.PNG")}, temp("UPPER.PNG") + ": 127 \u00D7 64 in 8-bit RGBA"},
      {{"info", kPal8, "--max-image-bytes", "512M"}, kPal8 + ": 127 \u00D7 64"},
      {{"--max-image-bytes=2GiB", "info", kPal8}, kPal8 + ": 127 \u00D7 64"},
      // --wait takes the next argument as its seconds only when it is a number.
      {{"info", "--wait", kPal8}, kPal8 + ": 127 \u00D7 64"},
      {{"info", "--wait", "5", kPal8}, kPal8 + ": 127 \u00D7 64"},
      {{"--wait=0.5", "--json", "info", kPal8}, R"j({"file":)j"},
  };
  for (const auto& [arguments, outputStarts] : runs) {
    const RunResult result = run(arguments);
    EXPECT_EQ(result.exitCode, 0) << arguments[0] << " " << arguments.back() << ": " << result.err;
    EXPECT_TRUE(result.out.starts_with(outputStarts)) << result.out;
  }
  EXPECT_EQ(le32(readBytes(out), 18), 20u);

  // After "--" a name that starts with a dash is a file.
  writeTemp("-dash.bmp", readBytes(kPal8));
  const RunResult dash = runHere({"convert", "--", "-dash.bmp", "--out.bmp"});
  EXPECT_EQ(dash.exitCode, 0) << dash.err;
  EXPECT_EQ(readBytes(temp("--out.bmp")).size(), readBytes(kPal8).size());
  EXPECT_EQ(runHere({"info", "-dash.bmp"}).exitCode, 2);
}

TEST_F(KxhostTest, ModuleFromTheEnvironment) {
  const fs::path folder = fs::path(temp("elsewhere"));
  fs::create_directories(folder);
  fs::copy_file(kxtest::testProgramFolder() / "KxRaster.qmx", folder / "KxRaster.qmx");
  {
    // The block ends the first setting before the second begins, so each run sees exactly one of
    // them. A copy in another folder shows that the variable is followed by path.
    kxtest::ScopedEnvironment module("KXRASTER_MODULE", (folder / "KxRaster.qmx").string());
    EXPECT_EQ(run({"types"}).exitCode, 0);
  }
  kxtest::ScopedEnvironment missing("KXRASTER_MODULE", (folder / "none.qmx").string());
  const RunResult result = run({"types"});
  // A module named in the variable but absent is a failure: kxhost does not fall back to the one
  // beside it, which would have made this run succeed.
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_TRUE(result.out.empty());
  EXPECT_NE(result.err.find("none.qmx"), std::string::npos) << result.err;
}

// A module that writes to standard output never mixes with kxhost's own
// output: what it writes is dropped, or with --trace goes to standard output
// as it was.
TEST_F(KxhostTest, TheModulesStandardOutputIsDroppedUnlessTraced) {
  kxtest::ScopedEnvironment module(
      "KXRASTER_MODULE", (kxtest::testProgramFolder() / "kxhost_trace_module.qmx").string());
  const RunResult quiet = run({"--json", "types"});
  EXPECT_EQ(quiet.exitCode, 1);
  EXPECT_TRUE(quiet.out.empty()) << quiet.out;
  EXPECT_TRUE(quiet.err.starts_with(R"j({"error":")j")) << quiet.err;
  EXPECT_EQ(quiet.err.find('\n'), quiet.err.size() - 1) << quiet.err;

  const RunResult traced = run({"--json", "--trace", "types"});
  EXPECT_EQ(traced.exitCode, 1);
  EXPECT_EQ(traced.err, quiet.err);
  const size_t first = traced.out.find("trace: kxrxGetApiVersion");
  ASSERT_NE(first, std::string::npos) << traced.out;
  EXPECT_NE(traced.out.find("trace: kxrxCreateModuleObject", first), std::string::npos) << traced.out;
}

// Every failure is one line: what could not be done and why, in the module's
// words where it gave them. Each runs in a small address space, so that a file
// claiming gigabytes fails the test if it makes kxhost allocate them.
TEST_F(KxhostTest, FailuresSayWhy) {
  const Bytes gradient = greyGradient();
  const std::string in = writeTemp("gradient.bmp", gradient);
  const std::string out = temp("out.bmp");
  const std::string missing = temp("missing.bmp");
  const std::string folder = temp("folder.bmp");
  fs::create_directory(folder);
  const std::string text = writeTemp("notes.bmp", Bytes{'h', 'e', 'l', 'l', 'o', '\n'});
  const std::string badHeader = "../shared/bmpsuite/b/badheadersize.bmp";
  const std::string cutInHeaders = writeTemp("cut.bmp", Bytes(gradient.begin(), gradient.begin() + 30));
  const std::string cutInPixels = writeTemp("cut-pixels.bmp", claimingBmp(2400, 2400, 24, 1000));
  // 12 MiB claimed by 54 bytes: within what a short file may claim.
  const std::string smallClaim = writeTemp("small-claim.bmp", claimingBmp(2048, 2048, 24, 0));
  Bytes bomb8 = claimingBmp(46340, 46340, 8, 8);
  put32(bomb8, 2, 0xFFFFFFFFu);
  const std::pair<std::string, std::string> bombs[] = {
      {writeTemp("bomb8.bmp", bomb8),
       "the header claims 46340 \u00D7 46340 at 8 bits (2.0 GiB of pixels) but the file holds 8 bytes of them"},
      {writeTemp("bomb24.bmp", claimingBmp(46340, 46340, 24, 0)),
       "the header claims 46340 \u00D7 46340 at 24 bits (6.0 GiB of pixels) but the file holds 0 bytes of them"},
      {writeTemp("bomb32.bmp", claimingBmp(46340, 46340, 32, 0)),
       "the header claims 46340 \u00D7 46340 at 32 bits (8.0 GiB of pixels) but the file holds 0 bytes of them"},
      {writeTemp("bomb-rle.bmp", claimingBmp(46000, 46000, 8, 10, 1)),
       "the header claims 46000 \u00D7 46000 at 8 bits (2.0 GiB of pixels) but the file holds only 10 bytes "
       "of run-length data"},
  };
  const std::string noSuchFile = ": No such file or directory";
  struct Run {
    std::vector<std::string> arguments;
    std::string message;
  };
  std::vector<Run> runs = {
      {{"info", missing}, "cannot open " + missing + noSuchFile},
      {{"convert", missing, out}, "cannot open " + missing + noSuchFile},
      {{"convert", in, out, "--template", missing}, "cannot open " + missing + noSuchFile},
      {{"info", folder}, "cannot open " + folder + ": not a regular file (a folder)"},
      {{"info", text}, "cannot open " + text + ": the bytes are not an image of a known format"},
      {{"info", badHeader}, "cannot open " + badHeader + ": header size 66 is not a BMP header"},
      {{"info", cutInHeaders}, "cannot open " + cutInHeaders + ": the file ends inside its headers"},
      {{"info", cutInPixels},
       "cannot open " + cutInPixels +
           ": the header claims 2400 \u00D7 2400 at 24 bits (16.5 MiB of pixels) but the file holds 1000 "
           "bytes of them"},
      // The ceiling is named as the cause where it is one, and only there.
      {{"info", smallClaim, "--max-image-bytes", "1M"},
       "cannot open " + smallClaim +
           ": 2048 \u00D7 2048 at 24 bits needs 12.0 MiB, more than the 1.0 MiB one image may take "
           "(--max-image-bytes raises that limit)"},
      {{"info", bombs[0].first, "--max-image-bytes", "1M"}, "cannot open " + bombs[0].first + ": " + bombs[0].second},
      {{"convert", in, out, "--size", "1000x1000", "--max-image-bytes", "1M"},
       "cannot convert " + in +
           ": the output of 1000 \u00D7 1000 at 24 bits needs 2.9 MiB, more than the 1.0 MiB allowed for one "
           "image (--max-image-bytes raises that limit)"},
      {{"convert", in, out, "--size", "100000x100000"},
       "cannot convert " + in +
           ": the output of 100000 \u00D7 100000 at 24 bits needs 27.9 GiB, more than an image can hold (2.0 GiB)"},
      {{"export", missing, temp("out.png")}, "cannot open " + missing + noSuchFile},
      // 1536 bytes decoded, 2048 of RGBA.
      {{"export", in, temp("out.png"), "--max-image-bytes", "2000"},
       "cannot export " + in +
           ": its 256 \u00D7 2 pixels take more than one image may as RGBA (--max-image-bytes raises that limit)"},
  };
  for (const auto& [bomb, claim] : bombs) {
    runs.push_back({{"info", bomb}, "cannot open " + bomb + ": " + claim});
    runs.push_back({{"convert", bomb, out}, "cannot open " + bomb + ": " + claim});
    runs.push_back({{"convert", in, out, "--template", bomb}, "cannot open " + bomb + ": " + claim});
  }
#if !defined(_WIN32)
  // A device is written, not replaced.
  const std::string full = temp("full.bmp");
  fs::create_symlink("/dev/full", full);
  const std::string notUtf8 = writeTemp("n\xFE.bmp", Bytes{'h', 'e', 'l', 'l', 'o', '\n'});
  runs.push_back({{"convert", in, full}, "cannot save " + full + ": No space left on device"});
  runs.push_back({{"convert", in, folder}, "cannot save " + folder + ": Is a directory"});
  runs.push_back({{"convert", in, temp("no folder/out.bmp")}, "cannot save " + temp("no folder/out.bmp") + noSuchFile});
  runs.push_back({{"export", in, temp("no folder/out.png")}, "cannot save " + temp("no folder/out.png") + noSuchFile});
  runs.push_back({{"info", notUtf8}, "cannot open " + notUtf8 + ": the bytes are not an image of a known format"});
#endif
  kxtest::RunOptions littleMemory;
  littleMemory.littleMemory = true;
  for (const Run& r : runs) {
    const RunResult result = run(r.arguments, littleMemory);
    ASSERT_FALSE(result.timedOut) << r.message;
    EXPECT_EQ(result.exitCode, 1) << r.message;
    EXPECT_TRUE(result.out.empty()) << result.out;
    EXPECT_EQ(result.err, "kxhost: " + r.message + "\n");
  }
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_FALSE(fs::exists(out));
  EXPECT_FALSE(fs::exists(temp("out.png")));

  const RunResult json = run({"--json", "info", missing});
  EXPECT_EQ(json.exitCode, 1);
  EXPECT_EQ(json.err, R"j({"error":"cannot open )j" + jsonEscaped(missing) +
                          R"j(: No such file or directory","file":)j" + jsonQuoted(missing) + "}\n");
}

#if !defined(_WIN32)
// What the user may not read or write is refused with the system's reason;
// as root the runs are made as nobody, for whom permissions hold.
TEST_F(KxhostTest, PermissionsSayWhy) {
  const std::string locked = writeTemp("locked.bmp", greyGradient());
  fs::permissions(locked, fs::perms::none);
  const std::string box = temp("box");
  fs::create_directory(box);
  fs::permissions(box, fs::perms(0555));
  const std::string out = box + "/out.bmp";
  const struct {
    std::vector<std::string> arguments;
    std::string message;
  } runs[] = {
      {{"info", locked}, "cannot open " + locked + ": Permission denied"},
      {{"convert", kPal8, out}, "cannot save " + out + ": Permission denied"},
      {{"export", kPal8, box + "/out.png"}, "cannot save " + box + "/out.png: Permission denied"},
  };
  kxtest::RunOptions unprivileged;
  unprivileged.unprivileged = true;
  for (const auto& [arguments, message] : runs) {
    const RunResult result = run(arguments, unprivileged);
    EXPECT_EQ(result.exitCode, 1) << message;
    EXPECT_EQ(result.err, "kxhost: " + message + "\n");
  }
  EXPECT_TRUE(fs::is_empty(box));
}
#endif

TEST_F(KxhostTest, InfoTakesSeveralFilesAndGoesOnPastAFailure) {
  const std::string missing = temp("missing.bmp");
  const RunResult text = run({"info", kPal8, missing, "../shared/bmpsuite/g/rgb24.bmp"});
  // One failure decides the exit code, but the files before and after it are still described. In
  // text, a blank line separates two descriptions.
  EXPECT_EQ(text.exitCode, 1);
  EXPECT_TRUE(text.out.starts_with(kPal8 +
                                   ": 127 \u00D7 64, 8-bit with a palette of 252 colours, BMP, "
                                   "28.35 pixels per centimetre (72 dpi)\n"))
      << text.out;
  EXPECT_NE(text.out.find("\n\n../shared/bmpsuite/g/rgb24.bmp: 127 \u00D7 64, 24-bit true colour, "),
            std::string::npos)
      << text.out;
  EXPECT_EQ(text.err, "kxhost: cannot open " + missing + ": No such file or directory\n");

  const RunResult json = run({"--json", "info", kPal8, missing, kPal8});
  EXPECT_EQ(json.exitCode, 1);
  const size_t firstEnd = json.out.find('\n');
  ASSERT_NE(firstEnd, std::string::npos);
  const std::string first = json.out.substr(0, firstEnd);
  // The same file is given twice with the missing one between, so the output has to be the same
  // line twice. The failure adds nothing to standard output, not even an empty line; it shows only
  // in the error stream, with the name of its file.
  EXPECT_EQ(json.out, first + "\n" + first + "\n") << "one object per line, per file";
  EXPECT_EQ(jsonValue(first, "file"), jsonQuoted(kPal8));
  EXPECT_EQ(jsonValue(first, "format"), R"j("BMP")j");
  EXPECT_EQ(jsonValue(json.err, "file"), jsonQuoted(missing)) << json.err;
}

#if !defined(_WIN32)
// Reading a FIFO or a device would wait or never end: they are refused at
// once, by every command that would read them.
TEST_F(KxhostTest, FilesThatAreNotRegularAreRefusedAtOnce) {
  // Opening a FIFO for reading waits until something opens it for writing, which nothing here
  // does. A command that tried would be killed when the time limit of the run is reached and fail
  // on timedOut.
  const std::string fifo = temp("pipe.bmp");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const struct {
    std::vector<std::string> arguments;
    std::string message;
  } runs[] = {
      {{"info", fifo}, "cannot open " + fifo + ": not a regular file (a FIFO)"},
      {{"type", fifo}, "cannot read " + fifo + ": not a regular file (a FIFO)"},
      {{"convert", fifo, temp("out.bmp")}, "cannot open " + fifo + ": not a regular file (a FIFO)"},
      {{"convert", kPal8, temp("out.bmp"), "--template", fifo},
       "cannot open " + fifo + ": not a regular file (a FIFO)"},
      {{"export", fifo, temp("out.png")}, "cannot open " + fifo + ": not a regular file (a FIFO)"},
      {{"info", "/dev/zero"}, "cannot open /dev/zero: not a regular file (a character device)"},
  };
  for (const auto& [arguments, message] : runs) {
    const RunResult result = run(arguments);
    ASSERT_FALSE(result.timedOut) << arguments[0] << " hangs";
    EXPECT_EQ(result.exitCode, 1) << arguments[0];
    EXPECT_EQ(result.err, "kxhost: " + message + "\n");
  }
  // The type by name needs no reading, so it is printed although the bytes were refused. That
  // refusal still makes the exit code 1 above, unlike a name without a file, for which type exits
  // with 0.
  EXPECT_EQ(run({"type", fifo}).out, "typeFromFileName  BMP  0x20504D42\n");
  EXPECT_FALSE(fs::exists(temp("out.bmp")));
}

// File names are bytes: names that are not UTF-8 open and save exactly, and
// two of them never collapse into one.
TEST_F(KxhostTest, NamesThatAreNotUtf8OpenAndSaveExactly) {
  // The two names hold the same two bytes in opposite order, and neither byte can occur in UTF-8.
  // If each were replaced by a general substitute character, both names would become one. The
  // widths 127 and 256 tell which of the two files was really opened.
  const std::string palette = writeTemp("a\xFF\xFE.bmp", readBytes(kPal8));
  const std::string grey = writeTemp("a\xFE\xFF.bmp", greyGradient());
  const struct {
    std::string file;
    std::string width;
    std::string escapedName;
  } cases[] = {{palette, "127", R"j(a\udcff\udcfe.bmp")j"}, {grey, "256", R"j(a\udcfe\udcff.bmp")j"}};
  for (const auto& c : cases) {
    const RunResult result = run({"--json", "info", c.file});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(jsonValue(result.out, "pixelWidth"), c.width);
    EXPECT_TRUE(jsonValue(result.out, "file").ends_with("/" + c.escapedName)) << result.out;
  }

  const std::string out = temp("o\xFF.bmp");
  const RunResult saved = run({"convert", palette, out, "--mirror-y"});
  ASSERT_EQ(saved.exitCode, 0) << saved.err;
  EXPECT_EQ(saved.out.substr(0, out.size() + 1), out + ":");
  // Mirroring keeps size, depth and palette, so the file must be as long as its source.
  EXPECT_EQ(readBytes(out).size(), readBytes(kPal8).size());
  // EF BF BD is the UTF-8 form of the replacement character U+FFFD. A file of that name would mean
  // that the output name had been converted on its way to the system.
  EXPECT_FALSE(fs::exists(temp("o\xEF\xBF\xBD.bmp")));

  // A failure names the file as given; JSON stays UTF-8.
  const std::string text = writeTemp("n\xFE.bmp", Bytes{'h', 'i', '\n'});
  const RunResult failed = run({"--json", "info", text});
  EXPECT_EQ(failed.exitCode, 1);
  // The name appears twice in the error, within the message and as the file member, and must be
  // escaped alike in both. temp("") supplies the folder with its separator.
  const std::string name = jsonEscaped(temp("")) + R"j(n\udcfe.bmp)j";
  EXPECT_EQ(failed.err, R"j({"error":"cannot open )j" + name + R"j(: the bytes are not an image of a known format","file":")j" +
                            name + "\"}\n");
}
#endif

}  // namespace
