#pragma once
// What a command reports, built once as an ordered list of named fields and
// printed either as text for a reader or as one line of JSON for a program.
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace kxhost {

struct Field;
using Fields = std::vector<Field>;
// Rows of the same fields: a table in text, an array of objects in JSON.
using Rows = std::vector<Fields>;

class Value {
 public:
  Value(std::nullptr_t) {}
  Value(bool flag) : m_value(flag) {}
  // Any integer but a 64-bit unsigned one, which might not fit.
  template <std::integral T>
    requires(!std::same_as<T, bool> && (std::is_signed_v<T> || sizeof(T) < sizeof(int64_t)))
  Value(T number) : m_value(int64_t(number)) {}
  Value(double number) : m_value(number) {}
  Value(std::string text) : m_value(std::move(text)) {}
  Value(const char* text) : m_value(std::string(text)) {}
  // A nested group of fields: an object in JSON, name=value pairs in text.
  Value(Fields group);
  Value(Rows rows);

  // One of: null, a boolean, an integer, a number, text, a group, rows.
  using Variant = std::variant<std::nullptr_t, bool, int64_t, double, std::string, Fields, Rows>;
  const Variant& variant() const { return m_value; }

 private:
  Variant m_value;
};

// How text shows a field; JSON writes every field, in its place.
enum class InText {
  inPlace,
  hidden,     // the summary line says it, or it is of use to programs only
  lastColumn  // in a table: free text of any width, after the aligned columns
};

struct Field {
  std::string name;
  Value value;
  InText inText = InText::inPlace;
  // How text writes the value when not as JSON does ("0x20504D42" for a type
  // that JSON writes as a number).
  std::optional<std::string> text = std::nullopt;
};

struct Report {
  std::string summary;  // text only: the line before the fields; empty: none
  Fields fields;
};

// The summary line, then a line per field, its value aligned two spaces past
// the longest name (a number as readableNumber writes it); a null field is
// left out, and rows are a table with a
// heading line of their field names. Every line ends in a newline.
std::string reportText(const Report& report);

// One JSON object of the fields, and a newline.
std::string reportJson(const Report& report);

// A number as text shows it to a person: at most two decimals, rounded,
// without trailing zeros ("37.79" for 37.790000915527344, "96", "0.5"); one
// that would round to 0 keeps two significant digits ("0.0042"). JSON keeps
// every digit.
std::string readableNumber(double number);

}  // namespace kxhost
