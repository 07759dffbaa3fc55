#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <atomic>
#include <barrier>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host/os.h"
#include "tests/support/os_objects.h"

namespace {

using kxtest::Mapping;
using kxtest::Mutex;
using kxtest::View;
using KxOs::Access;
using KxOs::WaitResult;

#if !defined(_WIN32)
// Where the system keeps the object of a name that POSIX takes as it is.
std::string objectFile(const KxString& name) { return "/dev/shm/" + name.toUtf8(); }
#endif

TEST(FileMapping, NamedMappingIsSharedByEveryoneWhoOpensIt) {
  const KxString name = kxtest::uniqueSharedName("mapping");
  Mapping created(KxOs::createFileMapping(name, 5000));
  ASSERT_TRUE(created) << KxString(KxOs::lastErrorText()).toUtf8();
  const View view(created.get(), Access::kAll);
  ASSERT_NE(view.bytes(), nullptr);
  ASSERT_GE(view.size(), 5000u);
  for (size_t i = 0; i < 5000; ++i) ASSERT_EQ(view.bytes()[i], 0) << i;
  std::memcpy(view.bytes(), "loaded", 6);

  EXPECT_FALSE(Mapping(KxOs::createFileMapping(name, 5000))) << "a name in use is not created again";

  Mapping opened(KxOs::openFileMapping(name, Access::kAll));
  ASSERT_TRUE(opened);
  const View other(opened.get(), Access::kAll);
  ASSERT_NE(other.bytes(), nullptr);
  EXPECT_EQ(std::memcmp(other.bytes(), "loaded", 6), 0);
  other.bytes()[4999] = 7;
  EXPECT_EQ(view.bytes()[4999], 7);

  Mapping readOnly(KxOs::openFileMapping(name, Access::kRead));
  ASSERT_TRUE(readOnly);
  EXPECT_EQ(KxOs::mapViewOfFile(readOnly.get(), Access::kAll).address, nullptr)
      << "a mapping opened for reading gives no view for writing";
  const View reading(readOnly.get(), Access::kRead);
  ASSERT_NE(reading.bytes(), nullptr);
  EXPECT_EQ(reading.bytes()[4999], 7);

#if !defined(_WIN32)
  struct stat info;
  ASSERT_EQ(stat(objectFile(name).c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // The creator takes the name with it; what others mapped stays.
  created.reset();
  EXPECT_FALSE(Mapping(KxOs::openFileMapping(name, Access::kRead)));
  EXPECT_EQ(reading.bytes()[4999], 7);
#endif
  created.reset();
  opened.reset();
  readOnly.reset();
  EXPECT_FALSE(Mapping(KxOs::openFileMapping(name, Access::kRead)));
}

TEST(FileMapping, MissingOrEmptyMappingsAreRefused) {
  EXPECT_FALSE(Mapping(KxOs::openFileMapping(kxtest::uniqueSharedName("missing"), Access::kAll)));
  EXPECT_FALSE(Mapping(KxOs::createFileMapping(kxtest::uniqueSharedName("empty"), 0)));
  EXPECT_EQ(KxOs::mapViewOfFile(nullptr, Access::kRead).address, nullptr);
}

#if !defined(_WIN32)
// Faulting pages in for writing, from any byte on and while another thread
// writes them, leaves every byte as it was; a view for reading cannot be
// faulted in for writing.
TEST(FileMapping, FaultingInForWritingKeepsTheBytes) {
  const size_t size = 3 * size_t(sysconf(_SC_PAGESIZE)) + 100;
  Mapping mapping(KxOs::createFileMapping(kxtest::uniqueSharedName("prefault"), size));
  ASSERT_TRUE(mapping);
  const View view(mapping.get(), Access::kAll);
  ASSERT_NE(view.bytes(), nullptr);
  for (size_t i = 0; i < size / 2; ++i) view.bytes()[i] = uint8_t(i * 7 + 1);
  std::thread writer([&] {
    for (size_t i = size / 2; i < size; ++i) view.bytes()[i] = uint8_t(i * 7 + 1);
  });
  EXPECT_TRUE(KxOs::faultInForWriting(view.bytes() + 5, size - 5)) << KxString(KxOs::lastErrorText()).toUtf8();
  writer.join();
  for (size_t i = 0; i < size; ++i) ASSERT_EQ(view.bytes()[i], uint8_t(i * 7 + 1)) << i;
  const View reading(mapping.get(), Access::kRead);
  ASSERT_NE(reading.bytes(), nullptr);
  EXPECT_FALSE(KxOs::faultInForWriting(reading.bytes(), size));
}

// Names POSIX cannot take as they are: each gets an object of its own.
TEST(FileMapping, NamesThatDoNotFitArePosixNamesOfTheirOwn) {
  const std::string base = kxtest::uniqueSharedName("long").toUtf8();
  const std::string longName = base + std::string(300, 'x') + ".tif4242";
  const std::vector<std::string> names = {
      longName,
      longName.substr(0, longName.size() - 1) + "3",  // the same but its last character
      "y" + longName.substr(1),                       // the same but its first
      base + "/with/slashes",
      base + "_with_slashes",  // what the slashes would become if replaced
      "kxh-" + base,  // looks like a hashed name
      std::string(1, '\0') + base,
  };
  std::vector<Mapping> mappings;
  for (size_t i = 0; i < names.size(); ++i) {
    mappings.emplace_back(KxOs::createFileMapping(KxString::fromUtf8(names[i]), 64));
    ASSERT_TRUE(mappings.back()) << i << ": " << KxString(KxOs::lastErrorText()).toUtf8();
    View(mappings.back().get(), Access::kAll).bytes()[0] = uint8_t(i + 1);
  }
  for (size_t i = 0; i < names.size(); ++i) {
    Mapping opened(KxOs::openFileMapping(KxString::fromUtf8(names[i]), Access::kRead));
    ASSERT_TRUE(opened) << i;
    EXPECT_EQ(View(opened.get(), Access::kRead).bytes()[0], i + 1) << i;
  }
  // A hashed name ends in the name's own last characters.
  bool found = false;
  for (const auto& entry : std::filesystem::directory_iterator("/dev/shm")) {
    const std::string file = entry.path().filename().string();
    if (file.starts_with("kxh-") && file.ends_with("x.tif4242")) {
      found = true;
      EXPECT_LE(file.size(), 255u);
    }
  }
  EXPECT_TRUE(found);
}

// Objects under our names that are not ours alone: another user's, or ours
// with access for others, which another user could have filled. None is
// taken for ours, mapping or mutex.
TEST(FileMapping, ObjectsNotMadeByUsForUsAreRefused) {
  struct Case {
    const char* what;
    int (*change)(const char* file);
  };
  const Case cases[] = {
      {"another user's", [](const char* file) { return chown(file, 65534, 65534); }},
      {"readable by the group", [](const char* file) { return chmod(file, 0640); }},
      {"writable by others", [](const char* file) { return chmod(file, 0602); }},
      {"open to all", [](const char* file) { return chmod(file, 0666); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (std::string(c.what) == "another user's" && geteuid() != 0) continue;  // only root can give one away
    const KxString mappingName = kxtest::uniqueSharedName("foreign");
    const KxString mutexName = kxtest::uniqueSharedName("foreign_mutex");
    Mapping mapping(KxOs::createFileMapping(mappingName, 64));
    ASSERT_TRUE(mapping);
    Mutex mutex(KxOs::createMutex(mutexName));
    ASSERT_TRUE(mutex);
    ASSERT_TRUE(Mapping(KxOs::openFileMapping(mappingName, Access::kRead))) << "ours opens";
    ASSERT_TRUE(Mutex(KxOs::createMutex(mutexName))) << "ours opens";
    for (const KxString* name : {&mappingName, &mutexName}) ASSERT_EQ(c.change(objectFile(*name).c_str()), 0);
    EXPECT_FALSE(Mapping(KxOs::openFileMapping(mappingName, Access::kRead)));
    EXPECT_EQ(errno, EACCES);
    EXPECT_FALSE(Mutex(KxOs::createMutex(mutexName)));
  }
}
#endif

TEST(FileMapping, ObjectsOfTheWrongKindOrNotReadyAreRefused) {
  const KxString name = kxtest::uniqueSharedName("kind");
  Mapping mapping(KxOs::createFileMapping(name, 2101));
  ASSERT_TRUE(mapping);
  EXPECT_FALSE(Mutex(KxOs::createMutex(name))) << "a mapping's name is no mutex";
#if !defined(_WIN32)
  // An object whose creator has not sized it yet is not there.
  const KxString unsized = kxtest::uniqueSharedName("unsized");
  const std::string file = "/" + unsized.toUtf8();
  const int fd = shm_open(file.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  close(fd);
  EXPECT_FALSE(Mapping(KxOs::openFileMapping(unsized, Access::kAll)));
  EXPECT_EQ(errno, ENOENT);
  EXPECT_FALSE(Mutex(KxOs::createMutex(unsized)));
  EXPECT_TRUE(KxOs::removeSharedName(unsized));
  EXPECT_FALSE(KxOs::removeSharedName(unsized));
#endif
}

TEST(NamedMutex, OwnerExcludesOthersWhoTimeOut) {
  const KxString name = kxtest::uniqueSharedName("mutex");
  bool existed = true;
  Mutex mutex(KxOs::createMutex(name, &existed));
  ASSERT_TRUE(mutex);
  EXPECT_FALSE(existed);
  ASSERT_EQ(KxOs::waitForMutex(mutex.get(), 10), WaitResult::kAcquired);
  EXPECT_EQ(KxOs::waitForMutex(mutex.get(), 10), WaitResult::kAcquired) << "the owner may wait again";
  EXPECT_TRUE(KxOs::releaseMutex(mutex.get()));

  std::thread other([&] {
    Mutex same(KxOs::createMutex(name, &existed));
    ASSERT_TRUE(same);
    EXPECT_TRUE(existed);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(KxOs::waitForMutex(same.get(), 20), WaitResult::kTimeout);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(19));
    EXPECT_FALSE(KxOs::releaseMutex(same.get())) << "only the owner releases";
  });
  other.join();
  EXPECT_TRUE(KxOs::releaseMutex(mutex.get()));
  std::thread after([&] {
    Mutex same(KxOs::createMutex(name));
    EXPECT_EQ(KxOs::waitForMutex(same.get(), 10), WaitResult::kAcquired);
    EXPECT_TRUE(KxOs::releaseMutex(same.get()));
  });
  after.join();
}

// Threads that open one name at the same moment meet in one mutex, set up
// once: their unguarded counting loses nothing.
TEST(NamedMutex, OpenersAtTheSameMomentShareOneMutex) {
  const KxString name = kxtest::uniqueSharedName("race");
  const KxString counterName = kxtest::uniqueSharedName("counter");
  Mapping counter(KxOs::createFileMapping(counterName, sizeof(int)));
  const View counts(counter.get(), Access::kAll);
  ASSERT_NE(counts.bytes(), nullptr);
  auto* total = reinterpret_cast<volatile int*>(counts.bytes());

  constexpr int kThreads = 8;
  constexpr int kRounds = 200;
  std::barrier opened(kThreads);
  std::atomic<int> creators{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      bool existed = true;
      Mutex mutex(KxOs::createMutex(name, &existed));
      // All have it open before any closes it and takes the name away.
      opened.arrive_and_wait();
      EXPECT_TRUE(mutex);
      if (mutex && !existed) ++creators;
      for (int i = 0; mutex && i < kRounds; ++i) {
        if (KxOs::waitForMutex(mutex.get(), 10000) != WaitResult::kAcquired) {
          ADD_FAILURE() << "no turn within 10 s";
          break;
        }
        const int seen = *total;
        std::this_thread::yield();
        *total = seen + 1;
        KxOs::releaseMutex(mutex.get());
      }
    });
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(creators, 1);
  EXPECT_EQ(*total, kThreads * kRounds);
}

// An owner that ends while holding the mutex leaves it abandoned: the next
// waiter owns it, and after a release it works as before.
TEST(NamedMutex, OwnerThatEndsHoldingItLeavesItAbandoned) {
  for (const bool process : {false, true}) {
    SCOPED_TRACE(process ? "a process" : "a thread");
    const KxString name = kxtest::uniqueSharedName("abandoned");
    Mutex mutex(KxOs::createMutex(name));
    ASSERT_TRUE(mutex);
    std::unique_ptr<kxtest::StartedProcess> holder;
    KxOs::NamedMutex* leftOpen = nullptr;
    if (process) {
      holder = std::make_unique<kxtest::StartedProcess>(KxOs::besideProgram(kxtest::kOsChild), name, u"hold");
      ASSERT_TRUE(holder->started());
      // Held once our wait times out; a wait that wins before the child
      // does lets go again.
      ASSERT_TRUE(kxtest::waitFor(
          [&] {
            const WaitResult result = KxOs::waitForMutex(mutex.get(), 0);
            if (result == WaitResult::kTimeout) return true;
            KxOs::releaseMutex(mutex.get());
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            return false;
          },
          std::chrono::seconds(10)));
      kxtest::killProcess(holder->id());
    } else {
      std::thread([&] {
        Mutex own(KxOs::createMutex(name));
        ASSERT_EQ(KxOs::waitForMutex(own.get(), 10), WaitResult::kAcquired);
        leftOpen = own.release();  // the thread ends holding it, its handle open
      }).join();
    }
    WaitResult result = WaitResult::kTimeout;
    ASSERT_TRUE(kxtest::waitFor(
        [&] { return (result = KxOs::waitForMutex(mutex.get(), 10)) != WaitResult::kTimeout; },
        std::chrono::seconds(10)));
    EXPECT_EQ(result, WaitResult::kAbandoned);
    EXPECT_TRUE(KxOs::releaseMutex(mutex.get()));
    EXPECT_EQ(KxOs::waitForMutex(mutex.get(), 10), WaitResult::kAcquired);
    EXPECT_TRUE(KxOs::releaseMutex(mutex.get()));
    KxOs::closeHandle(leftOpen);
  }
}

}  // namespace
