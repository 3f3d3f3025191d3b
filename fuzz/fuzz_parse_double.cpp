// Arbitrary bytes as one field through base::numtext::parse_double, checked
// against a reference written here: a plain validator of the number syntax
// and, for the value, the C library's correctly rounded strtod (C locale) on
// the text with its underscores removed. The text form of every accepted
// finite value must be the shortest nearest digits in the agreed layout and
// read back to the same bits.
//
// The first byte chooses how the rest is read: as it is, or mapped byte by
// byte onto the characters numbers are made of, so that valid and nearly
// valid numbers come up often. Its other bits choose the bytes that follow
// the field in the padded buffer that read_padded_doubles reads, through
// each of its loops, which must give what parse_double gives, bit for bit.
#include <bit>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/numtext.hpp"
#include "base/numtext/batch.hpp"
#include "base/quote.hpp"
#include "fuzz/check.hpp"

namespace {

using namespace std::string_view_literals;

bool is_decimal_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex_digit(char c) {
  const char lower = static_cast<char>(c | 0x20);
  return is_decimal_digit(c) || (lower >= 'a' && lower <= 'f');
}

bool equals_ignoring_case(std::string_view s, std::string_view lower_word) {
  if (s.size() != lower_word.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = (s[i] >= 'A' && s[i] <= 'Z') ? static_cast<char>(s[i] + ('a' - 'A')) : s[i];
    if (c != lower_word[i]) return false;
  }
  return true;
}

enum class Form { kInvalid, kNumber, kInfinity, kNaN };

struct Syntax {
  Form form = Form::kInvalid;
  bool negative = false;
  bool hex = false;   // kNumber: written in hexadecimal
  std::string plain;  // kNumber: the text without its underscores
};

// Every underscore of s[from, to) stands between two digits, or (when
// `after_prefix`) at `from` right after the 0x prefix and before a digit.
bool underscores_ok(std::string_view s, std::size_t from, std::size_t to, bool (*digit)(char), bool after_prefix) {
  for (std::size_t k = from; k < to; ++k) {
    if (s[k] != '_') continue;
    const bool before = (k > from && digit(s[k - 1])) || (after_prefix && k == from);
    const bool after = k + 1 < to && digit(s[k + 1]);
    if (!before || !after) return false;
  }
  return true;
}

Syntax classify(std::string_view s) {
  Syntax out;
  std::size_t i = 0;
  bool has_sign = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    out.negative = s[i] == '-';
    has_sign = true;
    ++i;
  }
  const std::string_view rest = s.substr(i);
  if (equals_ignoring_case(rest, "inf") || equals_ignoring_case(rest, "infinity")) {
    out.form = Form::kInfinity;
    return out;
  }
  if (equals_ignoring_case(rest, "nan")) {
    if (!has_sign) out.form = Form::kNaN;
    return out;
  }

  const bool hex = rest.size() >= 2 && rest[0] == '0' && (rest[1] == 'x' || rest[1] == 'X');
  bool (*const digit)(char) = hex ? is_hex_digit : is_decimal_digit;
  const std::size_t mantissa = hex ? 2 : 0;
  std::size_t j = mantissa;
  int points = 0;
  int digits = 0;
  for (; j < rest.size(); ++j) {
    if (digit(rest[j])) {
      ++digits;
    } else if (rest[j] == '.') {
      ++points;
    } else if (rest[j] != '_') {
      break;
    }
  }
  if (digits == 0 || points > 1) return out;
  if (!underscores_ok(rest, mantissa, j, digit, hex)) return out;

  if (j < rest.size()) {
    const char letter = static_cast<char>(rest[j] | 0x20);
    if (letter != (hex ? 'p' : 'e')) return out;
    ++j;
    if (j < rest.size() && (rest[j] == '+' || rest[j] == '-')) ++j;
    const std::size_t exponent = j;
    int exponent_digits = 0;
    for (; j < rest.size(); ++j) {
      if (is_decimal_digit(rest[j])) {
        ++exponent_digits;
      } else if (rest[j] != '_') {
        return out;
      }
    }
    if (exponent_digits == 0 || !underscores_ok(rest, exponent, j, is_decimal_digit, false)) return out;
  } else if (hex) {
    return out;  // the binary exponent is not optional
  }

  out.form = Form::kNumber;
  out.hex = hex;
  for (const char c : s) {
    if (c != '_') out.plain += c;
  }
  return out;
}

struct Reference {
  bool valid = false;
  bool out_of_range = false;
  double value = 0;
};

Reference reference(std::string_view text) {
  const Syntax syntax = classify(text);
  Reference ref;
  switch (syntax.form) {
    case Form::kInvalid: return ref;
    case Form::kInfinity:
      ref.valid = true;
      ref.value = syntax.negative ? -HUGE_VAL : HUGE_VAL;
      return ref;
    case Form::kNaN:
      ref.valid = true;
      ref.value = std::nan("");
      return ref;
    case Form::kNumber: break;
  }
  ref.valid = true;
  char* end = nullptr;
  errno = 0;
  ref.value = std::strtod(syntax.plain.c_str(), &end);
  FUZZ_CHECK(end == syntax.plain.c_str() + syntax.plain.size(), "strtod stopped early on a valid number",
             "text " + syntax.plain);
  ref.out_of_range = errno == ERANGE && std::isinf(ref.value);
  if (syntax.hex && !ref.out_of_range) {
    // glibc's strtod misrounds some hexadecimal subnormals (it gives
    // 0x0.ffffffffffffep-1022 for 0x1.ffffffffffffd8p-1023, whose exact value
    // lies three quarters of the way up to 0x0.fffffffffffffp-1022), so the
    // value comes from libstdc++'s exact hexadecimal from_chars instead; strtod
    // still decides overflow, and from_chars' range error is then underflow.
    const std::size_t skip = (syntax.plain[0] == '+' || syntax.plain[0] == '-') ? 3 : 2;
    const char* first = syntax.plain.c_str() + skip;
    const char* last = syntax.plain.c_str() + syntax.plain.size();
    double v = 0;
    const auto res = std::from_chars(first, last, v, std::chars_format::hex);
    FUZZ_CHECK(res.ptr == last, "from_chars stopped early on a valid hexadecimal number", "text " + syntax.plain);
    if (res.ec != std::errc()) v = 0;
    ref.value = syntax.negative ? -v : v;
  }
  return ref;
}

bool same_bits(double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }

// The text form built from the shortest round-trip digits of to_chars:
// exponent form d[.ddd]e±XX when the exponent X of the first digit is below
// -4 or at least 6, plain digits otherwise.
std::string expected_text(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-Inf" : "+Inf";
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  FUZZ_CHECK(res.ec == std::errc(), "to_chars failed", std::string());
  const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::string out;
  std::size_t i = 0;
  if (sci[i] == '-') {
    out += '-';
    ++i;
  }
  const std::size_t e = sci.find('e');
  std::string digits;
  for (std::size_t k = i; k < e; ++k) {
    if (sci[k] != '.') digits += sci[k];
  }
  const int x = std::atoi(std::string(sci.substr(e + 1)).c_str());
  if (x < -4 || x >= 6) {
    out += digits[0];
    if (digits.size() > 1) {
      // Appended in two steps: GCC 12 takes "." + substr for an overlapping copy.
      out += '.';
      out.append(digits, 1);
    }
    out += x < 0 ? "e-" : "e+";
    const int mag = x < 0 ? -x : x;
    if (mag < 10) out += '0';
    out += std::to_string(mag);
  } else if (x >= 0) {
    const auto whole = static_cast<std::size_t>(x) + 1;
    if (digits.size() <= whole) {
      out += digits + std::string(whole - digits.size(), '0');
    } else {
      out += digits.substr(0, whole) + "." + digits.substr(whole);
    }
  } else {
    out += "0." + std::string(static_cast<std::size_t>(-x - 1), '0') + digits;
  }
  return out;
}

constexpr std::string_view kAlphabet = "0123456789012345_.+-eEpPxXaAbBcCdDeEfFiInNtTyY_.0x";

// Bytes that may follow a field: more of a number, its punctuation, NUL
// and 0xFF.
constexpr std::string_view kPaddingBytes = "0123456789.-+eE\0\xff"sv;

// The field through each loop of read_padded_doubles, in a buffer where the
// kTextPadding bytes after it are chosen by `choice` (a field longer than
// that, or empty, has none: its bytes are read only within its bounds).
void check_padded(const std::string& text, std::uint8_t choice, const base::Result<double>& got,
                  const std::string& detail) {
  const bool padded = !text.empty() && text.size() <= base::numtext::kTextPadding;
  std::vector<char> buffer(text.begin(), text.end());
  if (padded) {
    for (std::size_t k = 0; k < base::numtext::kTextPadding; ++k) {
      // One byte repeated, or a run through the set from a chosen start.
      const std::size_t at = (choice & 0x10) != 0 ? choice >> 5 : (choice >> 5) + k;
      buffer.push_back(kPaddingBytes[at % kPaddingBytes.size()]);
    }
  }
  const std::string_view view(buffer.empty() ? nullptr : buffer.data(), text.size());
  using Loop = std::size_t (*)(std::span<const std::string_view>, double*);
  const Loop loops[] = {base::numtext::read_padded_doubles, base::numtext::detail::read_padded_doubles_plain,
                        base::numtext::detail::have_sse41() ? base::numtext::detail::read_padded_doubles_sse41
                                                            : base::numtext::detail::read_padded_doubles_plain,
                        base::numtext::detail::have_avx2() ? base::numtext::detail::read_padded_doubles_avx2
                                                           : base::numtext::detail::read_padded_doubles_plain};
  // A plain decimal beside the field, before it and after it, where the
  // loops convert the two together.
  std::string neighbor = "-12.5";
  neighbor.append(base::numtext::kTextPadding, '7');
  const std::string_view neighbor_view(neighbor.data(), 5);
  const std::string_view first[] = {view, neighbor_view};
  const std::string_view second[] = {neighbor_view, view};
  for (const Loop loop : loops) {
    double out[2] = {0.25, 0.5};
    const std::size_t taken = loop(std::span(&view, 1), out);
    FUZZ_CHECK(taken == (got.ok() ? 1u : 0u),
               "read_padded_doubles and parse_double disagree on whether the field is a number", detail);
    FUZZ_CHECK(got.ok() ? same_bits(out[0], got.value()) : out[0] == 0.25,
               "read_padded_doubles gives another value than parse_double, or changed it on an error", detail);
    FUZZ_CHECK(out[1] == 0.5, "read_padded_doubles wrote past its batch", detail);

    double out_first[3] = {0.25, 0.5, 0.75};
    FUZZ_CHECK(loop(std::span(first), out_first) == (got.ok() ? 2u : 0u),
               "read_padded_doubles stops elsewhere with the field before another number", detail);
    FUZZ_CHECK(got.ok() ? same_bits(out_first[0], got.value()) && out_first[1] == -12.5
                        : out_first[0] == 0.25 && out_first[1] == 0.5,
               "read_padded_doubles gives other values with the field before another number", detail);
    double out_second[3] = {0.25, 0.5, 0.75};
    FUZZ_CHECK(loop(std::span(second), out_second) == (got.ok() ? 2u : 1u),
               "read_padded_doubles stops elsewhere with the field after another number", detail);
    FUZZ_CHECK(out_second[0] == -12.5 && (got.ok() ? same_bits(out_second[1], got.value()) : out_second[1] == 0.5),
               "read_padded_doubles gives other values with the field after another number", detail);
    FUZZ_CHECK(out_first[2] == 0.75 && out_second[2] == 0.75, "read_padded_doubles wrote past its batch", detail);
  }
}

}  // namespace

int fuzz::check_parse_double(const std::uint8_t* data, std::size_t size) {
  std::string text;
  if (size > 0 && (data[0] & 1) != 0) {
    for (std::size_t i = 1; i < size; ++i) text += kAlphabet[data[i] % kAlphabet.size()];
  } else if (size > 0) {
    text.assign(reinterpret_cast<const char*>(data) + 1, size - 1);
  }
  const auto detail = [&] { return "field " + base::quote(text) + " (" + fuzz::hex(text) + ")"; };

  const Reference ref = reference(text);
  const base::Result<double> got = base::numtext::parse_double(text);
  double read = 0.25;
  const bool read_ok = base::numtext::read_double(text, read);
  FUZZ_CHECK(read_ok == got.ok(), "read_double and parse_double disagree on whether the field is a number", detail());
  FUZZ_CHECK(read_ok ? same_bits(read, got.value()) || (std::isnan(read) && std::isnan(got.value())) : read == 0.25,
             "read_double gives another value than parse_double, or changed it on an error", detail());
  check_padded(text, size > 0 ? data[0] : 0, got, detail());

  if (!ref.valid || ref.out_of_range) {
    FUZZ_CHECK(!got, "accepted a field the reference rejects",
               detail() + "\nreference: " + (ref.valid ? "out of range" : "invalid syntax"));
    const base::Kind& kind = ref.valid ? base::numtext::ErrRange : base::numtext::ErrSyntax;
    const std::string message =
        "numtext.parse_double: parsing " + base::quote(text) + ": " + std::string(kind.message());
    FUZZ_CHECK(got.error().message() == message, "wrong error message",
               detail() + "\ngot      " + got.error().to_string() + "\nexpected " + message);
    FUZZ_CHECK(got.error().cause() == base::Error(kind) && base::is(got.error(), kind), "wrong error cause", detail());
    return 0;
  }

  FUZZ_CHECK(static_cast<bool>(got), "rejected a valid number", detail() + "\ngot " + got.error().to_string());
  const double v = got.value();
  if (std::isnan(ref.value)) {
    FUZZ_CHECK(std::isnan(v), "nan did not give NaN", detail());
  } else {
    FUZZ_CHECK(same_bits(v, ref.value), "value differs from strtod",
               detail() + "\ngot " + expected_text(v) + "\nexpected " + expected_text(ref.value));
  }

  const std::string shown = base::numtext::format_double(v);
  const std::string expected = expected_text(v);
  FUZZ_CHECK(shown == expected, "text form differs", detail() + "\ngot " + shown + "\nexpected " + expected);

  char buf[base::numtext::kMaxDoubleText];
  char* const end = base::numtext::write_double(buf, v);
  FUZZ_CHECK(std::string_view(buf, static_cast<std::size_t>(end - buf)) == shown,
             "write_double differs from format_double", detail());

  if (std::isfinite(v)) {
    const base::Result<double> back = base::numtext::parse_double(shown);
    FUZZ_CHECK(back && same_bits(back.value(), v), "text form does not read back to the same bits",
               detail() + "\ntext " + shown);
    const Reference ref_back = reference(shown);
    FUZZ_CHECK(ref_back.valid && !ref_back.out_of_range && same_bits(ref_back.value, v),
               "text form is not a number of the same value by the reference", detail() + "\ntext " + shown);
  }
  return 0;
}
