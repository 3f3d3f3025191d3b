#include "base/numtext.hpp"

#include "base/numtext/batch.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <random>
#include <regex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace std::string_view_literals;
using base::numtext::ErrRange;
using base::numtext::ErrSyntax;
using base::numtext::format_double;
using base::numtext::parse_double;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kMax = std::numeric_limits<double>::max();
constexpr double kMinNormal = std::numeric_limits<double>::min();
constexpr double kMinSub = std::numeric_limits<double>::denorm_min();

std::uint64_t bits(double v) { return std::bit_cast<std::uint64_t>(v); }
double from_bits(std::uint64_t b) { return std::bit_cast<double>(b); }

// Same double: bit for bit, or both NaN.
::testing::AssertionResult same_double(double got, double want) {
  if ((std::isnan(got) && std::isnan(want)) || bits(got) == bits(want)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "got " << format_double(got) << " (bits " << std::hex << bits(got)
                                       << "), want " << format_double(want) << " (bits " << bits(want) << ")";
}

// ---------------------------------------------------------------------------
// Double to text

struct FormatCase {
  double value;
  std::string_view text;
};

const FormatCase kFormatCases[] = {
    {227.6, "227.6"},
    {300, "300"},
    {100, "100"},
    {1e6, "1e+06"},
    {100000, "100000"},
    {999999, "999999"},
    {123456.7, "123456.7"},
    {123456.789, "123456.789"},
    {1234567.0, "1.234567e+06"},
    {999999.9999999999, "999999.9999999999"},
    {1e-05, "1e-05"},
    {0.0001, "0.0001"},
    {0.00012345, "0.00012345"},
    {9.9999e-5, "9.9999e-05"},
    {0.5, "0.5"},
    {0.1 + 0.2, "0.30000000000000004"},
    {72.66666666666667, "72.66666666666667"},
    {-2.5, "-2.5"},
    {-1e-7, "-1e-07"},
    {1e21, "1e+21"},
    {1e23, "1e+23"},
    {1e100, "1e+100"},
    {1.5e-100, "1.5e-100"},
    {9007199254740993.0, "9.007199254740992e+15"},
    {kMax, "1.7976931348623157e+308"},
    {kMinNormal, "2.2250738585072014e-308"},
    {kMinSub, "5e-324"},  // 4e-324 reads back too; 5 is nearer
    {1.5e-310, "1.5e-310"},
    {from_bits(0x000FFFFFFFFFFFFF), "2.225073858507201e-308"},
    {0.0, "0"},
    {-0.0, "-0"},
    {kInf, "+Inf"},
    {-kInf, "-Inf"},
    {kNaN, "NaN"},
    {-kNaN, "NaN"},
};

TEST(FormatDouble, Table) {
  for (const auto& c : kFormatCases) {
    EXPECT_EQ(format_double(c.value), c.text) << "bits " << std::hex << bits(c.value);
  }
}

TEST(FormatDouble, AppendKeepsWhatIsThere) {
  std::string out = "x=";
  base::numtext::append_double(out, -0.25);
  base::numtext::append_double(out, 1e6);
  EXPECT_EQ(out, "x=-0.251e+06");
}

// Checks one finite double's text: it reads back to the same bits with
// std::from_chars and with parse_double, fits the buffer, and takes the plain
// form exactly when 1e-4 <= |v| < 1e6 (exact for shortest digits: 1e6 is a
// double, and a text below 1e-4 cannot read back to a double at or above
// the double nearest it).
void check_text_form(double v) {
  char buf[base::numtext::kMaxDoubleText];
  char* const end = base::numtext::write_double(buf, v);
  const std::string_view text(buf, static_cast<std::size_t>(end - buf));
  ASSERT_LE(text.size(), base::numtext::kMaxDoubleText);

  double back = 0;
  const auto r = std::from_chars(text.data(), text.data() + text.size(), back);
  ASSERT_TRUE(r.ec == std::errc() && r.ptr == text.data() + text.size()) << text;
  ASSERT_EQ(bits(back), bits(v)) << text;

  const auto parsed = parse_double(text);
  ASSERT_TRUE(parsed) << text << ": " << parsed.status().message();
  ASSERT_EQ(bits(parsed.value()), bits(v)) << text;

  const double mag = std::fabs(v);
  const bool plain = mag == 0 || (mag >= 1e-4 && mag < 1e6);
  ASSERT_EQ(text.find('e') == std::string_view::npos, plain) << text;
  if (plain && text.find('.') != std::string_view::npos) {
    ASSERT_NE(text.back(), '0') << text;
  }
}

TEST(FormatDouble, RandomBitPatternsReadBack) {
  std::mt19937_64 rng(20240611);
  for (int i = 0; i < 300000; ++i) {
    const double v = from_bits(rng());
    if (!std::isfinite(v)) continue;
    check_text_form(v);
    if (HasFatalFailure()) return;
  }
}

TEST(FormatDouble, RandomValuesAroundThePlainRangeReadBack) {
  // Binary exponents from 2^-20 to 2^25 cover both form boundaries.
  std::mt19937_64 rng(7);
  std::uniform_int_distribution<std::uint64_t> exponent(1023 - 20, 1023 + 25);
  for (int i = 0; i < 200000; ++i) {
    const std::uint64_t b = (rng() & 0x800FFFFFFFFFFFFF) | exponent(rng) << 52;
    check_text_form(from_bits(b));
    if (HasFatalFailure()) return;
  }
}

TEST(FormatDouble, InfinitiesReadBack) {
  EXPECT_TRUE(same_double(parse_double(format_double(kInf)).value(), kInf));
  EXPECT_TRUE(same_double(parse_double(format_double(-kInf)).value(), -kInf));
  EXPECT_TRUE(std::isnan(parse_double(format_double(kNaN)).value()));
}

// ---------------------------------------------------------------------------
// Text to double

enum class Want { kValue, kSyntax, kRange };

struct ParseCase {
  std::string text;
  Want want;
  double value = 0;
};

ParseCase ok(std::string_view text, double value) { return {std::string(text), Want::kValue, value}; }
ParseCase syntax(std::string_view text) { return {std::string(text), Want::kSyntax}; }
ParseCase range(std::string_view text) { return {std::string(text), Want::kRange}; }

// The loops of read_padded_doubles that this processor runs, and the entry
// that chooses between them.
using BatchLoop = std::size_t (*)(std::span<const std::string_view>, double*);
struct NamedLoop {
  std::string_view name;
  BatchLoop loop;
};
std::vector<NamedLoop> batch_loops() {
  std::vector<NamedLoop> loops = {{"read_padded_doubles", base::numtext::read_padded_doubles},
                                  {"plain loop", base::numtext::detail::read_padded_doubles_plain}};
  if (base::numtext::detail::have_sse41())
    loops.push_back({"sse4.1 loop", base::numtext::detail::read_padded_doubles_sse41});
  if (base::numtext::detail::have_avx2())
    loops.push_back({"avx2 loop", base::numtext::detail::read_padded_doubles_avx2});
  return loops;
}

// Bytes after a text that a padded read must ignore: more of a number, its
// punctuation, an exponent letter, NUL and 0xFF.
const std::string_view kPaddings[] = {
    "0123456789012345",
    "................",
    "----------------",
    "eeeeeeeeeeeeeeee",
    "\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0"sv,
    "\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff",
    "5.-e5.-e+5.-e5.-",
};

// Through every batch loop, `text` alone, followed by each padding (a text
// beyond the padded length, and the empty one, with none: their bytes are
// read only within their bounds), gives what read_double gives, bit for
// bit, and leaves the output alone when it is no number. So does it beside
// another number, before it and after it, where the loops convert the two
// together.
void check_padded(std::string_view text) {
  double want = 12345.0;
  const bool is_number = base::numtext::read_double(text, want);
  std::string neighbor = "-12.5";
  neighbor.append(base::numtext::kTextPadding, '7');
  const std::string_view neighbor_view(neighbor.data(), 5);
  for (const auto& [name, loop] : batch_loops()) {
    for (std::string_view padding : kPaddings) {
      const bool padded = !text.empty() && text.size() <= base::numtext::kTextPadding;
      std::vector<char> buffer(text.begin(), text.end());
      if (padded) buffer.insert(buffer.end(), padding.begin(), padding.end());
      const std::string_view view(buffer.empty() ? nullptr : buffer.data(), text.size());
      double out[2] = {12345.0, 678.0};
      const std::size_t taken = loop(std::span(&view, 1), out);
      EXPECT_EQ(taken, is_number ? 1u : 0u) << name << " of \"" << text << "\"";
      EXPECT_EQ(bits(out[0]), bits(want)) << name << " of \"" << text << "\"";
      EXPECT_EQ(out[1], 678.0) << name << " of \"" << text << "\" wrote past its batch";

      const std::string_view first[] = {view, neighbor_view};
      double out_first[3] = {12345.0, 678.0, 9.0};
      EXPECT_EQ(loop(std::span(first), out_first), is_number ? 2u : 0u) << name << " of \"" << text << "\" first";
      EXPECT_EQ(bits(out_first[0]), bits(want)) << name << " of \"" << text << "\" first";
      EXPECT_EQ(bits(out_first[1]), bits(is_number ? -12.5 : 678.0)) << name << " of \"" << text << "\" first";
      const std::string_view second[] = {neighbor_view, view};
      double out_second[3] = {678.0, 12345.0, 9.0};
      EXPECT_EQ(loop(std::span(second), out_second), is_number ? 2u : 1u) << name << " of \"" << text << "\" second";
      EXPECT_EQ(bits(out_second[0]), bits(-12.5)) << name << " of \"" << text << "\" second";
      EXPECT_EQ(bits(out_second[1]), bits(want)) << name << " of \"" << text << "\" second";
      EXPECT_EQ(out_first[2], 9.0) << name << " of \"" << text << "\" first wrote past its batch";
      EXPECT_EQ(out_second[2], 9.0) << name << " of \"" << text << "\" second wrote past its batch";
      if (!padded) break;
    }
  }
}

void check_parse(const ParseCase& c) {
  check_padded(c.text);
  // read_double says yes exactly where parse_double gives a value, gives the
  // same bits, and leaves the value alone where it says no.
  double read = 12345.0;
  const bool is_number = base::numtext::read_double(c.text, read);
  EXPECT_EQ(is_number, c.want == Want::kValue) << "read_double of \"" << c.text << "\"";
  if (is_number && c.want == Want::kValue) {
    EXPECT_TRUE(same_double(read, c.value)) << "read_double of \"" << c.text << "\"";
  }
  if (!is_number) {
    EXPECT_EQ(read, 12345.0) << "read_double changed the value for \"" << c.text << "\"";
  }

  const auto r = parse_double(c.text);
  switch (c.want) {
    case Want::kValue:
      ASSERT_TRUE(r) << "text \"" << c.text << "\": " << r.status().message();
      EXPECT_TRUE(same_double(r.value(), c.value)) << "text \"" << c.text << "\"";
      return;
    case Want::kSyntax:
      ASSERT_FALSE(r) << "text \"" << c.text << "\" gave " << format_double(r.value());
      EXPECT_TRUE(base::is(r.status(), ErrSyntax)) << "text \"" << c.text << "\": " << r.status().message();
      EXPECT_FALSE(base::is(r.status(), ErrRange)) << "text \"" << c.text << "\"";
      return;
    case Want::kRange:
      ASSERT_FALSE(r) << "text \"" << c.text << "\" gave " << format_double(r.value());
      EXPECT_TRUE(base::is(r.status(), ErrRange)) << "text \"" << c.text << "\": " << r.status().message();
      EXPECT_FALSE(base::is(r.status(), ErrSyntax)) << "text \"" << c.text << "\"";
      return;
  }
}

const ParseCase kSyntaxCases[] = {
    // Decimal: sign, digits, at most one point, at least one digit.
    ok("2056", 2056),
    ok("0", 0),
    ok("+1", 1),
    ok("-12.75", -12.75),
    ok("-.5", -0.5),
    ok("5.", 5),
    ok("00012", 12),
    ok("3.5e-3", 3.5e-3),
    ok("1E5", 1e5),
    ok("1e+5", 1e5),
    ok(".5e1", 5),
    ok("5.e-1", 0.5),
    syntax("."),
    syntax("-"),
    syntax("+"),
    syntax(""),
    syntax("-."),
    syntax("1..2"),
    syntax("1.2.3"),
    syntax("192.168.0.199"),
    syntax("--1"),
    syntax("+-1"),
    // Exponent: a letter, an optional sign, at least one digit.
    syntax("1e"),
    syntax("1e+"),
    syntax("1e-"),
    syntax("e5"),
    syntax(".e5"),
    syntax("1e5.5"),
    syntax("1e5e5"),
    // Nothing before or after the number.
    syntax(" 1"),
    syntax("1 "),
    syntax("\t1"),
    syntax("1\n"),
    syntax("1,000"),
    syntax("12abc"),
    syntax("1f"),
    syntax("1\0"sv),
    syntax("\xef\xbc\x91"),  // a full-width digit one
    // Underscores: only between two digits, or between 0x and a digit.
    ok("1_000", 1000),
    ok("1_000.000_1", 1000.0001),
    ok("0_1", 1),
    ok("1e1_0", 1e10),
    ok("0x_1p0", 1),
    ok("0x1_fp0", 31),
    ok("0x1p1_0", 1024),
    syntax("_1"),
    syntax("1_"),
    syntax("+_1"),
    syntax("1__0"),
    syntax("1_.5"),
    syntax("1._5"),
    syntax("._5"),
    syntax("1e_5"),
    syntax("1e+_5"),
    syntax("1e5_"),
    syntax("1_e5"),
    syntax("0_x1p0"),
    syntax("0x__1p0"),
    syntax("0x_p1"),
    syntax("0x_.8p1"),
    syntax("0x1_p1"),
    syntax("0x1p_1"),
    syntax("0x1p1_"),
    // Hexadecimal: 0x, digits with at most one point, a mandatory p exponent.
    ok("0x1p0", 1),
    ok("0X1P0", 1),
    ok("0x1.8p1", 3),
    ok("-0xAbCp-4", -171.75),
    ok("0x.8p1", 1),
    ok("0x1.p0", 1),
    ok("0x1P-1074", kMinSub),
    ok("0x1p+1023", 0x1p1023),
    ok("0x0p99999999999999999999", 0),
    ok("-0x0p0", -0.0),
    syntax("0x"),
    syntax("0x1"),
    syntax("0x1.8"),
    syntax("0x.p1"),
    syntax("0xp1"),
    syntax("0x1p"),
    syntax("0x1p+"),
    syntax("0x1p1.5"),
    syntax("0x1pa"),
    syntax("0xg1p0"),
    syntax("0x1.8.0p0"),
    syntax("0x1e5"),
    syntax("x1p0"),
    // Words, in any case; nan takes no sign.
    ok("Inf", kInf),
    ok("+INF", kInf),
    ok("-inFinity", -kInf),
    ok("infinity", kInf),
    ok("nan", kNaN),
    ok("NaN", kNaN),
    syntax("-nan"),
    syntax("+NaN"),
    syntax("infx"),
    syntax("infinit"),
    syntax("infinityy"),
    syntax("in"),
    syntax("nana"),
    syntax("-inf_"),
    // Zero keeps its sign.
    ok("-0", -0.0),
    ok("+0", 0.0),
    ok("-0.0e5", -0.0),
    ok("0e999999999999999999999", 0),
    // Syntax is checked before range.
    syntax("1e309x"),
    syntax("0x1p1024x"),
};

TEST(ParseDouble, Syntax) {
  for (const auto& c : kSyntaxCases) check_parse(c);
}

// Where the scan changes its way: the word-wide scan of up to 8 bytes, the
// byte loop of up to 19 bytes after the sign, the full scan beyond; where
// the exact shortcut stops (2^53, 10^22) and rounding takes over; hex
// through the library's exact conversion, at both ends of its range.
const ParseCase kScanEdgeCases[] = {
    ok("12345678", 12345678),
    ok("-1234567", -1234567),
    ok("123456789", 123456789),
    ok("1234567890123456789", 1234567890123456789.0),
    ok("-1234567890123456789", -1234567890123456789.0),
    ok("12345678901234567890", 12345678901234567890.0),
    ok("98765432109876543210", 98765432109876543210.0),  // 20 digits beyond 2^64: not the byte loop's
    ok("-18446744073709551617", -18446744073709551616.0),
    ok("9007199254740993", 9007199254740992.0),  // 2^53 + 1: a tie, to even
    ok("9007199254740995", 9007199254740996.0),
    ok("123456789.123456789", 123456789.123456789),
    ok("0.000000000000000001", 1e-18),
    ok("1e22", 1e22),
    ok("1e23", 1e23),
    ok("12345e-27", 12345e-27),
    ok("1.e5", 1e5),
    ok("-.5e-1", -0.05),
    ok("1_2345678901234567890", 12345678901234567890.0),
    ok("4.9406564584124654e-324", kMinSub),
    ok("2.4703282292062328e-324", kMinSub),  // just above half the smallest subnormal
    ok("2.4703282292062327e-324", 0),        // just below it
    range("1.7976931348623159e308"),
    ok("1.7976931348623158e308", kMax),
    ok("0x1.fffffffffffff7ffp1023", kMax),
    range("0x1.fffffffffffff8p1023"),
    range("-0x1p1024"),
    ok("0x1p-1075", 0),  // half the smallest subnormal: a tie, to even
    ok("-0x1p-1080", -0.0),
    ok("0x1.8p-1075", kMinSub),
    ok("0x0.0000000000001p-1022", kMinSub),
    ok("0x1_0p0", 16),
    ok("0x1p-99999999999999999999999", 0),
    range("0x1p99999999999999999999999"),
    ok("0x00000000000000000000001p0", 1),
    ok("0x1.00000000000008000000001p0", 0x1.0000000000001p0),
    syntax("-.e1"),
    syntax("9:"),  // ':' follows '9' in ASCII: the word-wide scan's digit test must end at 9
    syntax("-12:45"),
    syntax("1.:"),
    syntax("1234567890123456789."
           "x"),
    syntax("12345678901234567890e"),
};

TEST(ParseDouble, ScanEdges) {
  for (const auto& c : kScanEdgeCases) check_parse(c);
}

// A random number-like text: a valid decimal, hexadecimal or word (with
// random underscores, points, exponents and signs), then up to two random
// edits, so that about half the texts are valid and the rest fail narrowly.
std::string number_like(std::mt19937_64& rng) {
  const auto chance = [&rng](int percent) { return static_cast<int>(rng() % 100) < percent; };
  const auto pick = [&rng](std::string_view from) { return from[rng() % from.size()]; };
  const auto digits = [&](std::string_view set) {
    std::string d;
    for (auto n = rng() % 4; n > 0; --n) {
      if (!d.empty() && chance(30)) d += '_';
      d += pick(set);
    }
    return d;
  };
  std::string s(rng() % 3 == 0 ? "" : rng() % 2 ? "+" : "-");
  const auto form = rng() % 5;
  if (form <= 2) {
    s += digits("0123456789");
    if (chance(50)) {
      s += '.';
      s += digits("0123456789");
    }
    if (chance(40)) {
      s += pick("eE");
      if (chance(50)) s += pick("+-");
      s += digits("0123456789");
    }
  } else if (form == 3) {
    s += chance(50) ? "0x" : "0X";
    if (chance(20)) s += '_';
    s += digits("0123456789abcdefABCDEF");
    if (chance(50)) {
      s += '.';
      s += digits("0123456789abcdefABCDEF");
    }
    s += pick("pP");
    if (chance(50)) s += pick("+-");
    s += digits("0123456789");
  } else {
    const std::string_view words[] = {"inf", "Infinity", "nan", "NaN", "INF"};
    s += words[rng() % std::size(words)];
  }
  for (auto edits = rng() % 3; edits > 0; --edits) {
    const auto at = rng() % (s.size() + 1);
    const char c = pick("0123456789._eExXpP+-aFin ");
    switch (rng() % 3) {
      case 0: s.insert(at, 1, c); break;
      case 1:
        if (at < s.size()) s.erase(at, 1);
        break;
      default:
        if (at < s.size()) s[at] = c;
        break;
    }
  }
  return s;
}

// The number syntax written as one regular expression, an independent
// statement of the rules, against parse_double on random texts.
TEST(ParseDouble, RandomTextsFollowTheSyntax) {
  const std::string dec = R"(\d(?:_?\d)*)";
  const std::string hex = R"([0-9a-fA-F](?:_?[0-9a-fA-F])*)";
  const std::regex number("[+-]?(?:" + dec + R"((?:\.(?:)" + dec + R"()?)?|\.)" + dec + ")(?:[eE][+-]?" + dec +
                          ")?"
                          "|[+-]?0[xX](?:_?" +
                          hex + R"((?:\.(?:)" + hex + R"()?)?|\.)" + hex + ")[pP][+-]?" + dec +
                          "|[+-]?[iI][nN][fF](?:[iI][nN][iI][tT][yY])?"
                          "|[nN][aA][nN]");
  std::mt19937_64 rng(44);
  int valid_count = 0;
  for (int i = 0; i < 100000; ++i) {
    const std::string text = number_like(rng);
    const bool valid = std::regex_match(text, number);
    valid_count += valid;
    const auto r = parse_double(text);
    if (valid) {
      EXPECT_TRUE(r || base::is(r.status(), ErrRange)) << "text \"" << text << "\": " << r.status().message();
    } else {
      EXPECT_TRUE(!r && base::is(r.status(), ErrSyntax)) << "text \"" << text << "\" is no number";
    }
    if (HasFailure()) return;
  }
  // Both sides of the rules are exercised.
  EXPECT_GT(valid_count, 30000);
  EXPECT_LT(valid_count, 70000);
}

// The exact decimal text of m * 2^e2.
std::string dyadic(std::uint64_t m, int e2) {
  // Little-endian decimal digits of m, multiplied by 2 (e2 > 0) or by 5
  // (e2 < 0, then divided by 10^-e2 by placing the point).
  std::vector<int> d;
  for (; m != 0; m /= 10) d.push_back(static_cast<int>(m % 10));
  const int factor = e2 > 0 ? 2 : 5;
  for (int i = 0; i < std::abs(e2); ++i) {
    int carry = 0;
    for (int& digit : d) {
      const int x = digit * factor + carry;
      digit = x % 10;
      carry = x / 10;
    }
    for (; carry != 0; carry /= 10) d.push_back(carry % 10);
  }
  const std::size_t frac = e2 < 0 ? static_cast<std::size_t>(-e2) : 0;
  while (d.size() <= frac) d.push_back(0);
  std::string s;
  for (std::size_t i = d.size(); i-- > 0;) {
    s += static_cast<char>('0' + d[i]);
    if (i == frac && frac != 0) s += '.';
  }
  return s;
}

// A text just above, or just below, the exact value `s` (as made by
// dyadic: an integer ends in a non-zero digit, a fraction in 5).
std::string above(const std::string& s) { return s + (s.find('.') == std::string::npos ? ".000001" : "000001"); }
std::string below(std::string s) {
  --s.back();
  return s + (s.find('.') == std::string::npos ? ".999999" : "999999");
}

TEST(ParseDouble, Rounding) {
  ASSERT_EQ(dyadic(3, -2), "0.75");
  ASSERT_EQ(dyadic(3, 4), "48");
  const double one_up = std::nextafter(1.0, 2.0);
  const double largest_sub = from_bits(0x000FFFFFFFFFFFFF);
  const std::string half_min_sub = dyadic(1, -1075);
  const std::string halfway_over_min_sub = dyadic(3, -1075);
  const std::string one_and_half_ulp = dyadic((std::uint64_t{1} << 53) + 1, -53);
  const std::string one_and_three_half_ulps = dyadic((std::uint64_t{1} << 53) + 3, -53);
  const std::string sub_to_normal = dyadic((std::uint64_t{1} << 53) - 1, -1075);
  const std::string overflow_edge = dyadic((std::uint64_t{1} << 54) - 1, 970);
  const std::string long_seven = "7" + std::string(400, '0') + "e-400";

  const ParseCase cases[] = {
      // Ties go to the even neighbour.
      ok("9007199254740993", 9007199254740992.0),
      ok("9007199254740995", 9007199254740996.0),
      ok("9007199254740993.0000000000000000001", 9007199254740994.0),
      ok("9007199254740992.9999999999999999999", 9007199254740992.0),
      ok(one_and_half_ulp, 1.0),
      ok(above(one_and_half_ulp), one_up),
      ok(one_and_three_half_ulps, std::nextafter(one_up, 2.0)),
      ok(below(one_and_three_half_ulps), one_up),
      // More than 19 significant digits.
      ok("0.1000000000000000055511151231257827021181583404541015625", 0.1),
      ok("3.14159265358979323846264338327950288419716939937510", 3.141592653589793),
      ok("123456789012345678901234567890", 1.2345678901234568e29),
      ok(long_seven, 7),
      ok("0.000000000000000000000000000000000000000000001e45", 1),
      // Subnormals, and the way down to zero.
      ok("4.9406564584124654e-324", kMinSub),
      ok("5e-324", kMinSub),
      ok("2.4703282292062328e-324", kMinSub),
      ok("2.4703282292062327e-324", 0),
      ok(half_min_sub, 0),
      ok(above(half_min_sub), kMinSub),
      ok(halfway_over_min_sub, 2 * kMinSub),
      ok(below(halfway_over_min_sub), kMinSub),
      ok("2.225073858507201e-308", largest_sub),
      ok(sub_to_normal, kMinNormal),
      ok(below(sub_to_normal), largest_sub),
      ok("1e-400", 0),
      ok("-1e-400", -0.0),
      ok("1e-99999999999999999999", 0),
      // The top: beyond the largest double is an error, not infinity.
      ok("1.7976931348623157e308", kMax),
      ok("1.7976931348623158e308", kMax),
      ok("179769313486231580793728971405301e276", kMax),
      ok("-179769313486231580793728971405303e276", -kMax),
      range("179769313486231580793728971405304e276"),
      range("1.7976931348623159e308"),
      ok(below(overflow_edge), kMax),
      range(overflow_edge),
      range("1e309"),
      range("-1e309"),
      range("1" + std::string(309, '0')),
      range("1e99999999999999999999"),
      range("1_000e306"),
  };
  for (const auto& c : cases) check_parse(c);
}

TEST(ParseDouble, HexRounding) {
  const double one_up = std::nextafter(1.0, 2.0);
  const ParseCase cases[] = {
      ok("0x1.00000000000008p0", 1),  // halfway, to even
      ok("0x1.00000000000008000000000001p0", one_up),
      ok("0x1.00000000000017ffffffffffffp0", one_up),
      ok("0x1.00000000000018p0", std::nextafter(one_up, 2.0)),  // halfway, to even
      ok("0x123456789abcdef0123p0", 0x1.23456789abcdfp+72),
      ok("0x0000000000000000000000001p0", 1),
      ok("0x0.0000000000000000000000001p100", 1),
      ok("0x1000000000000000000000000p-96", 1),
      ok("0x1.fffffffffffffp1023", kMax),
      ok("0x1.fffffffffffff7ffffffp1023", kMax),
      range("0x1.fffffffffffff8p1023"),
      range("0x1p1024"),
      range("-0x1p1024"),
      range("0x0.1p1028"),
      range("0x1p99999999999999999999"),
      // Subnormals: fewer bits, same rule.
      ok("0x0.0000000000001p-1022", kMinSub),
      ok("0x1p-1075", 0),
      ok("0x1.0000000000000000001p-1075", kMinSub),
      ok("0x3p-1076", kMinSub),
      ok("0x1p-1076", 0),
      ok("0x3p-1075", 2 * kMinSub),
      ok("0x5p-1075", 2 * kMinSub),
      ok("0x0.fffffffffffff8p-1022", kMinNormal),
      ok("0x0.fffffffffffff7p-1022", from_bits(0x000FFFFFFFFFFFFF)),
      ok("0x1.ffffffffffffffffp-1023", kMinNormal),
      ok("-0x1p-1080", -0.0),
      ok("0x1p-99999999999999999999", 0),
  };
  for (const auto& c : cases) check_parse(c);
}

// Random numbers compared with the C library's strtod, an independent
// correctly rounded conversion (the process runs in the "C" locale).
void compare_with_strtod(const std::string& text) {
  errno = 0;
  const double want = std::strtod(text.c_str(), nullptr);
  const bool overflow = errno == ERANGE && std::isinf(want);
  const auto got = parse_double(text);
  if (overflow) {
    ASSERT_FALSE(got) << text;
    ASSERT_TRUE(base::is(got.status(), ErrRange)) << text;
    return;
  }
  ASSERT_TRUE(got) << text << ": " << got.status().message();
  ASSERT_TRUE(same_double(got.value(), want)) << text;
}

TEST(ParseDouble, RandomDecimalsAgreeWithStrtod) {
  std::mt19937_64 rng(42);
  std::uniform_int_distribution<int> length(1, 40), exponent(-360, 330), digit(0, 9);
  for (int i = 0; i < 100000; ++i) {
    std::string text = rng() % 2 ? "-" : "";
    const int n = length(rng);
    const int point = static_cast<int>(rng() % static_cast<unsigned>(n + 1));
    for (int k = 0; k < n; ++k) {
      if (k == point) text += '.';
      text += static_cast<char>('0' + digit(rng));
    }
    text += 'e' + std::to_string(exponent(rng));
    compare_with_strtod(text);
    if (HasFatalFailure()) return;
  }
}

// Texts in the shapes of a numeric column, up to 8 bytes and beyond: every
// length, sign and place of the point, against the compiler's own reading
// of the same literal.
TEST(ParseDouble, ColumnShapedTexts) {
  const ParseCase cases[] = {
      ok("7", 7),
      ok("-7", -7),
      ok("+.5", 0.5),
      ok("12.", 12),
      ok("99999999", 99999999),
      ok("-9999999", -9999999),
      ok("9999.999", 9999.999),
      ok("-123.45", -123.45),
      ok(".1234567", .1234567),
      ok("0.000001", 0.000001),
      ok("-0.00", -0.0),
      ok("00000000", 0),
      ok("123456789", 123456789),
      ok("99999.999", 99999.999),
      ok("-9999999.99", -9999999.99),
      ok("0.30000000000000004", 0.30000000000000004),
      ok("123456789012345.6", 123456789012345.6),
      ok("1234567890123456", 1234567890123456),
      ok("9007199254740992", 9007199254740992.0),
      ok("9007199254740993", 9007199254740992.0),  // halfway: to even
      ok("9007199254740995", 9007199254740996.0),
      ok("-900719925474099.3", -900719925474099.3),
      ok("953.5388801052521", 953.5388801052521),  // 16 digits beyond 2^53 and a point
      ok(".000000000000001", .000000000000001),
      ok("+1234567.8901234", 1234567.8901234),
      syntax("12345678x"),
      syntax("1234.56.7"),
      syntax("-+12"),
      syntax("12-3"),
      syntax("1 2"),
      syntax("12\x80"
             "3"),
      syntax("\xb1"
             "2"),
      syntax("123456789012.3x"),
      syntax("0.00000000000:1"),
      syntax("-."),
      syntax("+"),
  };
  for (const auto& c : cases) check_parse(c);
}

TEST(ParseDouble, RandomShortDecimalsAgreeWithStrtod) {
  std::mt19937_64 rng(45);
  for (int i = 0; i < 300000; ++i) {
    std::string text = rng() % 4 == 0 ? "-" : rng() % 8 == 0 ? "+" : "";
    const int n = 1 + static_cast<int>(rng() % 17);
    const int point = static_cast<int>(rng() % static_cast<unsigned>(2 * n + 1));  // none past n
    for (int k = 0; k < n; ++k) {
      if (k == point) text += '.';
      text += static_cast<char>('0' + rng() % 10);
    }
    compare_with_strtod(text);
    if (HasFatalFailure()) return;
  }
}

TEST(ParseDouble, RandomHexAgreesWithStrtod) {
  std::mt19937_64 rng(43);
  std::uniform_int_distribution<int> length(1, 30), exponent(-1200, 1100);
  for (int i = 0; i < 100000; ++i) {
    std::string text = rng() % 2 ? "-0x" : "0x";
    const int n = length(rng);
    const int point = static_cast<int>(rng() % static_cast<unsigned>(n + 1));
    for (int k = 0; k < n; ++k) {
      if (k == point) text += '.';
      // Mostly f and 0, which make halfway and carry cases.
      const auto r = static_cast<unsigned>(rng() % 20);
      text += r < 6 ? 'f' : r < 12 ? '0' : "0123456789abcdef"[rng() % 16];
    }
    text += 'p' + std::to_string(exponent(rng));
    compare_with_strtod(text);
    if (HasFatalFailure()) return;
  }
}

TEST(ParseDouble, ErrorMessages) {
  struct Case {
    std::string_view text;
    std::string_view message;
  };
  const Case cases[] = {
      {"abc", R"(numtext.parse_double: parsing "abc": invalid syntax)"},
      {"", R"(numtext.parse_double: parsing "": invalid syntax)"},
      {"\t192.168.0.199", R"(numtext.parse_double: parsing "\t192.168.0.199": invalid syntax)"},
      {"say \"1\"", R"(numtext.parse_double: parsing "say \"1\"": invalid syntax)"},
      {"1e309", R"(numtext.parse_double: parsing "1e309": value out of range)"},
      {"1e309x", R"(numtext.parse_double: parsing "1e309x": invalid syntax)"},
  };
  for (const auto& c : cases) {
    const auto r = parse_double(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.status().message(), c.message);
    // The reason is the cause itself, not a copy of its text.
    EXPECT_TRUE(r.status().cause() == ErrSyntax || r.status().cause() == ErrRange) << c.text;
  }
}

// Where the 16-byte scan of a padded text stops: the digit count, the byte
// count, every misplaced sign or point; and where its exponent shortcut
// stops (three exponent digits, a power of ten within +-22 in all).
TEST(ParseDouble, PaddedScanEdges) {
  const ParseCase cases[] = {
      ok("123456789012345", 123456789012345.0),
      ok("999999999999999.", 999999999999999.0),
      ok("1234567890.12345", 1234567890.12345),
      ok(".123456789012345", .123456789012345),
      ok("-12345678901.234", -12345678901.234),
      ok("+0.0000000000001", 0.0000000000001),
      ok("1234567890123456", 1234567890123456.0),
      ok("9007199254740993", 9007199254740992.0),  // 16 digits, beyond 2^53: a tie, to even
      ok("-1234567890123.45", -1234567890123.45),  // 17 bytes
      ok("00000000000000.5", 0.5),
      ok("-0", -0.0),
      ok("-0.000", -0.0),
      ok(".5", 0.5),
      ok("5.", 5),
      ok("+.5", 0.5),
      ok("-5.", -5),
      ok("3.94e+2", 394),
      ok("-9.99E-2", -0.0999),
      ok("1.5e21", 1.5e21),
      ok("1e+022", 1e22),
      ok("12.5e-21", 12.5e-21),  // 10^-22 in all: the last exact power
      ok("9.5e-23", 9.5e-23),    // 10^-24: rounded the long way
      ok("1.5e22", 1.5e22),      // 10^21 in all
      ok("1e23", 1e23),
      ok("1e0001", 10),
      ok("-0e5", -0.0),
      ok("-.5E-0", -0.5),
      ok("123456789012e3", 123456789012e3),
      syntax("1ee5"),
      syntax("1e+-5"),
      syntax("1.5e"),
      syntax("1e5-"),
      syntax("1e5."),
      syntax("-e5"),
      syntax(".e1"),
      syntax("1.2.3"),
      syntax("-"),
      syntax("+"),
      syntax("."),
      syntax("+."),
      syntax("--1"),
      syntax("1-"),
      syntax("12+3"),
      syntax("1.-5"),
      syntax("-.-"),
      syntax("1234567890.12345x"),
      syntax("123456789012345/"),
      syntax("12345678901234:5"),
      syntax("1\0"sv),
  };
  for (const auto& c : cases) check_parse(c);
}

// A batch converts in order and stops at its first non-number, leaving the
// rest of the output alone.
TEST(ReadPaddedDoubles, StopsAtTheFirstNonNumber) {
  struct Case {
    std::vector<std::string> texts;
    std::size_t taken;
  };
  std::vector<Case> cases = {
      {{}, 0},        {{"1", "2.5", "-3", "4e1", "0x1p0", "inf"}, 6},  {{"1", "2.5", "-3", "x", "4"}, 3},
      {{"", "1"}, 0}, {{"7", "12345678901234567890", "1.5.", "8"}, 2}, {{"1e999", "1"}, 0},
  };
  // Long runs, which the loops take in groups: a stop in a later group, at
  // a group's first text or last one, and none.
  for (const auto& [count, stop] :
       {std::pair<std::size_t, std::size_t>{40, 37}, {33, 16}, {17, 16}, {16, 15}, {32, 32}, {48, 32}, {70, 70}}) {
    Case c{{}, stop};
    for (std::size_t i = 0; i < count; ++i) {
      char text[32];
      const int n = i == stop    ? std::snprintf(text, sizeof text, "-")
                    : i % 2 == 0 ? std::snprintf(text, sizeof text, "%zu", i * 37)
                                 : std::snprintf(text, sizeof text, "%zu.%zu", i * 37, i % 7);
      c.texts.emplace_back(text, static_cast<std::size_t>(n));
    }
    cases.push_back(std::move(c));
  }
  for (const auto& c : cases) {
    // Each text in a buffer of its own, padded with digits.
    std::vector<std::string> buffers;
    std::vector<std::string_view> views;
    for (const std::string& t : c.texts) buffers.push_back(t + "9999999999999999");
    for (std::size_t i = 0; i < c.texts.size(); ++i) views.emplace_back(buffers[i].data(), c.texts[i].size());
    for (const auto& [name, loop] : batch_loops()) {
      std::vector<double> out(c.texts.size() + 1, -1.5);
      EXPECT_EQ(loop(views, out.data()), c.taken) << name;
      for (std::size_t i = 0; i < out.size(); ++i) {
        double want = -1.5;
        if (i < c.taken) {
          ASSERT_TRUE(base::numtext::read_double(c.texts[i], want));
        }
        EXPECT_EQ(bits(out[i]), bits(want)) << name << ", value " << i;
      }
    }
  }
}

// Random short texts of the characters numbers are made of, in batches,
// with random bytes after them, against read_double one at a time.
TEST(ReadPaddedDoubles, RandomBatchesAgreeWithReadDouble) {
  std::mt19937_64 rng(46);
  const std::string_view alphabet = "0123456789012345678901234567890123456789.....--++eE_x \xff";
  const auto loops = batch_loops();
  for (int round = 0; round < 3000; ++round) {
    const std::size_t count = 1 + rng() % 128;
    std::vector<std::string> buffers(count);
    std::vector<std::string_view> views(count);
    for (std::size_t i = 0; i < count; ++i) {
      const std::size_t size = rng() % 19;
      // Mostly plain decimals, so that batches run long.
      const bool plain = rng() % 4 != 0;
      for (std::size_t k = 0; k < size + base::numtext::kTextPadding; ++k) {
        const bool in_text = k < size;
        const auto c =
            static_cast<char>(in_text && plain ? "0123456789"[rng() % 10] : alphabet[rng() % alphabet.size()]);
        buffers[i] += in_text && plain && k == size / 2 && rng() % 2 ? '.' : c;
      }
      views[i] = std::string_view(buffers[i].data(), size);
    }
    std::size_t want_taken = 0;
    std::vector<double> want(count + 1, 0.75);
    while (want_taken < count && base::numtext::read_double(views[want_taken], want[want_taken])) ++want_taken;
    for (const auto& [name, loop] : loops) {
      std::vector<double> out(count + 1, 0.75);
      ASSERT_EQ(loop(views, out.data()), want_taken)
          << name << ": stops at \"" << views[std::min(want_taken, count - 1)] << "\"";
      for (std::size_t i = 0; i <= count; ++i) {
        ASSERT_EQ(bits(out[i]), bits(want[i])) << name << ": \"" << (i < count ? views[i] : "") << "\"";
      }
    }
  }
}

}  // namespace
