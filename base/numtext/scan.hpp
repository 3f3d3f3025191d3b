// The first stage of text to double: one pass over the text that checks its
// syntax and gathers what the conversion needs, into a ScannedNumber.
//
// The scan reads each byte once, and nothing outside [first, last), except
// the padded scan, which reads 16 bytes from first and ignores those past
// last. It decides the syntax alone (numtext.hpp states it); the stages after it
// convert, and never judge the text again.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define BASE_NUMTEXT_SSE41 1
#endif

namespace base::numtext::detail {

enum class NumberKind : unsigned char {
  kInvalid,   // not a number
  kDecimal,   // [+-] digits [. digits] [e [+-] digits]
  kHex,       // [+-] 0x hex digits [. hex digits] p [+-] digits
  kInfinity,  // [+-] inf | infinity
  kNaN,       // nan
};

// Saturation of written exponents: beyond any exponent that matters and
// beyond the most that the digits of any text in memory can shift it, so a
// saturated exponent keeps its verdict (zero or out of range) and no sum
// overflows.
inline constexpr std::int64_t kExponentCap = 1'000'000'000'000'000;

// Decimal numbers of at most this many digits fit a 64-bit mantissa whole.
inline constexpr int kMantissaDigits = 19;

struct ScannedNumber {
  NumberKind kind = NumberKind::kInvalid;
  bool negative = false;
  // Digits were separated by underscores: the digit texts below hold them.
  bool underscores = false;
  // Decimal: more than kMantissaDigits significant digits, of which
  // `mantissa` holds the first ones (the value is then not exact).
  bool many_digits = false;
  // Decimal: the value is mantissa * 10^exponent (exactly, unless
  // many_digits). Hex: the written power of two, saturated.
  std::uint64_t mantissa = 0;
  std::int64_t exponent = 0;
  // The mantissa text: digits before the point, and those after it (empty
  // when there is no point); for hex without the 0x prefix.
  const char* integer = nullptr;
  std::size_t integer_size = 0;
  const char* fraction = nullptr;
  std::size_t fraction_size = 0;
  // Hex: no digit is other than zero; and, when some is, roughly the power
  // of two of the leading digit (within 4 of it), exponent included.
  bool hex_zero = true;
  std::int64_t hex_magnitude = 0;
};

constexpr bool is_digit(char c) noexcept { return static_cast<unsigned char>(c - '0') < 10; }

constexpr bool is_hex_digit(char c) noexcept { return is_digit(c) || static_cast<unsigned char>((c | 0x20) - 'a') < 6; }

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

// The exponent digits [p, end) (validated: [+-] digits and underscores),
// saturated at kExponentCap.
inline std::int64_t read_exponent(const char* p, const char* end) noexcept {
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  std::int64_t e = 0;
  for (; p != end; ++p) {
    if (*p == '_') continue;
    if (e < kExponentCap) e = e * 10 + (*p - '0');
  }
  return negative ? -e : e;
}

// The mantissa and exponent of the decimal digits [integer, integer_end)
// and [fraction, fraction_end) (digits and underscores only), times
// 10^written.
void gather_decimal(ScannedNumber& n, std::int64_t written) noexcept;
// Scans what the fast loop of scan_number does not take: underscores,
// hex, long mantissas, words, and every error.
ScannedNumber scan_number_slow(const char* first, const char* last) noexcept;

// The exponent at p ("e" or "E", a sign, digits) of a text that it ends at
// `last`, added to `exponent`; false, and `exponent` as it was, when the
// bytes from p are no such exponent.
[[gnu::always_inline]] inline bool add_exponent(const char* p, const char* last, std::int64_t& exponent) noexcept {
  if ((*p | 0x20) != 'e') return false;
  const char* q = p + 1;
  if (q != last && (*q == '+' || *q == '-')) ++q;
  if (q == last || !is_digit(*q)) return false;
  std::int64_t e = 0;
  while (q != last && is_digit(*q)) e = e * 10 + (*q++ - '0');
  if (q != last) return false;
  exponent += p[1] == '-' ? -e : e;
  return true;
}

// Scans [first, last). The loop here takes the common shape, a short plain
// decimal without underscores, and hands every other text to the full scan.
inline ScannedNumber scan_number(const char* first, const char* last) noexcept {
  ScannedNumber n;
  const char* p = first;
  if (p != last && (*p == '-' || *p == '+')) n.negative = *p++ == '-';
  // Up to kMantissaDigits bytes of digits and point cannot overflow.
  if (last - p > kMantissaDigits || p == last) [[unlikely]]
    return scan_number_slow(first, last);
  const char* const body = p;
  std::uint64_t m = 0;
  while (p != last && is_digit(*p)) m = m * 10 + static_cast<unsigned>(*p++ - '0');
  const char* const integer_end = p;
  const char* fraction = p;
  if (p != last && *p == '.') {
    fraction = ++p;
    while (p != last && is_digit(*p)) m = m * 10 + static_cast<unsigned>(*p++ - '0');
  }
  std::int64_t exponent = fraction - p;
  if (p != last) [[unlikely]] {
    // An exponent, or anything else; a point with no digit on either side is
    // no number.
    if ((integer_end == body && p == fraction) || !add_exponent(p, last, exponent)) {
      return scan_number_slow(first, last);
    }
  } else if (integer_end == body && p == fraction) [[unlikely]] {
    return scan_number_slow(first, last);
  }
  n.kind = NumberKind::kDecimal;
  n.mantissa = m;
  n.exponent = exponent;
  n.integer = body;
  n.integer_size = static_cast<std::size_t>(integer_end - body);
  const bool has_point = integer_end != fraction;
  n.fraction = has_point ? fraction : nullptr;
  n.fraction_size = has_point ? static_cast<std::size_t>(p - fraction) : 0;
  return n;
}

// A short plain decimal: [+-] up to 8 digits with at most one point.
struct ShortNumber {
  std::uint32_t mantissa;  // below 10^8
  unsigned fraction;       // digits after the point, below 8
  bool negative;
};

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

// The scan of a text of 1 to 8 bytes of the form [+-] digits with at most
// one point and at least one digit, into `out`: its value is out.mantissa /
// 10^out.fraction; false for any other text (and then the full scan decides).
// No branch depends on the text's shape (sign or none, point or none, how
// many digits).
inline bool scan_short(const char* p, std::size_t size, ShortNumber& out) noexcept {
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
  out.mantissa = eight_digits(values << shift);
  out.fraction = fraction;
  out.negative = negative;
  return true;
}

// Padded texts of at most this many bytes take the 16-byte scan.
inline constexpr std::size_t kPaddedText = 16;

#if defined(BASE_NUMTEXT_SSE41)

// A padded plain decimal, [+-] digits with at most one point, in 16 bytes
// at most, as two halves of its digits: the value is (high * 10^8 + low)
// divided by the scale. Only a text of 16 digits, no sign and no point, has
// 16 digits; the others have at most 15.
struct PaddedNumber {
  __m128i halves;  // 32-bit lanes: high (8 digits), low (8 digits)
  // Where the divisor is in PaddedConverter::kScales (convert.hpp): the digits after
  // the point (below 16), or from 16 to 31 when there is no point; plus 32
  // when the text is negative.
  unsigned scale;
};

// What the 16-byte scan reads besides the text: its constants, and tables
// of windows and masks. A loop makes them once, so that they stay in
// registers (pin() keeps the compiler from reloading each from memory in
// every pass).
struct PaddedScanner {
  // Windows of 16 bytes, loaded from an offset. The ramp from n gives lane
  // j the index j + n - 16, with the high bit set (a zero lane in a
  // shuffle) where that is negative; `below` from k sets the lanes below
  // 16 - k (none for k >= 16).
  struct Tables {
    signed char ramp[32];
    signed char below[48];
    // The bytes of a text of n bytes, one bit each.
    std::uint16_t field[kPaddedText + 1];
    // By the first byte: the bits of the bytes that must be digits or the
    // point (all but byte 0 when it is a sign), and above them 32 << 16
    // for '-'.
    std::uint32_t lead[256];
  };
  alignas(64) static constexpr Tables kTables = [] {
    Tables t{};
    for (int i = 0; i < 32; ++i) t.ramp[i] = static_cast<signed char>(i - 16);
    for (int i = 0; i < 16; ++i) t.below[i] = -1;
    for (unsigned n = 0; n <= kPaddedText; ++n) t.field[n] = static_cast<std::uint16_t>((1u << n) - 1);
    for (auto& l : t.lead) l = 0xFFFF;
    t.lead[static_cast<unsigned char>('+')] = 0xFFFE;
    t.lead[static_cast<unsigned char>('-')] = 0xFFFE | 32u << 16;
    return t;
  }();

  const Tables* tables = &kTables;
  __m128i zero_char;
  __m128i nine;
  __m128i point;
  __m128i tens;
  __m128i hundreds;
  __m128i ten_thousands;

  [[gnu::target("sse4.1"), gnu::always_inline]] PaddedScanner() noexcept
      : zero_char(_mm_set1_epi8('0')),
        nine(_mm_set1_epi8(9)),
        point(_mm_set1_epi8('.')),
        tens(_mm_setr_epi8(10, 1, 10, 1, 10, 1, 10, 1, 10, 1, 10, 1, 10, 1, 10, 1)),
        hundreds(_mm_setr_epi16(100, 1, 100, 1, 100, 1, 100, 1)),
        ten_thousands(_mm_setr_epi16(10000, 1, 10000, 1, 10000, 1, 10000, 1)) {}

  [[gnu::target("sse4.1"), gnu::always_inline]] void pin() noexcept {
    asm("" : "+r"(tables), "+x"(zero_char), "+x"(nine), "+x"(point), "+x"(tens), "+x"(hundreds), "+x"(ten_thousands));
  }

  // The scan of a text of 1 to kPaddedText bytes of the form [+-] digits
  // with at most one point and at least one digit, into `out`; false for
  // any other text (and then the full scan decides). Reads the 16 bytes at
  // p, which must be readable; those past `size` do not count. No branch
  // depends on the text's shape once it is taken.
  [[gnu::target("sse4.1"), gnu::always_inline]] bool scan(const char* p, std::size_t size,
                                                          PaddedNumber& out) const noexcept {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const unsigned field = tables->field[size];
    const unsigned lead = tables->lead[static_cast<unsigned char>(p[0])];
    // A byte is a digit when its distance from '0', unsigned, is at most 9.
    const __m128i values = _mm_sub_epi8(v, zero_char);
    const __m128i is_digit = _mm_cmpeq_epi8(_mm_min_epu8(values, nine), values);
    const auto digit_bits = static_cast<unsigned>(_mm_movemask_epi8(is_digit));
    const unsigned point_bits = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, point))) & field;
    // Every byte a digit, the point or the leading sign (byte 0, which then
    // is neither); one point at most; a digit at least.
    if ((~(digit_bits | point_bits) & field & lead) != 0 || (point_bits & (point_bits - 1)) != 0 ||
        (digit_bits & field) == 0)
      return false;

    // k: the digits after the point; with no point the point is taken to
    // be at 16, and k comes out between 16 and 31.
    const auto n = static_cast<unsigned>(size);
    const auto point_at = static_cast<unsigned>(std::countr_zero(point_bits | 1u << 16));
    const unsigned k = (n - 1 - point_at) & 31;
    // Lane j of the result takes the digit 15 - j places from the last
    // one: byte j + n - 16 for the digits after the point, one byte lower
    // for those before it (lanes j < 16 - k, none when k >= 16). Lanes
    // below the first digit take the sign, which the mask makes zero, or a
    // negative index.
    const __m128i index = _mm_add_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(tables->ramp + n)),
                                       _mm_loadu_si128(reinterpret_cast<const __m128i*>(tables->below + k)));
    const __m128i d = _mm_shuffle_epi8(_mm_and_si128(values, is_digit), index);

    // Pairs, quadruples, then two halves of eight digits, each step one
    // multiply-add of adjacent lanes; no step overflows its lanes (99,
    // 9999, 99999999).
    const __m128i quads = _mm_madd_epi16(_mm_maddubs_epi16(d, tens), hundreds);
    out.halves = _mm_madd_epi16(_mm_packus_epi32(quads, quads), ten_thousands);
    out.scale = k | lead >> 16;
    return true;
  }

  // The scan of a text of 1 to kPaddedText bytes of the form m e d, where m
  // is a text that scan() takes, e is 'e' or 'E' and d is [+-] one to three
  // digits: m into `out`, the power of ten d into `exponent`; false for any
  // other text. Reads as scan() does.
  [[gnu::target("sse4.1"), gnu::always_inline]] bool scan_exponent(const char* p, std::size_t size, PaddedNumber& out,
                                                                   int& exponent) const noexcept {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const unsigned letters = static_cast<unsigned>(_mm_movemask_epi8(
                                 _mm_cmpeq_epi8(_mm_or_si128(v, _mm_set1_epi8(0x20)), _mm_set1_epi8('e')))) &
                             tables->field[size];
    // The first letter ends m (a second one is no digit of d); none there
    // leaves an empty m, which scan() does not take.
    const auto at = static_cast<std::size_t>(std::countr_zero(letters | 1u << 16));
    if (at >= size || !scan(p, at, out)) return false;
    const char* q = p + at + 1;
    const char* const last = p + size;
    bool negative = false;
    if (q != last && (*q == '+' || *q == '-')) negative = *q++ == '-';
    if (q == last || last - q > 3) return false;
    int e = 0;
    for (; q != last; ++q) {
      if (!is_digit(*q)) return false;
      e = e * 10 + (*q - '0');
    }
    exponent = negative ? -e : e;
    return true;
  }
};

#endif

}  // namespace base::numtext::detail
