#pragma once
// Writes one JSON value as compact text. Strings are escaped; a byte in them
// that is not part of well-formed UTF-8 (a POSIX file name may hold any) is
// written as the escape \udcXX of the lone surrogate U+DC00 + byte, so the
// output is always valid UTF-8 and the bytes can be recovered.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kxhost {

class JsonWriter {
 public:
  JsonWriter& beginObject();
  JsonWriter& endObject();
  JsonWriter& beginArray();
  JsonWriter& endArray();
  // The key of the next member of the enclosing object.
  JsonWriter& key(std::string_view name);

  JsonWriter& value(std::string_view text);
  JsonWriter& value(const char* text) { return value(std::string_view(text)); }
  JsonWriter& value(int64_t number);
  JsonWriter& value(uint64_t number);
  JsonWriter& value(int number) { return value(int64_t(number)); }
  JsonWriter& value(unsigned number) { return value(uint64_t(number)); }
  // Shortest text that reads back as the same double; null when not finite.
  JsonWriter& value(double number);
  JsonWriter& value(bool flag);
  JsonWriter& null();

  const std::string& text() const { return m_text; }

 private:
  void separate();

  std::string m_text;
  // Per open container: whether a member or element has been written.
  std::vector<bool> m_hasItems;
  bool m_afterKey = false;
};

// The text as a JSON string literal, quotes included.
std::string jsonString(std::string_view text);

// Shortest decimal text that reads back as the same double.
std::string shortestDouble(double number);

}  // namespace kxhost
