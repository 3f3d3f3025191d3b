/*
 * Turns duration text into a signed count of nanoseconds. The parser takes off the sign, adds up
 * number and unit pairs in an unsigned total, and applies the sign last. The digit readers shorten
 * the caller's view in place, so each step starts where the one before stopped.
 */
#include "testkit/duration.hpp"

#include <cstdint>

namespace testkit::detail {
namespace {

constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;  // magnitude of INT64_MIN

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The integer at the start of `s`, consumed; nothing on overflow.
std::optional<std::uint64_t> leading_int(std::string_view& s) {
  std::uint64_t v = 0;
  std::size_t i = 0;
  for (; i < s.size() && is_digit(s[i]); ++i) {
    // Checked before multiplying, so the next line cannot wrap: v is at most 922337203685477580
    // here, and ten times that plus 9 is just one above kLimit, which the second check refuses.
    if (v > (kLimit - 1) / 10) return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(s[i] - '0');
    if (v > kLimit) return std::nullopt;
  }
  s.remove_prefix(i);
  return v;
}

// The digits after a point, consumed, as value / scale. Digits beyond what
// 64 bits hold cannot change the result in nanoseconds and are dropped.
void leading_fraction(std::string_view& s, std::uint64_t& value, double& scale) {
  value = 0;
  scale = 1;
  bool overflow = false;
  std::size_t i = 0;
  for (; i < s.size() && is_digit(s[i]); ++i) {
    // Digits past the limit are still consumed, or they would be left in front of the unit.
    if (overflow) continue;
    if (value > (kLimit - 1) / 10) {
      overflow = true;
      continue;
    }
    const std::uint64_t next = value * 10 + static_cast<std::uint64_t>(s[i] - '0');
    if (next > kLimit) {
      overflow = true;
      continue;
    }
    value = next;
    scale *= 10;
  }
  s.remove_prefix(i);
}

std::optional<std::uint64_t> unit_ns(std::string_view u) {
  if (u == "ns") return 1;
  if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs") return 1'000;
  if (u == "ms") return 1'000'000;
  if (u == "s") return 1'000'000'000;
  if (u == "m") return 60ULL * 1'000'000'000;
  if (u == "h") return 3600ULL * 1'000'000'000;
  return std::nullopt;
}

}  // namespace

std::optional<std::chrono::nanoseconds> parse_duration(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // Tested after the sign is gone, so "-0" and "+0" pass too; "00" does not, for want of a unit.
  if (s == "0") return std::chrono::nanoseconds{0};
  if (s.empty()) return std::nullopt;

  std::uint64_t total = 0;
  // Units may repeat and come in any order.
  while (!s.empty()) {
    if (s[0] != '.' && !is_digit(s[0])) return std::nullopt;
    std::size_t before = s.size();
    const std::optional<std::uint64_t> whole = leading_int(s);
    if (!whole) return std::nullopt;
    const bool has_whole = before != s.size();

    std::uint64_t fraction = 0;
    double scale = 1;
    bool has_fraction = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      before = s.size();
      leading_fraction(s, fraction, scale);
      has_fraction = before != s.size();
    }
    // "1.s" and ".5s" pass; ".s" has no digit on either side and fails.
    if (!has_whole && !has_fraction) return std::nullopt;

    // The unit runs to the next digit or point, so a sign inside the text lands in it: "1h-30m"
    // gives the unit "h-", which is unknown.
    std::size_t i = 0;
    while (i < s.size() && s[i] != '.' && !is_digit(s[i])) ++i;
    if (i == 0) return std::nullopt;  // a number needs its unit
    const std::optional<std::uint64_t> unit = unit_ns(s.substr(0, i));
    if (!unit) return std::nullopt;
    s.remove_prefix(i);

    if (*whole > kLimit / *unit) return std::nullopt;
    std::uint64_t v = *whole * *unit;
    if (fraction > 0) {
      // Float arithmetic only for the fractional part, whose error stays
      // below a nanosecond for every unit.
      v += static_cast<std::uint64_t>(static_cast<double>(fraction) * (static_cast<double>(*unit) / scale));
      if (v > kLimit) return std::nullopt;
    }
    total += v;
    if (total > kLimit) return std::nullopt;
  }
  if (negative) {
    // This magnitude has no positive int64_t counterpart to negate, so it is returned directly.
    if (total == kLimit) return std::chrono::nanoseconds{INT64_MIN};
    return std::chrono::nanoseconds{-static_cast<std::int64_t>(total)};
  }
  if (total == kLimit) return std::nullopt;
  return std::chrono::nanoseconds{static_cast<std::int64_t>(total)};
}

}  // namespace testkit::detail
