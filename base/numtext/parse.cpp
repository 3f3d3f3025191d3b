// Text to double: the scan (scan.hpp), then the conversion (convert.hpp),
// and the error values; one text at a time, or a batch of padded ones.
#include <algorithm>
#include <bit>
#include <cstdint>
#include <limits>
#include <string>

#include "base/dispatch.hpp"
#include "base/numtext.hpp"
#include "base/numtext/batch.hpp"
#include "base/numtext/convert.hpp"
#include "base/numtext/scan.hpp"
#include "base/quote.hpp"

namespace base::numtext {
namespace {

using detail::NumberKind;
using detail::Verdict;

constexpr std::string_view kParseContext = "numtext.parse_double: parsing ";

// Read before main, so that a value of TALLY_DISPATCH that is no tier
// stops the program on every processor, also where there is nothing to cap.
[[maybe_unused]] const dispatch::Tier kCapAtStart = dispatch::cap();

[[gnu::cold, gnu::noinline]] Error parse_error(std::string_view text, const Kind& reason) {
  std::string message(kParseContext);
  append_quoted(message, text);
  message += ": ";
  message += reason.message();
  return wrap(std::move(message), reason);
}

// Every text that the short scan does not take. Kept out of line so that
// the short path needs few registers.
[[gnu::noinline]] Verdict convert_scanned(std::string_view text, double& value) {
  const char* const last = text.data() + text.size();
  const detail::ScannedNumber n = detail::scan_number(text.data(), last);
  double v;
  Verdict verdict = Verdict::kNumber;
  switch (n.kind) {
    case NumberKind::kDecimal: verdict = detail::decimal_to_double(n, v); break;
    case NumberKind::kHex: verdict = detail::hex_to_double(n, last, v); break;
    case NumberKind::kInfinity: v = std::numeric_limits<double>::infinity(); break;
    case NumberKind::kNaN: v = std::numeric_limits<double>::quiet_NaN(); break;
    case NumberKind::kInvalid: return Verdict::kSyntax;
  }
  if (verdict == Verdict::kNumber) value = n.negative ? -v : v;
  return verdict;
}

[[gnu::always_inline]] inline Verdict convert(std::string_view text, double& value) {
  // The fields of a numeric column are mostly short plain decimals. At most
  // eight digits make an integer m < 10^8, an exact double, and the point
  // makes a division by 10^k (k < 8), also exact: the one IEEE division
  // m / 10^k is then the correctly rounded value of the text.
  // The short scan reads the text as one little-endian word (its first byte
  // lowest); a big-endian machine takes the general path for every text,
  // which gives the same values, only slower.
  if constexpr (std::endian::native == std::endian::little) {
    detail::ShortNumber s;
    if (text.size() - 1 < detail::kShortText && detail::scan_short(text.data(), text.size(), s)) [[likely]] {
      const double v = static_cast<double>(s.mantissa) / detail::kPowersOfTen[s.fraction];
      // The sign goes on as a bit, not as a branch.
      value = std::bit_cast<double>(std::bit_cast<std::uint64_t>(v) | static_cast<std::uint64_t>(s.negative) << 63);
      return Verdict::kNumber;
    }
  }
  return convert_scanned(text, value);
}

}  // namespace

Result<double> parse_double(std::string_view text) {
  double value = 0;
  switch (convert(text, value)) {
    case Verdict::kNumber: return value;
    case Verdict::kSyntax: return parse_error(text, ErrSyntax);
    case Verdict::kRange: break;
  }
  return parse_error(text, ErrRange);
}

bool read_double(std::string_view text, double& value) { return convert(text, value) == Verdict::kNumber; }

namespace detail {

std::size_t read_padded_doubles_plain(std::span<const std::string_view> texts, double* out) {
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (convert(texts[i], out[i]) != Verdict::kNumber) [[unlikely]]
      return i;
  }
  return texts.size();
}

#if defined(BASE_NUMTEXT_SSE41)

bool have_sse41() noexcept {
  static const bool kYes = dispatch::allows(dispatch::Tier::kSse41) && __builtin_cpu_supports("sse4.1");
  return kYes;
}

// The run of texts from `text` that the 16-byte scan takes, up to `end`;
// returns where it stopped. No call in the loop, so that the constants of
// the scanner and the converter stay in registers. Groups of texts are
// scanned first and converted after: the scan and the conversion of one
// text are one chain of latencies (some 60 cycles, ending in the division),
// and halves of it let the processor overlap twice as many texts.
[[gnu::target("sse4.1"), gnu::always_inline]] inline const std::string_view* read_padded_run(
    PaddedScanner scanner, PaddedConverter converter, const std::string_view* text, const std::string_view* const end,
    double* out) noexcept {
  // Into registers for the run, whatever the caller keeps them in.
  scanner.pin();
  converter.pin();
  constexpr std::size_t kGroup = 16;
  PaddedNumber scanned[kGroup];
  while (text != end) {
    const std::size_t group = std::min(kGroup, static_cast<std::size_t>(end - text));
    std::size_t taken = 0;
    for (; taken < group; ++taken) {
      const std::string_view t = text[taken];
      if (t.size() - 1 >= kPaddedText || !scanner.scan(t.data(), t.size(), scanned[taken])) [[unlikely]]
        break;
    }
    std::size_t i = 0;
    for (; i + 1 < taken; i += 2) converter.convert_two(scanned[i], scanned[i + 1], out + i);
    if (i < taken) out[i] = converter.convert(scanned[i]);
    text += taken;
    out += taken;
    if (taken != group) break;
  }
  return text;
}

bool have_avx2() noexcept {
  static const bool kYes = dispatch::allows(dispatch::Tier::kAvx2) && __builtin_cpu_supports("avx2") &&
                           __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2");
  return kYes;
}

[[gnu::target("sse4.1"), gnu::always_inline]] inline std::size_t read_padded_batch(
    std::span<const std::string_view> texts, double* out) {
  const PaddedScanner scanner;
  const PaddedConverter converter;
  const std::string_view* const first = texts.data();
  const std::string_view* const end = first + texts.size();
  for (const std::string_view* text = first;;) {
    text = read_padded_run(scanner, converter, text, end, out + (text - first));
    if (text == end) return texts.size();
    const auto i = static_cast<std::size_t>(text - first);
    PaddedNumber n;
    int exponent;
    if (text->size() - 1 >= kPaddedText || !scanner.scan_exponent(text->data(), text->size(), n, exponent) ||
        !converter.convert_exponent(n, exponent, out[i])) {
      if (convert_scanned(*text, out[i]) != Verdict::kNumber) return i;
    }
    ++text;
  }
}

[[gnu::target("sse4.1")]] std::size_t read_padded_doubles_sse41(std::span<const std::string_view> texts, double* out) {
  return read_padded_batch(texts, out);
}

// The same code in the three-operand encoding, with the bit instructions.
[[gnu::target("avx2,bmi,bmi2")]] std::size_t read_padded_doubles_avx2(std::span<const std::string_view> texts,
                                                                      double* out) {
  return read_padded_batch(texts, out);
}

#else

bool have_sse41() noexcept { return false; }
bool have_avx2() noexcept { return false; }

std::size_t read_padded_doubles_avx2(std::span<const std::string_view> texts, double* out) {
  return read_padded_doubles_plain(texts, out);
}

std::size_t read_padded_doubles_sse41(std::span<const std::string_view> texts, double* out) {
  return read_padded_doubles_plain(texts, out);
}

#endif

}  // namespace detail

std::size_t read_padded_doubles(std::span<const std::string_view> texts, double* out) {
  if (detail::have_avx2()) return detail::read_padded_doubles_avx2(texts, out);
  return detail::have_sse41() ? detail::read_padded_doubles_sse41(texts, out)
                              : detail::read_padded_doubles_plain(texts, out);
}

}  // namespace base::numtext
