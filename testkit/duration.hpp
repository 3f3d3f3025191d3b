// Durations written as on the command line: a sequence of decimal numbers,
// each with an optional fraction and a unit ("300ms", "1.5s", "2h45m",
// "-1.5h"), units "ns", "us" (or "µs", "μs"), "ms", "s", "m", "h". A lone
// "0" needs no unit. The value must fit in a signed 64-bit count of
// nanoseconds.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace testkit::detail {

// The duration, or nothing when the text is malformed or out of range.
std::optional<std::chrono::nanoseconds> parse_duration(std::string_view text);

}  // namespace testkit::detail
