// The printers of kxhost's reports, on fields no command reports yet: long
// names, groups within groups, odd bytes in names and values, every kind.
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "tools/kxhost/report.h"

namespace {

using kxhost::Field;
using kxhost::Fields;
using kxhost::InText;
using kxhost::Report;
using kxhost::Rows;

const Report kSample = {
    "sample.bmp: a line to read at a glance",
    {
        {"file", "sample.bmp", InText::hidden},
        {"id", -7},
        {"ratio", 0.1},
        {"scale", 37.790000915527344},
        {"absent", nullptr},
        {"aVeryLongFieldName", true},
        {"offset", 3u, InText::inPlace, "0x3"},
        {"layout",
         Fields{{"bits", 8}, {"missing", nullptr}, {"inner", Fields{{"a", 1}, {"b", "x y"}}}}},
    },
};

TEST(ReportTest, TextAlignsEveryValueTwoPastTheLongestName) {
  EXPECT_EQ(kxhost::reportText(kSample),
            "sample.bmp: a line to read at a glance\n"
            "id                  -7\n"
            "ratio               0.1\n"
            "scale               37.79\n"
            "aVeryLongFieldName  yes\n"
            "offset              0x3\n"
            "layout              bits=8 inner=(a=1 b=x y)\n");
}

TEST(ReportTest, JsonWritesEveryFieldInOrderNestedAndEscaped) {
  EXPECT_EQ(kxhost::reportJson(kSample),
            R"j({"file":"sample.bmp","id":-7,"ratio":0.1,"scale":37.790000915527344,"absent":null,)j"
            R"j("aVeryLongFieldName":true,)j"
            R"j("offset":3,"layout":{"bits":8,"missing":null,"inner":{"a":1,"b":"x y"}}})j"
            "\n");

  const Report odd = {{},
                      {{"q\"\\\n", "tab\there"},
                       {"bytes", "a\xFF\xC3\xA9\xED\xA0\x80" "b"},
                       {"infinite", std::numeric_limits<double>::infinity()},
                       {"empty", Fields{}},
                       {"none", Rows{}}}};
  EXPECT_EQ(kxhost::reportJson(odd),
            R"j({"q\"\\\n":"tab\there","bytes":"a\udcff)j"
            "\xC3\xA9"
            R"j(\udced\udca0\udc80b","infinite":null,"empty":{},"none":[]})j"
            "\n");
}

TEST(ReportTest, NumbersReadAsAPersonWritesThem) {
  const struct {
    double number;
    const char* text;
  } cases[] = {
      {37.790000915527344, "37.79"},  // a resolution stored as a float
      {28.34000015258789, "28.34"},
      {96.0, "96"},
      {2835.0, "2835"},
      {0.5, "0.5"},
      {0.684, "0.68"},
      {2.999, "3"},
      {1.005e6, "1005000"},
      {-3.14159, "-3.14"},
      {0.0042, "0.0042"},  // would round to 0
      {-0.0042, "-0.0042"},
      {0.0, "0"},
      {-0.0, "0"},
      {std::numeric_limits<double>::infinity(), "inf"},
  };
  for (const auto& [number, text] : cases) EXPECT_EQ(kxhost::readableNumber(number), text) << number;
  // The largest double has all its integer digits.
  EXPECT_EQ(kxhost::readableNumber(std::numeric_limits<double>::max()).size(), 309u);
}

// Each column is as wide as its widest cell or heading and two spaces; free
// text goes last, unpadded.
TEST(ReportTest, RowsAreATableWithAHeadingLine) {
  // The field note stands second in the rows but last in the text, while raw, being hidden, shows
  // up in the JSON alone. The widest name has 11 characters, so code starts after 13.
  const Report table = {{},
                        {{"rows", Rows{
                                      {{"name", "a"},
                                       {"note", "short", InText::lastColumn},
                                       {"code", 255, InText::inPlace, "0xFF"},
                                       {"raw", 255, InText::hidden},
                                       {"ok", true}},
                                      {{"name", "longer name"},
                                       {"note", "a longer note", InText::lastColumn},
                                       {"code", 1, InText::inPlace, "0x1"},
                                       {"raw", 1, InText::hidden},
                                       {"ok", false}},
                                  }}}};
  EXPECT_EQ(kxhost::reportText(table),
            "name         code  ok   note\n"
            "a            0xFF  yes  short\n"
            "longer name  0x1   no   a longer note\n");
  EXPECT_EQ(kxhost::reportJson(table),
            R"j({"rows":[{"name":"a","note":"short","code":255,"raw":255,"ok":true},)j"
            R"j({"name":"longer name","note":"a longer note","code":1,"raw":1,"ok":false}]})j"
            "\n");
}

}  // namespace
