// The text forms of the machine-readable reports: dates of the calendar,
// durations, and JSON and XML escaping, byte by byte. The readers in the
// JUnit and JSON tests see the whole files; here each rule has its case.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "testkit/shared/encode.hpp"

namespace {

using testkit::detail::kEncodeBuffer;
using testkit::detail::StringWriter;

constexpr std::int64_t kSecond = 1'000'000'000;

std::string utc(std::int64_t ns, int digits, bool zone) {
  char buf[kEncodeBuffer];
  return {buf, testkit::detail::format_utc(buf, ns, digits, zone)};
}

std::string seconds(std::int64_t ns, int decimals) {
  char buf[kEncodeBuffer];
  return {buf, testkit::detail::format_seconds(buf, ns, decimals)};
}

std::string json(std::string_view s) {
  std::string out;
  StringWriter w(out);
  testkit::detail::put_json_text(w, s);
  return out;
}

std::string xml(std::string_view s, bool attribute) {
  std::string out;
  StringWriter w(out);
  testkit::detail::put_xml_text(w, s, attribute);
  return out;
}

TEST(Encode, UtcTimesFallOnTheRightDayOfTheCalendar) {
  const struct {
    std::int64_t ns;
    int digits;
    bool zone;
    const char* want;
  } cases[] = {
      {0, 0, false, "1970-01-01T00:00:00"},
      {951782400 * kSecond, 0, false, "2000-02-29T00:00:00"},  // a leap day of a century divisible by 400
      {1709251199 * kSecond, 0, false, "2024-02-29T23:59:59"},
      {4102444800 * kSecond, 0, false, "2100-01-01T00:00:00"},  // after a century year that is not leap
      {7389403200 * kSecond, 0, false, "2204-02-29T12:00:00"},  // near the end of the nanosecond range
      {-1 * kSecond, 0, false, "1969-12-31T23:59:59"},
      {-1, 6, true, "1969-12-31T23:59:59.999999Z"},  // before the epoch, the fraction still counts up
      {1709251199 * kSecond + 123456789, 6, true, "2024-02-29T23:59:59.123456Z"},  // cut, not rounded
      {1709251199 * kSecond + 5, 9, false, "2024-02-29T23:59:59.000000005"},
  };
  for (const auto& c : cases) EXPECT_EQ(utc(c.ns, c.digits, c.zone), c.want) << c.ns;
}

TEST(Encode, SecondsAreRoundedHalfUp) {
  const struct {
    std::int64_t ns;
    int decimals;
    const char* want;
  } cases[] = {
      {0, 6, "0.000000"},       {1'234'567'891, 6, "1.234568"}, {4'999'999, 2, "0.00"}, {5'000'000, 2, "0.01"},
      {999'999'999, 2, "1.00"}, {61 * kSecond, 0, "61"},        {-5, 6, "0.000000"},  // a negative duration counts as
                                                                                      // none
  };
  for (const auto& c : cases) EXPECT_EQ(seconds(c.ns, c.decimals), c.want) << c.ns;
}

TEST(Encode, JsonTextKeepsEveryByte) {
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"plain text", "plain text"},
      {"\"quoted\" \\ back", R"(\"quoted\" \\ back)"},
      {"\b\f\n\r\t", R"(\b\f\n\r\t)"},
      {std::string("\x00\x01\x1f", 3), R"(\u0000\u0001\u001f)"},
      {"\x7f", "\x7f"},  // JSON carries DEL as it is
      {"\xc3\xa9 \xef\xbf\xbe \xf0\x9f\x98\x80", "\xc3\xa9 \xef\xbf\xbe \xf0\x9f\x98\x80"},
      {"\xff", R"(\udcff)"},                                // not UTF-8: the surrogate of the byte
      {"\xc3", R"(\udcc3)"},                                // cut short at the end
      {"\xc3(", R"(\udcc3()"},                              // a lead byte before a byte that does not continue it
      {"\xc0\xaf", R"(\udcc0\udcaf)"},                      // an overlong form, byte by byte
      {"\xed\xa0\x80", R"(\udced\udca0\udc80)"},            // an encoded surrogate
      {"\xf4\x90\x80\x80", R"(\udcf4\udc90\udc80\udc80)"},  // beyond U+10FFFF
  };
  for (const auto& c : cases) EXPECT_EQ(json(c.in), c.want) << c.in;
}

TEST(Encode, XmlTextEscapesMarkupAndWritesWhatXmlCannotCarryAsPercentQ) {
  const struct {
    std::string in;
    std::string text;       // as character data
    std::string attribute;  // as an attribute value in double quotes
  } cases[] = {
      {"a<b>&c", "a&lt;b&gt;&amp;c", "a&lt;b&gt;&amp;c"},
      {"]]>", "]]&gt;", "]]&gt;"},
      {"\"'", "\"'", "&quot;'"},
      {"\t\n", "\t\n", "&#9;&#10;"},  // an attribute would read them as spaces
      {"\r", "&#13;", "&#13;"},       // text would read it as a line feed
      {"\a\b\v\f", R"(\a\b\v\f)", R"(\a\b\v\f)"},
      {std::string("\x00\x01\x1b", 3), R"(\x00\x01\x1b)", R"(\x00\x01\x1b)"},
      {"\x7f \xc2\x85", "\x7f \xc2\x85", "\x7f \xc2\x85"},  // DEL and C1 controls are allowed characters
      {"\xef\xbf\xbe\xef\xbf\xbf", R"(\ufffe\uffff)", R"(\ufffe\uffff)"},
      {"\xef\xbf\xbd \xf0\x9f\x98\x80", "\xef\xbf\xbd \xf0\x9f\x98\x80", "\xef\xbf\xbd \xf0\x9f\x98\x80"},
      {"\xff\xc3", R"(\xff\xc3)", R"(\xff\xc3)"},
      {"\xe2\x82", R"(\xe2\x82)", R"(\xe2\x82)"},  // a sequence cut short
  };
  for (const auto& c : cases) {
    EXPECT_EQ(xml(c.in, false), c.text) << c.in;
    EXPECT_EQ(xml(c.in, true), c.attribute) << c.in;
  }
}

}  // namespace
