/*
 * Checks file stamps, the pair of size and modification time, against files written to a temporary
 * folder. The first test sets known times and compares the stamp read by path with a computed
 * value. The second takes one stamp by path and one from an open descriptor or handle, then,
 * outside Windows, puts another file at that path to show that the two ways part.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <system_error>

#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

#include "host/os.h"
#include "tests/host_path.h"
#include "tests/support/file_times.h"
#include "tests/support/temp_folder.h"

namespace {

// The system's clock starts in 1970 on POSIX, in 1601 on Windows.
constexpr uint64_t kEpochSeconds =
#if defined(_WIN32)
    11644473600;
#else
    0;
#endif

TEST(FileStamp, SizeAndModificationTimeInNanoseconds) {
  const kxtest::TempFolder folder("kxstamp");
  const KxString path = kxtest::toKxString(folder.file("stamped.bin"));
  // The temporary stream closes at the end of this statement, so the five bytes are written before
  // the time is set; a later write would move the time again.
  std::ofstream(folder.file("stamped.bin"), std::ios::binary) << "12345";
  // Windows file times count in steps of 100 ns, so each value is a multiple of 100; 999999900 is
  // the last step before the next second.
  for (const int64_t nanoseconds : {0, 100, 999999900}) {
    SCOPED_TRACE(nanoseconds);
    ASSERT_TRUE(kxtest::setModified(path, 1700000000, nanoseconds));
    KxOs::FileStamp stamp;
    ASSERT_TRUE(KxOs::fileStamp(path, stamp));
    EXPECT_EQ(stamp.size, 5u);
    // With 100 ns, POSIX gives 1700000000000000100. The Windows sum, 13344473600 seconds, exceeds
    // a signed 64-bit integer once in nanoseconds but fits the unsigned one.
    EXPECT_EQ(stamp.modified, (1700000000 + kEpochSeconds) * 1000000000 + uint64_t(nanoseconds));
  }
  KxOs::FileStamp missing;
  EXPECT_FALSE(KxOs::fileStamp(kxtest::toKxString(folder.file("missing.bin")), missing));
  EXPECT_FALSE(KxOs::lastErrorText().isEmpty());
}

// What a file descriptor or handle reads stays the file it was opened as;
// its stamp is that file's, in the units of the path's.
TEST(FileStamp, AnOpenFileHasItsOwnWhateverItsPathNamesSince) {
  const kxtest::TempFolder folder("kxstamp");
  const KxString path = kxtest::toKxString(folder.file("stamped.bin"));
  std::ofstream(folder.file("stamped.bin"), std::ios::binary) << "12345";
  // Seven bytes against five, so the size alone tells which file a stamp came from.
  std::ofstream(folder.file("other.bin"), std::ios::binary) << "1234567";
  ASSERT_TRUE(kxtest::setModified(path, 1700000000, 100));
  KxOs::FileStamp before;
  ASSERT_TRUE(KxOs::fileStamp(path, before));
#if defined(_WIN32)
  const HANDLE file = CreateFileW(folder.file("stamped.bin").c_str(), GENERIC_READ,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
#else
  const int file = ::open(folder.file("stamped.bin").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(file, 0);
#endif
  KxOs::FileStamp opened;
  EXPECT_TRUE(KxOs::openFileStamp(file, opened));
  EXPECT_EQ(opened, before);
#if !defined(_WIN32)
  // Windows keeps the name of an open file from another (wine refuses it).
  std::error_code error;
  // The rename replaces the directory entry only; the first file loses its name but lives on while
  // the descriptor is open.
  std::filesystem::rename(folder.file("other.bin"), folder.file("stamped.bin"), error);
  EXPECT_FALSE(error) << error.message();
  KxOs::FileStamp after, stillOpened;
  ASSERT_TRUE(KxOs::fileStamp(path, after));
  EXPECT_EQ(after.size, 7u);
  EXPECT_TRUE(KxOs::openFileStamp(file, stillOpened));
  EXPECT_EQ(stillOpened, before);
  ::close(file);
#else
  CloseHandle(file);
#endif
}

}  // namespace
