#include "base/quote.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>

#include "base/utf8.hpp"

namespace base {
namespace {

struct PrintableRange16 {
  std::uint16_t lo, hi;
};
struct PrintableRange32 {
  std::uint32_t lo, hi;
};

#include "printable_table.inc"

// The binary search relies on each list being sorted, disjoint and, since
// the generator merges neighbours, never adjacent.
template <typename Range, std::size_t N>
constexpr bool well_formed(const Range (&ranges)[N], std::uint32_t min, std::uint32_t max) {
  for (std::size_t i = 0; i < N; ++i) {
    if (ranges[i].lo > ranges[i].hi || ranges[i].lo < min || ranges[i].hi > max) return false;
    if (i > 0 && std::uint32_t{ranges[i - 1].hi} + 1 >= ranges[i].lo) return false;
  }
  return true;
}
static_assert(well_formed(kPrintableBmp, 0x0000, 0xFFFF));
static_assert(well_formed(kPrintableAstral, 0x10000, 0x10FFFF));

template <typename Range, std::size_t N>
constexpr bool in_table(const Range (&ranges)[N], std::uint32_t c) noexcept {
  // The first range that does not end before c is the only one that can hold it.
  const Range* it = std::lower_bound(std::begin(ranges), std::end(ranges), c,
                                     [](const Range& r, std::uint32_t v) { return r.hi < v; });
  return it != std::end(ranges) && it->lo <= c;
}

constexpr bool latin1_printable(std::uint32_t c) noexcept {
  return (c >= 0x20 && c <= 0x7E) || (c >= 0xA1 && c <= 0xFF && c != 0xAD);
}

// The fast path for the first 256 code points must say what the table says.
constexpr bool latin1_agrees_with_table() {
  for (std::uint32_t c = 0; c < 0x100; ++c) {
    if (latin1_printable(c) != in_table(kPrintableBmp, c)) return false;
  }
  return true;
}
static_assert(latin1_agrees_with_table());

// Bytes copied unchanged without decoding: printable ASCII except `"` and `\`.
constexpr std::array<bool, 256> kPlainByte = [] {
  std::array<bool, 256> plain{};
  for (std::size_t b = 0x20; b < 0x7F; ++b) plain[b] = b != '"' && b != '\\';
  return plain;
}();

// Word-at-a-time form of kPlainByte: true when all eight bytes of `w` are
// plain. Each test below is exact as a whole-word "any byte" answer, which is
// all that is asked of it (borrows may mark the wrong byte, never a wrong word).
constexpr bool all_plain(std::uint64_t w) noexcept {
  constexpr std::uint64_t kOnes = 0x0101010101010101;
  constexpr std::uint64_t kHigh = 0x8080808080808080;
  const auto has_zero = [](std::uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  const std::uint64_t below_space = (w - kOnes * 0x20) & ~w & kHigh;
  const std::uint64_t special =
      has_zero(w ^ (kOnes * '"')) | has_zero(w ^ (kOnes * '\\')) | has_zero(w ^ (kOnes * 0x7F));
  return ((w & kHigh) | below_space | special) == 0;
}

constexpr bool all_plain_agrees_with_bytes() {
  for (int pos = 0; pos < 8; ++pos) {
    for (std::uint64_t b = 0; b < 256; ++b) {
      const std::uint64_t w = (0x6161616161616161 & ~(std::uint64_t{0xFF} << 8 * pos)) | b << 8 * pos;
      if (all_plain(w) != kPlainByte[b]) return false;
    }
  }
  return true;
}
static_assert(all_plain_agrees_with_bytes());

// The end of the run of plain bytes starting at s[i].
std::size_t skip_plain(std::string_view s, std::size_t i) noexcept {
  for (; s.size() - i >= 8; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    if (!all_plain(w)) break;
  }
  while (i < s.size() && kPlainByte[static_cast<unsigned char>(s[i])]) ++i;
  return i;
}

constexpr char kHexDigits[] = "0123456789abcdef";

void append_hex(std::string& out, char letter, std::uint32_t value, int digits) {
  out.push_back('\\');
  out.push_back(letter);
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) {
    out.push_back(kHexDigits[(value >> shift) & 0xF]);
  }
}

// Escape of an ASCII byte that is not a plain byte.
void append_ascii_escape(std::string& out, unsigned char b) {
  static constexpr char kControlLetters[] = "abtnvfr";  // bytes 7 to 13
  if (b == '"' || b == '\\') {
    out.push_back('\\');
    out.push_back(static_cast<char>(b));
  } else if (b >= 7 && b <= 13) {
    out.push_back('\\');
    out.push_back(kControlLetters[b - 7]);
  } else {
    append_hex(out, 'x', b, 2);
  }
}

}  // namespace

bool is_printable(char32_t code_point) noexcept {
  const std::uint32_t c = code_point;
  if (c < 0x100) return latin1_printable(c);
  if (c <= 0xFFFF) return in_table(kPrintableBmp, c);
  return in_table(kPrintableAstral, c);
}

void append_quoted(std::string& out, std::string_view text) {
  // Escapes are rare; reserving for the unescaped form saves regrowth in the common case.
  out.reserve(out.size() + text.size() + 2);
  out.push_back('"');
  const std::size_t n = text.size();
  std::size_t pending = 0;  // text[pending, i) is still to be copied unchanged
  std::size_t i = 0;
  while (true) {
    i = skip_plain(text, i);
    if (i == n) break;

    const auto b = static_cast<unsigned char>(text[i]);
    const utf8::Decoded d = utf8::decode(text, i);
    if (b >= 0x80 && d.valid && is_printable(d.code_point)) {
      i += d.length;
      continue;
    }
    out.append(text, pending, i - pending);
    if (b < 0x80) {
      append_ascii_escape(out, b);
    } else if (!d.valid) {
      // One invalid byte at a time (d.length is 1): the next byte may start
      // a valid sequence.
      append_hex(out, 'x', b, 2);
    } else if (d.code_point < 0x10000) {
      append_hex(out, 'u', d.code_point, 4);
    } else {
      append_hex(out, 'U', d.code_point, 8);
    }
    i += d.length;
    pending = i;
  }
  out.append(text, pending, n - pending);
  out.push_back('"');
}

std::string quote(std::string_view text) {
  std::string out;
  append_quoted(out, text);
  return out;
}

}  // namespace base
