// Inputs from the fuzz targets (fuzz/) kept as tests: the seeds and finds
// that took the record reader, csv2float, number conversion and quoting down
// their less common paths. Each case names its input and the exact result.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/io.hpp"
#include "base/iotest.hpp"
#include "base/numtext.hpp"
#include "base/quote.hpp"
#include "tally/csv.hpp"

namespace {

using namespace std::string_literals;

// Stricter than ==, which takes -0 and 0 as equal: a wrong sign of zero or a difference in the
// last bit counts here.
bool same_bits(double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }

std::string show(const std::vector<double>& values) {
  std::string out = "[";
  for (const double v : values) {
    // The size passes 1 once a value follows the bracket, so the first value gets no space before
    // it.
    if (out.size() > 1) out += ' ';
    base::numtext::append_double(out, v);
  }
  out += ']';
  return out;
}

// 2^-1075, half the smallest subnormal, written out in full: 5^1075 / 10^1075.
std::string half_min_subnormal() {
  // Holds 5^1075 as single decimal digits, since no built-in type is wide enough. Each pass
  // multiplies by 5: from 25, stored as 5 and 2, the 5 gives 25, so digit 5 and carry 2; the 2
  // gives 12, so digit 2 and carry 1; the last carry is appended and makes 125.
  std::vector<int> digits{1};  // least significant first
  for (int i = 0; i < 1075; ++i) {
    int carry = 0;
    for (int& d : digits) {
      const int v = d * 5 + carry;
      d = v % 10;
      carry = v / 10;
    }
    while (carry > 0) {
      digits.push_back(carry % 10);
      carry /= 10;
    }
  }
  // Dividing by 10^1075 means 1075 decimal places, so the digits are padded on the left to that
  // length. With 3 in place of 1075, 125 would become "0.125", which is 2^-3.
  std::string out = "0." + std::string(1075 - digits.size(), '0');
  // The decrement inside the condition walks from the most significant digit down to index 0
  // without wrapping the unsigned index.
  for (std::size_t i = digits.size(); i-- > 0;) out += static_cast<char>('0' + digits[i]);
  return out;
}

const double kInf = std::numeric_limits<double>::infinity();
// The length shows up in a result below: a quote right after these 5000 bytes is reported at
// column 5001.
const std::string kLongX = std::string(5000, 'x');

struct Csv2FloatCase {
  std::string name;
  std::string text;
  // Counted from 1.
  std::int64_t column;
  std::vector<double> values;
  std::string error;  // empty when the values are expected
};

TEST(FuzzRegressions, Csv2Float) {
  // The first record is the header and yields no value. Lines and columns in the messages count
  // from 1, and columns count bytes: the quote after the three-byte BOM is column 4. When a quoted
  // field runs on, the message names the record's first line and, if different, the line of the
  // error.
  const std::vector<Csv2FloatCase> cases = {
      {"QuotedFieldsCRLFAndNumberForms",
       "name,value\r\n\"a, b\",1\r\n\"say \"\"hi\"\"\",2_0\r\n\"two\r\nlines\",\"0x1p-2\"\r\n\"\",-Inf\n",
       2,
       {1, 20, 0.25, -kInf},
       ""},
      {"BlankCRLFLineAndFinalCRDropped", "h\r\n\r\n\"1_0\"\r\n2\r", 1, {10, 2}, ""},
      {"LoneCRBeforeCRLFIsData",
       "h\n1\r\r\n",
       1,
       {},
       "Data is not numeric: numtext.parse_double: parsing \"1\\r\": invalid syntax"},
      {"BareQuoteOnSecondLine",
       "a,b\nc,d\"e\n\"x\"y,1\n",
       1,
       {},
       "cannot read data from file: parse error on line 2, column 4: bare \" in non-quoted-field"},
      {"EndInsideQuotesLastLineOnlyCR",
       "x\n\"a\n\r",
       1,
       {},
       "cannot read data from file: parse error on line 2, column 4: extraneous or missing \" in quoted-field"},
      {"EndInsideQuotesAfterEmptyLine",
       "x\n\"a\n\n",
       1,
       {},
       "cannot read data from file: record on line 2; parse error on line 3, column 2: extraneous or missing \" in "
       "quoted-field"},
      {"BOMBeforeQuotedHeader",
       "\xEF\xBB\xBF\"h\",x\n1,2\n",
       1,
       {},
       "cannot read data from file: parse error on line 1, column 4: bare \" in non-quoted-field"},
      {"RaggedRecordAfterHeader",
       "h1,h2\n1,2\n3\n",
       2,
       {},
       "cannot read data from file: record on line 3: wrong number of fields"},
      // Found by fuzz_csv: the field-count error of a first data record wider
      // than the header must win over the column check against the header.
      {"WiderFirstRecordIsFieldCountError",
       "h\n1,2\n",
       2,
       {},
       "cannot read data from file: record on line 2: wrong number of fields"},
      {"WiderFirstRecordIsFieldCountErrorAsFound",
       "h].h2\n1,)2\n3\n4(5,6\n\n@,8\x0e",
       2,
       {},
       "cannot read data from file: record on line 2: wrong number of fields"},
      {"FieldCountOfSpanningRecordNamesItsFirstLine",
       "h\n\n\"1\n2\",3\n",
       1,
       {},
       "cannot read data from file: record on line 3: wrong number of fields"},
      {"ColumnBeyondRecords", "a\n1\n", 2, {}, "Invalid column number: File has only 1 columns"},
      {"OutOfRangeField",
       "n\n1e309\n",
       1,
       {},
       "Data is not numeric: numtext.parse_double: parsing \"1e309\": value out of range"},
      {"LinesLongerThanTheBuffer", "h,n\n" + kLongX + ",1\n\"" + kLongX + "\"\"\",2\nz,3\n", 2, {1, 2, 3}, ""},
      {"BareQuoteFarIntoLongLine",
       "h\n" + kLongX + "\"\n",
       1,
       {},
       "cannot read data from file: parse error on line 2, column 5001: bare \" in non-quoted-field"},
  };
  // One byte per read, then io::ErrEOF: every record crosses refills.
  base::iotest::Plan one_byte;
  one_byte.pieces = {1};
  for (const Csv2FloatCase& c : cases) {
    // The result may not depend on how the input is split, so both ways of reading must give the
    // same values or the same message.
    for (const bool byte_by_byte : {false, true}) {
      SCOPED_TRACE(c.name + (byte_by_byte ? " (one byte per read)" : " (whole)"));
      // Reading uses a stream up, so both are built anew for each run.
      base::io::StringReader whole{c.text};
      base::iotest::TestStream bytes{c.text, one_byte};
      // The cast gives both branches the common type Reader, so the reference binds to the chosen
      // stream itself and not to a copy.
      base::io::Reader& in = byte_by_byte ? static_cast<base::io::Reader&>(bytes) : whole;
      const auto got = tally::csv2float(in, c.column);
      if (c.error.empty()) {
        ASSERT_TRUE(got) << got.status().message();
        // Sizes are compared first, and the loop runs only while same holds, so a shorter result
        // is never indexed past its end.
        bool same = got.value().size() == c.values.size();
        for (std::size_t i = 0; same && i < c.values.size(); ++i) same = same_bits(got.value()[i], c.values[i]);
        EXPECT_TRUE(same) << show(got.value()) << " != " << show(c.values);
      } else {
        // The streamed text is evaluated only when the assertion fails, which is when got does
        // hold a value, so value() is allowed here.
        ASSERT_FALSE(got) << show(got.value());
        EXPECT_EQ(got.status().message(), c.error);
      }
    }
  }
}

struct ParseCase {
  std::string name;
  std::string text;
  double value;
  std::string reason;  // empty when the value is expected
};

TEST(FuzzRegressions, ParseDouble) {
  // The hex case 0x1.fffffffffffff8p-1023 equals 2^-1022 - 2^-1076, a quarter of a subnormal step
  // below the smallest normal, so it rounds up to it. 9007199254740993 is 2^53 + 1, midway between
  // two doubles, and goes to the even 2^53. Half the smallest subnormal ties to zero, but one more
  // digit at its end must tip it up, so no digit may be ignored. With "1e309x" the leftover x
  // decides, not the range.
  const std::vector<ParseCase> cases = {
      {"UnderscoresInMantissaAndExponent", "1_000.5e-0_3", 1.0005, ""},
      {"HexUnderscoreAfterPrefix", "-0x_1.8p+3", -12, ""},
      {"HexSubnormalRoundsUpToSmallestNormal", "0x1.fffffffffffff8p-1023", 0x1p-1022, ""},
      // The exact value lies three quarters of the way from 0x0.ffffffffffffep-1022
      // up; glibc's strtod, once the fuzzer's reference, rounds it down.
      {"HexSubnormalRoundsToNearest", "0x1.ffffffffffffd8p-1023", 0x0.fffffffffffffp-1022, ""},
      {"LargestSubnormalNotTheNormal", "2.2250738585072011e-308", 0x0.fffffffffffffp-1022, ""},
      {"HalfwayTiesToEven", "9007199254740993", 9007199254740992.0, ""},
      {"ExactHalfOfSmallestSubnormalIsZero", half_min_subnormal(), 0.0, ""},
      {"JustAboveHalfOfSmallestSubnormal", half_min_subnormal() + "1", 0x0.0000000000001p-1022, ""},
      {"InfinityWord", "-Infinity", -kInf, ""},
      {"OneAnd309Zeros", "1" + std::string(309, '0'), 0, "value out of range"},
      {"LeftoverBeatsRange", "1e309x", 0, "invalid syntax"},
      {"UnderscoreBeforePoint", "1_.5", 0, "invalid syntax"},
      {"HexWithoutExponent", "0x1.8", 0, "invalid syntax"},
      {"SignedNaN", "-nan", 0, "invalid syntax"},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = base::numtext::parse_double(c.text);
    if (c.reason.empty()) {
      ASSERT_TRUE(got) << got.status().message();
      // Bits are compared, so a result that is off by one unit in the last place fails.
      EXPECT_TRUE(same_bits(got.value(), c.value))
          << base::numtext::format_double(got.value()) << " != " << base::numtext::format_double(c.value);
    } else {
      ASSERT_FALSE(got) << base::numtext::format_double(got.value());
      EXPECT_EQ(got.status().message(), "numtext.parse_double: parsing " + base::quote(c.text) + ": " + c.reason);
    }
  }
  // NaN stands apart from the table because same_bits would demand one particular bit pattern,
  // while any NaN will do. The mixed case shows that the word is read without regard to case.
  const auto nan = base::numtext::parse_double("nAn");
  ASSERT_TRUE(nan) << nan.status().message();
  EXPECT_TRUE(std::isnan(nan.value()));
}

struct QuoteCase {
  std::string name;
  std::string text;
  std::string quoted;
};

TEST(FuzzRegressions, Quote) {
  // The s suffix keeps the text that starts with a NUL byte from ending there. The split literal
  // stops \x82 from taking the following A as another hex digit. Invalid UTF-8 is escaped byte by
  // byte as \x, whereas a genuine U+FFFD is a printable character and is copied as it stands.
  const std::vector<QuoteCase> cases = {
      {"ControlBytes", "\0\a\r\x1b\x7f"s, R"("\x00\a\r\x1b\x7f")"},
      {"Latin1NonPrintables", "\u00a0\u00a1\u00ad\u0080", "\"\\u00a0\u00a1\\u00ad\\u0080\""},
      {"InvalidUTF8ByteByByte",
       "\xff\xc3(\xe2\x82"
       "A\xc0\xaf\xed\xa0\x80\xf4\x90\x80\x80",
       R"("\xff\xc3(\xe2\x82A\xc0\xaf\xed\xa0\x80\xf4\x90\x80\x80")"},
      {"AstralCharacters", "\U0001f600\U0010ffff\U000e0001", "\"\U0001f600\\U0010ffff\\U000e0001\""},
      {"NonPrintableBMP", "\u2028\ufffd\u0378\ue000", "\"\\u2028\ufffd\\u0378\\ue000\""},
      {"CombiningMarkCopied", "e\u0301", "\"e\u0301\""},
  };
  for (const QuoteCase& c : cases) {
    EXPECT_EQ(base::quote(c.text), c.quoted) << c.name;
  }
}

}  // namespace
