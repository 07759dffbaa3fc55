/*
 * Pins down how KxString and KxAnsiString convert between UTF-8 and UTF-16, how KxString searches,
 * cuts, inserts, compares and joins, and what text the error classes build. The conversion tests
 * rest on one rule: a byte outside any well-formed sequence is held as a low surrogate and turns
 * back into that byte on encoding. Most of the other checks feed boundary values such as null,
 * negative and oversized arguments, often from tables whose rows are named by a trace. Tests share
 * no state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "host/kxerror.h"
#include "host/kxstring.h"
#include "host/rxobject.h"

namespace {

struct Utf8Case {
  const char* name;
  std::string utf8;
  std::u16string utf16;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name in place of a dump
// of the object's bytes.
void PrintTo(const Utf8Case& c, std::ostream* os) { *os << c.name; }

class Utf8Decode : public testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8Decode, GivesExpectedUnits) {
  const Utf8Case& c = GetParam();
  EXPECT_EQ(std::u16string(KxString::fromUtf8(c.utf8).kwszPtr()), c.utf16);
}

// Every byte that is not part of a well-formed sequence becomes U+DC00 + byte.
INSTANTIATE_TEST_SUITE_P(
    Cases, Utf8Decode,
    testing::Values(Utf8Case{"ascii", "abc", u"abc"},
                    Utf8Case{"twoByte", "\xC3\xA4", u"\u00E4"},
                    Utf8Case{"threeByte", "\xE2\x82\xAC", u"\u20AC"},
                    Utf8Case{"fourByteIsSurrogatePair", "\xF0\x9F\x98\x80", u"\xD83D\xDE00"},
                    Utf8Case{"highestCodePoint", "\xF4\x8F\xBF\xBF", u"\xDBFF\xDFFF"},
                    Utf8Case{"loneContinuation", "a\x80z", u"a\xDC80z"},
                    Utf8Case{"overlongSlash", "\xC0\xAF", u"\xDCC0\xDCAF"},
                    Utf8Case{"overlongThreeByte", "\xE0\x80\xAF", u"\xDCE0\xDC80\xDCAF"},
                    Utf8Case{"encodedSurrogate", "\xED\xA0\x80", u"\xDCED\xDCA0\xDC80"},
                    Utf8Case{"aboveUnicode", "\xF4\x90\x80\x80", u"\xDCF4\xDC90\xDC80\xDC80"},
                    Utf8Case{"truncatedAtEnd", "ab\xE2\x82", u"ab\xDCE2\xDC82"},
                    Utf8Case{"truncatedBeforeAscii", "\xF0\x9F\x98" "x", u"\xDCF0\xDC9F\xDC98x"},
                    Utf8Case{"truncatedBeforeWhole", "\xE2\xF0\x9F\x98\x80", u"\xDCE2\xD83D\xDE00"},
                    Utf8Case{"invalidLeadBytes", "\xFE\xFF", u"\xDCFE\xDCFF"},
                    Utf8Case{"empty", "", u""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(KxStringUtf8, RoundTripsEveryPlane) {
  const std::u16string text = u"a\u00E4\u20AC\xD83D\xDE00\xDBFF\xDFFF";
  const KxString wide(text.c_str());
  const std::string utf8 = wide.toUtf8();
  // The pair D83D DE00 must be joined before encoding: 0x10000 + (0x3D << 10) + 0x200 = 0x1F600,
  // which gives F0 9F 98 80.
  EXPECT_EQ(utf8, "a\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF");
  EXPECT_TRUE(KxString::fromUtf8(utf8) == wide);
}

// File names on POSIX are bytes: every byte string comes back exactly, and two
// different ones never give the same text.
TEST(KxStringUtf8, AnyBytesRoundTripExactly) {
  std::string everyByte;
  for (int b = 1; b < 256; ++b) everyByte += char(b);
  // ED B2 80 is the UTF-8 pattern for U+DC80, the unit that stands for a lone byte 80. Decoding it
  // as one unit would return one byte instead of three, so it has to be treated as three stray
  // bytes.
  const std::string names[] = {"bad\xFF\xFE.bmp", "obad\xFF.bmp", "\xC3", "\xC3\xA4\xC3",
                               "\xED\xB2\x80", "\xF0\x9F\x98", everyByte};
  for (const std::string& name : names) {
    EXPECT_EQ(KxString::fromUtf8(name).toUtf8(), name) << testing::PrintToString(name);
  }
  // The fixed seed gives the same strings on every run, so a failure can be repeated.
  std::mt19937 random(7);
  for (int round = 0; round < 2000; ++round) {
    // Lengths run from 0 to 11, and a byte may be zero, so both directions must go by length and
    // not stop at a terminator.
    std::string bytes(random() % 12, '\0');
    // Mostly bytes at or above 0x80, where sequences are made and broken.
    for (char& b : bytes) b = char(random() % 4 == 0 ? random() % 0x80 : 0x80 + random() % 0x80);
    ASSERT_EQ(KxString::fromUtf8(bytes).toUtf8(), bytes) << testing::PrintToString(bytes);
  }
  EXPECT_FALSE(KxString::fromUtf8("a\xFF") == KxString::fromUtf8("a\xFE"));
  // EF BF BD is a well-formed U+FFFD, while FF becomes U+DCFF. Decoding bad bytes to the
  // replacement character would make these two names equal.
  EXPECT_FALSE(KxString::fromUtf8("a\xFF") == KxString::fromUtf8("a\xEF\xBF\xBD"));
}

// Surrogates that stand for no byte have no bytes of their own; they never
// give an ASCII byte such as a separator.
TEST(KxStringUtf8, OtherUnpairedSurrogatesEncodeAsReplacement) {
  // Byte escapes start at U+DC80. Keeping just the low byte of 0xDC2F would produce 2F, a slash.
  const char16_t lone[] = {u'a', 0xD800, u'b', 0xDC00, u'c', 0xDC2F, 0};
  EXPECT_EQ(KxString(lone).toUtf8(), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD" "c\xEF\xBF\xBD");
  // The high surrogate is followed by the terminator, which must not be taken as its partner.
  const char16_t highAtEnd[] = {0xD83D, 0};
  EXPECT_EQ(KxString(highAtEnd).toUtf8(), "\xEF\xBF\xBD");
  const char16_t escaped[] = {u'x', 0xDCFF, 0xDC80, 0};
  EXPECT_EQ(KxString(escaped).toUtf8(), "x\xFF\x80");
}

TEST(KxStringUtf8, AnsiStringConvertsAsUtf8) {
  // The literal is split because the hex escape would otherwise take in the following e. The
  // length counts bytes, 7 here, though the text has 5 UTF-16 units.
  const KxAnsiString ansi("Gr\xC3\xBC\xC3\x9F" "e");
  EXPECT_EQ(ansi.length(), 7);
  EXPECT_TRUE(ansi.toString() == u"Gr\u00FC\u00DFe");
  EXPECT_STREQ(KxAnsiString(nullptr).kszPtr(), "");
}

TEST(KxString, ConstructionAndNull) {
  EXPECT_TRUE(KxString(nullptr).isEmpty());
  EXPECT_NE(KxString().kwszPtr(), nullptr);
  EXPECT_TRUE(KxString(u"abcdef", 3) == u"abc");
  // A count of -1 means up to the terminator.
  EXPECT_TRUE(KxString(u"abc", -1) == u"abc");
  EXPECT_TRUE(KxString(nullptr, 4).isEmpty());
  KxString moved(u"xyz");
  KxString target(std::move(moved));
  EXPECT_TRUE(target == u"xyz");
  EXPECT_TRUE(KxString(u"") == nullptr);
}

struct FindCase {
  const char16_t* text;
  const char16_t* needle;
  int start;
  int expected;
};

TEST(KxString, FindClampsStart) {
  // A negative start counts as 0. An empty needle matches at the start itself up to and including
  // the length, so 6 gives 6 but 7 gives -1; a null needle is never found.
  const FindCase cases[] = {
      {u"abcabc", u"b", 0, 1},   {u"abcabc", u"b", 2, 4},  {u"abcabc", u"b", -5, 1},
      {u"abcabc", u"b", 6, -1},  {u"abcabc", u"b", 99, -1}, {u"abcabc", u"ca", 0, 2},
      {u"abcabc", u"", 3, 3},    {u"abcabc", u"", 6, 6},   {u"abcabc", u"", 7, -1},
      {u"abcabc", nullptr, 0, -1}, {u"", u"a", 0, -1},     {u"abc", u"abcd", 0, -1},
  };
  for (const FindCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "start " << c.start << " expected " << c.expected);
    EXPECT_EQ(KxString(c.text).find(c.needle, c.start), c.expected);
    // Needles of exactly one unit are also run through the single-character overload, which must
    // agree. The null test comes first because one row has no needle.
    if (c.needle && c.needle[0] && !c.needle[1]) {
      EXPECT_EQ(KxString(c.text).find(c.needle[0], c.start), c.expected);
    }
  }
  EXPECT_EQ(KxString(u"a.b.c").reverseFind(u'.'), 3);
  EXPECT_EQ(KxString(u"abc").reverseFind(u'.'), -1);
}

struct CutCase {
  int count;
  const char16_t* right;
  const char16_t* left;
};

TEST(KxString, RightAndLeftClampCount) {
  const CutCase cases[] = {{-1, u"", u""}, {0, u"", u""}, {2, u"ef", u"ab"}, {6, u"abcdef", u"abcdef"},
                           {100, u"abcdef", u"abcdef"}};
  const KxString text(u"abcdef");
  for (const CutCase& c : cases) {
    SCOPED_TRACE(c.count);
    EXPECT_TRUE(text.right(c.count) == c.right);
    EXPECT_TRUE(text.left(c.count) == c.left);
  }
  EXPECT_TRUE(text.mid(2) == u"cdef");
  EXPECT_TRUE(text.mid(2, 2) == u"cd");
  // The start is clamped to 0 without shortening the count, so two units still come back.
  EXPECT_TRUE(text.mid(-3, 2) == u"ab");
  EXPECT_TRUE(text.mid(4, 100) == u"ef");
  EXPECT_TRUE(text.mid(10) == u"");
}

TEST(KxString, InsertClampsIndex) {
  struct InsertCase {
    int index;
    const char16_t* expected;
  };
  const InsertCase cases[] = {{-4, u"XYabc"}, {0, u"XYabc"}, {1, u"aXYbc"}, {3, u"abcXY"}, {50, u"abcXY"}};
  for (const InsertCase& c : cases) {
    SCOPED_TRACE(c.index);
    // A fresh text for each row, since insert changes it in place. The return value is the new
    // length, 3 + 2 = 5.
    KxString text(u"abc");
    EXPECT_EQ(text.insert(c.index, u"XY"), 5);
    EXPECT_TRUE(text == c.expected);
  }
  KxString text(u"ac");
  EXPECT_EQ(text.insert(1, u'b'), 3);
  // Index 9 is past the length of 3, so the character is appended.
  EXPECT_EQ(text.insert(9, u'd'), 4);
  EXPECT_TRUE(text == u"abcd");
  EXPECT_EQ(text.insert(0, static_cast<const char16_t*>(nullptr)), 4);
}

TEST(KxString, CompareNoCaseFoldsAsciiOnly) {
  struct CompareCase {
    const char16_t* a;
    const char16_t* b;
    int sign;
  };
  // [ and { differ by 0x20, just as A and a do, so folding by flipping that bit without a letter
  // check would wrongly make them equal. The same gap separates U+00C4 and U+00E4.
  const CompareCase cases[] = {
      {u"BMP", u"bmp", 0},        {u"File.BMP", u"file.bmp", 0}, {u"abc", u"abd", -1},
      {u"ABD", u"abc", 1},        {u"ab", u"abc", -1},           {u"abc", u"AB", 1},
      {u"", nullptr, 0},          {u"\u00C4", u"\u00E4", -1},     {u"[", u"{", -1},
      {u"Z", u"a", 1},
  };
  for (const CompareCase& c : cases) {
    SCOPED_TRACE(testing::Message() << KxString(c.a).toUtf8() << " vs " << KxString(c.b).toUtf8());
    const int result = KxString(c.a).compareNoCase(c.b);
    // Reduces the result to -1, 0 or 1, as the tests fix its sign but not its size.
    EXPECT_EQ((result > 0) - (result < 0), c.sign);
  }
  // Without folding, Z (0x5A) sorts before a (0x61), the reverse of the last row above.
  EXPECT_LT(KxString(u"Z").compare(u"a"), 0);
  EXPECT_EQ(KxString(u"abc").compare(u"abc"), 0);
}

TEST(KxString, CaseMappingAndOperators) {
  KxString text(u"Hello \u00C4\u00E4 World");
  EXPECT_TRUE(KxString(text).makeLower() == u"hello \u00C4\u00E4 world");
  EXPECT_TRUE(text.makeUpper() == u"HELLO \u00C4\u00E4 WORLD");
  KxString joined = KxString(u"a") + KxString(u"b");
  joined += u"c";
  joined += u'd';
  joined += KxString(u"e");
  EXPECT_TRUE(joined == u"abcde");
  EXPECT_TRUE(KxString(u"abc") < KxString(u"abd"));
  EXPECT_FALSE(KxString(u"abd") < KxString(u"abc"));
  EXPECT_TRUE(joined.setEmpty().isEmpty());
}

TEST(KxErrors, WhatNamesStatusAndMessage) {
  const KxError plain(Kxcore::eOutOfMemory);
  EXPECT_EQ(plain.code(), Kxcore::eOutOfMemory);
  EXPECT_STREQ(plain.what(), "eOutOfMemory (6)");

  const KxError_FileException file(Kxcore::eEndOfFile, KxString(u"/tmp/\u00E4.bmp"));
  EXPECT_EQ(file.code(), Kxcore::eEndOfFile);
  EXPECT_TRUE(file.fileName() == u"/tmp/\u00E4.bmp");
  // The file name follows the status after a colon, converted to UTF-8: U+00E4 appears as C3 A4.
  EXPECT_STREQ(file.what(), "eEndOfFile (41): /tmp/\xC3\xA4.bmp");

  const KxError_NotThatKindOfClass kind(KxRxObject::desc(), kxrxFindKxRxClass(u"KxGiRasterImage"));
  EXPECT_EQ(kind.code(), Kxcore::eNotThatKindOfClass);
  EXPECT_EQ(kind.objectClass(), KxRxObject::desc());
  const std::string what = kind.what();
  EXPECT_NE(what.find("KxRxObject"), std::string::npos);
  EXPECT_NE(what.find("KxGiRasterImage"), std::string::npos);
  // Null class descriptors must still give a non-empty message.
  EXPECT_NE(KxError_NotThatKindOfClass(nullptr, nullptr).message().length(), 0);
}

}  // namespace
