#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>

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
  std::ofstream(folder.file("stamped.bin"), std::ios::binary) << "12345";
  for (const int64_t nanoseconds : {0, 100, 999999900}) {
    SCOPED_TRACE(nanoseconds);
    ASSERT_TRUE(kxtest::setModified(path, 1700000000, nanoseconds));
    KxOs::FileStamp stamp;
    ASSERT_TRUE(KxOs::fileStamp(path, stamp));
    EXPECT_EQ(stamp.size, 5u);
    EXPECT_EQ(stamp.modified, (1700000000 + kEpochSeconds) * 1000000000 + uint64_t(nanoseconds));
  }
  KxOs::FileStamp missing;
  EXPECT_FALSE(KxOs::fileStamp(kxtest::toKxString(folder.file("missing.bin")), missing));
  EXPECT_FALSE(KxOs::lastErrorText().isEmpty());
}

}  // namespace
