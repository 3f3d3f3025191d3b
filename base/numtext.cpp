#include "base/numtext.hpp"

#include <fast_float/fast_float.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <system_error>

#include "base/quote.hpp"

namespace base::numtext {
namespace {

// ---------------------------------------------------------------------------
// Double to text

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

// ---------------------------------------------------------------------------
// Text to double

constexpr std::string_view kParseContext = "numtext.parse_double: parsing ";

[[gnu::cold, gnu::noinline]] Error parse_error(std::string_view text, const Kind& reason) {
  std::string message(kParseContext);
  append_quoted(message, text);
  message += ": ";
  message += reason.message();
  return wrap(std::move(message), reason);
}

constexpr bool is_digit(char c) noexcept { return static_cast<unsigned char>(c - '0') < 10; }

constexpr bool is_hex_digit(char c) noexcept { return is_digit(c) || static_cast<unsigned char>((c | 0x20) - 'a') < 6; }

constexpr unsigned hex_value(char c) noexcept {
  return is_digit(c) ? static_cast<unsigned>(c - '0') : static_cast<unsigned>((c | 0x20) - 'a' + 10);
}

// Skips a run of digits in which an underscore may stand between two digits
// (a run cannot begin with one). Sets `underscore` when it skipped any.
template <bool (*IsDigit)(char) noexcept>
inline const char* skip_digits(const char* p, const char* end, bool& underscore) noexcept {
  const char* const start = p;
  for (;;) {
    while (p != end && IsDigit(*p)) ++p;
    // After the first pass p[-1] is a digit whenever p != start.
    if (p == end || *p != '_' || p == start || p + 1 == end || !IsDigit(p[1])) return p;
    underscore = true;
    p += 2;
  }
}

// True when `s` equals the lower-case ASCII word `word`, ignoring case.
bool equals_word(const char* s, const char* end, std::string_view word) noexcept {
  if (static_cast<std::size_t>(end - s) != word.size()) return false;
  for (char w : word) {
    // `c | 0x20` equals a lower-case letter only for that letter and its capital.
    if ((*s++ | 0x20) != w) return false;
  }
  return true;
}

enum class Outcome { kOk, kSyntax, kRange };

// The exponent digits of a hexadecimal number (validated), saturated: the
// cap lies beyond any exponent that matters and beyond four times the length
// of any text in memory (the most that the digits can shift the exponent),
// so a saturated exponent stays out of range and no sum overflows.
constexpr std::int64_t kExponentCap = 1'000'000'000'000'000;

std::int64_t read_exponent(const char* p, const char* end) noexcept {
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  std::int64_t e = 0;
  for (; p != end; ++p) {
    if (*p == '_') continue;
    if (e < kExponentCap) e = e * 10 + (*p - '0');
  }
  return negative ? -e : e;
}

// Rounds the validated hexadecimal mantissa [digits, letter) times two to
// the power written after `letter` to the nearest double, ties to even.
Outcome hex_value_of(const char* digits, const char* letter, const char* end, bool negative, double& value) noexcept {
  // The first 16 significant hex digits fill `mant`; later ones only tell
  // whether anything non-zero was cut off. value = (mant + sticky) * 2^exp2.
  std::uint64_t mant = 0;
  std::int64_t exp2 = 0;
  bool sticky = false;
  bool after_point = false;
  int kept = 0;
  for (const char* p = digits; p != letter; ++p) {
    const char c = *p;
    if (c == '_') continue;
    if (c == '.') {
      after_point = true;
      continue;
    }
    const unsigned d = hex_value(c);
    if (kept == 0 && d == 0) {
      if (after_point) exp2 -= 4;
      continue;
    }
    if (kept < 16) {
      mant = mant << 4 | d;
      ++kept;
      if (after_point) exp2 -= 4;
    } else {
      sticky |= d != 0;
      if (!after_point) exp2 += 4;
    }
  }
  const double zero = negative ? -0.0 : 0.0;
  if (mant == 0) {
    value = zero;
    return Outcome::kOk;
  }
  exp2 += read_exponent(letter + 1, end);

  const int lz = std::countl_zero(mant);
  mant <<= lz;
  // mant is now in [2^63, 2^64); e2 is the power of two of its leading bit.
  const std::int64_t e2 = exp2 - lz + 63;
  if (e2 > 1023) return Outcome::kRange;
  // Bits kept: 53 for normal results, fewer for subnormal ones.
  const std::int64_t keep = e2 >= -1022 ? 53 : e2 + 1075;
  if (keep < 0) {
    value = zero;
    return Outcome::kOk;
  }
  const int drop = 64 - static_cast<int>(keep);  // 11 to 64
  const std::uint64_t q = drop == 64 ? 0 : mant >> drop;
  const std::uint64_t rem = drop == 64 ? mant : mant & ((std::uint64_t{1} << drop) - 1);
  const std::uint64_t half = std::uint64_t{1} << (drop - 1);
  const bool up = rem > half || (rem == half && (sticky || (q & 1) != 0));
  std::uint64_t m = q + (up ? 1 : 0);

  std::uint64_t bits;
  if (keep == 53) {
    std::int64_t e = e2;
    if (m == std::uint64_t{1} << 53) {
      m >>= 1;
      ++e;
    }
    if (e > 1023) return Outcome::kRange;
    bits = static_cast<std::uint64_t>(e + 1023) << 52 | (m & ((std::uint64_t{1} << 52) - 1));
  } else {
    // A subnormal is m * 2^-1074; a carry into bit 52 makes the smallest
    // normal, which these bits also encode.
    bits = m;
  }
  if (negative) bits |= std::uint64_t{1} << 63;
  value = std::bit_cast<double>(bits);
  return Outcome::kOk;
}

// Rounds the validated decimal number [first, last) (no sign, no
// underscores) with the library.
inline Outcome decimal_value_of(const char* first, const char* last, bool negative, double& value) noexcept {
  double v = 0;
  const auto res = fast_float::from_chars(first, last, v);
  // The syntax was checked beforehand; a disagreement here would be a fault
  // in that check, and is reported as a syntax error rather than ignored.
  if (res.ec != std::errc() || res.ptr != last) [[unlikely]]
    return Outcome::kSyntax;
  // The library rounds overflow to infinity and underflow to zero.
  if (std::isinf(v)) [[unlikely]]
    return Outcome::kRange;
  value = negative ? -v : v;
  return Outcome::kOk;
}

// As decimal_value_of, for a number written with underscores: they are
// taken out first.
[[gnu::noinline]] Outcome decimal_value_of_separated(const char* first, const char* last, bool negative,
                                                     double& value) noexcept {
  const auto size = static_cast<std::size_t>(last - first);
  char small[128];
  std::string large;
  char* buf = small;
  if (size > sizeof small) {
    // Only for very long numbers written with underscores.
    large.resize(size);
    buf = large.data();
  }
  char* o = buf;
  for (const char* p = first; p != last; ++p) {
    if (*p != '_') *o++ = *p;
  }
  return decimal_value_of(buf, o, negative, value);
}

Outcome parse(const char* const begin, const char* const end, double& value) noexcept {
  const char* p = begin;
  bool negative = false;
  bool has_sign = false;
  if (p != end && (*p == '+' || *p == '-')) {
    negative = *p == '-';
    has_sign = true;
    ++p;
  }
  if (p == end) return Outcome::kSyntax;
  const char* const body = p;
  bool underscores = false;

  if (*p == '0' && end - p > 1 && (p[1] | 0x20) == 'x') {
    p += 2;
    const char* const digits = p;
    // The prefix counts as a digit for the underscore rule.
    if (p != end && *p == '_' && p + 1 != end && is_hex_digit(p[1])) ++p;
    const char* q = skip_digits<is_hex_digit>(p, end, underscores);
    std::ptrdiff_t count = q - p;
    if (q != end && *q == '.') {
      const char* frac = q + 1;
      q = skip_digits<is_hex_digit>(frac, end, underscores);
      count += q - frac;
    }
    if (count == 0 || q == end || (*q | 0x20) != 'p') return Outcome::kSyntax;
    const char* const letter = q++;
    if (q != end && (*q == '+' || *q == '-')) ++q;
    const char* const exp_digits = q;
    q = skip_digits<is_digit>(q, end, underscores);
    if (q == exp_digits || q != end) return Outcome::kSyntax;
    return hex_value_of(digits, letter, end, negative, value);
  }

  if (is_digit(*p) || *p == '.') {
    p = skip_digits<is_digit>(p, end, underscores);
    std::ptrdiff_t count = p - body;
    if (p != end && *p == '.') {
      const char* frac = p + 1;
      p = skip_digits<is_digit>(frac, end, underscores);
      count += p - frac;
    }
    if (count == 0) return Outcome::kSyntax;
    if (p != end && (*p | 0x20) == 'e') {
      ++p;
      if (p != end && (*p == '+' || *p == '-')) ++p;
      const char* const exp_digits = p;
      p = skip_digits<is_digit>(p, end, underscores);
      if (p == exp_digits) return Outcome::kSyntax;
    }
    if (p != end) return Outcome::kSyntax;
    if (underscores) [[unlikely]]
      return decimal_value_of_separated(body, end, negative, value);
    return decimal_value_of(body, end, negative, value);
  }

  if (equals_word(body, end, "inf") || equals_word(body, end, "infinity")) {
    value = negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    return Outcome::kOk;
  }
  if (!has_sign && equals_word(body, end, "nan")) {
    value = std::numeric_limits<double>::quiet_NaN();
    return Outcome::kOk;
  }
  return Outcome::kSyntax;
}

[[gnu::noinline]] Result<double> parse_general(std::string_view text) {
  double value = 0;
  switch (parse(text.data(), text.data() + text.size(), value)) {
    case Outcome::kOk: return value;
    case Outcome::kSyntax: return parse_error(text, ErrSyntax);
    case Outcome::kRange: break;
  }
  return parse_error(text, ErrRange);
}

// Every integer up to this one is a double.
constexpr std::uint64_t kExactIntegerLimit = std::uint64_t{1} << 53;

// The powers of ten that are exact doubles.
constexpr double kPowersOfTen[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                   1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// Texts of at most eight bytes are read as one little-endian word (byte i of
// the text is byte i of the word, zero bytes above), so that their shape
// (sign or none, point or none, how many digits) costs no branch.
constexpr std::size_t kShortText = 8;
constexpr std::uint64_t kEachByte = 0x0101010101010101;
constexpr std::uint64_t kHighBits = 0x8080808080808080;

// The 1 to 8 bytes at p; reads none beyond them.
inline std::uint64_t load_short(const char* p, std::size_t size) noexcept {
  if (size >= 4) [[likely]] {
    // Two four-byte loads that overlap when size < 8: the shared bytes are
    // the same in both, so or-ing them is exact.
    std::uint32_t head;
    std::uint32_t tail;
    std::memcpy(&head, p, 4);
    std::memcpy(&tail, p + size - 4, 4);
    return head | static_cast<std::uint64_t>(tail) << (8 * (size - 4));
  }
  const auto byte = [p](std::size_t i) {
    return static_cast<std::uint64_t>(static_cast<unsigned char>(p[i])) << (8 * i);
  };
  return byte(0) | byte(size / 2) | byte(size - 1);
}

// The value of eight digit values (bytes 0 to 9), the most significant in the
// lowest byte: pairs, then quadruples, then the whole, each step one
// multiplication.
inline std::uint32_t eight_digits(std::uint64_t v) noexcept {
  v = (v * (10 * 256 + 1)) >> 8 & 0x00FF00FF00FF00FF;                                   // 10a + b
  v = (v * (100 * 65536 + 1)) >> 16 & 0x0000FFFF0000FFFF;                               // 100a + b
  return static_cast<std::uint32_t>((v * (10000 * std::uint64_t{1} << 32 | 1)) >> 32);  // 10000a + b
}

// The value of a text of 1 to 8 bytes of the form [+-] digits with at most
// one point and at least one digit, in `value`; false for any other text.
// At most eight digits make an integer m < 10^8, an exact double, and the
// point makes a division by 10^k (k < 8), also exact: the one IEEE division
// m / 10^k is then the correctly rounded value of the text.
inline bool parse_short(const char* p, std::size_t size, double& value) noexcept {
  std::uint64_t x = load_short(p, size);
  const auto first = static_cast<unsigned char>(x);
  const bool negative = first == '-';
  const unsigned sign = negative || first == '+' ? 1 : 0;
  x >>= 8 * sign;
  const unsigned n = static_cast<unsigned>(size) - sign;  // bytes of the body

  // The first point, by the lowest zero byte of x ^ "........" (a borrow can
  // mark bytes above a zero byte, never one below it). The bytes above the
  // body are zero, never a point; whatever else is not a digit is caught
  // below.
  const std::uint64_t y = x ^ (kEachByte * '.');
  const std::uint64_t points = (y - kEachByte) & ~y & kHighBits;
  const std::uint64_t first_point = points & (~points + 1);
  const bool has_point = first_point != 0;
  const std::uint64_t below = (first_point >> 7) - 1;  // all bytes when there is no point
  const unsigned digits = n - (has_point ? 1 : 0);

  // The digits without the point, as digit values. A byte is a digit when
  // neither subtracting '0' nor adding 0x46 sets its high bit; a carry or
  // borrow across bytes starts only at a byte that fails itself, and runs
  // upwards. Moving the digits to the top bytes drops the bytes above them
  // and leaves zeros below, as leading zeros.
  const std::uint64_t d = (x & below) | (x >> 8 & ~below);
  const std::uint64_t values = d - kEachByte * '0';
  const std::uint64_t bad = ((d + kEachByte * 0x46) | values) & kHighBits;
  const unsigned shift = 8 * (8 - std::max(digits, 1u));
  if (digits == 0 || (bad << shift) != 0) return false;

  // Digits after the point; the mask, rather than a choice, keeps the
  // compiler from branching on whether there is a point.
  const auto point = static_cast<unsigned>(((below & kEachByte) * kEachByte) >> 56);
  const unsigned fraction = (n - point - 1) & (0u - static_cast<unsigned>(has_point));
  const double v = static_cast<double>(eight_digits(values << shift)) / kPowersOfTen[fraction];
  // The sign goes on as a bit, not as a branch.
  value = std::bit_cast<double>(std::bit_cast<std::uint64_t>(v) | static_cast<std::uint64_t>(negative) << 63);
  return true;
}

// Every text that parse_short does not take: integers and decimals that are
// exact in one operation, then the library, then the general parser. Kept
// out of line so that the short path needs few registers.
[[gnu::noinline]] Result<double> parse_long(std::string_view text) {
  const char* p = text.data();
  const char* const end = p + text.size();
  const bool negative = p != end && *p == '-';
  if (p != end && (*p == '-' || *p == '+')) ++p;
  const char* const body = p;
  std::uint64_t n = 0;  // wraps past 19 digits, and is then not used
  while (p != end && is_digit(*p)) n = n * 10 + static_cast<unsigned>(*p++ - '0');
  std::ptrdiff_t count = p - body;
  if (p == end && count != 0 && count <= 19 && n <= kExactIntegerLimit) [[likely]] {
    // Whole numbers up to 2^53 are exact as doubles: nothing to round.
    const double v = static_cast<double>(n);
    return negative ? -v : v;
  }
  if (count != 0 || (p != end && *p == '.')) {
    // Short decimals: when the digits form an integer m <= 2^53 and the
    // power of ten k is within +-22, both m and 10^|k| are exact doubles, so
    // the one IEEE multiplication or division m * 10^k, m / 10^-k is the
    // correctly rounded value of the text.
    const char* q = p;
    int fraction = 0;
    if (q != end && *q == '.') {
      const char* const first = ++q;
      while (q != end && is_digit(*q)) n = n * 10 + static_cast<unsigned>(*q++ - '0');
      fraction = static_cast<int>(q - first);
      count += q - first;
    }
    int exponent = 0;
    bool exponent_ok = true;
    if (q != end && (*q | 0x20) == 'e') {
      ++q;
      const bool exponent_negative = q != end && *q == '-';
      if (q != end && (*q == '-' || *q == '+')) ++q;
      const char* const first = q;
      while (q != end && is_digit(*q) && q - first < 4) exponent = exponent * 10 + (*q++ - '0');
      exponent_ok = q != first;
      if (exponent_negative) exponent = -exponent;
    }
    if (q == end && exponent_ok && count != 0 && count <= 19 && n <= kExactIntegerLimit) {
      const int k = exponent - fraction;
      if (k >= -22 && k <= 22) [[likely]] {
        const double m = static_cast<double>(n);
        const double v = k < 0 ? m / kPowersOfTen[-k] : m * kPowersOfTen[k];
        return negative ? -v : v;
      }
    }
    // For a text that begins with a digit or a point, the library's syntax
    // (digits with at most one point and at least one digit, then perhaps
    // [eE][+-]digits) is exactly ours without underscores, so when it takes
    // the whole text the text is a valid number and needs no second look.
    double v = 0;
    const auto res = fast_float::from_chars(body, end, v);
    if (res.ec == std::errc() && res.ptr == end && !std::isinf(v)) [[likely]]
      return negative ? -v : v;
  }
  // Underscores, hexadecimal, words, and every error.
  return parse_general(text);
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

Result<double> parse_double(std::string_view text) {
  // The fields of a numeric column are mostly short plain decimals.
  if constexpr (std::endian::native == std::endian::little) {
    double value;
    if (text.size() - 1 < kShortText && parse_short(text.data(), text.size(), value)) [[likely]]
      return value;
  }
  return parse_long(text);
}

}  // namespace base::numtext
