// The loader executable as the host meets it: started with a file and a
// host's process id, it hands the decoded pixels over through the named
// block, and leaves nothing behind however it ends.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "host/kxerror.h"
#include "host/kxstring.h"
#include "host/loader_block.h"
#include "host/os.h"
#include "host/vimg.h"
#include "tests/host_path.h"
#include "tests/support/bmp_builder.h"
#include "tests/support/os_objects.h"
#include "tests/support/temp_folder.h"
#include "tests/tools/kxhost_runner.h"

namespace {

namespace fs = std::filesystem;
namespace Block = KxLoaderBlock;
using kxtest::Bytes;
using kxtest::StartedProcess;
using std::chrono::seconds;

Bytes readFile(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

void writeFile(const fs::path& path, const Bytes& bytes) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// A BMP file of that depth, its pixels a pattern; images of 8 bits or less
// use a few colours of a palette.
Bytes bmpFile(int32_t width, int32_t height, uint16_t bitsPerPixel, uint32_t colours) {
  kxtest::BmpParts parts;
  parts.width = width;
  parts.height = height;
  parts.bitsPerPixel = bitsPerPixel;
  parts.colorsUsed = colours;
  parts.pixelsPerMetreX = parts.pixelsPerMetreY = 11811;
  for (uint32_t i = 0; i < colours; ++i)
    for (const int channel : {3, 5, 7, 0}) parts.gap.push_back(uint8_t(i * channel * 9));
  const size_t stride = (size_t(width) * bitsPerPixel + 31) / 32 * 4;
  const uint32_t levels = colours ? colours : 256;
  for (size_t i = 0; i < stride * size_t(height); ++i) {
    const size_t x = i % stride;
    uint8_t value = uint8_t((x * 31 + i / stride * 17) % levels);
    if (bitsPerPixel == 1) value = uint8_t(x * 37 + i / stride);  // eight pixels a byte
    if (bitsPerPixel == 4) value = uint8_t(((x * 3) % levels) << 4 | (x * 5 + 1) % levels);
    parts.pixels.push_back(x < (size_t(width) * bitsPerPixel + 7) / 8 ? value : 0);
  }
  return parts.build();
}

// A large RLE8 file that is small on disk: runs of 250 pixels, so that its
// decode takes a while.
Bytes runLengthFile(int32_t width, int32_t height) {
  kxtest::BmpParts parts;
  parts.width = width;
  parts.height = height;
  parts.bitsPerPixel = 8;
  parts.compression = 1;
  parts.colorsUsed = 2;
  parts.gap = {0, 0, 0, 0, 255, 255, 255, 0};
  for (int32_t y = 0; y < height; ++y) {
    for (int32_t x = 0; x < width; x += 250) parts.pixels.insert(parts.pixels.end(), {250, uint8_t(y & 1)});
    parts.pixels.insert(parts.pixels.end(), {0, 0});
  }
  parts.pixels.insert(parts.pixels.end(), {0, 1});
  return parts.build();
}

#if !defined(_WIN32)
// The shared-memory objects whose names hold token.
std::set<std::string> sharedObjects(const std::string& token) {
  std::set<std::string> found;
  for (const auto& entry : fs::directory_iterator("/dev/shm"))
    if (entry.path().filename().string().find(token) != std::string::npos)
      found.insert(entry.path().filename().string());
  return found;
}
#endif

// The host's side of one handover: the names it derives from the file and
// its process id, and the block read under the mutex.
class HostSide {
 public:
  HostSide(const fs::path& file, const KxString& hostId)
      : m_prefix(Block::namePrefix(kxtest::toKxString(file))),
        m_mappingName(Block::mappingName(m_prefix, hostId)),
        m_mutexName(Block::mutexName(m_prefix, hostId)) {}

  // The block as the loader filled it: waits until it reads "START" or
  // "FAILD", copying it under the mutex; empty when it never does.
  std::vector<uint8_t> waitForOutcome(std::chrono::milliseconds limit = seconds(60)) {
    std::vector<uint8_t> copy;
    kxtest::waitFor(
        [&] {
          return withBlock([&](uint8_t* block, uint64_t size) {
            if (std::memcmp(block, Block::kStart, 5) != 0 && std::memcmp(block, Block::kFailed, 5) != 0) return;
            copy.assign(block, block + size);
          }) && !copy.empty();
        },
        limit);
    return copy;
  }

  bool blockExists() { return kxtest::Mapping(KxOs::openFileMapping(m_mappingName, KxOs::Access::kRead)) != nullptr; }

  // Writes "END" as the host does: five zeros, then the letters.
  bool writeEnd() {
    return withBlock([](uint8_t* block, uint64_t) {
      std::memset(block, 0, 5);
      std::memcpy(block, "END", 3);
    });
  }

 private:
  template <class Use>
  bool withBlock(const Use& use) {
    const kxtest::Mapping mapping(KxOs::openFileMapping(m_mappingName, KxOs::Access::kAll));
    if (!mapping) return false;
    const kxtest::View view(mapping.get(), KxOs::Access::kAll);
    const kxtest::Mutex mutex(KxOs::createMutex(m_mutexName));
    if (!view.bytes() || !mutex || KxOs::waitForMutex(mutex.get(), 10) != KxOs::WaitResult::kAcquired) return false;
    use(view.bytes(), view.size());
    KxOs::releaseMutex(mutex.get());
    return true;
  }

  KxString m_prefix;
  KxString m_mappingName;
  KxString m_mutexName;
};

KxString ourId() { return KxString::fromUtf8(std::to_string(KxOs::currentProcessId())); }

class LoadImageTest : public ::testing::Test {
 protected:
  // A file in a folder of its own, named so that our objects can be told
  // from those of other programs.
  fs::path sourceFile(const std::string& extension) {
    m_token = "kxload" + std::to_string(KxOs::currentProcessId()) + "-" + std::to_string(++m_files);
    return m_folder.file(m_token + " image." + extension);
  }

  std::unique_ptr<StartedProcess> startLoader(const fs::path& file, const KxString& hostId) {
    auto loader = std::make_unique<StartedProcess>(KxOs::besideProgram(KxOs::kLoaderFileName),
                                                   kxtest::toKxString(file), hostId);
    EXPECT_TRUE(loader->started()) << KxString(KxOs::lastErrorText()).toUtf8();
    return loader;
  }

  // Nothing of this file's handover is left in /dev/shm.
  void expectNothingLeft() {
#if !defined(_WIN32)
    EXPECT_EQ(sharedObjects(m_token), std::set<std::string>());
#endif
  }

  kxtest::TempFolder m_folder{"kx_load_image"};
  std::string m_token;
  int m_files = 0;
};

// The image through the block and attachPixels is the image a direct decode
// gives: rows, palette and resolution, whichever decoder wrote the rows into
// the pixel object; "END" sends the loader away, and its objects with it.
TEST_F(LoadImageTest, HandsTheDecodedImageOverUntilTheHostSaysEnd) {
  struct Case {
    const char* what;
    const char* extension;
    Bytes bytes;
  };
  std::vector<uint8_t> rgba(7 * 5 * 4);
  for (size_t i = 0; i < rgba.size(); ++i) rgba[i] = uint8_t(i * 13);
  const Case cases[] = {
      {"8 bits, 5 colours", "bmp", bmpFile(13, 5, 8, 5)},
      {"4 bits, 16 colours", "bmp", bmpFile(9, 4, 4, 16)},
      {"1 bit", "bmp", bmpFile(37, 3, 1, 2)},
      {"24 bits", "bmp", bmpFile(6, 7, 24, 0)},
      {"PNG with alpha", "png", {}},
      {"JPEG", "jpg", readFile("../shared/imagecorpus/jpeg/flower.jpg")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path file = sourceFile(c.extension);
    if (std::string(c.extension) == "png") {
      ASSERT_TRUE(Vimg::ImageUtils::writeRgbaPng(kxtest::toKxString(file).kwszPtr(), 7, 5, rgba.data(), 7 * 4));
    } else {
      ASSERT_FALSE(c.bytes.empty());
      writeFile(file, c.bytes);
    }
    const std::unique_ptr<StartedProcess> loader = startLoader(file, ourId());
    HostSide host(file, ourId());
    const std::vector<uint8_t> block = host.waitForOutcome();
    ASSERT_FALSE(block.empty()) << "no outcome in the block";
    ASSERT_EQ(std::memcmp(block.data(), Block::kStart, 5), 0);
    ASSERT_GE(block.size(), Block::kSize);

    Vimg::Image direct;
    ASSERT_EQ(direct.getUserBuffer()->decodeFile(kxtest::toKxString(file).kwszPtr()), 0);
    const Vimg::DibRecord& expected = *direct.getUserBuffer()->dibRecord(0);
    const std::optional<Block::StartFields> fields = Block::StartFields::decode(block.data(), block.size());
    ASSERT_TRUE(fields) << "fields the host takes";
    const int32_t width = fields->width;
    const int32_t height = fields->height;
    const int32_t bitCount = fields->bitsPerPixel;
    const int32_t paletteBytes = fields->paletteLength;
    EXPECT_EQ(width, expected.bitmapInfo->bmiHeader.biWidth);
    EXPECT_EQ(height, int32_t(expected.rowCount));
    EXPECT_EQ(bitCount, int32_t(expected.bitCount));
    EXPECT_EQ(uint64_t(paletteBytes), expected.colorTableSize);
    const char* name = fields->pixelSourceName.c_str();
    EXPECT_NE(fields->pixelSourceName.find(m_token), std::string::npos) << name;

    // The module's steps: the stride from the width and depth, then
    // attachPixels with the data model's arguments, then the palette.
    const int32_t stride = (width * bitCount + 31) / 32 * 4;
    Vimg::Image image;
    const Vimg::DataModel model(fields->dataType, fields->bitsPerPixelCode, fields->dataValue);
    ASSERT_TRUE(image.getUserBuffer()->attachPixels(uint32_t(height * stride), uint64_t(stride), {width, height},
                                                    model, name))
        << KxString(kxrxLastFailure().reason).toUtf8();
    if (paletteBytes) {
      ASSERT_TRUE(image.getUserBuffer()->setPalette(fields->palette.data(), uint64_t(paletteBytes)));
    }
    const Vimg::DibRecord& attached = *image.getUserBuffer()->dibRecord(0);
    ASSERT_EQ(attached.stride, expected.stride);
    EXPECT_EQ(std::memcmp(attached.bits, expected.bits, size_t(expected.stride * expected.rowCount)), 0);
    EXPECT_EQ(std::memcmp(attached.bitmapInfo->bmiColors, expected.bitmapInfo->bmiColors, size_t(expected.colorTableSize)), 0);
    EXPECT_EQ(attached.bitmapInfo->bmiHeader.biXPelsPerMeter, expected.bitmapInfo->bmiHeader.biXPelsPerMeter);

    EXPECT_FALSE(KxOs::processHasEnded(loader->handle())) << "the loader waits for the host";
    ASSERT_TRUE(host.writeEnd());
    int exitCode = -1;
    ASSERT_TRUE(loader->waitUntilEnded(seconds(10), &exitCode));
    EXPECT_EQ(exitCode, 0);
    EXPECT_FALSE(host.blockExists());
    expectNothingLeft();
    // The pixels stay while the image holds them.
    EXPECT_EQ(std::memcmp(attached.bits, expected.bits, size_t(expected.stride * expected.rowCount)), 0);
  }
}

// "FAILD" says why, in the words of the loader's failure record, and that
// the file is at fault; it names no pixels, and rows the decode had begun
// to fill are gone before it.
TEST_F(LoadImageTest, FileThatDoesNotDecodeReadsFailed) {
  std::vector<uint8_t> rgba(300 * 200 * 4);
  for (size_t i = 0; i < rgba.size(); ++i) rgba[i] = uint8_t(i * 7 + i / 1200);
  const fs::path whole = sourceFile("png");
  ASSERT_TRUE(Vimg::ImageUtils::writeRgbaPng(kxtest::toKxString(whole).kwszPtr(), 300, 200, rgba.data(), 300 * 4));
  Bytes cut = readFile(whole);
  cut.resize(cut.size() / 2);
  const struct {
    const char* what;
    Bytes contents;
  } cases[] = {
      {"not an image at all", Bytes{'n', 'o', 't', ' ', 'a', 'n', ' ', 'i', 'm', 'a', 'g', 'e'}},
      {"empty", {}},
      {"a PNG cut in its rows", cut},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path file = sourceFile("png");
    writeFile(file, c.contents);
    Vimg::Image direct;
    ASSERT_NE(direct.getUserBuffer()->decodeFile(kxtest::toKxString(file).kwszPtr()), 0);
    const KxFailure expected = kxrxLastFailure();
    ASSERT_FALSE(expected.reason.isEmpty());
    const std::unique_ptr<StartedProcess> loader = startLoader(file, ourId());
    HostSide host(file, ourId());
    const std::vector<uint8_t> block = host.waitForOutcome();
    ASSERT_FALSE(block.empty());
    EXPECT_EQ(std::memcmp(block.data(), Block::kFailed, 5), 0);
    EXPECT_EQ(block[Block::kPixelSourceName], 0);
    const Block::FailedFields failed = Block::FailedFields::decode(block.data(), block.size());
    EXPECT_EQ(failed.status, int32_t(expected.status));
    EXPECT_EQ(failed.reason, expected.reason.toUtf8());
    EXPECT_EQ(failed.cause, Block::FailedFields::Cause::kFile);
#if !defined(_WIN32)
    for (const std::string& name : sharedObjects(m_token))
      EXPECT_EQ(name.find("_pixels_"), std::string::npos) << name << " outlives a failed decode";
#endif
    ASSERT_TRUE(host.writeEnd());
    EXPECT_TRUE(loader->waitUntilEnded(seconds(10)));
    expectNothingLeft();
  }
}

// The loader decodes on the host's behalf, within the host's ceiling, which
// comes in its environment: an image of exactly as many bytes is handed
// over, one of a byte more is not, and a value that is no count of bytes
// leaves the default ceiling.
TEST_F(LoadImageTest, DecodesWithinTheCeilingOfItsEnvironment) {
  const Bytes bytes = bmpFile(6, 7, 24, 0);
  const fs::path probe = sourceFile("bmp");
  writeFile(probe, bytes);
  Vimg::Image direct;
  ASSERT_EQ(direct.getUserBuffer()->decodeFile(kxtest::toKxString(probe).kwszPtr()), 0);
  const Vimg::DibRecord& record = *direct.getUserBuffer()->dibRecord(0);
  const uint64_t needed = record.stride * record.rowCount + record.colorTableSize;
  struct Case {
    std::string value;  // empty: no such variable
    bool handedOver;
  };
  const Case cases[] = {
      {std::to_string(needed), true},
      {std::to_string(needed - 1), false},
      {"1", false},
      {"18446744073709551615", true},
      {"", true},
      {"0", true},
      {"-1", true},
      {"+1", true},
      {" 1", true},
      {"1 ", true},
      {"0x10", true},
      {"18446744073709551616", true},  // 2^64: more than can be counted
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("'" + c.value + "'");
    const kxtest::ScopedEnvironment ceiling(Block::kDecodedBytesLimitVariable, c.value);
    const fs::path file = sourceFile("bmp");
    writeFile(file, bytes);
    const std::unique_ptr<StartedProcess> loader = startLoader(file, ourId());
    HostSide host(file, ourId());
    const std::vector<uint8_t> block = host.waitForOutcome();
    ASSERT_FALSE(block.empty()) << "no outcome in the block";
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(block.data()), 5),
              std::string(c.handedOver ? Block::kStart : Block::kFailed, 5));
    if (!c.handedOver) {
      EXPECT_EQ(Block::FailedFields::decode(block.data(), block.size()).status,
                int32_t(Kxcore::eOverDecodedBytesLimit));
    }
    ASSERT_TRUE(host.writeEnd());
    EXPECT_TRUE(loader->waitUntilEnded(seconds(10)));
    expectNothingLeft();
  }
}

// However the handover stops, the loader goes and takes its objects with it:
// the host ends (a stand-in process killed), the host gives up ("END" before
// it took anything), the loader is asked to end, or it faults. The 8000 x
// 8000 file takes long enough to decode that what comes as soon as the
// pixel object exists comes while it decodes.
TEST_F(LoadImageTest, EndsAndCleansUpHoweverTheHandoverStops) {
  enum class Stop { kKillHost, kEnd, kTerminate, kSegmentationFault, kAbort };
  struct Case {
    const char* what;
    Stop stop;
    bool afterStart;
    int exitCode;  // -1: any but 0 (a sanitizer may end a fault its own way)
  };
  const Case cases[] = {
      {"host killed after START", Stop::kKillHost, true, 0},
      {"host killed as soon as the block exists", Stop::kKillHost, false, 0},
      {"END as soon as the block exists", Stop::kEnd, false, 0},
#if !defined(_WIN32)
      {"SIGTERM after START", Stop::kTerminate, true, Block::kExitTerminated},
      {"SIGTERM as soon as the block exists", Stop::kTerminate, false, Block::kExitTerminated},
      {"SIGSEGV while it decodes", Stop::kSegmentationFault, false, -1},
      {"SIGABRT after START", Stop::kAbort, true, -1},
#endif
  };
  const Bytes large = runLengthFile(8000, 8000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StartedProcess standIn(KxOs::besideProgram(kxtest::kOsChild), u"-", u"wait");
    ASSERT_TRUE(standIn.started());
    const KxString hostId = KxString::fromUtf8(std::to_string(standIn.id()));
    const fs::path file = sourceFile("bmp");
    writeFile(file, large);
    const std::unique_ptr<StartedProcess> loader = startLoader(file, hostId);
    HostSide host(file, hostId);
    if (c.afterStart) {
      ASSERT_FALSE(host.waitForOutcome().empty());
    } else {
#if defined(_WIN32)
      ASSERT_TRUE(kxtest::waitFor([&] { return host.blockExists(); }, seconds(10)));
#else
      ASSERT_TRUE(kxtest::waitFor([&] { return sharedObjects(m_token).size() == 3; }, seconds(10)))
          << "the block, the mutex and the pixels";
#endif
    }
    switch (c.stop) {
      case Stop::kKillHost:
        kxtest::killProcess(standIn.id());
        ASSERT_TRUE(standIn.waitUntilEnded());
        break;
      case Stop::kEnd:
        ASSERT_TRUE(host.writeEnd());
        break;
      case Stop::kTerminate:
        kxtest::killProcess(loader->id(), SIGTERM);
        break;
#if !defined(_WIN32)
      case Stop::kSegmentationFault:
        kxtest::killProcess(loader->id(), SIGSEGV);
        break;
      case Stop::kAbort:
        kxtest::killProcess(loader->id(), SIGABRT);
        break;
#else
      case Stop::kSegmentationFault:
      case Stop::kAbort:
        break;
#endif
    }
    int exitCode = -1;
    ASSERT_TRUE(loader->waitUntilEnded(seconds(5), &exitCode));
    if (c.exitCode >= 0) {
      EXPECT_EQ(exitCode, c.exitCode);
    } else {
      EXPECT_NE(exitCode, 0);
    }
    EXPECT_FALSE(host.blockExists());
    expectNothingLeft();
  }
}

#if !defined(_WIN32)
// A path whose names POSIX cannot take as they are: the block's and the
// mutex's are hashed on both sides alike, and the pixel object's name, made
// from the block's, still fits its field, although the path's UTF-8 alone
// does not (three bytes a character).
TEST_F(LoadImageTest, LongPathsGetNamesThatFit) {
  fs::path folder = m_folder.path();
  std::string level;
  for (int i = 0; i < 80; ++i) level += "\xE6\xBC\xA2";
  for (int i = 0; i < 6; ++i) folder /= level;
  fs::create_directories(folder);
  const fs::path file = folder / sourceFile("bmp").filename();
  writeFile(file, bmpFile(5, 3, 24, 0));
  ASSERT_GT(file.native().size(), Block::kPixelSourceNameSize);
  const std::unique_ptr<StartedProcess> loader = startLoader(file, ourId());
  HostSide host(file, ourId());
  const std::vector<uint8_t> block = host.waitForOutcome();
  ASSERT_FALSE(block.empty());
  ASSERT_EQ(std::memcmp(block.data(), Block::kStart, 5), 0);
  const std::optional<Block::StartFields> fields = Block::StartFields::decode(block.data(), block.size());
  ASSERT_TRUE(fields) << "fields the host takes";
  const char* name = fields->pixelSourceName.c_str();
  Vimg::Image image;
  EXPECT_TRUE(image.getUserBuffer()->attachPixels(3 * 16, 16, {5, 3}, Vimg::DataModel(Vimg::DataModel::kDibRows, 24, 11811), name));
  for (const std::string& object : sharedObjects(m_token)) {
    EXPECT_LE(object.size(), 255u);
    EXPECT_TRUE(object.starts_with("kxh-")) << object;
  }
  EXPECT_EQ(sharedObjects(m_token).size(), 3u) << "the block, the mutex and the pixels";
  ASSERT_TRUE(host.writeEnd());
  ASSERT_TRUE(loader->waitUntilEnded(seconds(10)));
  expectNothingLeft();
}
#endif

// A loader never takes names in use, and with wrong arguments makes nothing.
TEST_F(LoadImageTest, RefusesNamesInUseAndWrongArguments) {
  const fs::path file = sourceFile("bmp");
  writeFile(file, bmpFile(4, 4, 24, 0));
  HostSide host(file, ourId());
  const std::unique_ptr<StartedProcess> first = startLoader(file, ourId());
  ASSERT_FALSE(host.waitForOutcome().empty());
  int exitCode = -1;
  const std::unique_ptr<StartedProcess> second = startLoader(file, ourId());
  ASSERT_TRUE(second->waitUntilEnded(seconds(10), &exitCode));
  EXPECT_EQ(exitCode, Block::kExitNoSharedObjects);
  EXPECT_TRUE(host.blockExists()) << "the first loader's block stays";
  ASSERT_TRUE(host.writeEnd());
  ASSERT_TRUE(first->waitUntilEnded(seconds(10)));

  // A mutex of the name that someone holds open, with no block yet: what a
  // poll racing a loader's end makes. Whoever created it removes it.
  {
    const kxtest::Mutex held(
        KxOs::createMutex(Block::mutexName(Block::namePrefix(kxtest::toKxString(file)), ourId())));
    ASSERT_TRUE(held);
    const std::unique_ptr<StartedProcess> third = startLoader(file, ourId());
    ASSERT_TRUE(third->waitUntilEnded(seconds(10), &exitCode));
    EXPECT_EQ(exitCode, Block::kExitNoSharedObjects);
    EXPECT_FALSE(host.blockExists());
  }

  for (const char16_t* id : {u"", u"0", u"-1", u"12x", u"99999999999"}) {
    SCOPED_TRACE(KxString(id).toUtf8());
    const std::unique_ptr<StartedProcess> wrong = startLoader(file, id);
    ASSERT_TRUE(wrong->waitUntilEnded(seconds(10), &exitCode));
    EXPECT_EQ(exitCode, Block::kExitUsage);
  }
  expectNothingLeft();
}

}  // namespace
