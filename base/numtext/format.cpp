// Double to text: the shortest round-trip digits of the standard library,
// laid out in the text form numtext.hpp states.
#include <charconv>
#include <cmath>
#include <cstring>
#include <string>

#include "base/numtext.hpp"

namespace base::numtext {
namespace {

char* copy(char* out, std::string_view s) noexcept {
  std::memcpy(out, s.data(), s.size());
  return out + s.size();
}

char* fill_zeros(char* out, int count) noexcept {
  for (; count > 0; --count) *out++ = '0';
  return out;
}

// Writes a finite, non-zero, positive value.
char* write_positive(char* out, double value) noexcept {
  // Shortest round-trip digits, laid out as d[.ddd]e±XX (two exponent digits
  // at least, three from 100 on): exactly the exponent form we print, so
  // only the plain form needs the digits moved.
  char sci[kMaxDoubleText];
  const auto res = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific);
  const char* const sci_end = res.ptr;

  const char* e = sci + 1;
  while (*e != 'e') ++e;
  int x = 0;
  for (const char* p = e + 2; p != sci_end; ++p) x = x * 10 + (*p - '0');
  if (e[1] == '-') x = -x;

  if (x < -4 || x >= 6) return copy(out, std::string_view(sci, static_cast<std::size_t>(sci_end - sci)));

  // The significant digits without the point: d[0] is sci[0], the rest follow
  // the point.
  char digits[20];
  int n = 0;
  digits[n++] = sci[0];
  for (const char* p = sci + 2; p < e; ++p) digits[n++] = *p;

  if (x < 0) {
    out = copy(out, "0.");
    out = fill_zeros(out, -x - 1);
    std::memcpy(out, digits, static_cast<std::size_t>(n));
    return out + n;
  }
  const int whole = x + 1;  // digits before the point
  if (n <= whole) {
    std::memcpy(out, digits, static_cast<std::size_t>(n));
    return fill_zeros(out + n, whole - n);
  }
  std::memcpy(out, digits, static_cast<std::size_t>(whole));
  out += whole;
  *out++ = '.';
  std::memcpy(out, digits + whole, static_cast<std::size_t>(n - whole));
  return out + (n - whole);
}

}  // namespace

char* write_double(char* out, double value) noexcept {
  if (std::isnan(value)) return copy(out, "NaN");
  if (std::isinf(value)) return copy(out, value < 0 ? "-Inf" : "+Inf");
  if (std::signbit(value)) {
    *out++ = '-';
    value = -value;
  }
  if (value == 0) {
    *out++ = '0';
    return out;
  }
  return write_positive(out, value);
}

void append_double(std::string& out, double value) {
  char buf[kMaxDoubleText];
  out.append(buf, write_double(buf, value));
}

std::string format_double(double value) {
  char buf[kMaxDoubleText];
  return std::string(buf, write_double(buf, value));
}

}  // namespace base::numtext
