// Arbitrary bytes through base::quote. The output must be valid UTF-8 between
// double quotes, hold only printable characters (or the ASCII space), decode
// back to the input, and equal the quoted form built here character by
// character from the quoting rules.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/fmt.hpp"
#include "base/quote.hpp"
#include "fuzz/check.hpp"

namespace {

// Describes the input of a failed check.
using Describe = std::function<std::string()>;

constexpr char kHexDigits[] = "0123456789abcdef";

// Writes exactly `digits` characters, highest nibble first, so small values keep their leading
// zeros: 0x1f with 4 digits takes shifts 12, 8, 4, 0 and gives 001f. Bits above that width are
// dropped.
void append_hex(std::string& out, std::uint32_t value, int digits) {
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += kHexDigits[(value >> shift) & 15];
}

// The quoted form, rule by rule.
std::string expected_quote(std::string_view text) {
  static constexpr char kControlEscapes[] = "abtnvfr";  // bytes 7 to 13
  std::string out = "\"";
  std::size_t i = 0;
  while (i < text.size()) {
    const fuzz::Utf8Char ch = fuzz::decode_utf8(text.substr(i));
    // Length 0 marks bytes that do not decode as UTF-8. One byte is escaped and decoding resumes
    // at the next, so a valid character right after a stray byte is still taken whole.
    if (ch.length == 0) {
      out += "\\x";
      append_hex(out, static_cast<unsigned char>(text[i]), 2);
      ++i;
      continue;
    }
    const char32_t cp = ch.code_point;
    // These two come before the printable branch, which would otherwise copy them bare and leave
    // the quoted form ambiguous.
    if (cp == '"' || cp == '\\') {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (cp >= 7 && cp <= 13) {
      out += '\\';
      // Line feed is 10, so index 3, which is n. This range has to be tested before the wider one
      // below 32, which would turn it into \x0a.
      out += kControlEscapes[cp - 7];
    } else if (cp < 32 || cp == 127) {
      out += "\\x";
      append_hex(out, cp, 2);
    } else if (cp == ' ' || base::is_printable(cp)) {
      out.append(text.substr(i, ch.length));
    } else if (cp < 0x10000) {
      out += "\\u";
      append_hex(out, cp, 4);
    } else {
      out += "\\U";
      append_hex(out, cp, 8);
    }
    i += ch.length;
  }
  out += '"';
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;  // upper-case digits are not the quoted form
}

// Reads `digits` lower-case hex digits of `body` from `at`.
std::uint32_t read_hex(std::string_view body, std::size_t at, int digits, const Describe& detail) {
  // Comes before the loop because body[at + k] is read there with no bounds check of its own.
  FUZZ_CHECK(at + static_cast<std::size_t>(digits) <= body.size(), "escape cut short", detail());
  std::uint32_t value = 0;
  for (int k = 0; k < digits; ++k) {
    const int d = hex_value(body[at + static_cast<std::size_t>(k)]);
    FUZZ_CHECK(d >= 0, "escape digit is not lower-case hex", detail());
    // For 1f the value goes 1, then 1 * 16 + 15 = 31. Eight digits fill the 32 bits exactly, so
    // nothing overflows.
    value = value * 16 + static_cast<std::uint32_t>(d);
  }
  return value;
}

// The text that the escapes of a quoted form stand for.
std::string decode_quoted(std::string_view quoted, const Describe& detail) {
  // Needs at least two characters, or size() - 2 wraps around; check_quote establishes that before
  // it calls this.
  const std::string_view body = quoted.substr(1, quoted.size() - 2);
  std::string out;
  std::size_t i = 0;
  while (i < body.size()) {
    const char c = body[i];
    // An escaped quote is consumed together with its backslash further down, so a quote seen here
    // is a bare one.
    FUZZ_CHECK(c != '"', "unescaped quote inside the quoted form", detail());
    if (c != '\\') {
      out += c;
      ++i;
      continue;
    }
    FUZZ_CHECK(i + 1 < body.size(), "backslash at the end of the quoted form", detail());
    const char e = body[i + 1];
    // Steps past the backslash and the letter, leaving i on the first hex digit, if the escape has
    // any.
    i += 2;
    switch (e) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case 'a': out += '\a'; break;
      case 'b': out += '\b'; break;
      case 't': out += '\t'; break;
      case 'n': out += '\n'; break;
      case 'v': out += '\v'; break;
      case 'f': out += '\f'; break;
      case 'r': out += '\r'; break;
      case 'x':
        // Gives back one raw byte, not a code point: \xff must become the single byte 0xff,
        // whereas U+00FF in UTF-8 takes two.
        out += static_cast<char>(read_hex(body, i, 2, detail));
        i += 2;
        break;
      case 'u':
      case 'U': {
        const int digits = e == 'u' ? 4 : 8;
        const std::uint32_t cp = read_hex(body, i, digits, detail);
        i += static_cast<std::size_t>(digits);
        FUZZ_CHECK(cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF), "escape names no character", detail());
        // Four digits cannot exceed 0xFFFF, so it is the long form this can reject, such as
        // \U00000085.
        FUZZ_CHECK((e == 'u') == (cp < 0x10000), "\\u used from U+10000 on, or \\U below it", detail());
        fuzz::append_utf8(out, cp);
        break;
      }
      default: fuzz::fail("unknown escape", detail());
    }
  }
  return out;
}

}  // namespace

int fuzz::check_quote(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string quoted = base::quote(input);
  const Describe detail = [&] { return "input " + fuzz::hex(input) + "\nquoted " + fuzz::hex(quoted); };

  FUZZ_CHECK(quoted.size() >= 2 && quoted.front() == '"' && quoted.back() == '"', "not between double quotes",
             detail());

  // The step is the length of the decoded character, so the check for length 0 has to come first
  // or i would stand still.
  for (std::size_t i = 0; i < quoted.size();) {
    const fuzz::Utf8Char ch = fuzz::decode_utf8(std::string_view(quoted).substr(i));
    FUZZ_CHECK(ch.length != 0, "quoted form is not valid UTF-8", detail() + "\nat byte " + std::to_string(i));
    FUZZ_CHECK(ch.code_point == ' ' || base::is_printable(ch.code_point), "quoted form holds a non-printable character",
               detail() + "\nat byte " + std::to_string(i));
    i += ch.length;
  }

  // Shows that nothing is lost, but not that the form is the right one: a needless \x41 for A
  // would decode correctly too. The comparison with expected_quote below settles that.
  FUZZ_CHECK(decode_quoted(quoted, detail) == input, "escapes do not decode to the input", detail());

  // Starts from a non-empty string so that overwriting the existing text, instead of appending to
  // it, would show.
  std::string appended = "x";
  base::append_quoted(appended, input);
  FUZZ_CHECK(appended == "x" + quoted, "append_quoted differs from quote", detail());

  const std::string expected = expected_quote(input);
  FUZZ_CHECK(quoted == expected, "quoted form differs from the rules", detail() + "\nexpected " + fuzz::hex(expected));

  // %q of a text is the same quoting.
  FUZZ_CHECK(base::format("%q", input) == quoted, "%q differs from quote", detail());
  return 0;
}
