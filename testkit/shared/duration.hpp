// Durations written as on the command line: a sequence of decimal numbers,
// each with an optional fraction and a unit ("300ms", "1.5s", "2h45m",
// "-1.5h"), units "ns", "us" (or "µs", "μs"), "ms", "s", "m", "h". A lone
// "0" needs no unit. The value must fit in a signed 64-bit count of
// nanoseconds.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace testkit::detail {

// The duration, or nothing when the text is malformed or out of range.
std::optional<std::chrono::nanoseconds> parse_duration(std::string_view text);

// The text form of a duration, in the same notation, which parse_duration
// reads back: "0s", "42ns", "1.5µs" (micro sign), "300ms", "1.5s", "2m0s",
// "1h30m0s". Below a second the largest unit under it is used with up to
// three more digits; from a second on, hours and minutes as needed and the
// seconds with up to nine decimals. Trailing zeros of a fraction and a
// fraction of zero are left out.
std::string format_duration(std::chrono::nanoseconds d);

}  // namespace testkit::detail
