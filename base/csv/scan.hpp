// Scanning primitives of the record reader: the per-byte marks of a block of
// bytes, bit lists over a buffer, and the quote parity of a word.
//
// Everything here is pure and works on bytes the caller owns. Block scans
// read kBlock bytes at a time and may read up to kBlock - 1 bytes past the
// bytes that count: callers give them that much slack. Bit lists keep the
// mark of byte i as bit i % 64 of word i / 64.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "base/csv/sizes.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace base::csv::detail {

// The first step of the reference form of indexing a buffer (index.hpp; the
// fused forms make their marks word by word): the commas, quotes and line
// feeds of the 64-byte words [first, end) of `bytes`, as bit i of word w for
// byte 64w + i of each of the three lists. Returns nonzero when there is a quote.
// mark_words_wide does the same with the wider vectors of processors that
// have them (have_wide_marks(), asked of the processor at run time);
// mark_words_best takes the wider form where there is one. Tests compare
// the two forms.
unsigned mark_words(const char* bytes, std::size_t first, std::size_t end, std::uint64_t* commas, std::uint64_t* quotes,
                    std::uint64_t* line_feeds) noexcept;
unsigned mark_words_wide(const char* bytes, std::size_t first, std::size_t end, std::uint64_t* commas,
                         std::uint64_t* quotes, std::uint64_t* line_feeds) noexcept;
bool have_wide_marks() noexcept;
unsigned mark_words_best(const char* bytes, std::size_t first, std::size_t end, std::uint64_t* commas,
                         std::uint64_t* quotes, std::uint64_t* line_feeds) noexcept;

// Bit i is the parity of the bits 0 to i: with `x` the quotes of a word, the
// bytes from an opening quote up to (not including) its closing one.
inline std::uint64_t prefix_xor(std::uint64_t x) noexcept {
  x ^= x << 1;
  x ^= x << 2;
  x ^= x << 4;
  x ^= x << 8;
  x ^= x << 16;
  x ^= x << 32;
  return x;
}

// The number of set bits: the processor's instruction inside functions
// built for it, a library routine elsewhere.
inline std::size_t bit_count(std::uint64_t x) noexcept { return static_cast<std::size_t>(std::popcount(x)); }

inline std::size_t lowest_bit(std::uint64_t x) noexcept { return static_cast<std::size_t>(__builtin_ctzll(x)); }

// The position of set bit `k` (counted from 0) of `x`, which has more than k.
inline std::size_t select_bit(std::uint64_t x, std::size_t k) noexcept {
  for (; k != 0; --k) x &= x - 1;
  return lowest_bit(x);
}

// The first marked position at or after p. Precondition: a mark exists at
// or after p (a sentinel).
inline std::size_t next_mark(const std::uint64_t* marks, std::size_t p) noexcept {
  std::size_t word = p >> 6;
  std::uint64_t bits = marks[word] & (~std::uint64_t{0} << (p & 63));
  while (bits == 0) bits = marks[++word];
  return (word << 6) + lowest_bit(bits);
}

// next_mark for a mark that is most likely in p's word or the next one, as
// a field's end is: without a branch that the data decides between the two
// (a bit scan of an empty word gives 64), and by next_mark beyond them. The
// list must have a word beyond the one of p.
inline std::size_t next_mark_near(const std::uint64_t* marks, std::size_t p) noexcept {
  const std::size_t word = p >> 6;
  const std::uint64_t here = marks[word] & (~std::uint64_t{0} << (p & 63));
  const std::uint64_t next = marks[word + 1];
  if ((here | next) == 0) [[unlikely]]
    return next_mark(marks, p);
  const auto in_here = static_cast<std::size_t>(std::countr_zero(here));
  const auto in_next = static_cast<std::size_t>(std::countr_zero(next));
  return (word << 6) + in_here + (in_next & (std::size_t{0} - (in_here >> 6)));
}

// The marks that a window (marks_from) always shows: eight bytes of a list
// hold at least this many bits from any bit of their first byte on.
inline constexpr std::size_t kWindowMarks = 57;

// The kWindowMarks or more marks from bit p on, in the low bits, and zeros above them:
// the 64 bits of the list from bit 8 * (p / 8), shifted down by p % 8. On a
// little-endian machine those are the eight bytes from the byte that holds
// bit p, loaded at once; elsewhere they are put together from the two words
// they lie in. The list must have a word beyond the one of p.
inline std::uint64_t marks_from(const std::uint64_t* marks, std::size_t p) noexcept {
  std::uint64_t bits;
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(&bits, reinterpret_cast<const char*>(marks) + (p >> 3), sizeof bits);
  } else {
    const std::size_t word = p >> 6;
    const unsigned shift = p & 56;
    bits = shift == 0 ? marks[word] : (marks[word] >> shift) | (marks[word + 1] << (64 - shift));
  }
  return bits >> (p & 7);
}

// The number of marks in [from, to).
inline std::size_t count_marks(const std::uint64_t* marks, std::size_t from, std::size_t to) noexcept {
  std::size_t word = from >> 6;
  const std::size_t last = to >> 6;
  std::uint64_t bits = marks[word] & (~std::uint64_t{0} << (from & 63));
  std::size_t count = 0;
  for (; word < last; bits = marks[++word]) count += bit_count(bits);
  return count + bit_count(bits & ((std::uint64_t{1} << (to & 63)) - 1));
}

// The line-end rule, for a field whose bytes begin at `begin` and that a
// line feed at `stop` closes: one carriage return right before the line
// feed belongs to the line end, and the field ends before it. The general
// path, the assembler and the short-line loop all cut fields here.
inline std::size_t before_line_end(const char* bytes, std::size_t begin, std::size_t stop) noexcept {
  return stop > begin && bytes[stop - 1] == '\r' ? stop - 1 : stop;
}

// The blank-line rule, for a line whose last field holds `last_size` bytes
// after `commas` commas: the line is blank, and no record, when it holds no
// comma and nothing but its line end (its one field empty and unquoted; the
// caller knows whether it was quoted).
inline bool blank_line(std::size_t commas, std::size_t last_size) noexcept { return commas == 0 && last_size == 0; }

// Block scans of the general path.
#if defined(__SSE2__)

inline __m128i load_block(const char* p) noexcept { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

// Bit i is set when p[i] is a comma, a quote or a line feed.
inline unsigned plain_specials(const char* p) noexcept {
  const __m128i v = load_block(p);
  const __m128i comma_or_quote =
      _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(',')), _mm_cmpeq_epi8(v, _mm_set1_epi8('"')));
  const __m128i hit = _mm_or_si128(comma_or_quote, _mm_cmpeq_epi8(v, _mm_set1_epi8('\n')));
  return static_cast<unsigned>(_mm_movemask_epi8(hit));
}

// Bit i is set when p[i] is a quote or a line feed.
inline unsigned quoted_specials(const char* p) noexcept {
  const __m128i v = load_block(p);
  const __m128i hit = _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\n')));
  return static_cast<unsigned>(_mm_movemask_epi8(hit));
}

inline void copy_block(char* dst, const char* src) noexcept {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), load_block(src));
}

#else

inline unsigned plain_specials(const char* p) noexcept {
  unsigned m = 0;
  for (std::size_t i = 0; i < kBlock; ++i) {
    const char c = p[i];
    if (c == ',' || c == '"' || c == '\n') m |= 1u << i;
  }
  return m;
}

inline unsigned quoted_specials(const char* p) noexcept {
  unsigned m = 0;
  for (std::size_t i = 0; i < kBlock; ++i) {
    const char c = p[i];
    if (c == '"' || c == '\n') m |= 1u << i;
  }
  return m;
}

inline void copy_block(char* dst, const char* src) noexcept { std::memcpy(dst, src, kBlock); }

#endif

// The bits of a block whose bytes are among the `remaining` filled ones.
inline unsigned valid_bits(std::ptrdiff_t remaining) noexcept {
  return remaining >= static_cast<std::ptrdiff_t>(kBlock) ? 0xFFFFu : (1u << remaining) - 1u;
}

// Copies n bytes in whole blocks: both sides must have a block of slack.
inline void copy_run(char* dst, const char* src, std::size_t n) noexcept {
  for (std::size_t i = 0; i < n; i += kBlock) copy_block(dst + i, src + i);
}

}  // namespace base::csv::detail
