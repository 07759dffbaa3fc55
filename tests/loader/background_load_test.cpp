// Large files through real loader processes: the preview at once, the
// handover of the full pixels, the registry's counts, the preview cache, and
// what happens when a loader dies, a block is forged or names collide.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "host/kxerror.h"
#include "host/loader_block.h"
#include "host/os.h"
#include "host/vimg.h"
#include "loader/large_image.h"
#include "loader/loader_objects.h"
#include "tests/loader/loader_test_support.h"
#include "tests/support/child_process.h"
#include "tests/support/decoded_bytes_limit.h"
#include "tests/support/file_times.h"
#include "tests/support/large_png.h"
#include "tests/support/os_objects.h"
#include "tests/support/peak_memory.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#endif
#if defined(__linux__)
#include <malloc.h>
#endif

namespace kxtest {
namespace {

namespace Block = KxLoaderBlock;
using namespace std::chrono_literals;
// Whether the process has ended; on POSIX a zombie has ended, but is still
// in the process table (inTable).
bool processEnded(unsigned long id, bool* inTable = nullptr) {
#if defined(_WIN32)
  if (inTable) *inTable = false;
  const HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, DWORD(id));
  if (!process) return true;
  const bool ended = WaitForSingleObject(process, 0) == WAIT_OBJECT_0;
  CloseHandle(process);
  return ended;
#else
  std::ifstream stat("/proc/" + std::to_string(id) + "/stat");
  if (inTable) *inTable = bool(stat);
  std::string pid, name, state;
  if (!(stat >> pid >> name >> state)) return true;
  return state == "Z";
#endif
}

// The shared objects in /dev/shm whose names hold text; none on Windows,
// where names go with their last handle.
std::set<std::string> sharedObjectsWith(const std::string& text) {
  std::set<std::string> names;
#if !defined(_WIN32)
  for (const auto& entry : std::filesystem::directory_iterator("/dev/shm")) {
    const std::string name = entry.path().filename().string();
    if (name.find(text) != std::string::npos) names.insert(name);
  }
#else
  (void)text;
#endif
  return names;
}

class BackgroundLoadTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (std::getenv("KX_TEST_HOST_FILE")) return;  // the host of the test that kills it
    s_folder = new TempFolder("kxbg");
    setCacheFolder(s_folder->file("cache"));
    writeLargePng(s_folder->file("large.png"), kLargeSide, kLargeSide);
  }
  static void TearDownTestSuite() {
    delete s_folder;
    s_folder = nullptr;
  }

  // Every test ends with its loaders gone, and the shared objects with them.
  void TearDown() override {
    expectNoLoadLeft();
  }

  static KxString largeFile() { return toKxString(s_folder->file("large.png")); }
  static std::string folderStem() { return s_folder->path().filename().string(); }
  // name with '/' between folders, the system's separator in the path.
  static KxString copyOfLarge(const std::string& name) {
    const std::filesystem::path target = s_folder->file(name).make_preferred();
    std::filesystem::create_directories(target.parent_path());
    std::filesystem::copy_file(s_folder->file("large.png"), target,
                               std::filesystem::copy_options::overwrite_existing);
    return toKxString(target);
  }
  static std::filesystem::path folder() { return s_folder->path(); }

  static TempFolder* s_folder;
};
TempFolder* BackgroundLoadTest::s_folder = nullptr;

// The pixel at (x, y) from the top of a full image's rows, as RGB.
void expectFilePixels(const KxExGiImageImpl& image) {
  const Vimg::DibRecord* record = image.dibRecord();
  ASSERT_NE(record, nullptr);
  ASSERT_EQ(record->rowCount, uint32_t(kLargeSide));
  for (const auto& [x, y] : {std::pair{0, 0}, {4799, 0}, {1234, 2345}, {4799, 4799}}) {
    const uint8_t* pixel = record->bits + size_t(kLargeSide - 1 - y) * record->stride + size_t(x) * 3;
    EXPECT_EQ(pixel[2], sample(x, y, 0)) << x << "," << y;
    EXPECT_EQ(pixel[0], sample(x, y, 2)) << x << "," << y;
  }
}

TEST(LargeImageRules, LargeAndPreviewSizes) {
  // Strict limits on both sides and bytes.
  EXPECT_FALSE(KxLoader::isLarge(1920, 1920, 1ull << 40));
  EXPECT_FALSE(KxLoader::isLarge(1921, 100, 0x4000000));
  EXPECT_TRUE(KxLoader::isLarge(1921, 100, 0x4000001));
  EXPECT_TRUE(KxLoader::isLarge(100, 1921, 0x4000001));
  // GDI+ measured: 1921 x 100 at 32 bits is far below; three times 1920 at 24 bits is above.
  EXPECT_EQ(KxLoader::gdiplusEstimate(1921, 100, 0x26200A), 768400u);
  EXPECT_TRUE(KxLoader::isLarge(5760, 5760, KxLoader::gdiplusEstimate(5760, 5760, 0x21808)));
  struct Case {
    uint64_t width, height;
    int32_t previewWidth, previewHeight;
  };
  for (const Case& c : {Case{3000, 2000, 1920, 1280}, Case{3000, 7000, 822, 1920}, Case{1921, 100, 1920, 99},
                        Case{5000, 5000, 1920, 1920}, Case{19300, 17370, 1920, 1727},
                        Case{17370, 19300, 1728, 1920}}) {
    const Vimg::Size size = KxLoader::previewSize(c.width, c.height);
    EXPECT_EQ(size.width, c.previewWidth) << c.width << "x" << c.height;
    EXPECT_EQ(size.height, c.previewHeight) << c.width << "x" << c.height;
  }
}

TEST_F(BackgroundLoadTest, OneLoaderForTwoOpeningsAndTheSecondTakesThePixelsFromTheRegistry) {
  const std::set<std::string> before = sharedObjectsWith(folderStem());
  {
    Loaded first = open(largeFile());
    Loaded second = open(largeFile());
    for (const Loaded* image : {&first, &second}) {
      EXPECT_FALSE((*image)->isUsingFullImage());
      EXPECT_EQ((*image)->width(), uint32_t(kLargeSide));
      EXPECT_EQ(imageWidth((*image)->currentImage()), 1920u);
      double x = 1, y = 1;
      EXPECT_EQ((*image)->resolution(x, y), 0) << "a preview's resolution is unknown";
    }
    EXPECT_EQ(runningLoaders().size(), 1u);
    EXPECT_EQ(std::u16string(first->formatName()), u"PNG") << "the file's format, not the preview's";
    ASSERT_TRUE(settles(*first));
    EXPECT_EQ(std::u16string(first->formatName()), u"PNG");
    ASSERT_TRUE(first->isUsingFullImage());
    expectFilePixels(*first);
    EXPECT_EQ(userCountOf(largeFile()), 1);
    second->image();
    ASSERT_TRUE(second->isUsingFullImage()) << "the registry's pixels are there at once";
    EXPECT_EQ(userCountOf(largeFile()), 2);
    EXPECT_EQ(second->dibRecord()->bits, first->dibRecord()->bits) << "one mapping, not a copy";
  }
  EXPECT_EQ(entryOf(largeFile()), nullptr);
  EXPECT_TRUE(waitFor([] { return runningLoaders().empty(); }, 10s));
  EXPECT_EQ(sharedObjectsWith(folderStem()), before);

  Loaded again = open(largeFile());
  EXPECT_FALSE(again->isUsingFullImage());
  EXPECT_EQ(runningLoaders().size(), 1u) << "a new opening starts a new loader";
  ASSERT_TRUE(settles(*again));
  EXPECT_TRUE(again->isUsingFullImage());
}

// The first image takes the pixels over and goes, the loader leaves with
// its names: the image still showing its preview takes them over later.
TEST_F(BackgroundLoadTest, ALaterTakeoverFindsThePixelsAfterTheFirstImageAndTheLoaderWent) {
  Loaded first = open(largeFile());
  Loaded second = open(largeFile());
  ASSERT_TRUE(settles(*first));
  first = nullptr;
  ASSERT_TRUE(waitFor([] { return runningLoaders().empty(); }, 10s));
  second->image();
  EXPECT_TRUE(second->isUsingFullImage());
  EXPECT_TRUE(second->isLoadOk());
  if (second->isUsingFullImage()) expectFilePixels(*second);
}

TEST_F(BackgroundLoadTest, CountsAreHeldPerObjectAndReleasedOnce) {
  Loaded first = open(largeFile());
  ASSERT_TRUE(settles(*first));
  Loaded second = open(largeFile());
  second->image();
  ASSERT_EQ(userCountOf(largeFile()), 2);
  // A new load into an object that held a count gives it back, once.
  const KxString small = toKxString(folder() / "small.bmp");
  {
    std::ofstream out(toPath(small), std::ios::binary);
    const Bytes bytes = bmp24(8, 8);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  }
  EXPECT_TRUE(second->loadFile(small.kwszPtr()));
  EXPECT_EQ(userCountOf(largeFile()), 1);
  EXPECT_FALSE(second->loadFile(toKxString(folder() / "missing.png").kwszPtr()));
  EXPECT_EQ(userCountOf(largeFile()), 1);
  second = nullptr;
  EXPECT_EQ(userCountOf(largeFile()), 1);
  first = nullptr;
  EXPECT_EQ(entryOf(largeFile()), nullptr);
}

// An image decoded from a BMP in memory, as a host may hand one to setImage.
std::unique_ptr<Vimg::Image> decodedBmp(int32_t width, int32_t height) {
  const Bytes bytes = bmp24(width, height);
  auto image = std::make_unique<Vimg::Image>();
  EXPECT_EQ(image->getUserBuffer()->decodeMemory(bytes.data(), uint32_t(bytes.size())), 0);
  return image;
}

// setImage makes the object hold a full image, whatever it showed: it leaves
// the background load, giving its count back once, and reports the size of
// the image it holds now.
TEST_F(BackgroundLoadTest, SetImageHoldsAFullImageAndLeavesTheLoadOnce) {
  const std::unique_ptr<Vimg::Image> given = decodedBmp(37, 23);
  Loaded previewing = open(largeFile());
  Loaded other = open(largeFile());
  ASSERT_FALSE(previewing->isUsingFullImage());
  Vimg::Image* copy = previewing->setImage(*given);
  ASSERT_NE(copy, nullptr);
  EXPECT_NE(copy, given.get());
  EXPECT_TRUE(previewing->isUsingFullImage());
  EXPECT_EQ(previewing->width(), 37u);
  EXPECT_EQ(previewing->height(), 23u);
  ASSERT_NE(entryOf(largeFile()), nullptr);
  EXPECT_EQ(entryOf(largeFile())->previewCount, 1) << "only the other waits";
  ASSERT_TRUE(settles(*other));
  EXPECT_EQ(previewing->image(), copy) << "the file's pixels do not come back";
  EXPECT_EQ(userCountOf(largeFile()), 1);

  // Over the full image taken over, the count it holds is given back, once.
  Loaded third = open(largeFile());
  third->image();
  ASSERT_TRUE(third->isUsingFullImage());
  ASSERT_EQ(userCountOf(largeFile()), 2);
  third->setImage(*given);
  EXPECT_EQ(userCountOf(largeFile()), 1);
  EXPECT_EQ(third->width(), 37u);
  third = nullptr;
  EXPECT_EQ(userCountOf(largeFile()), 1);
  other = nullptr;
  EXPECT_EQ(entryOf(largeFile()), nullptr);
}

// A copy that cannot be had (here: over the host's ceiling) leaves the old
// image and the object's part in its background load as they were.
TEST_F(BackgroundLoadTest, ASetImageWhoseCopyFailsLeavesTheOldImage) {
  const std::unique_ptr<Vimg::Image> given = decodedBmp(1000, 1000);
  Loaded image = open(largeFile());
  for (const bool full : {false, true}) {
    SCOPED_TRACE(full ? "over the full image" : "over the preview");
    if (full) {
      ASSERT_TRUE(settles(*image));
    }
    ASSERT_EQ(image->isUsingFullImage(), full);
    const Vimg::Image* before = image->currentImage();
    {
      const DecodedBytesLimit ceiling(1u << 20);
      kxrxClearLastFailure();
      EXPECT_EQ(image->setImage(*given), nullptr);
      EXPECT_EQ(kxrxLastFailure().status, Kxcore::eOverDecodedBytesLimit);
    }
    EXPECT_EQ(image->currentImage(), before);
    EXPECT_EQ(image->isUsingFullImage(), full);
    EXPECT_EQ(image->width(), uint32_t(kLargeSide));
    EXPECT_EQ(userCountOf(largeFile()), full ? 1 : 0);
  }
}

// Clones of a view may be released on different threads: the registry's
// counts stay right, and the last image out erases the entry.
TEST_F(BackgroundLoadTest, ImagesReleasedOnManyThreadsCountOnce) {
  std::vector<Loaded> images;
  for (int i = 0; i < 8; ++i) images.push_back(open(largeFile()));
  ASSERT_TRUE(settles(*images.front()));
  // Half take the full image over, half still show their previews.
  for (size_t i = 1; i < 4; ++i) images[i]->image();
  ASSERT_EQ(userCountOf(largeFile()), 4);
  std::vector<std::thread> threads;
  for (Loaded& image : images) threads.emplace_back([&image] { image = nullptr; });
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(entryOf(largeFile()), nullptr);
}

TEST_F(BackgroundLoadTest, TheLastPreviewGoneGivesTheLoadUp) {
  const std::set<std::string> before = sharedObjectsWith(folderStem());
  unsigned long loader = 0;
  {
    Loaded image = open(largeFile());
    ASSERT_EQ(runningLoaders().size(), 1u);
    loader = runningLoaders().front();
  }
  EXPECT_EQ(entryOf(largeFile()), nullptr);
  // Told "END", the loader leaves now, not when the host does.
  EXPECT_TRUE(waitFor([&] { return processEnded(loader); }, 20s));
  EXPECT_TRUE(waitFor([&] { return sharedObjectsWith(folderStem()) == before; }, 10s));
  // The process table shows the loader's main thread ended while its other
  // threads still give its memory back; only then can it be reaped.
  EXPECT_TRUE(waitFor([] { return runningLoaders().empty(); }, 10s));
  bool inTable = true;
  processEnded(loader, &inTable);
  EXPECT_FALSE(inTable) << "reaped";
}

// The loader is at work before the preview is made: a large file that no
// preview can be made of ends it (and fails here, as the decode does).
TEST_F(BackgroundLoadTest, APreviewThatCannotBeMadeEndsItsLoader) {
  const KxString path = copyOfLarge("damaged.png");
  {
    std::fstream file(s_folder->file("damaged.png"), std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(100);
    const std::string damage(4096, '\xFF');
    file.write(damage.data(), std::streamsize(damage.size()));
  }
  const Loaded image = newLoadedImage();
  EXPECT_FALSE(image->loadFile(path.kwszPtr()));
  EXPECT_EQ(image->currentImage(), nullptr);
  EXPECT_EQ(entryOf(path), nullptr);
  EXPECT_TRUE(waitFor([] { return runningLoaders().empty(); }, 10s));
}

TEST_F(BackgroundLoadTest, PreviewFileIsACacheOfTheFileAsItIs) {
  const KxString path = copyOfLarge("cached.png");
  std::u16string previewFile;
  Vimg::GetMd5TempFile(path.kwszPtr(), previewFile);
  ASSERT_FALSE(previewFile.empty());
  const std::filesystem::path preview = toPath(KxString(previewFile.c_str()));
  std::filesystem::remove(preview);
  open(path);
  ASSERT_TRUE(std::filesystem::exists(preview));
  const auto written = std::filesystem::last_write_time(preview);

  // A second opening shows the same preview file.
  {
    Loaded again = open(path);
    EXPECT_FALSE(again->isUsingFullImage());
    EXPECT_EQ(std::filesystem::last_write_time(preview), written);
  }
  // A preview file that does not decode is made again, not trusted.
  {
    std::ofstream(preview, std::ios::binary | std::ios::trunc) << "not a picture";
    Loaded again = open(path);
    EXPECT_FALSE(again->isUsingFullImage());
    EXPECT_EQ(imageWidth(again->currentImage()), 1920u);
    EXPECT_GT(std::filesystem::file_size(preview), 100u);
  }
  // A touched file is another file: a new preview of its own.
  std::filesystem::last_write_time(toPath(path), written - 3600s);
  std::u16string touchedPreview;
  Vimg::GetMd5TempFile(path.kwszPtr(), touchedPreview);
  EXPECT_NE(touchedPreview, previewFile);
  open(path);
  EXPECT_TRUE(std::filesystem::exists(toPath(KxString(touchedPreview.c_str()))));
}

#if !defined(_WIN32)
// The preview a large file gets is the user's alone, as the folder it lies in.
TEST_F(BackgroundLoadTest, PreviewFilesAreTheUsersAlone) {
  const mode_t savedMask = umask(022);
  const KxString path = copyOfLarge("private.png");
  Loaded image = open(path);
  umask(savedMask);
  EXPECT_FALSE(image->isUsingFullImage());
  std::u16string previewFile;
  Vimg::GetMd5TempFile(path.kwszPtr(), previewFile);
  struct stat status {};
  ASSERT_EQ(stat(KxString(previewFile.c_str()).toUtf8().c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
}
#endif

// A file rewritten within the same second at the same size is another file:
// its preview is of the modification time to the system's last unit.
TEST_F(BackgroundLoadTest, APreviewIsOfTheFileToTheLastUnitOfItsTime) {
  const KxString path = copyOfLarge("rewritten.png");
  std::u16string before, after;
  ASSERT_TRUE(setModified(path, 1700000000, 100));
  Vimg::GetMd5TempFile(path.kwszPtr(), before);
  open(path);
  ASSERT_TRUE(std::filesystem::exists(toPath(KxString(before.c_str()))));
  ASSERT_TRUE(setModified(path, 1700000000, 200));
  Vimg::GetMd5TempFile(path.kwszPtr(), after);
  ASSERT_FALSE(after.empty());
  EXPECT_NE(after, before);
  open(path);
  EXPECT_TRUE(std::filesystem::exists(toPath(KxString(after.c_str())))) << "a preview of its own";
}

Bytes fileBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeBytes(const std::filesystem::path& path, const Bytes& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// The preview of the square large files: the longer side's 1920 pixels.
constexpr int32_t kPreviewSide = 1920;

uint32_t crc32Of(const uint8_t* bytes, size_t size) {
  static const std::vector<uint32_t> table = [] {
    std::vector<uint32_t> entries(256);
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      entries[i] = c;
    }
    return entries;
  }();
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < size; ++i) crc = table[(crc ^ bytes[i]) & 0xFF] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFFu;
}

void putBig32(Bytes& out, uint32_t value) {
  out.insert(out.end(), {uint8_t(value >> 24), uint8_t(value >> 16), uint8_t(value >> 8), uint8_t(value)});
}

void putChunk(Bytes& png, const char* type, const Bytes& data) {
  putBig32(png, uint32_t(data.size()));
  const size_t from = png.size();
  png.insert(png.end(), type, type + 4);
  png.insert(png.end(), data.begin(), data.end());
  putBig32(png, crc32Of(png.data() + from, png.size() - from));
}

// A whole grey PNG of zero samples, as large as it says, in few bytes: its
// data are one deflate block of fixed codes, a zero and then matches of 258
// zeros at distance 1, 13 bits each (30000 x 30000 at 8 bits in 5.7 MB).
Bytes blankGreyPng(uint32_t width, uint32_t height, uint8_t bitDepth) {
  const uint64_t raw = uint64_t(height) * (1 + (uint64_t(width) * bitDepth + 7) / 8);
  Bytes data = {0x78, 0x01};
  uint64_t bits = 0;
  int count = 0;
  const auto put = [&](uint64_t value, int length) {  // deflate's order: the lowest bit first
    bits |= value << count;
    for (count += length; count >= 8; count -= 8, bits >>= 8) data.push_back(uint8_t(bits));
  };
  const uint64_t zero = 0x0C, match = 0xA3;  // codes 0x30 and 0xC5 (length 258), reversed, then distance code 0
  put(0x3, 3);                               // the last block, fixed codes
  put(zero, 8);
  uint64_t left = raw - 1;
  for (; left >= 258; left -= 258) put(match, 13);
  for (; left > 0; --left) put(zero, 8);
  put(0, 7);  // the end of the block
  if (count > 0) put(0, 8 - count);
  const uint32_t adler = uint32_t(raw % 65521) << 16 | 1;  // of zeros: a stays 1, b counts them
  putBig32(data, adler);
  Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  Bytes header;
  putBig32(header, width);
  putBig32(header, height);
  header.insert(header.end(), {bitDepth, 0, 0, 0, 0});
  putChunk(png, "IHDR", header);
  putChunk(png, "IDAT", data);
  putChunk(png, "IEND", {});
  return png;
}

// A whole 24-bit PNG of one colour, as a preview writer makes it.
Bytes solidPng(const std::filesystem::path& folder, int32_t width, int32_t height, uint8_t red) {
  const size_t stride = (size_t(width) * 3 + 3) / 4 * 4;
  Bytes rows(stride * size_t(height));
  for (int32_t y = 0; y < height; ++y)
    for (int32_t x = 0; x < width; ++x) rows[size_t(y) * stride + size_t(x) * 3 + 2] = red;
  Vimg::BitmapInfo info{};
  info.bmiHeader = {40, width, height, 1, 24, 0, 0, 0, 0, 0, 0};
  const std::filesystem::path file = folder / "solid.png";
  EXPECT_TRUE(Vimg::ImageUtils::writeDibPng(toKxString(file).kwszPtr(), &info, rows.data()));
  Bytes bytes = fileBytes(file);
  std::filesystem::remove(file);
  return bytes;
}

bool sameRows(const Vimg::DibRecord* shown, const Vimg::DibRecord& expected) {
  return shown && shown->rowCount == expected.rowCount && shown->stride == expected.stride &&
         std::memcmp(shown->bits, expected.bits, size_t(expected.stride * expected.rowCount)) == 0;
}

// What lies in the cache under a large file's preview name is shown only
// when it is a whole PNG of the file's preview size; anything else is not
// shown but removed and made again, also when no new one can be made (a
// file whose headers measure it but whose data do not decode; Windows'
// imaging component reads all of such a file as it opens it, so that there
// it is not even measured). A huge picture planted there is never decoded.
TEST_F(BackgroundLoadTest, ACachedPreviewIsShownOnlyWhenItIsAWholePreviewOfTheFile) {
  const auto previewOf = [](const KxString& path) {
    std::u16string name;
    Vimg::GetMd5TempFile(path.kwszPtr(), name);
    EXPECT_FALSE(name.empty());
    return toPath(KxString(name.c_str()));
  };
  const KxString path = copyOfLarge("bad preview.png");
  const std::filesystem::path preview = previewOf(path);
  std::filesystem::remove(preview);
  open(path);
  const Bytes whole = fileBytes(preview);
  ASSERT_GT(whole.size(), 1000u);
  Vimg::Image made;
  ASSERT_EQ(made.getUserBuffer()->decodeFile(toKxString(preview).kwszPtr()), 0);
  const Vimg::DibRecord& expected = *made.getUserBuffer()->dibRecord(0);

#if !defined(_WIN32)
  // The large file with its compressed data spoilt from their first byte.
  Bytes spoilt = fileBytes(toPath(path));
  const auto data = std::search(spoilt.begin(), spoilt.end(), std::begin("IDAT"), std::end("IDAT") - 1) + 4;
  ASSERT_LT(data + 64, spoilt.end());
  std::fill(data, data + 64, uint8_t(0xFF));
  const KxString broken = toKxString(folder() / "broken.png");
  writeBytes(toPath(broken), spoilt);
#endif

  const Bytes planted = solidPng(folder(), kPreviewSide, kPreviewSide, 200);
  Vimg::Image plantedImage;
  ASSERT_EQ(plantedImage.getUserBuffer()->decodeMemory(planted.data(), uint32_t(planted.size())), 0);
  Bytes cutKeepingItsEnd(whole.begin(), whole.begin() + std::ptrdiff_t(whole.size() / 2));
  cutKeepingItsEnd.insert(cutKeepingItsEnd.end(), whole.end() - 12, whole.end());
  const std::string junk = "not a picture";
  const struct {
    const char* what;
    Bytes bytes;
    bool shown;
  } cases[] = {
      {"a whole preview of the file's preview size", planted, true},
      {"cut short", Bytes(whole.begin(), whole.begin() + std::ptrdiff_t(whole.size() / 2)), false},
      {"cut short, its last chunk put back", cutKeepingItsEnd, false},
      {"cut before its last chunk", Bytes(whole.begin(), whole.end() - 12), false},
      {"a row short", solidPng(folder(), kPreviewSide, kPreviewSide - 1, 200), false},
      {"of samples of 16 bits", blankGreyPng(kPreviewSide, kPreviewSide, 16), false},
      {"30000 x 30000", blankGreyPng(30000, 30000, 8), false},
      {"a BMP of the preview's size", bmp24(kPreviewSide, kPreviewSide), false},
      {"not a picture", Bytes(junk.begin(), junk.end()), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    writeBytes(preview, c.bytes);
    {
#if defined(__linux__)
      malloc_trim(0);  // what the opening takes shows as new resident memory
      const uint64_t before = statusBytes("VmRSS");
      ASSERT_TRUE(resetPeak());
#endif
      Loaded image = open(path);
#if defined(__linux__)
      const uint64_t peak = statusBytes("VmHWM") - std::min(before, statusBytes("VmHWM"));
      EXPECT_LT(peak, uint64_t(256) << 20) << "the opening took " << (peak >> 20) << " MiB more";
#endif
      EXPECT_FALSE(image->isUsingFullImage());
      if (c.shown) {
        EXPECT_TRUE(fileBytes(preview) == c.bytes) << "kept";
        EXPECT_TRUE(sameRows(image->dibRecord(), *plantedImage.getUserBuffer()->dibRecord(0))) << "shown";
        continue;
      }
      EXPECT_TRUE(fileBytes(preview) == whole) << "made again";
      EXPECT_TRUE(sameRows(image->dibRecord(), expected)) << "the preview shown is whole";
    }
#if !defined(_WIN32)
    const std::filesystem::path brokenPreview = previewOf(broken);
    writeBytes(brokenPreview, c.bytes);
    Loaded image = newLoadedImage();
    EXPECT_FALSE(image->loadFile(broken.kwszPtr()));
    EXPECT_FALSE(std::filesystem::exists(brokenPreview)) << "removed";
#endif
  }
}

// A whole preview that the host's ceiling of decoded bytes keeps from being
// decoded says nothing of the file: it stays in the cache, and no other is
// made (one of its size is past the ceiling too; GDI+, which is not held to
// it, would write one over it). The file is decoded directly instead, which
// the ceiling refuses as well: the opening fails for that reason. Under a
// higher ceiling the preview is shown.
TEST_F(BackgroundLoadTest, ACachedPreviewPastTheCeilingIsKept) {
  const KxString path = copyOfLarge("ceiling.png");
  std::u16string previewFile;
  Vimg::GetMd5TempFile(path.kwszPtr(), previewFile);
  ASSERT_FALSE(previewFile.empty());
  const std::filesystem::path preview = toPath(KxString(previewFile.c_str()));
  const Bytes planted = solidPng(folder(), kPreviewSide, kPreviewSide, 90);
  writeBytes(preview, planted);
  {
    const DecodedBytesLimit ceiling(1u << 20);
    Loaded image = newLoadedImage();
    EXPECT_FALSE(image->loadFile(path.kwszPtr()));
    EXPECT_EQ(kxrxLastFailure().status, Kxcore::eOverDecodedBytesLimit) << kxrxLastFailure().reason.toUtf8();
  }
  EXPECT_TRUE(fileBytes(preview) == planted) << "kept";
  Loaded image = open(path);
  EXPECT_FALSE(image->isUsingFullImage());
  Vimg::Image plantedImage;
  ASSERT_EQ(plantedImage.getUserBuffer()->decodeMemory(planted.data(), uint32_t(planted.size())), 0);
  EXPECT_TRUE(sameRows(image->dibRecord(), *plantedImage.getUserBuffer()->dibRecord(0))) << "shown";
}

// An opening that shows a preview has succeeded: neither a failure before
// it nor what failed on its way (the JPEG 2000 thumbnail tried for a file
// whose preview is not cached yet, which is of another format) leaves a
// reason in the thread's failure record.
TEST_F(BackgroundLoadTest, APreviewShownLeavesNoStaleReason) {
  const KxString path = copyOfLarge("reasons.png");
  std::u16string previewFile;
  Vimg::GetMd5TempFile(path.kwszPtr(), previewFile);
  ASSERT_FALSE(previewFile.empty());
  for (const bool cached : {false, true}) {
    SCOPED_TRACE(cached ? "preview cached" : "preview made");
    if (!cached) std::filesystem::remove(toPath(KxString(previewFile.c_str())));
    for (const bool failedBefore : {false, true}) {
      SCOPED_TRACE(failedBefore ? "after a failed opening" : "alone");
      kxrxClearLastFailure();
      if (failedBefore) {
        Loaded missing = newLoadedImage();
        EXPECT_FALSE(missing->loadFile(toKxString(folder() / "missing.png").kwszPtr()));
        ASSERT_NE(kxrxLastFailure().status, Kxcore::eOk);
      }
      Loaded image = open(path);
      ASSERT_FALSE(image->isUsingFullImage());
      EXPECT_EQ(kxrxLastFailure().status, Kxcore::eOk) << kxrxLastFailure().reason.toUtf8();
    }
  }
}

// Whether the block of the file's loader is there, with that status unless
// status is null.
bool blockSays(const KxString& path, const char* status) {
  const KxString prefix = Block::namePrefix(path);
  const KxString idText = KxLoader::registry.lock().hostProcessIdText;
  const Mapping mapping(KxOs::openFileMapping(Block::mappingName(prefix, idText),
                                              KxOs::Access::kRead));
  if (!mapping) return false;
  const View view(mapping.get(), KxOs::Access::kRead);
  return view.bytes() && (!status || std::memcmp(view.bytes(), status, Block::kStatusSize) == 0);
}

// The loader killed as soon as it is started (most often before its block
// exists) and while it decodes: the host learns it from the process, keeps
// the preview, never decodes the file itself, reaps the process and
// removes what it left.
TEST_F(BackgroundLoadTest, ALoaderThatDiesFailsTheLoad) {
  for (const bool blockFirst : {false, true}) {
    SCOPED_TRACE(blockFirst ? "killed while it decodes" : "killed at once");
    // The last round's loader leaves once its image is gone.
    ASSERT_TRUE(waitFor([] { return runningLoaders().empty(); }, 10s));
    const std::set<std::string> before = sharedObjectsWith(folderStem());
    Loaded image = open(largeFile());
    ASSERT_EQ(runningLoaders().size(), 1u);
    const unsigned long loader = runningLoaders().front();
    if (blockFirst) {
      // Decoding: on POSIX once its pixel object exists, which a killed
      // loader leaves behind too.
      ASSERT_TRUE(waitFor(
          [] {
#if defined(_WIN32)
            return blockSays(largeFile(), nullptr);
#else
            for (const std::string& name : sharedObjectsWith(folderStem()))
              if (name.find("_pixels_") != std::string::npos) return true;
            return false;
#endif
          },
          10s));
    }
    killProcess(loader);
    kxrxClearLastFailure();
    ASSERT_TRUE(settles(*image));
    EXPECT_FALSE(image->isLoadOk());
    EXPECT_FALSE(image->isUsingFullImage());
#if !defined(_WIN32)
    EXPECT_EQ(kxrxLastFailure().reason.toUtf8(), "the loader was ended by signal 9");
#endif
    EXPECT_EQ(image->width(), uint32_t(kLargeSide)) << "the measured size stays";
    EXPECT_EQ(imageWidth(image->currentImage()), 1920u) << "the preview stays";
    bool inTable = true;
    EXPECT_TRUE(processEnded(loader, &inTable));
    EXPECT_FALSE(inTable) << "reaped";
    EXPECT_EQ(sharedObjectsWith(folderStem()), before);
    // The failure is not the path's for good: a later opening starts a loader.
    EXPECT_EQ(entryOf(largeFile()), nullptr);
    Loaded later = open(largeFile());
    ASSERT_TRUE(settles(*later));
    EXPECT_TRUE(later->isUsingFullImage());
  }
}

// Killed once "START" is written, before the host took the pixels: the full
// image still arrives (the names outlive the process on POSIX) or the load
// fails (they go with it on Windows); nothing is left either way.
TEST_F(BackgroundLoadTest, ALoaderKilledAfterStart) {
  const std::set<std::string> before = sharedObjectsWith(folderStem());
  Loaded image = open(largeFile());
  ASSERT_EQ(runningLoaders().size(), 1u);
  const unsigned long loader = runningLoaders().front();
  ASSERT_TRUE(waitFor([] { return blockSays(largeFile(), Block::kStart); }, kLoadLimit));
  killProcess(loader);
  ASSERT_TRUE(waitFor([&] { return processEnded(loader); }, 10s));
  ASSERT_TRUE(settles(*image));
  EXPECT_TRUE(image->isUsingFullImage() || !image->isLoadOk());
  if (image->isUsingFullImage()) expectFilePixels(*image);
  EXPECT_EQ(sharedObjectsWith(folderStem()), before);
}

#if !defined(_WIN32)
// Stops the loader where it does not hold its block's mutex (the test holds
// it meanwhile): a loader that answers no more, as one killed is until the
// host sees it so.
void stopLoader(unsigned long loader, const KxString& path) {
  const KxString prefix = Block::namePrefix(path);
  const KxString idText = KxLoader::registry.lock().hostProcessIdText;
  const Mutex mutex(KxOs::createMutex(Block::mutexName(prefix, idText)));
  ASSERT_TRUE(mutex);
  ASSERT_EQ(KxOs::waitForMutex(mutex.get(), 10000), KxOs::WaitResult::kAcquired);
  killProcess(loader, SIGSTOP);
  const bool stopped = waitFor(
      [&] {
        std::ifstream stat("/proc/" + std::to_string(loader) + "/stat");
        std::string pid, name, state;
        return stat >> pid >> name >> state && state == "T";
      },
      10s);
  KxOs::releaseMutex(mutex.get());
  ASSERT_TRUE(stopped);
}

// No name of a handover outlives it, whoever dies when: the host removes
// each name as soon as it holds what it names. The loader is stopped (it
// cannot remove anything of its own) once its block says "START", or while
// it decodes; the host then takes the pixels over, or gives the load up,
// and nothing of the load is left in /dev/shm, before the loader is killed
// and after.
TEST_F(BackgroundLoadTest, NoNameOutlivesAHandoverWhoeverDiesWhen) {
  enum class Host { kTakesOver, kGivesUp };
  const struct {
    const char* what;
    bool started;
    Host host;
  } cases[] = {
      {"taken over after START", true, Host::kTakesOver},
      {"given up after START", true, Host::kGivesUp},
      {"given up while the loader decodes", false, Host::kGivesUp},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::set<std::string> before = sharedObjectsWith(folderStem());
    Loaded image = open(largeFile());
    ASSERT_EQ(runningLoaders().size(), 1u);
    const unsigned long loader = runningLoaders().front();
    ASSERT_TRUE(waitFor(
        [&] {
          if (c.started) return blockSays(largeFile(), Block::kStart);
          for (const std::string& name : sharedObjectsWith(folderStem()))
            if (name.find("_pixels_") != std::string::npos) return true;
          return false;
        },
        kLoadLimit));
    stopLoader(loader, largeFile());
    if (c.host == Host::kTakesOver) {
      image->image();
      ASSERT_TRUE(image->isUsingFullImage());
      expectFilePixels(*image);
    } else {
      image = nullptr;
    }
    EXPECT_EQ(sharedObjectsWith(folderStem()), before) << "while the loader is stopped";
    killProcess(loader);
    ASSERT_TRUE(waitFor([&] { return processEnded(loader); }, 10s));
    EXPECT_EQ(sharedObjectsWith(folderStem()), before) << "once it is killed";
    if (image) expectFilePixels(*image);
    image = nullptr;
    ASSERT_TRUE(waitFor([] { return runningLoaders().empty(); }, 10s));
  }
}

// A loader that ends while another file's load is waited for is reaped by
// that load's next look: no zombie stays for the whole of the next load.
TEST_F(BackgroundLoadTest, ALoaderThatEndsIsReapedWhileAnotherLoadIsWaitedFor) {
  const KxString other = copyOfLarge("other.png");
  // The loader starts before the preview is made: with the other file's
  // preview cached, its opening returns long before its loader can be done.
  open(other);
  ASSERT_TRUE(waitFor([] { return runningLoaders().empty(); }, 20s));
  Loaded first = open(largeFile());
  Loaded waiting = open(other);
  const std::vector<unsigned long> loaders = runningLoaders();
  ASSERT_EQ(loaders.size(), 2u);
  // The other file's loader, stopped long before it can have decoded its
  // file, answers no more: its load stays pending.
  const unsigned long firstLoader = loaders[0], otherLoader = loaders[1];
  killProcess(otherLoader, SIGSTOP);
  ASSERT_TRUE(settles(*first));
  ASSERT_TRUE(first->isUsingFullImage());
  // Told "END", the first loader leaves: a zombie until someone reaps it
  // (which can be done once its last thread has given its memory back).
  ASSERT_TRUE(waitFor([&] { return processEnded(firstLoader); }, 20s));
  EXPECT_TRUE(waitFor(
      [&] {
        waiting->image();
        bool inTable = true;
        processEnded(firstLoader, &inTable);
        return !inTable;
      },
      10s))
      << "reaped by the other load's looks";
  EXPECT_FALSE(waiting->isUsingFullImage());
  killProcess(otherLoader, SIGCONT);
  ASSERT_TRUE(settles(*waiting));
  EXPECT_TRUE(waiting->isUsingFullImage());
}
#endif

// Sets an environment variable of this process for as long as it lives.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const char* value) : m_name(name) { set(value); }
  ~ScopedVariable() { set(nullptr); }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  void set(const char* value) {
#if defined(_WIN32)
    SetEnvironmentVariableA(m_name, value);
#else
    if (value) setenv(m_name, value, 1);
    else unsetenv(m_name);
#endif
  }
  const char* m_name;
};

std::string variable(const char* name) {
#if defined(_WIN32)
  char value[64] = {};
  const DWORD length = GetEnvironmentVariableA(name, value, sizeof value);
  return length > 0 && length < sizeof value ? std::string(value, length) : std::string("(none)");
#else
  const char* value = std::getenv(name);
  return value ? value : "(none)";
#endif
}

// The loader decodes on the host's behalf, within the host's ceiling, also
// when the host's environment holds another; the full image is then not to
// be had in process either, and the preview stays.
TEST_F(BackgroundLoadTest, TheLoaderKeepsTheHostsCeiling) {
  // 4800 x 4800 takes 69 MB at 24 bits, 92 MB at 32; the preview 11 MB.
  constexpr unsigned long long kBelow = 64ull << 20, kAbove = 128ull << 20;
  { Loaded cached = open(largeFile()); }  // the preview made within the default ceiling
  const ScopedVariable inherited(Block::kDecodedBytesLimitVariable, "99999999999");
  {
    const DecodedBytesLimit ceiling(kBelow);
    Loaded image = open(largeFile());
    ASSERT_FALSE(image->isUsingFullImage());
    ASSERT_TRUE(settles(*image));
    EXPECT_FALSE(image->isLoadOk());
    EXPECT_FALSE(image->isUsingFullImage());
    EXPECT_EQ(imageWidth(image->currentImage()), 1920u) << "the preview stays";
    EXPECT_EQ(variable(Block::kDecodedBytesLimitVariable), "99999999999") << "the host's own is left";
    EXPECT_FALSE(image->loadDirect(largeFile().kwszPtr()));
    EXPECT_EQ(kxrxLastFailure().status, Kxcore::eOverDecodedBytesLimit);
  }
  const DecodedBytesLimit ceiling(kAbove);
  Loaded image = open(largeFile());
  ASSERT_TRUE(settles(*image));
  EXPECT_TRUE(image->isUsingFullImage());
}

TEST_F(BackgroundLoadTest, NamesInUseStartNoSecondLoader) {
  // a/b_c and a_b/c give the same names.
  const KxString one = copyOfLarge("n/x_y.png");
  const KxString other = copyOfLarge("n_x/y.png");
  Loaded first = open(one);
  EXPECT_FALSE(first->isUsingFullImage());
  Loaded second = open(other);
  EXPECT_TRUE(second->isUsingFullImage()) << "decoded directly while the names are taken";
  EXPECT_EQ(runningLoaders().size(), 1u);
  ASSERT_TRUE(settles(*first));
  EXPECT_TRUE(first->isUsingFullImage());
}

TEST_F(BackgroundLoadTest, AChangedFileIsAnotherFile) {
  const KxString path = copyOfLarge("changing.png");
  Loaded first = open(path);
  EXPECT_FALSE(first->isUsingFullImage());
  std::ofstream(toPath(path), std::ios::binary | std::ios::app) << "trailing bytes";
  // Its loader still holds the names: the changed file is decoded here.
  Loaded second = open(path);
  EXPECT_TRUE(second->isUsingFullImage());
  ASSERT_TRUE(settles(*first));
  EXPECT_TRUE(first->isUsingFullImage());
}

#if !defined(_WIN32)
// The name, folders and all, under the suite's folder that makes a path of
// exactly length units.
std::string nameForPathOf(int length, int folderLength) {
  int remaining = length - folderLength - 1;
  std::string name;
  for (; remaining > 205; remaining -= 201) name += std::string(200, 'd') + "/";
  return name + std::string(size_t(remaining) - 4, 'n') + ".png";
}

// sourcePath holds 511 units and its zero: a path of 511 units has its
// loader, a longer one, which the background load's buffers cannot hold
// whole, is decoded here.
TEST_F(BackgroundLoadTest, PathsTooLongForTheBuffersAreDecodedDirectly) {
  for (const int length : {511, 512, 560}) {
    SCOPED_TRACE(length);
    ASSERT_TRUE(waitFor([] { return runningLoaders().empty(); }, 10s)) << "the last round's loader";
    const KxString path = copyOfLarge(nameForPathOf(length, toKxString(folder()).length()));
    ASSERT_EQ(path.length(), length);
    const bool fits = length < int(KxExGiImageImpl::kSourcePathCapacity);
    Loaded image = open(path);
    EXPECT_EQ(image->isUsingFullImage(), !fits);
    EXPECT_EQ(runningLoaders().size(), fits ? 1u : 0u);
    EXPECT_EQ(KxString(image->sourcePath()), fits ? path : KxString());
    ASSERT_TRUE(settles(*image));
    EXPECT_TRUE(image->isUsingFullImage());
  }
}
#endif

// Blocks made by the test under the names the module reads, before it
// opens the file: its own loader finds the names taken and leaves at once.
// The first look at the block removes the names, which the module's loader
// could then take: it is left to leave first.
class ForgedBlockTest : public BackgroundLoadTest {
 protected:
  static Loaded openForged() {
    Loaded image = open(largeFile());
    EXPECT_TRUE(waitFor([] { return runningLoaders().empty(); }, 10s)) << "the module's loader took the names";
    return image;
  }
  // The block's bytes under the names, in a mapping of size bytes: what
  // lies beyond it is cut off.
  void forge(const Bytes& block, uint64_t size = Block::kSize) {
    const KxString prefix = Block::namePrefix(largeFile());
    const KxString idText = KxString::fromUtf8(std::to_string(KxOs::currentProcessId()));
    m_mutex.reset(KxOs::createMutex(Block::mutexName(prefix, idText)));
    m_mapping.reset(KxOs::createFileMapping(Block::mappingName(prefix, idText), size));
    ASSERT_TRUE(m_mutex && m_mapping);
    m_view = std::make_unique<View>(m_mapping.get(), KxOs::Access::kAll);
    std::memcpy(m_view->bytes(), block.data(), std::min<size_t>(block.size(), size_t(size)));
  }
  // The module's loader is gone before the names are let go: one that came
  // late would find them free and start a real load.
  void TearDown() override {
    BackgroundLoadTest::TearDown();
    release();
  }
  void release() {
    m_view.reset();
    m_mapping.reset();
    m_mutex.reset();
  }
  std::string status() const { return std::string(reinterpret_cast<const char*>(m_view->bytes()), 3); }

  Mutex m_mutex;
  Mapping m_mapping;
  std::unique_ptr<View> m_view;
};

// The fields a loader writes for rows of that shape in the pixel object name.
Block::StartFields startFields(int32_t width, int32_t height, int32_t bits, int32_t paletteLength,
                               const std::string& name) {
  Block::StartFields fields;
  fields.width = width;
  fields.height = height;
  fields.dataType = Vimg::DataModel::kDibRows;
  fields.bitsPerPixelCode = bits;
  fields.bitsPerPixel = bits;
  fields.paletteLength = paletteLength;
  fields.pixelSourceName = name;
  return fields;
}

Bytes startBlock(const Block::StartFields& fields) {
  Bytes block(Block::kSize, 0);
  fields.encode(block.data());
  Block::writeStatus(block.data(), Block::Status::kStart);
  return block;
}

Bytes failedBlock() {
  Bytes block(Block::kSize, 0);
  Block::writeStatus(block.data(), Block::Status::kFailed);
  return block;
}

TEST_F(ForgedBlockTest, FailedKeepsThePreviewAndTheMeasuredSize) {
  forge(failedBlock());
  Loaded image = openForged();
  image->image();
  EXPECT_FALSE(image->isLoadOk());
  EXPECT_FALSE(image->isUsingFullImage());
  EXPECT_EQ(image->width(), uint32_t(kLargeSide));
  EXPECT_EQ(image->height(), uint32_t(kLargeSide));
  EXPECT_EQ(status(), "END");
}

// A failed load is over: an opening after "FAILD", while another image of
// the file still waits in it, starts a new loader instead of joining it.
TEST_F(ForgedBlockTest, AFailedLoadIsNotJoinedAgain) {
  forge(failedBlock());
  Loaded failed = openForged();
  Loaded waiting = openForged();
  failed->image();
  ASSERT_FALSE(failed->isLoadOk());
  // The names free again for a loader of the module's own.
  ASSERT_TRUE(waitFor([] { return runningLoaders().empty(); }, 10s));
  release();
  Loaded later = open(largeFile());
  EXPECT_EQ(runningLoaders().size(), 1u) << "a new loader";
  ASSERT_TRUE(settles(*later));
  EXPECT_TRUE(later->isLoadOk());
  EXPECT_TRUE(later->isUsingFullImage());
  waiting->image();
  EXPECT_FALSE(waiting->isLoadOk()) << "the failed load stays failed for the image that took part in it";
}

TEST_F(ForgedBlockTest, StartWithoutPixelsDecodesInProcess) {
  forge(startBlock(startFields(kLargeSide, kLargeSide, 24, 0, "")));
  Loaded image = openForged();
  Loaded other = openForged();
  image->image();
  EXPECT_TRUE(image->isUsingFullImage());
  EXPECT_TRUE(image->isLoadOk());
  expectFilePixels(*image);
  EXPECT_EQ(status(), "END");
  // The other view of the file learns it from the registry, not the block.
  other->image();
  EXPECT_TRUE(other->isUsingFullImage());
}

// A loader that cannot deliver for a want of its own, or delivers no
// pixels, has the file decoded here, within the host's ceiling; a decode
// that fails there too is a failed load, with the decode's reason, the
// preview kept.
TEST_F(ForgedBlockTest, ALoaderThatCannotDeliverHasTheFileDecodedHere) {
  Bytes noSharedMemory(Block::kSize, 0);
  Block::FailedFields{int32_t(Kxcore::eOutOfMemory), Block::FailedFields::Cause::kLoader,
                      "no shared memory for the image's rows: No space left on device"}
      .encode(noSharedMemory.data());
  Block::writeStatus(noSharedMemory.data(), Block::Status::kFailed);
  const struct {
    const char* what;
    Bytes block;
  } loaders[] = {
      {"START without pixels", startBlock(startFields(kLargeSide, kLargeSide, 24, 0, ""))},
      {"FAILD for want of shared memory", noSharedMemory},
  };
  for (const auto& loader : loaders) {
    for (const bool within : {true, false}) {
      SCOPED_TRACE(std::string(loader.what) + (within ? ", within the ceiling" : ", over the ceiling"));
      forge(loader.block);
      Loaded image = openForged();
      ASSERT_FALSE(image->isUsingFullImage());
      {
        // 4800 x 4800 takes 69 MB at 24 bits; the preview is had already.
        const DecodedBytesLimit ceiling(within ? 128ull << 20 : 64ull << 20);
        kxrxClearLastFailure();
        image->image();
      }
      EXPECT_EQ(status(), "END");
      EXPECT_EQ(image->isUsingFullImage(), within);
      EXPECT_EQ(image->isLoadOk(), within);
      if (within) {
        expectFilePixels(*image);
      } else {
        EXPECT_EQ(imageWidth(image->currentImage()), 1920u) << "the preview stays";
        EXPECT_EQ(image->width(), uint32_t(kLargeSide));
        EXPECT_EQ(kxrxLastFailure().status, Kxcore::eOverDecodedBytesLimit);
      }
      image = nullptr;
      release();
    }
  }
}

// What "FAILD" says comes to the failure record of the thread that polls,
// and of each image of the load; one that says nothing gets words of the
// host's.
TEST_F(ForgedBlockTest, AFailureKeepsTheLoadersReason) {
  const struct {
    const char* what;
    Block::FailedFields failed;
    Kxcore::ErrorStatus status;
    std::string reason;
  } cases[] = {
      {"a reason", {int32_t(Kxcore::eEndOfFile), Block::FailedFields::Cause::kFile, "the file ends in row 17"},
       Kxcore::eEndOfFile, "the file ends in row 17"},
      {"none (an older loader)", {}, Kxcore::eInvalidImageData, "the loader could not decode the file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes block(Block::kSize, 0);
    c.failed.encode(block.data());
    Block::writeStatus(block.data(), Block::Status::kFailed);
    forge(block);
    Loaded image = openForged();
    Loaded other = openForged();
    for (Loaded* polled : {&image, &other}) {
      kxrxClearLastFailure();
      (*polled)->image();
      EXPECT_FALSE((*polled)->isLoadOk());
      EXPECT_EQ(kxrxLastFailure().status, c.status);
      EXPECT_EQ(kxrxLastFailure().reason.toUtf8(), c.reason);
    }
    image = nullptr;
    other = nullptr;
    release();
  }
}

TEST_F(ForgedBlockTest, BlocksThatCannotBeTrustedFail) {
  const std::string unterminated(Block::kPixelSourceNameSize, 'n');
  struct Case {
    const char* what;
    int32_t width, height, bits, paletteLength;
    std::string name;
    uint64_t mappingSize;
  };
  const std::vector<Case> cases = {
      {"width zero", 0, 10, 24, 0, "p", Block::kSize},
      {"height negative", 10, -1, 24, 0, "p", Block::kSize},
      {"16 bits", 10, 10, 16, 0, "p", Block::kSize},
      {"rows beyond 32 bits", 0x7FFFFFF, 0x7FFFFFF, 32, 0, "p", Block::kSize},
      {"palette too long", 10, 10, 8, 1028, "p", Block::kSize},
      {"palette negative", 10, 10, 8, -4, "p", Block::kSize},
      {"palette beyond the mapping", 10, 10, 8, 1024, "p", Block::kPalette + 16},
      {"mapping too small", 10, 10, 24, 0, "p", Block::kPalette - 1},
      {"name unterminated", 10, 10, 24, 0, unterminated, Block::kSize},
      {"no such pixels", 10, 10, 24, 0, "kxtest_no_such_pixels", Block::kSize},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    forge(startBlock(startFields(c.width, c.height, c.bits, c.paletteLength, c.name)), c.mappingSize);
    Loaded image = openForged();
    image->image();
    EXPECT_FALSE(image->isLoadOk());
    EXPECT_FALSE(image->isUsingFullImage());
    EXPECT_EQ(imageWidth(image->currentImage()), 1920u);
    image = nullptr;
    ASSERT_TRUE(waitFor([] { return runningLoaders().empty(); }, 10s));
    release();
  }
}

// With pixels that do exist (made here), the palette decides: one that
// reaches past the mapping, or one the image cannot take at its depth,
// fails the load and keeps the preview; one within both comes with the
// pixels.
TEST_F(ForgedBlockTest, ThePaletteDecidesWhenThePixelsExist) {
  struct Case {
    const char* what;
    int32_t bits, paletteLength;
    uint64_t mappingSize;
    bool taken;
  };
  const Case cases[] = {
      {"4 colours at 8 bits", 8, 16, Block::kSize, true},
      {"a palette that ends where the mapping ends", 8, 16, Block::kPalette + 16, true},
#if !defined(_WIN32)
      // A Windows view is whole pages: the longest palette lies within the first.
      {"a palette that reaches past the mapping", 8, 20, Block::kPalette + 16, false},
#endif
      {"3 colours at 1 bit", 1, 12, Block::kSize, false},
      {"a palette at 24 bits", 24, 16, Block::kSize, false},
      {"part of an entry", 8, 6, Block::kSize, false},
  };
  constexpr int32_t kSide = 10;
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const uint64_t stride = (uint64_t(kSide) * uint64_t(c.bits) + 31) / 32 * 4;
    const std::string name = uniqueSharedName("pixels").toUtf8();
    ++round;
    const Mapping pixels(KxOs::createFileMapping(KxString::fromUtf8(name), stride * kSide));
    ASSERT_TRUE(pixels);
    {
      const View rows(pixels.get(), KxOs::Access::kAll);
      for (uint64_t i = 0; i < rows.size(); ++i) rows.bytes()[i] = uint8_t(i * 7 + round);
    }
    Block::StartFields fields = startFields(kSide, kSide, c.bits, c.paletteLength, name);
    for (int32_t i = 0; i < c.paletteLength; ++i) fields.palette[size_t(i)] = uint8_t(200 - i);
    forge(startBlock(fields), c.mappingSize);
    Loaded image = openForged();
    image->image();
    EXPECT_EQ(image->isUsingFullImage(), c.taken);
    EXPECT_EQ(image->isLoadOk(), c.taken);
    EXPECT_EQ(status(), "END");
    if (c.taken && image->isUsingFullImage()) {
      const Vimg::DibRecord* record = image->dibRecord();
      ASSERT_NE(record, nullptr);
      EXPECT_EQ(record->bits[1], uint8_t(7 + round)) << "the rows are the pixel object's";
      const auto* palette = reinterpret_cast<const uint8_t*>(record->bitmapInfo->bmiColors);
      for (int32_t i = 0; i < c.paletteLength; ++i) EXPECT_EQ(palette[i], uint8_t(200 - i)) << i;
    } else {
      EXPECT_EQ(imageWidth(image->currentImage()), 1920u) << "the preview stays";
    }
    image = nullptr;
    ASSERT_TRUE(waitFor([] { return runningLoaders().empty(); }, 10s));
    release();
  }
}

// A loader that dies holding the mutex leaves it abandoned: that is "FAILD".
TEST_F(ForgedBlockTest, AnAbandonedMutexFailsTheLoad) {
  const KxString prefix = Block::namePrefix(largeFile());
  const KxString idText = KxString::fromUtf8(std::to_string(KxOs::currentProcessId()));
  // Made here first and held open throughout, so that the holder takes this
  // very mutex however late it starts: a handle that made the name and
  // closed it meanwhile would remove it from under the holder.
  const Mutex made(KxOs::createMutex(Block::mutexName(prefix, idText)));
  ASSERT_TRUE(made);
  ChildProcess holder(toPath(KxOs::besideProgram(kOsChild)),
                      {Block::mutexName(prefix, idText).toUtf8(), "hold"});
  ASSERT_TRUE(waitFor(
      [&] {
        const KxOs::WaitResult result = KxOs::waitForMutex(made.get(), 0);
        if (result == KxOs::WaitResult::kAcquired) KxOs::releaseMutex(made.get());
        return result == KxOs::WaitResult::kTimeout;
      },
      10s));
  forge(startBlock(startFields(10, 10, 24, 0, "p")));
  holder.kill();
  Loaded image = openForged();
  image->image();
  EXPECT_FALSE(image->isLoadOk());
  EXPECT_FALSE(image->isUsingFullImage());
}

#if !defined(_WIN32)
// Objects another user could have made first under the names the host
// derives (or ours, open to others, which another user could have filled):
// a block saying "START" over pixels of its own. The host never reads it;
// its loader, whose names are taken, leaves, and the host decodes the file
// itself.
TEST_F(BackgroundLoadTest, NamesTakenByAnotherAreNeitherReadNorADenialOfService) {
  struct Case {
    const char* what;
    int (*change)(const char* file);
  };
  const Case cases[] = {
      {"another user's", [](const char* file) { return chown(file, 65534, 65534); }},
      {"ours, open to others", [](const char* file) { return chmod(file, 0666); }},
  };
  const KxString prefix = Block::namePrefix(largeFile());
  const KxString idText = KxString::fromUtf8(std::to_string(KxOs::currentProcessId()));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (std::string(c.what) == "another user's" && geteuid() != 0) continue;  // only root can give one away
    const std::string pixelsName = uniqueSharedName("planted").toUtf8();
    const Mapping pixels(KxOs::createFileMapping(KxString::fromUtf8(pixelsName), 16 * 10));
    const Mutex mutex(KxOs::createMutex(Block::mutexName(prefix, idText)));
    const Mapping mapping(KxOs::createFileMapping(Block::mappingName(prefix, idText), Block::kSize));
    ASSERT_TRUE(pixels && mutex && mapping);
    {
      const View block(mapping.get(), KxOs::Access::kAll);
      const Bytes planted = startBlock(startFields(kLargeSide, kLargeSide, 24, 0, pixelsName));
      std::memcpy(block.bytes(), planted.data(), planted.size());
    }
    for (const KxString& name : {KxString::fromUtf8(pixelsName), Block::mutexName(prefix, idText),
                                 Block::mappingName(prefix, idText)})
      ASSERT_EQ(c.change(("/dev/shm/" + name.toUtf8()).c_str()), 0);
    Loaded image = open(largeFile());
    ASSERT_FALSE(image->isUsingFullImage());
    ASSERT_TRUE(settles(*image));
    EXPECT_TRUE(image->isUsingFullImage());
    EXPECT_TRUE(image->isLoadOk());
    if (image->isUsingFullImage()) expectFilePixels(*image);
    const View block(mapping.get(), KxOs::Access::kRead);
    EXPECT_EQ(std::memcmp(block.bytes(), Block::kStart, Block::kStatusSize), 0) << "never answered";
  }
}
#endif

// The host killed while its loader waits for "END": the loader leaves within
// seconds and takes its shared objects with it.
TEST_F(BackgroundLoadTest, AHostThatIsKilledTakesItsLoaderWithIt) {
  if (const char* file = std::getenv("KX_TEST_HOST_FILE")) {
    // The host, started by the test below: it opens and waits to be killed.
    Loaded image = open(KxString::fromUtf8(file));
    ASSERT_EQ(runningLoaders().size(), 1u);
    std::ofstream(std::getenv("KX_TEST_HOST_REPORT")) << runningLoaders().front() << "\n";
    std::this_thread::sleep_for(60s);
    return;
  }
  const std::set<std::string> before = sharedObjectsWith(folderStem());
  const std::filesystem::path report = folder() / "host-report.txt";
  const std::filesystem::path program = toPath(KxOs::programPath());
#if defined(_WIN32)
  SetEnvironmentVariableA("KX_TEST_HOST_FILE", largeFile().toUtf8().c_str());
  SetEnvironmentVariableA("KX_TEST_HOST_REPORT", report.string().c_str());
#else
  setenv("KX_TEST_HOST_FILE", largeFile().toUtf8().c_str(), 1);
  setenv("KX_TEST_HOST_REPORT", report.c_str(), 1);
#endif
  ChildProcess host(program, {"--gtest_filter=BackgroundLoadTest.AHostThatIsKilledTakesItsLoaderWithIt"});
#if defined(_WIN32)
  SetEnvironmentVariableA("KX_TEST_HOST_FILE", nullptr);
  SetEnvironmentVariableA("KX_TEST_HOST_REPORT", nullptr);
#else
  unsetenv("KX_TEST_HOST_FILE");
  unsetenv("KX_TEST_HOST_REPORT");
#endif
  unsigned long loader = 0;
  ASSERT_TRUE(waitFor([&] { return bool(std::ifstream(report) >> loader); }, kLoadLimit));
  host.kill();
  EXPECT_TRUE(waitFor([&] { return processEnded(loader); }, 10s)) << "the loader outlived its host";
  EXPECT_TRUE(waitFor([&] { return sharedObjectsWith(folderStem()) == before; }, 10s));
}

}  // namespace
}  // namespace kxtest
