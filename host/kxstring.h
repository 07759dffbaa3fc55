#pragma once
#include <string>
#include <string_view>

#include "host/kxbase_api.h"

// The host's wide text: UTF-16 code units, as the host's own wide strings.
// Every member is defined in the host base library.
class KXBASE_API KxString {
 public:
  KxString();
  KxString(const char16_t* text);  // null gives the empty string
  KxString(const char16_t* text, int length);
  KxString(const KxString& other);
  KxString(KxString&& other) noexcept;
  ~KxString();

  KxString& operator=(const KxString& other);
  KxString& operator=(KxString&& other) noexcept;
  KxString& operator=(const char16_t* text);

  // Zero-terminated wide text; never null.
  const char16_t* kwszPtr() const;
  operator const char16_t*() const { return kwszPtr(); }

  int length() const;
  bool isEmpty() const;
  KxString& setEmpty();

  // Index of the first occurrence at or after start, or -1.
  int find(char16_t ch, int start = 0) const;
  int find(const char16_t* text, int start = 0) const;
  // Index of the last occurrence, or -1.
  int reverseFind(char16_t ch) const;

  // The last count characters (all of them when count exceeds the length;
  // empty for a negative count).
  KxString right(int count) const;
  KxString left(int count) const;
  KxString mid(int start, int count = -1) const;

  // Inserts text before index (clamped to 0..length); returns the new length.
  int insert(int index, const char16_t* text);
  int insert(int index, char16_t ch);

  // 0 when equal ignoring case (ASCII letters), else <0 or >0.
  int compareNoCase(const char16_t* text) const;
  int compare(const char16_t* text) const;
  KxString& makeLower();
  KxString& makeUpper();

  KxString& operator+=(const KxString& other);
  KxString& operator+=(const char16_t* text);
  KxString& operator+=(char16_t ch);

  bool operator==(const KxString& other) const;
  bool operator==(const char16_t* text) const;
  bool operator<(const KxString& other) const;

  // Conversions at the edges: file names cross to the OS as UTF-8 on POSIX.
  // Bytes that are not UTF-8 travel as the lone surrogates U+DC80 to U+DCFF
  // (U+DC00 + byte) and come back as the same bytes, so that
  // fromUtf8(bytes).toUtf8() == bytes for every byte string. Other unpaired
  // surrogates have no bytes and are written as U+FFFD.
  static KxString fromUtf8(std::string_view utf8);
  std::string toUtf8() const;

 private:
  std::u16string m_text;
};

KXBASE_API KxString operator+(const KxString& a, const KxString& b);

// Narrow text in the host's ANSI code page (UTF-8 here).
class KXBASE_API KxAnsiString {
 public:
  KxAnsiString();
  KxAnsiString(const char* text);  // null gives the empty string
  const char* kszPtr() const;
  int length() const;
  KxString toString() const;

 private:
  std::string m_text;
};
