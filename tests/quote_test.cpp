/*
 * Checks base::quote, base::append_quoted and base::is_printable against tables of worked cases,
 * then checks base::quote against a second quoter written here for clarity rather than speed. That
 * reference decodes by trial: it computes the value a run of bytes would carry, encodes it again
 * and compares. The differential tests feed both quoters the same strings, from whole code points
 * to random bytes. Since the reference also asks base::is_printable what to copy, those
 * comparisons cannot show a wrong printability answer; the tables pin that down.
 */
#include "base/quote.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <random>
#include <string>
#include <string_view>

namespace {

using namespace std::string_view_literals;

// The views come from sv literals or an explicit length, so a text may hold NUL bytes. `name`
// becomes part of the test's name, so it must be unique and made of letters, digits or
// underscores.
struct QuoteCase {
  const char* name;
  std::string_view text;
  std::string_view quoted;  // without the enclosing double quotes
};

// Some literals are split because a hex escape takes every hex digit that follows: "\xbfb" would
// be one escape, not a byte and a letter. ViewEndsMidSequence has the third byte, 0x96, in memory
// just past the view, so a quoter that reads beyond the end would copy the character instead of
// escaping two bytes.
const QuoteCase kQuoteCases[] = {
    {"Empty", ""sv, ""sv},
    {"PlainAscii", "Requests, 42 ok!"sv, "Requests, 42 ok!"sv},
    {"QuoteAndBackslash", "a\"b\\c"sv, R"(a\"b\\c)"sv},
    {"NamedControls", "\a\b\t\n\v\f\r"sv, R"(\a\b\t\n\v\f\r)"sv},
    {"OtherControlsAsHex", "\x00\x01\x06\x0e\x1b\x1f"sv, R"(\x00\x01\x06\x0e\x1b\x1f)"sv},
    {"DeleteAsHex", "a\x7f"sv, R"(a\x7f)"sv},
    {"TildeAndSpaceCopied", " ~ "sv, " ~ "sv},
    {"Utf8TextCopied", "h\u00e9llo, \u4e16\u754c"sv, "h\u00e9llo, \u4e16\u754c"sv},
    {"C1ControlAsU", "\u0085"sv, R"(\u0085)"sv},
    {"NoBreakSpaceAsU", "a\u00a0b"sv, R"(a\u00a0b)"sv},
    {"SoftHyphenAsU", "\u00ad"sv, R"(\u00ad)"sv},
    {"LatinOneTopCopied", "\u00a1\u00ac\u00ae\u00ff"sv, "\u00a1\u00ac\u00ae\u00ff"sv},
    {"ZeroWidthSpaceAsU", "\u200b"sv, R"(\u200b)"sv},
    {"ByteOrderMarkAsU", "\ufeffx"sv, R"(\ufeffx)"sv},
    {"LineSeparatorAsU", "\u2028"sv, R"(\u2028)"sv},
    {"IdeographicSpaceAsU", "\u3000"sv, R"(\u3000)"sv},
    {"UnassignedAsU", "\u0378"sv, R"(\u0378)"sv},
    {"PrivateUseAsU", "\ue000"sv, R"(\ue000)"sv},
    {"NoncharacterAsU", "\xef\xbf\xbf"sv, R"(\uffff)"sv},
    {"AstralPrintableCopied", "\U0001f600"sv, "\U0001f600"sv},
    {"AddedAfterThirteenAsBigU", "\U0001fae0"sv, R"(\U0001fae0)"sv},
    {"AstralFormatAsBigU", "\U000e0001"sv, R"(\U000e0001)"sv},
    {"LastCodePointAsBigU", "\xf4\x8f\xbf\xbf"sv, R"(\U0010ffff)"sv},
    {"OverlongNulAsHex", "\xc0\x80"sv, R"(\xc0\x80)"sv},
    {"OverlongThreeByteAsHex", "\xe0\x80\xaf"sv, R"(\xe0\x80\xaf)"sv},
    {"OverlongFourByteAsHex", "\xf0\x8f\xbf\xbf"sv, R"(\xf0\x8f\xbf\xbf)"sv},
    {"SurrogateAsHex", "\xed\xa0\x80"sv, R"(\xed\xa0\x80)"sv},
    {"BeyondMaxAsHex", "\xf4\x90\x80\x80"sv, R"(\xf4\x90\x80\x80)"sv},
    {"NeverLeadBytesAsHex", "\xc1\xbf\xf5\xff"sv, R"(\xc1\xbf\xf5\xff)"sv},
    {"StrayContinuationAsHex",
     "a\x80\xbf"
     "b"sv,
     R"(a\x80\xbfb)"sv},
    {"TruncatedAtEndAsHex", "ok\xe4\xb8"sv, R"(ok\xe4\xb8)"sv},
    {"ViewEndsMidSequence", std::string_view("\xe4\xb8\x96", 2), R"(\xe4\xb8)"sv},
    {"InterruptedSequenceResumes",
     "\xe4\xb8"
     "A\xe4\xb8\x96"sv,
     "\\xe4\\xb8A\u4e16"sv},
    {"BadLeadThenValidSequence", "\xff\u00e9"sv, "\\xff\u00e9"sv},
    {"MixedEscapesAndRuns", "col \"x\"\tis \xff\n"sv, R"(col \"x\"\tis \xff\n)"sv},
};

// GoogleTest finds this by argument-dependent lookup and shows the case's name where it would
// otherwise dump the struct.
void PrintTo(const QuoteCase& c, std::ostream* os) { *os << c.name; }

class QuoteTest : public testing::TestWithParam<QuoteCase> {};

TEST_P(QuoteTest, QuotesText) {
  const QuoteCase& c = GetParam();
  std::string expected = "\"";
  expected.append(c.quoted).push_back('"');
  EXPECT_EQ(base::quote(c.text), expected);

  // Appending keeps what the buffer already holds.
  std::string out = "prefix:";
  base::append_quoted(out, c.text);
  EXPECT_EQ(out, "prefix:" + expected);
}

INSTANTIATE_TEST_SUITE_P(Quote, QuoteTest, testing::ValuesIn(kQuoteCases),
                         [](const testing::TestParamInfo<QuoteCase>& info) { return info.param.name; });

struct PrintableCase {
  char32_t code_point;
  bool printable;
};

// Both sides of table and fast-path boundaries.
const PrintableCase kPrintableCases[] = {
    {0x1F, false},     {0x20, true},        {0x7E, true},     {0x7F, false},     {0x9F, false},
    {0xA0, false},     {0xA1, true},        {0xAC, true},     {0xAD, false},     {0xAE, true},
    {0xFF, true},      {0x100, true},       {0x377, true},    {0x378, false},    {0x8B4, true},
    {0x8B5, false},  // U+08B5: 14.0
    {0x8B6, true},     {0x8C7, true},       {0x8C8, false},   {0x1680, false},   {0x9FFC, true},
    {0x9FFD, false},   {0xD7A3, true},      {0xD7A4, false},  {0xD800, false},   {0xDFFF, false},
    {0xE000, false},   {0xF8FF, false},     {0xFFFD, true},   {0xFFFE, false},   {0xFFFF, false},
    {0x10000, true},   {0x1F600, true},     {0x1FAD6, true},  {0x1FAE0, false},  {0x2A6DD, true},
    {0x2A6DE, false},  {0x3134A, true},     {0x3134B, false}, {0x31350, false},  // U+31350: 15.0
    {0xE0100, true},   {0xE01EF, true},     {0xE01F0, false}, {0x10FFFD, false}, {0x10FFFF, false},
    {0x110000, false}, {0xFFFFFFFF, false},
};

TEST(IsPrintable, TableBoundaries) {
  for (const PrintableCase& c : kPrintableCases) {
    // The cast makes the value an ordinary integer that std::hex formats; since C++20 a char
    // stream does not accept a char32_t.
    EXPECT_EQ(base::is_printable(c.code_point), c.printable)
        << "U+" << std::hex << static_cast<std::uint32_t>(c.code_point);
  }
}

// A decoder of a different make: bytes are valid UTF-8 exactly when they
// are the canonical encoding of a scalar value, so each candidate length is
// tried by encoding the value it would carry and comparing.
std::string encode(std::uint32_t cp) {
  // Picks the shortest form by range and checks nothing else, so callers must rule out surrogates
  // and values above 0x10FFFF themselves. U+4E16 takes the three-byte branch and gives e4 b8 96.
  std::string s;
  if (cp < 0x80) {
    s += static_cast<char>(cp);
  } else if (cp < 0x800) {
    s += static_cast<char>(0xC0 | (cp >> 6));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    s += static_cast<char>(0xE0 | (cp >> 12));
    s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    s += static_cast<char>(0xF0 | (cp >> 18));
    s += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return s;
}

std::string hex(char letter, std::uint32_t value, int digits) {
  std::string s = {'\\', letter};
  for (int k = digits - 1; k >= 0; --k) s += "0123456789abcdef"[(value >> (4 * k)) & 0xF];
  return s;
}

std::string reference_quote(std::string_view s) {
  std::string out = "\"";
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t length = 0;
    std::uint32_t cp = 0;
    // The bound on i + len keeps a sequence cut short by the end from being read, so it ends up
    // escaped as bytes.
    for (std::size_t len = 1; len <= 4 && i + len <= s.size() && length == 0; ++len) {
      const auto lead = static_cast<unsigned char>(s[i]);
      // The mask keeps the payload bits of the lead byte: 0x1F, 0x0F and 0x07 for lengths 2, 3 and
      // 4. Marker bits are dropped unchecked here, because the comparison with encode(v) rejects
      // wrong ones. For c0 80, length 2 gives v = 0, which encodes as the single byte 00 and so
      // does not match.
      std::uint32_t v = len == 1 ? lead : lead & (0x7F >> len);
      for (std::size_t k = 1; k < len; ++k) v = (v << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
      // The comparison alone would accept these: ed a0 80 gives 0xD800 and f4 90 80 80 gives
      // 0x110000, and encode turns both back into the same bytes.
      const bool scalar = v <= 0x10FFFF && (v < 0xD800 || v > 0xDFFF);
      if (scalar && encode(v) == s.substr(i, len)) {
        length = len;
        cp = v;
      }
    }
    // Only one byte is given up before decoding starts again, so in e4 b8 41 the first two bytes
    // are escaped singly and the A is still copied.
    if (length == 0) {
      out += hex('x', static_cast<unsigned char>(s[i]), 2);
      i += 1;
      continue;
    }
    if (cp == '"' || cp == '\\') {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (cp >= 7 && cp <= 13) {
      out += '\\';
      // Indexes by distance from 7, so 10 picks 'n' and 13 picks 'r'. This branch must come before
      // the one for other controls, which would write them as hex.
      out += "abtnvfr"[cp - 7];
    } else if (cp < 0x20 || cp == 0x7F) {
      out += hex('x', cp, 2);
    } else if (base::is_printable(cp)) {
      out += s.substr(i, length);
    } else {
      out += cp < 0x10000 ? hex('u', cp, 4) : hex('U', cp, 8);
    }
    i += length;
  }
  return out + "\"";
}

TEST(QuoteDifferential, EveryCodePointMatchesReference) {
  for (std::uint32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    // Surrogates have no valid UTF-8 form, so encode must not be given one.
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    const std::string text = encode(cp);
    // ASSERT stops at the first mismatch, where EXPECT could report over a million.
    ASSERT_EQ(base::quote(text), reference_quote(text)) << "U+" << std::hex << cp;
  }
}

TEST(QuoteDifferential, EveryTwoByteStringMatchesReference) {
  // The counters are int because an unsigned char would wrap at 255 and never end the loop.
  for (int a = 0; a < 256; ++a) {
    for (int b = 0; b < 256; ++b) {
      const std::string text = {static_cast<char>(a), static_cast<char>(b)};
      ASSERT_EQ(base::quote(text), reference_quote(text)) << std::hex << a << ' ' << b;
    }
  }
}

// A single byte of every value at every position of a plain run, so that
// each lane of a word-at-a-time scan meets each byte.
TEST(QuoteDifferential, EveryByteInsideAPlainRunMatchesReference) {
  // 24 bytes span three eight-byte words, so the odd byte lands in a first, a middle and a last
  // word.
  for (std::size_t pos = 0; pos < 24; ++pos) {
    for (int b = 0; b < 256; ++b) {
      std::string text(24, 'a');
      text[pos] = static_cast<char>(b);
      ASSERT_EQ(base::quote(text), reference_quote(text)) << "byte " << b << " at " << pos;
    }
  }
}

// Random strings over the bytes where decoding decisions are made, so that
// lead bytes meet every kind of second and third byte.
TEST(QuoteDifferential, RandomByteStringsMatchReference) {
  // 0x8f/0x90 and 0x9f/0xa0 are here because the second byte's limits after e0, ed, f0 and f4 fall
  // between them.
  static constexpr unsigned char kAlphabet[] = {0x00, 0x0a, 0x22, 0x41, 0x5c, 0x7f, 0x80, 0x8f, 0x90, 0x9f,
                                                0xa0, 0xbf, 0xc0, 0xc1, 0xc2, 0xdf, 0xe0, 0xe1, 0xec, 0xed,
                                                0xee, 0xef, 0xf0, 0xf1, 0xf3, 0xf4, 0xf5, 0xff};
  // The fixed seed repeats the same strings on every run with a given standard library.
  std::mt19937 rng(20240613);
  // Both bounds are inclusive, hence the - 1.
  std::uniform_int_distribution<std::size_t> pick(0, sizeof kAlphabet - 1);
  std::uniform_int_distribution<std::size_t> size(1, 8);
  for (int round = 0; round < 200000; ++round) {
    std::string text(size(rng), '\0');
    for (char& ch : text) ch = static_cast<char>(kAlphabet[pick(rng)]);
    ASSERT_EQ(base::quote(text), reference_quote(text)) << testing::PrintToString(text);
  }
}

}  // namespace
