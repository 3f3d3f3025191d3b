// Number text: doubles to text and text to doubles.
//
// By stage, under base/numtext/: format.cpp writes doubles; scan.hpp reads a
// text once into a scanned number (its syntax decided there alone),
// convert.hpp rounds that to a double (exact shortcuts first, then
// fast_float's rounding routines, or the standard library's exact hex
// conversion), and parse.cpp joins the two and makes the errors, for one
// text or for a batch of padded texts (its two loops in batch.hpp).
//
// Text form of a double (`write_double`, `append_double`, `format_double`):
//   * the digits are the shortest string that reads back to the same double,
//     and among strings of that length the one nearest the exact value;
//   * with X the decimal exponent of the first significant digit, the
//     exponent form d[.ddd]e±XX (at least two exponent digits) is used when
//     X < -4 or X >= 6, the plain form otherwise (no trailing zeros, no
//     point for whole numbers); the choice depends on X alone;
//   * "-" before negative values, "-0" for negative zero, "+Inf", "-Inf",
//     and "NaN" whatever the sign.
//
// Text to double (`parse_double`): the whole text must be one number:
//   * decimal: [+-] digits with at most one point and at least one digit,
//     optionally [eE][+-]digits;
//   * hexadecimal: [+-] 0x|0X hex digits with at most one point, and a
//     mandatory [pP][+-]decimal digits exponent;
//   * [+-]inf, [+-]infinity, nan, in any case.
//   Underscores may stand only between two digits, or between the 0x prefix
//   and a digit. The value is correctly rounded (ties to even) for any number
//   of digits; a magnitude beyond the largest finite double is an error
//   ("value out of range"), a magnitude below the smallest subnormal becomes
//   zero of its sign.
//   Errors read "numtext.parse_double: parsing <%q of the text>: <reason>",
//   whose cause is ErrSyntax or ErrRange. Anything left over after a number
//   is ErrSyntax, even when the number itself is out of range.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace base::numtext {

inline constinit const Kind ErrSyntax{"invalid syntax"};
inline constinit const Kind ErrRange{"value out of range"};

// Room enough for the text form of any double.
inline constexpr std::size_t kMaxDoubleText = 32;

// Writes the text form of `value` to `out` (at least kMaxDoubleText bytes)
// and returns one past its last byte.
char* write_double(char* out, double value) noexcept;

// Appends the text form of `value` to `out`.
void append_double(std::string& out, double value);

// The text form of `value`.
std::string format_double(double value);

// Reads one number; see above.
Result<double> parse_double(std::string_view text);

// As parse_double, for callers that need the error only when there is one:
// true and `value` set when `text` is a number; false, and `value` left
// alone, when parse_double(text) would give an error.
bool read_double(std::string_view text, double& value);

// The padding that read_padded_doubles may read from the start of each text.
inline constexpr std::size_t kTextPadding = 16;

// Converts texts[0], texts[1], ... into out[0], out[1], ... in order while
// each is a number (as read_double decides, bit for bit) and returns how
// many were: texts.size() when all were, else the index of the first that is
// not (out[i] from there on untouched).
// Precondition: for each text of 1 to kTextPadding bytes, the kTextPadding
// bytes from its data() may be read (the bytes past the text are ignored,
// whatever they are). Empty texts and longer ones are read only within their
// bounds (an empty text may have data() == nullptr).
// Not noexcept: a text with underscores may take an allocation.
std::size_t read_padded_doubles(std::span<const std::string_view> texts, double* out);

}  // namespace base::numtext
