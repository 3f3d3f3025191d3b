#include "base/numtext/scan.hpp"

#include <string_view>

namespace base::numtext::detail {
namespace {

// True when [s, end) equals the lower-case ASCII word `word`, ignoring case.
bool equals_word(const char* s, const char* end, std::string_view word) noexcept {
  if (static_cast<std::size_t>(end - s) != word.size()) return false;
  for (char w : word) {
    // `c | 0x20` equals a lower-case letter only for that letter and its capital.
    if ((*s++ | 0x20) != w) return false;
  }
  return true;
}

constexpr unsigned hex_value(char c) noexcept {
  return is_digit(c) ? static_cast<unsigned>(c - '0') : static_cast<unsigned>((c | 0x20) - 'a' + 10);
}

// The leading power of two of the hex digits in n's mantissa text, within 4:
// 4 per digit from the first non-zero one to the point, less 4 per zero
// after the point before it. Sets hex_zero.
void gather_hex(ScannedNumber& n) noexcept {
  std::int64_t magnitude = 0;
  for (std::size_t i = 0; i < n.integer_size; ++i) {
    const char c = n.integer[i];
    if (c == '_') continue;
    if (!n.hex_zero || hex_value(c) != 0) {
      n.hex_zero = false;
      magnitude += 4;
    }
  }
  for (std::size_t i = 0; i < n.fraction_size && n.hex_zero; ++i) {
    const char c = n.fraction[i];
    if (c == '_') continue;
    magnitude -= 4;
    n.hex_zero = hex_value(c) == 0;
  }
  n.hex_magnitude = magnitude + n.exponent;
}

}  // namespace

void gather_decimal(ScannedNumber& n, std::int64_t written) noexcept {
  std::uint64_t m = 0;
  int kept = 0;  // significant digits in m
  std::int64_t shift = 0;
  const auto take = [&](const char* p, std::size_t size, bool after_point) {
    for (const char* const end = p + size; p != end; ++p) {
      if (*p == '_') continue;
      const auto d = static_cast<unsigned>(*p - '0');
      if (kept < kMantissaDigits) {
        m = m * 10 + d;
        if (m != 0) ++kept;
        if (after_point) --shift;
      } else {
        n.many_digits = true;
        if (!after_point) ++shift;
      }
    }
  };
  take(n.integer, n.integer_size, false);
  take(n.fraction, n.fraction_size, true);
  n.mantissa = m;
  n.exponent = written + shift;
}

namespace {

// A hexadecimal number from its "0x" at p on, to its end at last.
void scan_hex(ScannedNumber& n, const char* p, const char* const last) noexcept {
  p += 2;
  n.integer = p;
  // The prefix counts as a digit for the underscore rule.
  if (p != last && *p == '_' && p + 1 != last && is_hex_digit(p[1])) {
    n.underscores = true;
    ++p;
  }
  const char* q = skip_digits<is_hex_digit>(p, last, n.underscores);
  std::ptrdiff_t count = q - p;
  n.integer_size = static_cast<std::size_t>(q - n.integer);
  if (q != last && *q == '.') {
    n.fraction = q + 1;
    q = skip_digits<is_hex_digit>(n.fraction, last, n.underscores);
    count += q - n.fraction;
    n.fraction_size = static_cast<std::size_t>(q - n.fraction);
  }
  if (count == 0 || q == last || (*q | 0x20) != 'p') return;
  const char* const letter = q++;
  if (q != last && (*q == '+' || *q == '-')) ++q;
  const char* const exp_digits = q;
  q = skip_digits<is_digit>(q, last, n.underscores);
  if (q == exp_digits || q != last) return;
  n.kind = NumberKind::kHex;
  n.exponent = read_exponent(letter + 1, last);
  gather_hex(n);
}

// A decimal number from its first digit or point at p on, to its end at last.
void scan_decimal(ScannedNumber& n, const char* p, const char* const last) noexcept {
  const char* const body = p;
  n.integer = p;
  p = skip_digits<is_digit>(p, last, n.underscores);
  n.integer_size = static_cast<std::size_t>(p - body);
  std::ptrdiff_t count = p - body;
  if (p != last && *p == '.') {
    n.fraction = p + 1;
    p = skip_digits<is_digit>(n.fraction, last, n.underscores);
    n.fraction_size = static_cast<std::size_t>(p - n.fraction);
    count += p - n.fraction;
  }
  if (count == 0) return;
  std::int64_t written = 0;
  if (p != last && (*p | 0x20) == 'e') {
    const char* const letter = p++;
    if (p != last && (*p == '+' || *p == '-')) ++p;
    const char* const exp_digits = p;
    p = skip_digits<is_digit>(p, last, n.underscores);
    if (p == exp_digits) return;
    if (p == last) written = read_exponent(letter + 1, last);
  }
  if (p != last) return;
  n.kind = NumberKind::kDecimal;
  gather_decimal(n, written);
}

}  // namespace

ScannedNumber scan_number_slow(const char* const first, const char* const last) noexcept {
  ScannedNumber n;
  const char* p = first;
  bool has_sign = false;
  if (p != last && (*p == '+' || *p == '-')) {
    n.negative = *p == '-';
    has_sign = true;
    ++p;
  }
  if (p == last) return n;
  const char* const body = p;

  if (*p == '0' && last - p > 1 && (p[1] | 0x20) == 'x') {
    scan_hex(n, p, last);
    return n;
  }
  if (is_digit(*p) || *p == '.') {
    scan_decimal(n, p, last);
    return n;
  }

  if (equals_word(body, last, "inf") || equals_word(body, last, "infinity")) {
    n.kind = NumberKind::kInfinity;
  } else if (!has_sign && equals_word(body, last, "nan")) {
    n.kind = NumberKind::kNaN;
  }
  return n;
}

}  // namespace base::numtext::detail
