/*
 * Turns a Report into text for a reader or into one line of JSON, by visiting the variant inside
 * each Value. Both walks keep the order of the fields, but the text walk drops hidden and null
 * ones while the JSON walk writes them all. In text, rows directly in the report become a table,
 * and any other value goes through fieldText, inlineText and groupText, which call one another to
 * follow nesting to any depth. The JSON side recurses the same way between writeJson and
 * writeJsonObject.
 */
#include "tools/kxhost/report.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <utility>

#include "tools/kxhost/json_writer.h"

namespace kxhost {

// Defined here because Field is still incomplete where Value is declared.
Value::Value(Fields group) : m_value(std::move(group)) {}
Value::Value(Rows rows) : m_value(std::move(rows)) {}

namespace {

// Merges the lambdas into one visitor; the exact parameter type wins, so a bool is not taken for a
// number.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};

bool isNull(const Value& value) { return std::holds_alternative<std::nullptr_t>(value.variant()); }

std::string inlineText(const Value& value);

std::string fieldText(const Field& field) {
  return field.text ? *field.text : inlineText(field.value);
}

// A group on one line: "name=value" pairs, a group within it in parentheses.
std::string groupText(const Fields& group) {
  std::string text;
  for (const Field& field : group) {
    // A null is dropped even when the field has a text of its own; a table cell with such a text
    // shows it.
    if (field.inText == InText::hidden || isNull(field.value)) continue;
    if (!text.empty()) text += ' ';
    // Each row brings its own parentheses, so rows r of a=1 and a=2 read "r=((a=1) (a=2))". A
    // field with its own text gets none.
    const bool nested = !field.text && (std::holds_alternative<Fields>(field.value.variant()) ||
                                        std::holds_alternative<Rows>(field.value.variant()));
    text += field.name + '=' + (nested ? '(' + fieldText(field) + ')' : fieldText(field));
  }
  return text;
}

std::string inlineText(const Value& value) {
  return std::visit(
      Overloaded{
          [](std::nullptr_t) { return std::string(); },
          [](bool flag) { return std::string(flag ? "yes" : "no"); },
          [](int64_t number) { return std::to_string(number); },
          [](double number) { return readableNumber(number); },
          [](const std::string& text) { return text; },
          [](const Fields& group) { return groupText(group); },
          [](const Rows& rows) {
            std::string text;
            for (const Fields& row : rows) text += (text.empty() ? "(" : " (") + groupText(row) + ')';
            return text;
          },
      },
      value.variant());
}

// The columns are the fields of the first row, each as wide as its widest
// cell or name and two spaces; the last is not padded.
std::string tableText(const Rows& rows) {
  if (rows.empty()) return {};
  std::vector<size_t> columns;
  // Two passes put lastColumn fields after the others, wherever they stand in the row. The first
  // row alone decides which columns exist and which are hidden.
  for (const InText place : {InText::inPlace, InText::lastColumn}) {
    for (size_t i = 0; i < rows[0].size(); ++i) {
      if (rows[0][i].inText == place) columns.push_back(i);
    }
  }
  std::vector<size_t> widths;
  for (const size_t column : columns) {
    size_t width = rows[0][column].name.size();
    // Rows are matched by position, not by name; at() throws if a row is shorter than a column
    // needs.
    for (const Fields& row : rows) width = std::max(width, fieldText(row.at(column)).size());
    widths.push_back(width + 2);
  }
  const auto line = [&](auto&& cell) {
    std::string text;
    for (size_t k = 0; k < columns.size(); ++k) {
      const std::string value = cell(columns[k]);
      text += value;
      // No cell is wider than widths[k] - 2, so the subtraction cannot wrap.
      if (k + 1 < columns.size()) text.append(widths[k] - value.size(), ' ');
    }
    return text + '\n';
  };
  std::string text = line([&](size_t column) { return rows[0][column].name; });
  for (const Fields& row : rows) text += line([&](size_t column) { return fieldText(row.at(column)); });
  return text;
}

void writeJson(JsonWriter& json, const Value& value);

void writeJsonObject(JsonWriter& json, const Fields& fields) {
  json.beginObject();
  for (const Field& field : fields) {
    json.key(field.name);
    writeJson(json, field.value);
  }
  json.endObject();
}

void writeJson(JsonWriter& json, const Value& value) {
  std::visit(Overloaded{
                 [&](std::nullptr_t) { json.null(); },
                 [&](bool flag) { json.value(flag); },
                 [&](int64_t number) { json.value(number); },
                 [&](double number) { json.value(number); },
                 [&](const std::string& text) { json.value(text); },
                 [&](const Fields& group) { writeJsonObject(json, group); },
                 [&](const Rows& rows) {
                   json.beginArray();
                   for (const Fields& row : rows) writeJsonObject(json, row);
                   json.endArray();
                 },
             },
             value.variant());
}

}  // namespace

std::string reportText(const Report& report) {
  std::string text = report.summary.empty() ? std::string() : report.summary + '\n';
  size_t width = 0;
  for (const Field& field : report.fields) {
    // Rows print no name, so theirs does not count; a null field's name does, though its line is
    // left out.
    if (field.inText != InText::hidden && !std::holds_alternative<Rows>(field.value.variant()))
      width = std::max(width, field.name.size());
  }
  for (const Field& field : report.fields) {
    if (field.inText == InText::hidden || isNull(field.value)) continue;
    if (const auto* rows = std::get_if<Rows>(&field.value.variant())) {
      text += tableText(*rows);
      continue;
    }
    text += field.name;
    // With a longest name of 5, "dpi" gets 5 + 2 - 3 = 4 spaces.
    text.append(width + 2 - field.name.size(), ' ');
    text += fieldText(field) + '\n';
  }
  return text;
}

std::string readableNumber(double number) {
  // Also catches negative zero, which would otherwise keep its sign.
  if (number == 0.0) return "0";
  if (!std::isfinite(number)) return shortestDouble(number);
  // Room for the 309 integer digits of the largest double, sign and decimals.
  char buffer[320];
  // From 0.005 up, two decimals give at least "0.01"; below it they would give "0.00".
  const bool small = std::fabs(number) < 0.005;
  const auto result = small ? std::to_chars(buffer, buffer + sizeof buffer, number, std::chars_format::general, 2)
                            : std::to_chars(buffer, buffer + sizeof buffer, number, std::chars_format::fixed, 2);
  std::string text(buffer, result.ptr);
  // Fixed output has a decimal point, which stops the trimming: "100.00" becomes "100.", then
  // "100". Small numbers must skip this, or "1e-10" would lose its last zero.
  if (!small) {
    text.erase(text.find_last_not_of('0') + 1);
    if (text.ends_with('.')) text.pop_back();
  }
  return text;
}

// The summary, inText and a field's own text play no part here.
std::string reportJson(const Report& report) {
  JsonWriter json;
  writeJsonObject(json, report.fields);
  return json.text() + '\n';
}

}  // namespace kxhost
