/*
 * Writes numbers, second counts and UTC times as text into a buffer the caller owns, and reads the
 * system clock. format_decimal produces the digits for format_seconds and format_utc, which append
 * piece by piece at a running length. No terminating null is written, so the returned length alone
 * marks the end of the text.
 */
#include "testkit/shared/encode.hpp"

#include <ctime>

namespace testkit::detail {
namespace {

constexpr std::uint64_t kPow10[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000, 1000000000};

// The civil date of a day counted from 1970-01-01, in the proleptic
// Gregorian calendar, by eras of 400 years (146097 days) that start on
// March 1 so that the leap day ends a year.
struct Date {
  std::int64_t year;
  unsigned month;
  unsigned day;
};
Date civil_from_days(std::int64_t z) noexcept {
  z += 719468;  // days from 0000-03-01 to 1970-01-01
  // Division truncates toward zero, so negative days are shifted first to round down: -1 gives era
  // -1, not 0.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // Leap days are taken out before dividing by 365, so the last day of an era, 146096, gives year
  // 399 and not 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned day = doy - (153 * mp + 2) / 5 + 1;
  const unsigned month = mp < 10 ? mp + 3 : mp - 9;
  return {static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

}  // namespace

std::size_t format_decimal(char* buf, std::uint64_t v, int width) noexcept {
  char digits[20];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  while (n < width && n < 20) digits[n++] = '0';
  for (int i = 0; i < n; ++i) buf[i] = digits[n - 1 - i];
  return static_cast<std::size_t>(n);
}

std::size_t format_seconds(char* buf, std::int64_t ns, int decimals) noexcept {
  if (ns < 0) ns = 0;
  if (decimals < 0) decimals = 0;
  if (decimals > 9) decimals = 9;
  const std::uint64_t unit = kPow10[9 - decimals];
  // Rounding the whole count before it is split lets a carry reach the seconds: 999600000 ns with
  // 3 decimals is 1000 ticks, written 1.000.
  const std::uint64_t ticks = (static_cast<std::uint64_t>(ns) + unit / 2) / unit;
  const std::uint64_t scale = kPow10[decimals];
  std::size_t n = format_decimal(buf, ticks / scale, 1);
  if (decimals > 0) {
    buf[n++] = '.';
    n += format_decimal(buf + n, ticks % scale, decimals);
  }
  return n;
}

std::size_t format_utc(char* buf, std::int64_t unix_ns, int fraction_digits, bool zone) noexcept {
  constexpr std::int64_t kSecond = 1'000'000'000;
  std::int64_t secs = unix_ns / kSecond;
  std::int64_t frac = unix_ns % kSecond;
  // -1 ns becomes second -1 plus 999999999 ns, then day -1 plus 86399 s: 1969-12-31T23:59:59.
  if (frac < 0) {
    frac += kSecond;
    --secs;
  }
  std::int64_t days = secs / 86400;
  std::int64_t rest = secs % 86400;
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  const Date d = civil_from_days(days);
  std::size_t n = format_decimal(buf, static_cast<std::uint64_t>(d.year < 0 ? 0 : d.year), 4);
  const auto two = [&](char sep, std::uint64_t v) {
    buf[n++] = sep;
    n += format_decimal(buf + n, v, 2);
  };
  two('-', d.month);
  two('-', d.day);
  two('T', static_cast<std::uint64_t>(rest / 3600));
  two(':', static_cast<std::uint64_t>(rest / 60 % 60));
  two(':', static_cast<std::uint64_t>(rest % 60));
  if (fraction_digits > 9) fraction_digits = 9;
  if (fraction_digits > 0) {
    buf[n++] = '.';
    // Cut off, not rounded, so the fraction cannot carry into the seconds already written.
    n += format_decimal(buf + n, static_cast<std::uint64_t>(frac) / kPow10[9 - fraction_digits], fraction_digits);
  }
  if (zone) buf[n++] = 'Z';
  return n;
}

std::int64_t wall_clock_ns() noexcept {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

}  // namespace testkit::detail
