// kxhost's names between UTF-8 and paths: every name comes back as it was.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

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

}  // namespace
