// Saving to a file: the old file survives every failure and every kill, two
// saves to one name never mix, and what the name is (a link, a FIFO, a file
// with its permissions) stays what it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "host/kxerror.h"
#include "host/os.h"
#include "tests/services/raster_services_fixture.h"
#include "tests/support/child_process.h"

#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

namespace fs = std::filesystem;
using kxtest::Bytes;
using namespace std::chrono_literals;

constexpr uint32_t kBmp = 0x20504D42u;

// The files in folder, by name.
std::set<std::string> folderEntries(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

bool isTemporaryOf(const std::string& name, const std::string& target) {
  const std::string prefix = "." + target + ".kxsave-";
  return name.size() > prefix.size() + 4 && name.compare(0, prefix.size(), prefix) == 0 &&
         name.compare(name.size() - 4, 4, ".tmp") == 0;
}

Kxcore::ErrorStatus saveError(KxRasterModuleObject& module, const KxGiRasterImage& image, const fs::path& path) {
  try {
    module.saveImageToFile(&image, kxtest::toKxString(path), kBmp, nullptr);
  } catch (const KxError& error) {
    return error.code();
  }
  return Kxcore::eOk;
}

// A picture that fails while its rows are read, as a host image may.
class FailingImage : public kxtest::ScriptedImage {
 public:
  void scanLines(unsigned char* dst, unsigned firstLine, unsigned numLines) const override {
    if (firstLine >= height / 2) throw KxError(Kxcore::eInvalidIndex);
    ScriptedImage::scanLines(dst, firstLine, numLines);
  }
};

// ---------------------------------------------------------------- child processes

// One save_child process: save_child TARGET SEED WIDTH HEIGHT COUNT [STARTED].
class SaveChild : public kxtest::ChildProcess {
 public:
  SaveChild(const fs::path& target, unsigned seed, unsigned width, unsigned height, unsigned count,
            const fs::path& started = {})
      : ChildProcess(program(), arguments(target, seed, width, height, count, started)) {}

 private:
  static fs::path program() {
#if defined(_WIN32)
    return kxtest::testProgramFolder() / "save_child.exe";
#else
    return kxtest::testProgramFolder() / "save_child";
#endif
  }
  static std::vector<std::string> arguments(const fs::path& target, unsigned seed, unsigned width,
                                            unsigned height, unsigned count, const fs::path& started) {
    std::vector<std::string> words = {target.string(), std::to_string(seed), std::to_string(width),
                                      std::to_string(height), std::to_string(count)};
    if (!started.empty()) words.push_back(started.string());
    return words;
  }
};

// The file's bytes, read the way a viewer beside a save would; on Windows
// without keeping others from renaming or deleting the file meanwhile.
Bytes readSharingTheFile(const fs::path& path) {
#if defined(_WIN32)
  HANDLE file = CreateFileW(path.wstring().c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return {};
  Bytes bytes;
  uint8_t chunk[65536];
  DWORD got = 0;
  while (ReadFile(file, chunk, sizeof chunk, &got, nullptr) && got) bytes.insert(bytes.end(), chunk, chunk + got);
  CloseHandle(file);
  return bytes;
#else
  return kxtest::readFileBytes(path);
#endif
}

// What one completed save of the child's image gives.
Bytes childImageFile(const fs::path& path, unsigned seed, unsigned width, unsigned height) {
  SaveChild child(path, seed, width, height, 1);
  EXPECT_EQ(child.wait(), 0);
  return kxtest::readFileBytes(path);
}

class SaveToFile : public kxtest::TempDirTest {
 protected:
  fs::path folder() const { return tempPath("x").parent_path(); }
  KxRasterModuleObject module{nullptr};
};

// Killed anywhere in a save, the old file is there byte for byte or the new
// one is whole; the only thing left behind is the killed save's temporary
// file, recognisable by name and process.
TEST_F(SaveToFile, KilledSaveLeavesTheOldFileOrTheWholeNewOne) {
  const unsigned width = 2800, height = 2000;  // 16 MB
  const Bytes saved = childImageFile(tempPath("reference.bmp"), 5, width, height);
  fs::remove(tempPath("reference.bmp"));
  ASSERT_EQ(saved.size(), 54u + size_t(width) * 3 * height);
  Bytes old = saved;
  std::reverse(old.begin(), old.end());
  old.resize(old.size() + 1000000, 0x5C);  // longer than the new file
  const fs::path target = tempPath("drawing.bmp");
  const fs::path started = tempPath("started");
  int oldSeen = 0, newSeen = 0;
  for (const auto delay : {0ms, 2ms, 5ms, 10ms, 20ms, 35ms, 50ms, 80ms, 120ms, 200ms}) {
    SCOPED_TRACE(std::to_string(delay.count()) + " ms");
    kxtest::writeFileBytes(target, old);
    fs::remove(started);
    SaveChild child(target, 5, width, height, 0, started);
    for (int i = 0; i < 30000 && !fs::exists(started); ++i) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(delay);
    child.kill();
    EXPECT_EQ(child.wait(), -1);
    const Bytes after = kxtest::readFileBytes(target);
    if (after == old)
      ++oldSeen;
    else if (after == saved)
      ++newSeen;
    else
      ADD_FAILURE() << "a mix of " << after.size() << " bytes";
    for (const std::string& name : folderEntries(folder())) {
      if (name == "drawing.bmp" || name == "started") continue;
      EXPECT_TRUE(isTemporaryOf(name, "drawing.bmp") &&
                  name.find("-" + std::to_string(child.id()) + "-") != std::string::npos)
          << name;
      fs::remove(folder() / name);
    }
  }
  std::printf("old file kept %d times, new file whole %d times\n", oldSeen, newSeen);
}

// Two processes saving different images to one new name: whoever reads the
// name, during the saves or after them, reads one whole image.
TEST_F(SaveToFile, ConcurrentSavesToOneNameNeverMix) {
  const Bytes first = childImageFile(tempPath("first.bmp"), 1, 600, 400);
  const Bytes second = childImageFile(tempPath("second.bmp"), 2, 500, 300);
  ASSERT_NE(first, second);
  const fs::path target = tempPath("shared.bmp");
  {
    SaveChild a(target, 1, 600, 400, 40);
    SaveChild b(target, 2, 500, 300, 40);
    std::future<int> aDone = std::async(std::launch::async, [&] { return a.wait(); });
    std::future<int> bDone = std::async(std::launch::async, [&] { return b.wait(); });
    int reads = 0;
    while (aDone.wait_for(0ms) != std::future_status::ready || bDone.wait_for(0ms) != std::future_status::ready) {
      if (!fs::exists(target)) continue;
      const Bytes now = readSharingTheFile(target);
      ++reads;
      ASSERT_TRUE(now == first || now == second) << "read " << now.size() << " bytes";
#if defined(_WIN32)
      // A file held open cannot be replaced on Windows: a reader that never
      // lets go would make the saves fail (cleanly), not show a mix.
      std::this_thread::sleep_for(20ms);
#endif
    }
    std::printf("%d reads during the saves\n", reads);
    EXPECT_EQ(aDone.get(), 0);
    EXPECT_EQ(bDone.get(), 0);
  }
  const Bytes last = kxtest::readFileBytes(target);
  EXPECT_TRUE(last == first || last == second);
  EXPECT_EQ(folderEntries(folder()), (std::set<std::string>{"first.bmp", "second.bmp", "shared.bmp"}));
}

// A save removes what killed saves of its own target left behind, once the
// process that made each is gone. The temporary of a process that runs (here
// our own) stays, as does every other file beside the target.
TEST_F(SaveToFile, ASaveRemovesTheTemporariesOfItsTargetWhoseProcessIsGone) {
  unsigned long goneId = 0;
  {
    SaveChild child(tempPath("child.bmp"), 1, 2, 2, 1);
    ASSERT_EQ(child.wait(), 0);
    goneId = child.id();
  }
  fs::remove(tempPath("child.bmp"));
  const std::string gone = std::to_string(goneId);
  const std::string running = std::to_string(KxOs::currentProcessId());
  kxtest::MemoryImage made = kxtest::makeMemoryImage(8, 8, 24);
  // A name is cut to 64 characters in its temporaries' names.
  for (const std::string& target : {std::string("drawing.bmp"), std::string(80, 'n') + ".bmp"}) {
    const std::string stem = "." + target.substr(0, 64) + ".kxsave-";
    SCOPED_TRACE(stem);
    const struct {
      std::string name;
      bool kept;
    } files[] = {
        {stem + gone + "-1f2e3d4c5b6a7988.tmp", false},
        {stem + gone + "-0.tmp", false},
        {stem + running + "-1f2e3d.tmp", true},
        {".other.bmp.kxsave-" + gone + "-1f2e3d.tmp", true},
        {stem + gone + "-1f2e3d.tmp.keep", true},
        {stem + "0" + gone + "-1f2e3d.tmp", true},
        {stem + gone + "-1F2E3D.tmp", true},
        {stem + gone + ".tmp", true},
        {stem.substr(1) + gone + "-1f2e3d.tmp", true},
    };
    // Beside a new file and beside an old one.
    for (int round = 0; round < 2; ++round) {
      for (const auto& file : files) kxtest::writeFileBytes(tempPath(file.name), {'t'});
      ASSERT_TRUE(module.saveImageToFile(made.holder.get(), kxtest::toKxString(tempPath(target)), kBmp, nullptr));
      std::set<std::string> expected = {target};
      for (const auto& file : files)
        if (file.kept) expected.insert(file.name);
      EXPECT_EQ(folderEntries(folder()), expected);
    }
    for (const std::string& name : folderEntries(folder())) fs::remove(folder() / name);
  }
}

// ---------------------------------------------------------------- failures

// A save that fails half way leaves the old file and nothing else; the
// error reaches the caller with the name it gave.
TEST_F(SaveToFile, FailureHalfWayLeavesTheOldFileAndNoTemporaryFile) {
  const fs::path target = tempPath("old.bmp");
  const Bytes old(300000, 0xA7);
  FailingImage failing;
  failing.shape(500, 400, 24);

  kxtest::writeFileBytes(target, old);
  EXPECT_EQ(saveError(module, failing, target), Kxcore::eInvalidIndex);
  EXPECT_EQ(kxtest::readFileBytes(target), old);
  EXPECT_EQ(folderEntries(folder()), std::set<std::string>{"old.bmp"});

#if !defined(_WIN32)
  // A file size limit makes the disk refuse the rest of the file, as a full
  // disk would.
  kxtest::MemoryImage made = kxtest::makeMemoryImage(1000, 1000, 24);
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  struct rlimit limited = saved;
  limited.rlim_cur = 1000000;
  void (*previous)(int) = signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
  try {
    module.saveImageToFile(made.holder.get(), kxtest::toKxString(target), kBmp, nullptr);
    ADD_FAILURE() << "saved past the limit";
  } catch (const KxError_FileException& error) {
    EXPECT_EQ(error.code(), Kxcore::eFileWriteError);
    EXPECT_TRUE(error.fileName() == kxtest::toKxString(target));
    EXPECT_EQ(error.reason().toUtf8(), std::generic_category().message(EFBIG));
  }
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, previous);
  EXPECT_EQ(kxtest::readFileBytes(target), old);
  EXPECT_EQ(folderEntries(folder()), std::set<std::string>{"old.bmp"});
#endif
}

#if !defined(_WIN32)
// What another user may not do: create a file in the folder, or write the
// old file. Run as that user (nobody, when the tests run as root, for whom
// permissions do not hold), the save fails, the old file stays.
struct PermissionCase {
  const char* what;
  fs::perms folderPerms;
  fs::perms filePerms;
};

TEST_F(SaveToFile, SaveThatMayNotReplaceLeavesTheOldFile) {
  const PermissionCase cases[] = {
      {"folder without write access", fs::perms(0555), fs::perms(0666)},
      {"file without write access", fs::perms(0777), fs::perms(0444)},
  };
  kxtest::MemoryImage made = kxtest::makeMemoryImage(64, 64, 24);
  const fs::path box = tempPath("box");
  const fs::path target = box / "old.bmp";
  const Bytes old(5000, 0x3E);
  for (const PermissionCase& c : cases) {
    SCOPED_TRACE(c.what);
    fs::create_directory(box);
    kxtest::writeFileBytes(target, old);
    if (geteuid() == 0) {
      ASSERT_EQ(chown(box.c_str(), 65534, 65534), 0);
      ASSERT_EQ(chown(target.c_str(), 65534, 65534), 0);
    }
    fs::permissions(target, c.filePerms);
    fs::permissions(box, c.folderPerms);
    EXPECT_EXIT(
        {
          if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(3);
          try {
            module.saveImageToFile(made.holder.get(), kxtest::toKxString(target), kBmp, nullptr);
          } catch (const KxError_FileException& error) {
            _exit(error.code() == Kxcore::eCantOpenFile && !error.reason().isEmpty() ? 0 : 2);
          }
          _exit(1);
        },
        testing::ExitedWithCode(0), "");
    fs::permissions(box, fs::perms(0777));
    EXPECT_EQ(kxtest::readFileBytes(target), old);
    EXPECT_EQ(folderEntries(box), std::set<std::string>{"old.bmp"});
    fs::remove_all(box);
  }
}

// ---------------------------------------------------------------- what the name is

TEST_F(SaveToFile, PermissionBitsOfTheOldFileStay) {
  kxtest::MemoryImage made = kxtest::makeMemoryImage(8, 8, 24);
  const fs::path target = tempPath("kept.bmp");
  for (const unsigned mode : {0600u, 0640u, 0604u, 0755u}) {
    SCOPED_TRACE(mode);
    kxtest::writeFileBytes(target, {'o', 'l', 'd'});
    ASSERT_EQ(chmod(target.c_str(), mode), 0);
    ASSERT_TRUE(module.saveImageToFile(made.holder.get(), kxtest::toKxString(target), kBmp, nullptr));
    struct stat info;
    ASSERT_EQ(stat(target.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, mode);
    EXPECT_GT(info.st_size, 3);
  }
}

// A link keeps pointing where it did; the file it names gets the new image,
// in the folder it lives in.
TEST_F(SaveToFile, SymbolicLinksStayAndTheFileTheyNameIsReplaced) {
  kxtest::MemoryImage made = kxtest::makeMemoryImage(8, 8, 24);
  const fs::path other = tempPath("elsewhere");
  fs::create_directory(other);
  struct LinkCase {
    const char* what;
    std::vector<std::pair<std::string, fs::path>> links;  // name, where it points
    fs::path real;                                        // the file the chain ends at
    bool realExists;
  };
  const LinkCase cases[] = {
      {"relative link", {{"link.bmp", "real.bmp"}}, tempPath("real.bmp"), true},
      {"chain into another folder", {{"link.bmp", "hop.bmp"}, {"hop.bmp", other / "real.bmp"}}, other / "real.bmp",
       true},
      {"relative link from another folder", {{"link.bmp", "elsewhere/../elsewhere/real.bmp"}}, other / "real.bmp",
       true},
      {"dangling link", {{"link.bmp", "missing.bmp"}}, tempPath("missing.bmp"), false},
  };
  for (const LinkCase& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.realExists) kxtest::writeFileBytes(c.real, {'o', 'l', 'd'});
    for (const auto& [name, to] : c.links) fs::create_symlink(to, tempPath(name));
    ASSERT_TRUE(module.saveImageToFile(made.holder.get(), kxtest::toKxString(tempPath("link.bmp")), kBmp, nullptr));
    for (const auto& [name, to] : c.links) {
      EXPECT_TRUE(fs::is_symlink(tempPath(name))) << name;
      EXPECT_EQ(fs::read_symlink(tempPath(name)), to);
    }
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(c.real)));
    EXPECT_EQ(kxtest::readFileBytes(c.real).size(), 54u + 8 * 24);
    for (const fs::path& dir : {folder(), other})
      for (const std::string& name : folderEntries(dir)) EXPECT_EQ(name.find(".kxsave-"), std::string::npos) << name;
    for (const auto& [name, to] : c.links) fs::remove(tempPath(name));
    fs::remove(c.real);
  }
}

// The temporary name beside the longest name a folder holds fits there too.
TEST_F(SaveToFile, LongestFileNameSaves) {
  kxtest::MemoryImage made = kxtest::makeMemoryImage(8, 8, 24);
  const fs::path target = tempPath(std::string(251, 'n') + ".bmp");
  kxtest::writeFileBytes(target, {'o', 'l', 'd'});
  ASSERT_TRUE(module.saveImageToFile(made.holder.get(), kxtest::toKxString(target), kBmp, nullptr));
  EXPECT_EQ(kxtest::readFileBytes(target).size(), 54u + 8 * 24);
  EXPECT_EQ(folderEntries(folder()), std::set<std::string>{target.filename().string()});
}

// A FIFO is written, never replaced by a file; one nobody reads fails at
// once instead of waiting for a reader.
TEST_F(SaveToFile, FifoIsWrittenDirectly) {
  kxtest::MemoryImage made = kxtest::makeMemoryImage(300, 200, 24);
  KxSmartPtr<KxRxStream> expected = kxrxCreateMemoryStream();
  ASSERT_TRUE(module.saveImageToStream(made.holder.get(), kBmp, expected.get()));
  const fs::path fifo = tempPath("pipe.bmp");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);

  // The reader is there before the save opens the FIFO.
  const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  ASSERT_EQ(fcntl(reader, F_SETFL, 0), 0);
  // A reader of a FIFO that no one holds open for writing reads its end at
  // once; the test holds a write end until the save is done.
  const int holder = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
  ASSERT_GE(holder, 0);
  std::future<Bytes> received = std::async(std::launch::async, [reader] {
    Bytes bytes;
    uint8_t chunk[65536];
    for (ssize_t got; (got = read(reader, chunk, sizeof chunk)) > 0;) bytes.insert(bytes.end(), chunk, chunk + got);
    close(reader);
    return bytes;
  });
  EXPECT_TRUE(module.saveImageToFile(made.holder.get(), kxtest::toKxString(fifo), kBmp, nullptr));
  close(holder);
  ASSERT_EQ(received.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(received.get(), kxtest::streamBytes(*expected));
  EXPECT_TRUE(fs::is_fifo(fifo));

  std::future<Kxcore::ErrorStatus> unread =
      std::async(std::launch::async, [&] { return saveError(module, *made.holder, fifo); });
  if (unread.wait_for(10s) != std::future_status::ready) {
    kxtest::readFileBytes(fifo);  // lets the waiting save end
    FAIL() << "the save waited for a reader";
  }
  EXPECT_EQ(unread.get(), Kxcore::eCantOpenFile);
  EXPECT_TRUE(fs::is_fifo(fifo));
  EXPECT_EQ(folderEntries(folder()), std::set<std::string>{"pipe.bmp"});
}
#endif

#if defined(_WIN32)
// A file that is mapped cannot be replaced or emptied on Windows: the save
// fails and leaves it, and no temporary file, behind.
TEST_F(SaveToFile, MappedFileIsNotReplaced) {
  const fs::path target = tempPath("mapped.bmp");
  const Bytes old(70000, 0x61);
  kxtest::writeFileBytes(target, old);
  HANDLE file = CreateFileW(target.wstring().c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  HANDLE mapping = CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
  ASSERT_NE(mapping, nullptr);
  const void* view = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0);
  ASSERT_NE(view, nullptr);

  kxtest::MemoryImage made = kxtest::makeMemoryImage(40, 40, 24);
  try {
    module.saveImageToFile(made.holder.get(), kxtest::toKxString(target), kBmp, nullptr);
    ADD_FAILURE() << "replaced";
  } catch (const KxError_FileException& error) {
    EXPECT_EQ(error.code(), Kxcore::eCantOpenFile);
    EXPECT_FALSE(error.reason().isEmpty());
  }
  // Nor does the host's create always empty it.
  KxSmartPtr<KxRxStream> stream;
  EXPECT_THROW(kxrxSystemServices()->openFile(stream, kxtest::toKxString(target), KxRxSystemServices::kAccessWrite,
                                              KxRxSystemServices::kShareDenyNo, KxRxSystemServices::kCreateAlways),
               KxError_FileException);
  EXPECT_EQ(Bytes(static_cast<const uint8_t*>(view), static_cast<const uint8_t*>(view) + old.size()), old);
  UnmapViewOfFile(view);
  CloseHandle(mapping);
  CloseHandle(file);
  EXPECT_EQ(kxtest::readFileBytes(target), old);
  EXPECT_EQ(folderEntries(folder()), std::set<std::string>{"mapped.bmp"});
}
#endif

}  // namespace
