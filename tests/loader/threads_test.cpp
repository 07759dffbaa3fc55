// The module on many threads at once, as a host with several threads uses
// it: each thread opens, clones, reads and releases images of its own (small
// files of every format, from a file and from memory, and large files whose
// loader processes deliver them), and hands clones to other threads to
// release. And the two locks the loaded images share, each shown to hold the
// others up while it is held.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "host/kx_smart_ptr.h"
#include "host/raster_image.h"
#include "loader/loader_objects.h"
#include "module/ex_raster_module.h"
#include "tests/loader/loader_test_support.h"

namespace kxtest {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Image = KxSmartPtr<KxGiRasterImage>;

constexpr int kThreads = 16;
// Rounds of each thread: a large file opened, every small file opened twice
// meanwhile, the large file read once its loader delivered it.
constexpr int kRounds = 3;

// One of each format the imaging library decodes, from the image corpus.
const char* const kSmallFiles[] = {
    "png/basn6a08.png", "png/basn3p04.png", "jpeg/hopper.jpg", "tiff/hopper_lzw.tif", "gif/hopper.gif",
#if !defined(_WIN32)  // the Windows build has no JPEG 2000 decoder
    "jp2/rgb_trns_ycbc.jp2",
#endif
    "tga/p_16.tga",     "ico/hopper.ico",   "bmp/hopper_rle8_grayscale.bmp",
};

// What the host reads of an image.
struct Picture {
  unsigned width = 0, height = 0, depth = 0;
  Bytes palette, rows;
  bool operator==(const Picture&) const = default;
};

Picture pictureOf(const KxGiRasterImage& image) {
  Picture picture{image.pixelWidth(), image.pixelHeight(), image.colorDepth(), {}, {}};
  picture.palette.resize(image.paletteDataSize());
  if (!picture.palette.empty()) image.paletteData(picture.palette.data());
  picture.rows.resize(size_t(image.scanLineSize()) * picture.height);
  if (!picture.rows.empty()) image.scanLines(picture.rows.data(), 0, picture.height);
  return picture;
}

Image cloneOf(const Image& image) {
  Image clone;
  clone.attach(KxGiRasterImage::cast(image->clone()));
  return clone;
}

// What went wrong on the threads, told on the test's own.
class Faults {
 public:
  void add(std::string fault) {
    const std::lock_guard<std::mutex> hold(m_lock);
    m_faults.push_back(std::move(fault));
  }
  std::vector<std::string> all() {
    const std::lock_guard<std::mutex> hold(m_lock);
    return m_faults;
  }

 private:
  std::mutex m_lock;
  std::vector<std::string> m_faults;
};

// Clones left by one thread for another to release.
class ReleaseBin {
 public:
  // Leaves image here and gives back one another thread left, if any.
  Image swap(int thread, Image image) {
    const std::lock_guard<std::mutex> hold(m_lock);
    Image other;
    const auto found =
        std::find_if(m_images.begin(), m_images.end(), [&](const auto& left) { return left.first != thread; });
    if (found != m_images.end()) {
      other = std::move(found->second);
      m_images.erase(found);
    }
    m_images.emplace_back(thread, std::move(image));
    return other;
  }
  void clear() {
    const std::lock_guard<std::mutex> hold(m_lock);
    m_images.clear();
  }

 private:
  std::mutex m_lock;
  std::vector<std::pair<int, Image>> m_images;
};

class ThreadsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    s_folder = new TempFolder("kxthreads");
    setCacheFolder(s_folder->file("cache"));
    // Three files of the same pixels: loads of their own.
    writeLargePng(s_folder->file("large-0.png"), kLargeSide, kLargeSide);
    for (const char* copy : {"large-1.png", "large-2.png"})
      fs::copy_file(s_folder->file("large-0.png"), s_folder->file(copy));
  }
  static void TearDownTestSuite() {
    delete s_folder;
    s_folder = nullptr;
  }

  // Every test ends with its loaders gone and no entry left.
  void TearDown() override {
    expectNoLoadLeft();
  }

  static KxString largeFile(int which) {
    return toKxString(s_folder->file("large-" + std::to_string(which) + ".png"));
  }

  static TempFolder* s_folder;
};
TempFolder* ThreadsTest::s_folder = nullptr;

struct SmallFile {
  std::string name;
  KxString path;
  Bytes bytes;
  Picture reference;  // as one thread alone decodes it
};

// Whether the view's rows, read as the host reads them, are those of
// largeRows, in pieces of a few rows.
bool holdsLargeRows(const KxGiRasterImage& image, const Bytes& reference) {
  const size_t stride = image.scanLineSize();
  const unsigned height = image.pixelHeight();
  if (stride * height != reference.size()) return false;
  constexpr unsigned kPiece = 200;
  Bytes piece(stride * kPiece);
  for (unsigned first = 0; first < height; first += kPiece) {
    const unsigned count = std::min(kPiece, height - first);
    image.scanLines(piece.data(), first, count);
    if (!std::equal(piece.begin(), piece.begin() + ptrdiff_t(stride * count),
                    reference.begin() + ptrdiff_t(stride * first)))
      return false;
  }
  return true;
}

TEST_F(ThreadsTest, ManyThreadsOpenCloneReadAndReleaseImagesOfEveryFormat) {
  // The raster services keep nothing of their own between calls: one module
  // object serves every thread, as the host's one module does.
  KxRasterModuleObject module(nullptr);
  std::vector<SmallFile> files;
  for (const char* name : kSmallFiles) {
    SmallFile file{name, toKxString(fs::path("../shared/imagecorpus") / name), {}, {}};
    std::ifstream in(toPath(file.path), std::ios::binary);
    file.bytes.assign(std::istreambuf_iterator<char>(in), {});
    const Image image = module.imageFromFile(file.path, nullptr);
    ASSERT_TRUE(image) << name;
    file.reference = pictureOf(*image);
    ASSERT_GT(file.reference.rows.size(), 0u) << name;
    const Image fromMemory = module.imageFromMemory(file.bytes.data(), uint32_t(file.bytes.size()));
    ASSERT_TRUE(fromMemory) << name;
    ASSERT_TRUE(pictureOf(*fromMemory) == file.reference) << name << ": from memory as from the file";
    files.push_back(std::move(file));
  }
  const Bytes largeReference = largeRows(kLargeSide, kLargeSide);

  Faults faults;
  ReleaseBin bin;
  std::barrier start(kThreads);
  auto work = [&](int thread) {
    auto check = [&](bool good, const std::string& what) {
      if (!good) faults.add("thread " + std::to_string(thread) + ": " + what);
      return good;
    };
    start.arrive_and_wait();
    for (int round = 0; round < kRounds; ++round) {
      // Half the threads show one large file, half another, and each polls
      // it as the host does between its other work.
      const Image large = module.imageFromFile(largeFile((thread + round) % 2), nullptr);
      if (!check(bool(large), "a large file did not open")) return;
      const Image largeClone = cloneOf(large);
      check(largeClone->pixelWidth() == unsigned(kLargeSide), "the preview does not report the file's size");
      // At first every thread waits for the one loader of its file, so
      // that many polls meet its delivery.
      if (round == 0) waitFor([&] { return largeClone->usingOriRaster(); }, kLoadLimit);
      for (size_t k = 0; k < 2 * files.size(); ++k) {
        const SmallFile& file = files[(k + size_t(thread)) % files.size()];
        const bool fromMemory = (k / files.size() + size_t(thread + round)) % 2 != 0;
        Image image = fromMemory ? module.imageFromMemory(file.bytes.data(), uint32_t(file.bytes.size()))
                                 : module.imageFromFile(file.path, nullptr);
        const std::string what = file.name + (fromMemory ? " from memory" : "");
        if (!check(bool(image), what + " did not open")) continue;
        Image clone = cloneOf(image);
        check(pictureOf(*image) == file.reference, what + " differs from its decode on one thread");
        check(pictureOf(*clone) == file.reference, "a clone of " + what + " differs");
        // Either may go first, and some clones go on another thread.
        if (k % 3 == 0) clone = bin.swap(thread, std::move(clone));
        if ((k + size_t(round)) % 2) std::swap(image, clone);
        image = nullptr;
        clone = nullptr;
        largeClone->usingOriRaster();
      }
      if (!check(waitFor([&] { return largeClone->usingOriRaster(); }, kLoadLimit), "no full image came"))
        continue;
      check(holdsLargeRows(*large, largeReference), "the full image's rows are not the file's");
      bin.swap(thread, round % 2 ? large : largeClone);
      // A drawing closed while its image still loads, and opened and closed
      // again at once, before the loader told to end has left: loads given
      // up while others poll theirs.
      for (int again = 0; thread % 4 == 0 && again < 2; ++again) {
        const Image dropped = module.imageFromFile(largeFile(2), nullptr);
        check(dropped && dropped->pixelWidth() == unsigned(kLargeSide), "a large file given up did not open");
      }
    }
  };
  std::vector<std::thread> threads;
  for (int thread = 0; thread < kThreads; ++thread) threads.emplace_back(work, thread);
  for (std::thread& thread : threads) thread.join();
  bin.clear();

  const std::vector<std::string> seen = faults.all();
  EXPECT_TRUE(seen.empty()) << seen.size() << " faults, the first: " << (seen.empty() ? "" : seen.front());
}

// Runs operation on a thread of its own while this thread keeps hold (a
// lock held): one that takes the lock gets nowhere before it is let go, so
// that whileHeld(hold) finds everything as it was; then it ends.
template <class Hold, class WhileHeld>
void expectToWaitFor(Hold hold, const std::function<void()>& operation, WhileHeld whileHeld) {
  std::optional<Hold> held(std::move(hold));
  std::atomic<bool> done{false};
  std::thread other([&] {
    operation();
    done = true;
  });
  // An operation that ignored the lock would be done long before.
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(done) << "done while the lock was held";
  whileHeld(*held);
  held.reset();
  other.join();
}

// The registry's counts of a record, read under the lock the test holds.
struct Counts {
  int32_t users = -1, previews = -1;
  bool operator==(const Counts&) const = default;
};

Counts countsOf(const KxLoader::Registry::Locked& held, const KxString& path) {
  const auto found = held.pendingLoads.find(path);
  if (found == held.pendingLoads.end()) return {};
  return {found->second->userCount, found->second->previewCount};
}

// Each step of a background load that counts in the registry: an opening
// that joins the load, the takeover of the pixels, the release of an image
// that holds them.
TEST_F(ThreadsTest, RegistryStepsWaitForTheRegistryLock) {
  const KxString path = largeFile(0);
  Loaded first = open(path);
  ASSERT_TRUE(settles(*first));
  {
    SCOPED_TRACE("an opening");
    Loaded second;
    expectToWaitFor(
        KxLoader::registry.lock(), [&] { second = open(path); },
        [&](const KxLoader::Registry::Locked& held) { EXPECT_TRUE(countsOf(held, path) == (Counts{1, 0})); });
    EXPECT_FALSE(second->isUsingFullImage());
    EXPECT_TRUE(countsOf(KxLoader::registry.lock(), path) == (Counts{1, 1}));
  }
  Loaded second = open(path);
  {
    SCOPED_TRACE("a takeover");
    expectToWaitFor(
        KxLoader::registry.lock(), [&] { second->image(); },
        [&](const KxLoader::Registry::Locked& held) { EXPECT_TRUE(countsOf(held, path) == (Counts{1, 1})); });
    EXPECT_TRUE(second->isUsingFullImage());
    EXPECT_TRUE(countsOf(KxLoader::registry.lock(), path) == (Counts{2, 0}));
  }
  {
    SCOPED_TRACE("a release");
    expectToWaitFor(
        KxLoader::registry.lock(), [&] { second = nullptr; },
        [&](const KxLoader::Registry::Locked& held) { EXPECT_TRUE(countsOf(held, path) == (Counts{2, 0})); });
    EXPECT_TRUE(countsOf(KxLoader::registry.lock(), path) == (Counts{1, 0}));
  }
}

// The decode of a small file is shown to wait by the direct-load tests.
TEST_F(ThreadsTest, APreviewWaitsForTheDecodeLock) {
  const KxString path = largeFile(1);
  open(path);  // the preview is cached, its loader told to end
  ASSERT_TRUE(waitFor([] { return runningLoaders().empty(); }, 10s));
  Loaded image;
  expectToWaitFor(
      std::unique_lock<std::mutex>(KxLoader::loadLock), [&] { image = open(path); },
      [&](const std::unique_lock<std::mutex>&) {
        // The loader is at work before the preview is made.
        EXPECT_NE(entryOf(path), nullptr);
        EXPECT_EQ(runningLoaders().size(), 1u);
      });
  EXPECT_FALSE(image->isUsingFullImage());
  EXPECT_EQ(imageWidth(image->currentImage()), 1920u);
  EXPECT_EQ(runningLoaders().size(), 1u);
}

}  // namespace
}  // namespace kxtest
