#include "testkit/shared/duration.hpp"

#include <cstdint>
#include <string>

namespace testkit::detail {
namespace {

constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;  // magnitude of INT64_MIN

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The integer at the start of `s`, consumed; nothing on overflow.
std::optional<std::uint64_t> leading_int(std::string_view& s) {
  std::uint64_t v = 0;
  std::size_t i = 0;
  for (; i < s.size() && is_digit(s[i]); ++i) {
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

// One "<number><unit>" element from the front of `s`, in nanoseconds, and
// `s` past it; nothing when there is none or it exceeds kLimit.
std::optional<std::uint64_t> leading_element(std::string_view& s) {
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
  if (!has_whole && !has_fraction) return std::nullopt;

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
  return v;
}

}  // namespace

std::optional<std::chrono::nanoseconds> parse_duration(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::nanoseconds{0};
  if (s.empty()) return std::nullopt;

  std::uint64_t total = 0;
  while (!s.empty()) {
    const std::optional<std::uint64_t> element = leading_element(s);
    if (!element) return std::nullopt;
    total += *element;
    if (total > kLimit) return std::nullopt;
  }
  if (negative) {
    if (total == kLimit) return std::chrono::nanoseconds{INT64_MIN};
    return std::chrono::nanoseconds{-static_cast<std::int64_t>(total)};
  }
  if (total == kLimit) return std::nullopt;
  return std::chrono::nanoseconds{static_cast<std::int64_t>(total)};
}

namespace {

// "<whole>[.<fraction>]" of v / 10^digits, the fraction without trailing zeros.
std::string decimal(std::uint64_t v, int digits) {
  std::uint64_t scale = 1;
  for (int i = 0; i < digits; ++i) scale *= 10;
  std::string out = std::to_string(v / scale);
  std::uint64_t frac = v % scale;
  if (frac == 0) return out;
  int width = digits;
  while (frac % 10 == 0) {
    frac /= 10;
    --width;
  }
  const std::string f = std::to_string(frac);
  out += '.';
  out.append(static_cast<std::size_t>(width) - f.size(), '0');
  out += f;
  return out;
}

}  // namespace

std::string format_duration(std::chrono::nanoseconds d) {
  const bool negative = d.count() < 0;
  // Unsigned, so that the magnitude of the most negative value fits.
  const std::uint64_t u =
      negative ? std::uint64_t{0} - static_cast<std::uint64_t>(d.count()) : static_cast<std::uint64_t>(d.count());
  std::string out = negative ? "-" : "";
  constexpr std::uint64_t kMicro = 1'000;
  constexpr std::uint64_t kMilli = 1'000'000;
  constexpr std::uint64_t kSecond = 1'000'000'000;
  if (u == 0) return "0s";
  if (u < kMicro) return out + std::to_string(u) + "ns";
  if (u < kMilli) return out + decimal(u, 3) + "\xC2\xB5s";
  if (u < kSecond) return out + decimal(u, 6) + "ms";
  const std::uint64_t minutes = u / kSecond / 60;
  if (minutes >= 60) out += std::to_string(minutes / 60) + "h";
  if (minutes > 0) out += std::to_string(minutes % 60) + "m";
  out += decimal(u - minutes * 60 * kSecond, 9) + "s";
  return out;
}

}  // namespace testkit::detail
