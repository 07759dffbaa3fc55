/*
 * Builds JSON by appending to one string as the calls arrive, with no tree kept in between. Keys,
 * values and opening brackets pass through separate(), which decides from m_hasItems and
 * m_afterKey whether a comma is due; closing calls skip it and drop their container's entry. The
 * caller keeps the nesting right: each begin needs its matching end, and a member's value follows
 * its key.
 */
#include "tools/kxhost/json_writer.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "host/kxstring.h"

namespace kxhost {

std::string jsonString(std::string_view text) {
  // KxString decodes the text: a byte that is not UTF-8 is the lone surrogate
  // U+DC00 + byte there, written as its escape so that readers that undo it
  // (surrogateescape) get the byte back.
  const KxString wide = KxString::fromUtf8(text);
  const char16_t* units = wide.kwszPtr();
  const int length = wide.length();
  std::string out = "\"";
  for (int i = 0; i < length;) {
    const char16_t c = units[i];
    if (c >= 0x80) {
      // A low surrogate here stands alone: a pair is taken whole below.
      if (c >= 0xDC00 && c <= 0xDFFF) {
        char escaped[8];
        std::snprintf(escaped, sizeof escaped, "\\u%04x", unsigned(c));
        out += escaped;
        ++i;
      } else {
        // Half a surrogate pair has no UTF-8 form, so both units are converted together: D83D DE00
        // becomes the four bytes of U+1F600.
        const int count = c >= 0xD800 && c <= 0xDBFF ? 2 : 1;
        out += KxString(units + i, count).toUtf8();
        i += count;
      }
      continue;
    }
    ++i;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04x", unsigned(c));
          out += escaped;
        } else {
          out += char(c);
        }
    }
  }
  out += '"';
  return out;
}

std::string shortestDouble(double number) {
  // The longest results, such as -2.2250738585072014e-308, have 24 characters, so 32 suffice.
  // to_chars writes no terminator, hence the end taken from result.ptr.
  char buffer[32];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, number);
  return std::string(buffer, result.ptr);
}

// In [1,2] the first value finds false and sets it to true; the second finds true and puts the
// comma first. After a key only the flag is cleared, since key() has already placed any comma.
void JsonWriter::separate() {
  if (m_afterKey) {
    m_afterKey = false;
    return;
  }
  if (!m_hasItems.empty()) {
    if (m_hasItems.back()) m_text += ',';
    m_hasItems.back() = true;
  }
}

JsonWriter& JsonWriter::beginObject() {
  separate();
  m_text += '{';
  m_hasItems.push_back(false);
  return *this;
}

JsonWriter& JsonWriter::endObject() {
  m_text += '}';
  m_hasItems.pop_back();
  return *this;
}

JsonWriter& JsonWriter::beginArray() {
  separate();
  m_text += '[';
  m_hasItems.push_back(false);
  return *this;
}

JsonWriter& JsonWriter::endArray() {
  m_text += ']';
  m_hasItems.pop_back();
  return *this;
}

JsonWriter& JsonWriter::key(std::string_view name) {
  separate();
  m_text += jsonString(name);
  m_text += ':';
  m_afterKey = true;
  return *this;
}

JsonWriter& JsonWriter::value(std::string_view text) {
  separate();
  m_text += jsonString(text);
  return *this;
}

JsonWriter& JsonWriter::value(int64_t number) {
  separate();
  m_text += std::to_string(number);
  return *this;
}

JsonWriter& JsonWriter::value(uint64_t number) {
  separate();
  m_text += std::to_string(number);
  return *this;
}

JsonWriter& JsonWriter::value(double number) {
  // null() calls separate() itself, so returning before the call below keeps the item from being
  // counted twice and gaining a stray comma.
  if (!std::isfinite(number)) return null();
  separate();
  m_text += shortestDouble(number);
  return *this;
}

JsonWriter& JsonWriter::value(bool flag) {
  separate();
  m_text += flag ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::null() {
  separate();
  m_text += "null";
  return *this;
}

}  // namespace kxhost
