// Large files through real loader processes: the preview at once, the
// handover of the full pixels, the registry's counts, the preview cache, and
// what happens when a loader dies, a block is forged or names collide.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "host/loader_block.h"
#include "host/os.h"
#include "host/vimg.h"
#include "loader/large_image.h"
#include "loader/loader_objects.h"
#include "tests/loader/loader_test_support.h"
#include "tests/support/child_process.h"
#include "tests/support/os_objects.h"

#if defined(_WIN32)
#include <windows.h>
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
    EXPECT_TRUE(waitFor([] { return runningLoaders().empty(); }, 10s)) << "a loader outlived its images";
    const std::lock_guard<std::mutex> hold(KxLoader::registryLock);
    EXPECT_TRUE(KxLoader::pendingLoadRegistry.empty());
    KxLoader::pendingLoadRegistry.clear();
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
                        Case{5000, 5000, 1920, 1920}}) {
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
  EXPECT_TRUE(runningLoaders().empty());
  bool inTable = true;
  processEnded(loader, &inTable);
  EXPECT_FALSE(inTable) << "reaped";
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

// Whether the block of the file's loader is there, with that status unless
// status is null.
bool blockSays(const KxString& path, const char* status) {
  const KxString prefix = Block::namePrefix(path);
  const Mapping mapping(KxOs::openFileMapping(Block::mappingName(prefix, KxLoader::hostProcessIdText),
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
    ASSERT_TRUE(settles(*image));
    EXPECT_FALSE(image->isLoadOk());
    EXPECT_FALSE(image->isUsingFullImage());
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
TEST_F(BackgroundLoadTest, PathsTooLongForTheBuffersAreDecodedDirectly) {
  std::string deep;
  while (toKxString(folder()).length() + int(deep.size()) < 520) deep += std::string(40, 'd') + "/";
  const KxString path = copyOfLarge(deep + "long.png");
  ASSERT_GT(path.length(), 511);
  Loaded image = open(path);
  EXPECT_TRUE(image->isUsingFullImage());
  EXPECT_TRUE(runningLoaders().empty());
}
#endif

// Blocks made by the test under the names the module reads, before it
// opens the file: its own loader finds the names taken and leaves at once.
class ForgedBlockTest : public BackgroundLoadTest {
 protected:
  void forge(const std::function<void(uint8_t*)>& fill, uint64_t size = Block::kSize) {
    const KxString prefix = Block::namePrefix(largeFile());
    const KxString idText = KxString::fromUtf8(std::to_string(KxOs::currentProcessId()));
    m_mutex.reset(KxOs::createMutex(Block::mutexName(prefix, idText)));
    m_mapping.reset(KxOs::createFileMapping(Block::mappingName(prefix, idText), size));
    ASSERT_TRUE(m_mutex && m_mapping);
    m_view = std::make_unique<View>(m_mapping.get(), KxOs::Access::kAll);
    fill(m_view->bytes());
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

void writeStart(uint8_t* block, int32_t width, int32_t height, int32_t bits, int32_t paletteLength,
                const std::string& name) {
  std::memcpy(block, Block::kStart, Block::kStatusSize);
  Block::writeInt32(block, Block::kGeometry, 1, width);
  Block::writeInt32(block, Block::kGeometry, 2, height);
  Block::writeInt32(block, Block::kDataModelArgs, 1, Vimg::DataModel::kDibRows);
  Block::writeInt32(block, Block::kDataModelArgs, 2, bits);
  Block::writeInt32(block, Block::kPixelLayout, 2, bits);
  Block::writeInt32(block, Block::kPixelLayout, 3, paletteLength);
  std::memcpy(block + Block::kPixelSourceName, name.data(), name.size());
}

TEST_F(ForgedBlockTest, FailedKeepsThePreviewAndTheMeasuredSize) {
  forge([](uint8_t* block) { std::memcpy(block, Block::kFailed, Block::kStatusSize); });
  Loaded image = open(largeFile());
  image->image();
  EXPECT_FALSE(image->isLoadOk());
  EXPECT_FALSE(image->isUsingFullImage());
  EXPECT_EQ(image->width(), uint32_t(kLargeSide));
  EXPECT_EQ(image->height(), uint32_t(kLargeSide));
  EXPECT_EQ(status(), "END");
}

TEST_F(ForgedBlockTest, StartWithoutPixelsDecodesInProcess) {
  forge([](uint8_t* block) { writeStart(block, kLargeSide, kLargeSide, 24, 0, ""); });
  Loaded image = open(largeFile());
  Loaded other = open(largeFile());
  image->image();
  EXPECT_TRUE(image->isUsingFullImage());
  EXPECT_TRUE(image->isLoadOk());
  expectFilePixels(*image);
  EXPECT_EQ(status(), "END");
  // The other view of the file learns it from the registry, not the block.
  other->image();
  EXPECT_TRUE(other->isUsingFullImage());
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
    forge(
        [&](uint8_t* block) {
          const size_t name = std::min<size_t>(c.name.size(), size_t(c.mappingSize) - Block::kPixelSourceName);
          writeStart(block, c.width, c.height, c.bits, c.paletteLength, c.mappingSize >= Block::kPalette ? c.name : "");
          if (c.mappingSize < Block::kPalette) std::memcpy(block + Block::kPixelSourceName, c.name.data(), name);
        },
        c.mappingSize);
    Loaded image = open(largeFile());
    image->image();
    EXPECT_FALSE(image->isLoadOk());
    EXPECT_FALSE(image->isUsingFullImage());
    EXPECT_EQ(imageWidth(image->currentImage()), 1920u);
    image = nullptr;
    ASSERT_TRUE(waitFor([] { return runningLoaders().empty(); }, 10s));
    release();
  }
}

// A loader that dies holding the mutex leaves it abandoned: that is "FAILD".
TEST_F(ForgedBlockTest, AnAbandonedMutexFailsTheLoad) {
  const KxString prefix = Block::namePrefix(largeFile());
  const KxString idText = KxString::fromUtf8(std::to_string(KxOs::currentProcessId()));
  ChildProcess holder(toPath(KxOs::besideProgram(kOsChild)),
                      {Block::mutexName(prefix, idText).toUtf8(), "hold"});
  ASSERT_TRUE(waitFor(
      [&] {
        const Mutex mutex(KxOs::createMutex(Block::mutexName(prefix, idText)));
        const KxOs::WaitResult result = KxOs::waitForMutex(mutex.get(), 0);
        if (result == KxOs::WaitResult::kAcquired) KxOs::releaseMutex(mutex.get());
        return result == KxOs::WaitResult::kTimeout;
      },
      10s));
  forge([](uint8_t* block) { writeStart(block, 10, 10, 24, 0, "p"); });
  holder.kill();
  Loaded image = open(largeFile());
  image->image();
  EXPECT_FALSE(image->isLoadOk());
  EXPECT_FALSE(image->isUsingFullImage());
  // Made by the killed holder, whose end left its name.
  KxOs::removeSharedName(Block::mutexName(prefix, idText));
}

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
