// The OS layer's module file name: the path of a loaded library or of the
// program, cut to the caller's buffer.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "host/os.h"
#include "tests/host_path.h"
#include "tests/module/module_test_support.h"
#include "tests/support/temp_folder.h"

namespace {

namespace fs = std::filesystem;

std::u16string fileNameOf(void* handle, size_t capacity) {
  std::u16string buffer(capacity, u'#');
  const size_t length = KxOs::moduleFileName(handle, buffer.data(), capacity);
  EXPECT_LT(length, capacity);
  EXPECT_EQ(buffer[length], u'\0');
  return buffer.substr(0, length);
}

TEST(OsModuleFileName, NullHandleNamesTheProgram) {
  const std::u16string path = fileNameOf(nullptr, KxOs::kMaxPath);
  EXPECT_TRUE(fs::equivalent(fs::path(path), kxtest::programPath())) << fs::path(path);
}

TEST(OsModuleFileName, EmptyBuffersGetNothing) {
  EXPECT_EQ(KxOs::moduleFileName(nullptr, nullptr, 10), 0u);
  char16_t untouched = u'#';
  EXPECT_EQ(KxOs::moduleFileName(nullptr, &untouched, 0), 0u);
  EXPECT_EQ(untouched, u'#');
  EXPECT_EQ(fileNameOf(nullptr, 1), u"");
}

#if !defined(_WIN32)
// Characters beyond the basic plane take two units: a cut never keeps half
// of one.
TEST(OsModuleFileName, CutKeepsSurrogatePairsWhole) {
  const kxtest::TempFolder temp("kxraster_\xF0\x9F\x98\x80\xF0\x9F\x98\x80");
  const fs::path& folder = temp.path();
  const fs::path copy = folder / "KxRaster.qmx";
  fs::copy_file(kxtest::builtModulePath(), copy);
  {
    kxtest::Library library(copy);
    ASSERT_NE(library.handle(), nullptr);
    const std::u16string full = fileNameOf(library.handle(), KxOs::kMaxPath);
    EXPECT_EQ(full, kxtest::toKxString(copy).kwszPtr());
    const size_t pair = full.find(u'\xD83D');
    ASSERT_NE(pair, std::u16string::npos);
    for (size_t capacity = 1; capacity <= full.size() + 1; ++capacity) {
      const std::u16string cut = fileNameOf(library.handle(), capacity);
      const size_t room = capacity - 1;
      const bool splitsAPair = room == pair + 1 || room == pair + 3;
      EXPECT_EQ(cut, full.substr(0, splitsAPair ? room - 1 : room)) << capacity;
    }
  }
}

// A name that is not UTF-8 comes back as KxString carries it, so that its
// bytes name the file again.
TEST(OsModuleFileName, BytesThatAreNotUtf8ComeBack) {
  const kxtest::TempFolder temp("kxraster_\xFF\xFE\xC3");
  const fs::path copy = temp.path() / "KxRaster.qmx";
  fs::copy_file(kxtest::builtModulePath(), copy);
  kxtest::Library library(copy);
  ASSERT_NE(library.handle(), nullptr);
  const std::u16string name = fileNameOf(library.handle(), KxOs::kMaxPath);
  EXPECT_EQ(name, kxtest::toKxString(copy).kwszPtr());
}
#endif

}  // namespace
