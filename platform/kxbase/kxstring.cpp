/*
 * Holds text as UTF-16 in one std::u16string and converts it to and from UTF-8 so that arbitrary
 * bytes survive the round trip. Assignments, appends and comparisons that take a pointer go
 * through viewOf, which makes a null pointer an empty text, while positions and counts are
 * clamped, so out-of-range values are cut rather than passed on to the standard library. Case
 * folding touches the ASCII letters alone. fromUtf8 and toUtf8 are a matched pair: both rest on
 * kEscapeBase and have to change together.
 */
#include "host/kxstring.h"

#include <algorithm>
#include <cstdint>

namespace {

constexpr char16_t kReplacement = 0xFFFD;
// Undecodable byte b travels as U+DC00 + b.
constexpr char16_t kEscapeBase = 0xDC00;

// Adding 32 maps 'A' (65) to 'a' (97); other code units, accented letters included, pass
// unchanged.
char16_t foldLower(char16_t c) { return (c >= u'A' && c <= u'Z') ? char16_t(c + 32) : c; }
char16_t foldUpper(char16_t c) { return (c >= u'a' && c <= u'z') ? char16_t(c - 32) : c; }

bool isContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// A code point from 0x10000 up becomes a surrogate pair: U+1F600 less 0x10000 is 0xF600, whose
// upper bits give 0xD83D and lower ten bits 0xDE00. The caller has to keep cp at or below
// 0x10FFFF, or the first half would leave the high surrogate range.
void appendCodePoint(std::u16string& out, char32_t cp) {
  if (cp < 0x10000) {
    out.push_back(char16_t(cp));
  } else {
    cp -= 0x10000;
    out.push_back(char16_t(0xD800 + (cp >> 10)));
    out.push_back(char16_t(0xDC00 + (cp & 0x3FF)));
  }
}

// Writes the shortest form for cp, one to four bytes; U+20AC gives E2 82 AC. It doesn't check for
// surrogates, so toUtf8 has to sort those out first.
void appendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(char(cp));
  } else if (cp < 0x800) {
    out.push_back(char(0xC0 | (cp >> 6)));
    out.push_back(char(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(char(0xE0 | (cp >> 12)));
    out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(char(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(char(0xF0 | (cp >> 18)));
    out.push_back(char(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(char(0x80 | (cp & 0x3F)));
  }
}

size_t lengthOf(const char16_t* text) {
  return text ? std::char_traits<char16_t>::length(text) : 0;
}

// A null pointer gives an empty view over a static literal, so the view's data is never null and
// callers need no check.
std::u16string_view viewOf(const char16_t* text) { return {text ? text : u"", lengthOf(text)}; }

int clampIndex(int index, int length) { return std::clamp(index, 0, length); }

int signOf(int value) { return (value > 0) - (value < 0); }

}  // namespace

KxString::KxString() = default;
KxString::KxString(const char16_t* text) : m_text(viewOf(text)) {}
// Takes exactly length units, zeros among them included, so text has to be readable that far.
// left, right and mid rely on this to copy parts that hold embedded zeros.
KxString::KxString(const char16_t* text, int length) {
  if (!text) return;
  // A negative length takes the text up to its terminator.
  if (length < 0) {
    m_text = text;
  } else {
    m_text.assign(text, size_t(length));
  }
}
KxString::KxString(const KxString& other) = default;
KxString::KxString(KxString&& other) noexcept = default;
KxString::~KxString() = default;

KxString& KxString::operator=(const KxString& other) = default;
KxString& KxString::operator=(KxString&& other) noexcept = default;
KxString& KxString::operator=(const char16_t* text) {
  m_text = viewOf(text);
  return *this;
}

const char16_t* KxString::kwszPtr() const { return m_text.c_str(); }
// Lengths above INT32_MAX are reported as INT32_MAX, because positions in this interface are int.
int KxString::length() const { return int(std::min<size_t>(m_text.size(), INT32_MAX)); }
bool KxString::isEmpty() const { return m_text.empty(); }
KxString& KxString::setEmpty() {
  m_text.clear();
  return *this;
}

int KxString::find(char16_t ch, int start) const {
  if (start >= length()) return -1;
  const size_t at = m_text.find(ch, size_t(std::max(start, 0)));
  return at == std::u16string::npos ? -1 : int(at);
}

// Unlike the search for one unit, start may equal the length here: an empty text is found at start
// itself, even at the very end.
int KxString::find(const char16_t* text, int start) const {
  if (!text || start > length()) return -1;
  const size_t at = m_text.find(viewOf(text), size_t(std::max(start, 0)));
  return at == std::u16string::npos ? -1 : int(at);
}

int KxString::reverseFind(char16_t ch) const {
  const size_t at = m_text.rfind(ch);
  return at == std::u16string::npos ? -1 : int(at);
}

KxString KxString::right(int count) const {
  const int n = clampIndex(count, length());
  return KxString(m_text.data() + (length() - n), n);
}

KxString KxString::left(int count) const { return KxString(m_text.data(), clampIndex(count, length())); }

// A negative count means up to the end. On "abcdef", mid(4, 5) has two units left after position 4
// and returns "ef".
KxString KxString::mid(int start, int count) const {
  const int from = clampIndex(start, length());
  const int available = length() - from;
  const int n = count < 0 ? available : std::min(count, available);
  return KxString(m_text.data() + from, n);
}

// Returns the new length; null text inserts nothing, and an index outside the string goes to the
// nearer end.
int KxString::insert(int index, const char16_t* text) {
  if (text) m_text.insert(size_t(clampIndex(index, length())), viewOf(text));
  return length();
}

int KxString::insert(int index, char16_t ch) {
  m_text.insert(m_text.begin() + clampIndex(index, length()), ch);
  return length();
}

// Compares unit by unit after folding, then lets the shorter text sort first if it is a prefix of
// the other.
int KxString::compareNoCase(const char16_t* text) const {
  const std::u16string_view other = viewOf(text);
  const size_t n = std::min(m_text.size(), other.size());
  for (size_t i = 0; i < n; ++i) {
    const char16_t a = foldLower(m_text[i]);
    const char16_t b = foldLower(other[i]);
    if (a != b) return a < b ? -1 : 1;
  }
  return m_text.size() == other.size() ? 0 : (m_text.size() < other.size() ? -1 : 1);
}

int KxString::compare(const char16_t* text) const {
  return signOf(std::u16string_view(m_text).compare(viewOf(text)));
}

KxString& KxString::makeLower() {
  std::transform(m_text.begin(), m_text.end(), m_text.begin(), foldLower);
  return *this;
}

KxString& KxString::makeUpper() {
  std::transform(m_text.begin(), m_text.end(), m_text.begin(), foldUpper);
  return *this;
}

KxString& KxString::operator+=(const KxString& other) {
  m_text += other.m_text;
  return *this;
}
KxString& KxString::operator+=(const char16_t* text) {
  m_text += viewOf(text);
  return *this;
}
KxString& KxString::operator+=(char16_t ch) {
  m_text += ch;
  return *this;
}

bool KxString::operator==(const KxString& other) const { return m_text == other.m_text; }
bool KxString::operator==(const char16_t* text) const { return std::u16string_view(m_text) == viewOf(text); }
bool KxString::operator<(const KxString& other) const { return m_text < other.m_text; }

// Well-formed sequences as the Unicode standard tables them. Every byte that
// is not part of one becomes the lone surrogate U+DC00 + byte (U+DC80 to
// U+DCFF), which toUtf8 turns back into that byte: any byte string, such as a
// POSIX file name, comes back exactly, and no two byte strings give the same
// text.
KxString KxString::fromUtf8(std::string_view utf8) {
  // out refers to the result's own buffer, so nothing is copied over at the end. One unit per byte
  // is the upper bound, since a four-byte sequence gives two units.
  KxString result;
  std::u16string& out = result.m_text;
  out.reserve(utf8.size());
  const auto* s = reinterpret_cast<const unsigned char*>(utf8.data());
  const size_t n = utf8.size();
  size_t i = 0;
  while (i < n) {
    const unsigned char c = s[i];
    if (c < 0x80) {
      out.push_back(c);
      ++i;
      continue;
    }
    int extra = 0;
    char32_t cp = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      extra = 1;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      extra = 2;
      cp = c & 0x0F;
      if (c == 0xE0) lo = 0xA0;  // no overlong forms
      if (c == 0xED) hi = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      extra = 3;
      cp = c & 0x07;
      // Below 0x90 the value would be under 0x10000 and belong in three bytes.
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    }
    // A byte that starts no sequence leaves extra at 0 and so fails here, as does a sequence cut
    // off by the end of the input.
    bool complete = extra > 0 && i + size_t(extra) < n;
    for (int k = 0; complete && k < extra; ++k) {
      const unsigned char b = s[i + 1 + size_t(k)];
      complete = k == 0 ? (b >= lo && b <= hi) : isContinuation(b);
      // For E2 82 AC, cp starts as 2, becomes 0x82 and then 0x20AC.
      cp = (cp << 6) | (b & 0x3F);
    }
    if (complete) {
      appendCodePoint(out, cp);
      i += 1 + size_t(extra);
    } else {
      // The bytes after this one are looked at afresh: each undecodable byte
      // gets a surrogate of its own.
      out.push_back(char16_t(kEscapeBase + c));
      ++i;
    }
  }
  return result;
}

// The lone surrogates U+DC80 to U+DCFF are the bytes fromUtf8 could not
// decode and become those bytes again. Any other unpaired surrogate stands for
// no byte and no character, and is written as U+FFFD.
std::string KxString::toUtf8() const {
  std::string out;
  out.reserve(m_text.size());
  const size_t n = m_text.size();
  for (size_t i = 0; i < n; ++i) {
    const char16_t c = m_text[i];
    // Pairs are tested first, since their second half may lie in U+DC80 to U+DCFF and would
    // otherwise be taken for an escaped byte.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < n && m_text[i + 1] >= 0xDC00 && m_text[i + 1] <= 0xDFFF) {
      appendUtf8(out, 0x10000 + ((char32_t(c) - 0xD800) << 10) + (char32_t(m_text[i + 1]) - 0xDC00));
      ++i;
    } else if (c >= kEscapeBase + 0x80 && c <= kEscapeBase + 0xFF) {
      out.push_back(char(c - kEscapeBase));
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      appendUtf8(out, kReplacement);
    } else {
      appendUtf8(out, c);
    }
  }
  return out;
}

KxString operator+(const KxString& a, const KxString& b) {
  KxString result(a);
  result += b;
  return result;
}

KxAnsiString::KxAnsiString() = default;
KxAnsiString::KxAnsiString(const char* text) : m_text(text ? text : "") {}
const char* KxAnsiString::kszPtr() const { return m_text.c_str(); }
int KxAnsiString::length() const { return int(std::min<size_t>(m_text.size(), INT32_MAX)); }
KxString KxAnsiString::toString() const { return KxString::fromUtf8(m_text); }
