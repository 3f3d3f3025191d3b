// The second stage of text to double: a ScannedNumber to the nearest
// double, ties to even. The exact shortcut is inline; the rest, out of line
// in convert.cpp: fast_float's rounding routines for decimals where the
// shortcut does not apply, the standard library's exact hexadecimal
// conversion for hex.
#pragma once

#include <cstdint>

#include "base/numtext/scan.hpp"

namespace base::numtext::detail {

enum class Verdict : unsigned char {
  kNumber,  // the value is set
  kSyntax,  // the text is no number
  kRange,   // the magnitude rounds beyond the largest finite double
};

// The powers of ten that are exact doubles.
inline constexpr double kPowersOfTen[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                          1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// Every integer up to this one is a double.
inline constexpr std::uint64_t kExactIntegerLimit = std::uint64_t{1} << 53;

// A decimal whose digits are not all in `mantissa`, or whose mantissa or
// power of ten is not an exact double. Without sign.
Verdict decimal_to_double_rounded(const ScannedNumber& n, double& value);

// A ScannedNumber of kind kHex; `last` is the end of its text. Without sign.
Verdict hex_to_double(const ScannedNumber& n, const char* last, double& value);

// A ScannedNumber of kind kDecimal, without its sign.
inline Verdict decimal_to_double(const ScannedNumber& n, double& value) {
  // When the mantissa m <= 2^53 and the power of ten k is within +-22, both
  // m and 10^|k| are exact doubles, so the one IEEE multiplication or
  // division m * 10^k, m / 10^-k is the correctly rounded value.
  if (!n.many_digits && n.mantissa <= kExactIntegerLimit && n.exponent >= -22 && n.exponent <= 22) [[likely]] {
    const auto m = static_cast<double>(n.mantissa);
    value = n.exponent < 0 ? m / kPowersOfTen[-n.exponent] : m * kPowersOfTen[n.exponent];
    return Verdict::kNumber;
  }
  return decimal_to_double_rounded(n, value);
}

#if defined(BASE_NUMTEXT_SSE41)

// A PaddedNumber to its double, with its sign. Made once by a loop, as a
// PaddedScanner is.
struct PaddedConverter {
  // The divisors by scale: 10^k for k digits after the point, 1 for none,
  // negated for a negative text.
  struct Scales {
    double at[64];
  };
  static constexpr Scales kScales = [] {
    Scales s{};
    for (int i = 0; i < 32; ++i) {
      s.at[i] = i < 16 ? kPowersOfTen[i] : 1.0;
      s.at[32 + i] = -s.at[i];
    }
    return s;
  }();

  const Scales* scales = &kScales;
  __m128d high_weights;

  [[gnu::target("sse4.1"), gnu::always_inline]] PaddedConverter() noexcept : high_weights(_mm_setr_pd(1e8, 1)) {}

  [[gnu::target("sse4.1"), gnu::always_inline]] void pin() noexcept { asm("" : "+r"(scales), "+x"(high_weights)); }

  // The halves of `n` as doubles, the high one times 10^8: their sum is m.
  [[gnu::target("sse4.1"), gnu::always_inline]] __m128d weighted(const PaddedNumber& n) const noexcept {
    return _mm_mul_pd(_mm_cvtepi32_pd(n.halves), high_weights);
  }

  // Both halves are exact doubles, and so is high * 10^8 (high * 5^8 <
  // 2^53). With at most 15 digits, m = high * 10^8 + low < 10^15 < 2^53 is
  // exact, and so is 10^k for its k <= 15 digits after the point: the one
  // IEEE division m / ±10^k is the correctly rounded value. With 16 digits
  // there is no point and no sign: the one IEEE addition is the correctly
  // rounded value, and the division by 1 keeps it. Either way the value has
  // the text's sign (-0 for "-0").
  [[gnu::target("sse4.1"), gnu::always_inline]] double convert(const PaddedNumber& n) const noexcept {
    const __m128d parts = weighted(n);
    return _mm_cvtsd_f64(_mm_hadd_pd(parts, parts)) / scales->at[n.scale];
  }

  // Two PaddedNumbers to their doubles at out[0] and out[1], as convert()
  // would: the same additions and divisions, side by side in the lanes of
  // one register, so that one division instruction serves both.
  [[gnu::target("sse4.1"), gnu::always_inline]] void convert_two(const PaddedNumber& a, const PaddedNumber& b,
                                                                 double* out) const noexcept {
    const __m128d a_parts = weighted(a);
    const __m128d b_parts = weighted(b);
    const __m128d divisors = _mm_loadh_pd(_mm_load_sd(&scales->at[a.scale]), &scales->at[b.scale]);
    _mm_storeu_pd(out, _mm_div_pd(_mm_hadd_pd(a_parts, b_parts), divisors));
  }

  // A PaddedNumber times 10^exponent, with its sign, into `value`; false,
  // and `value` left alone, where the shortcut is not exact. Its m is exact
  // (it has at most 15 digits), and when the power of ten k, the exponent
  // less the digits after the point, is within +-22, so is 10^|k|: the one
  // IEEE multiplication m * 10^k or division m / 10^-k is the correctly
  // rounded value.
  [[gnu::target("sse4.1"), gnu::always_inline]] bool convert_exponent(const PaddedNumber& n, int exponent,
                                                                      double& value) const noexcept {
    const unsigned fraction = (n.scale & 31) < 16 ? n.scale & 31 : 0;
    const int k = exponent - static_cast<int>(fraction);
    if (k < -22 || k > 22) return false;
    const __m128d parts = weighted(n);
    const double m = _mm_cvtsd_f64(_mm_hadd_pd(parts, parts));
    const double v = k < 0 ? m / kPowersOfTen[-k] : m * kPowersOfTen[k];
    value = (n.scale & 32) != 0 ? -v : v;
    return true;
  }
};

#endif

}  // namespace base::numtext::detail
