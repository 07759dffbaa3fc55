// kxhost's names between UTF-8 and paths, and its text on the way out.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#else
#include <unistd.h>
#endif

#include "tools/kxhost/host_platform.h"

namespace {

namespace fs = std::filesystem;

TEST(HostPlatform, NamesComeBackWhole) {
  for (const std::string name : {"plain.bmp", "caf\xC3\xA9 \xF0\x9F\x98\x80.bmp", "a\xFF\xFE.bmp", "cut\xE2\x82"}) {
    SCOPED_TRACE(testing::PrintToString(name));
    EXPECT_EQ(kxhost::utf8FromPath(kxhost::pathFromUtf8(name)), name);
  }
#if defined(_WIN32)
  EXPECT_EQ(kxhost::pathFromUtf8("caf\xC3\xA9").native(), L"caf\u00E9");
  // Windows names may hold lone surrogates; U+DC80 to U+DCFF are the bytes
  // that are not UTF-8, any other becomes U+FFFD.
  EXPECT_EQ(kxhost::utf8FromPath(fs::path(L"a\xDCFF")), "a\xFF");
  EXPECT_EQ(kxhost::pathFromUtf8("a\xFF").native(), L"a\xDCFF");
  EXPECT_EQ(kxhost::utf8FromPath(fs::path(L"a\xD800")), "a\xEF\xBF\xBD");
#else
  EXPECT_EQ(kxhost::pathFromUtf8("a\xFF").native(), "a\xFF");
#endif
}

// Text that is no console's gets the UTF-8 bytes as they are: a file, and a
// pipe, which the streams are under a test runner and in CI.
TEST(HostPlatform, FilesAndPipesGetTheUtf8Bytes) {
  const std::string text = "big.png: 4800 \u00D7 4800, caf\u00E9 \xF0\x9F\x98\x80, a\xFF\n";

  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  EXPECT_FALSE(kxhost::writesThroughConsole(file));
  kxhost::writeText(file, text);
  std::rewind(file);
  std::string fromFile(text.size() + 1, '\0');
  fromFile.resize(std::fread(fromFile.data(), 1, fromFile.size(), file));
  std::fclose(file);
  EXPECT_EQ(fromFile, text);

  int ends[2];
#if defined(_WIN32)
  ASSERT_EQ(_pipe(ends, 4096, _O_BINARY), 0);
  std::FILE* pipe = _fdopen(ends[1], "wb");
#else
  ASSERT_EQ(::pipe(ends), 0);
  std::FILE* pipe = fdopen(ends[1], "w");
#endif
  ASSERT_NE(pipe, nullptr);
  EXPECT_FALSE(kxhost::writesThroughConsole(pipe));
  kxhost::writeText(pipe, text);
  std::fclose(pipe);
  std::string fromPipe(text.size() + 1, '\0');
#if defined(_WIN32)
  fromPipe.resize(size_t(_read(ends[0], fromPipe.data(), unsigned(fromPipe.size()))));
  _close(ends[0]);
#else
  fromPipe.resize(size_t(read(ends[0], fromPipe.data(), fromPipe.size())));
  close(ends[0]);
#endif
  EXPECT_EQ(fromPipe, text);
}

#if defined(_WIN32)
// The null device is a character device but no console.
TEST(HostPlatform, TheNullDeviceIsNoConsole) {
  std::FILE* null = std::fopen("NUL", "wb");
  ASSERT_NE(null, nullptr);
  EXPECT_FALSE(kxhost::writesThroughConsole(null));
  std::fclose(null);
}
#endif

}  // namespace
