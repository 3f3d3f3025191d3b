#include "base/numtext/convert.hpp"

#include <fast_float/fast_float.h>

#include <charconv>
#include <cmath>
#include <string>
#include <system_error>

namespace base::numtext::detail {
namespace {

// The digits of [p, p + size) without underscores, appended to `out`.
void append_digits(std::string& out, const char* p, std::size_t size) {
  for (const char* const end = p + size; p != end; ++p) {
    if (*p != '_') out += *p;
  }
}

}  // namespace

// The steps of fast_float's own from_chars after its scan, on our scan:
// Eisel-Lemire on the first 19 digits, checked against the next mantissa
// up when digits were cut off, and the comparison with all the digits
// where that cannot decide.
Verdict decimal_to_double_rounded(const ScannedNumber& n, double& value) {
  using Format = fast_float::binary_format<double>;
  fast_float::adjusted_mantissa am = fast_float::compute_float<Format>(n.exponent, n.mantissa);
  if (n.many_digits && am.power2 >= 0) {
    if (am != fast_float::compute_float<Format>(n.exponent, n.mantissa + 1)) {
      am = fast_float::compute_error<Format>(n.exponent, n.mantissa);
    }
  }
  if (am.power2 < 0) {
    // Only for exponents within the range of doubles, which int32 holds.
    std::string clean;
    fast_float::parsed_number_string number;
    number.exponent = n.exponent;
    number.mantissa = n.mantissa;
    number.valid = true;
    number.too_many_digits = n.many_digits;
    number.integer = fast_float::byte_span(n.integer, n.integer_size);
    number.fraction =
        n.fraction != nullptr ? fast_float::byte_span(n.fraction, n.fraction_size) : fast_float::byte_span();
    if (n.underscores) {
      append_digits(clean, n.integer, n.integer_size);
      const std::size_t integer_size = clean.size();
      append_digits(clean, n.fraction, n.fraction_size);
      number.integer = fast_float::byte_span(clean.data(), integer_size);
      if (n.fraction != nullptr) {
        number.fraction = fast_float::byte_span(clean.data() + integer_size, clean.size() - integer_size);
      }
    }
    am = fast_float::digit_comp<double>(number, am);
  }
  fast_float::to_float(false, am, value);
  return std::isinf(value) ? Verdict::kRange : Verdict::kNumber;
}

Verdict hex_to_double(const ScannedNumber& n, const char* last, double& value) {
  if (n.hex_zero) {
    value = 0.0;
    return Verdict::kNumber;
  }
  const char* text = n.integer;
  std::string clean;
  if (n.underscores) {
    append_digits(clean, n.integer, static_cast<std::size_t>(last - n.integer));
    text = clean.data();
    last = text + clean.size();
  }
  const auto res = std::from_chars(text, last, value, std::chars_format::hex);
  if (res.ptr != last) [[unlikely]]
    return Verdict::kSyntax;  // the scan let through what the library does not read: a fault of the scan
  if (res.ec == std::errc::result_out_of_range) {
    // Out of range either way: far above the largest double, or far below
    // half the smallest one, which is zero.
    if (n.hex_magnitude > 0) return Verdict::kRange;
    value = 0.0;
  }
  return Verdict::kNumber;
}

}  // namespace base::numtext::detail
