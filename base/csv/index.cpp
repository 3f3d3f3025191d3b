#include "base/csv/index.hpp"

#include <algorithm>
#include <initializer_list>
#include <type_traits>

#include "base/dispatch.hpp"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define BASE_CSV_X86 1
#endif

namespace base::csv::detail {
namespace {

// The quotes of one 64-byte word, or of words side by side in the lanes of a
// vector (Word: std::uint64_t, or a vector of them), and what they make of
// the word's bytes. Every builder of the index reads a word's quotes through
// this one type.
template <class Word>
struct QuoteWord {
  Word quotes;  // every quote of the word
  // The bytes inside quoted fields: from an opening quote up to, not
  // including, its closing one.
  Word inside;

  // The word whose quotes have the parity `parity` among themselves, after
  // words that left `carry` (all ones when the last of them ended inside
  // quotes); `carry` becomes this word's.
  [[gnu::always_inline]] static QuoteWord carried(Word quotes, Word parity, Word& carry) noexcept {
    const Word inside = parity ^ carry;
    carry = static_cast<Word>(static_cast<std::int64_t>(inside) >> 63);
    return {quotes, inside};
  }

  [[gnu::always_inline]] Word opens() const noexcept { return quotes & inside; }
  [[gnu::always_inline]] Word closes() const noexcept { return quotes & ~inside; }
  // The marks among `marks` that lie outside quoted fields, and inside them.
  [[gnu::always_inline]] Word outside(Word marks) const noexcept { return marks & ~inside; }
  [[gnu::always_inline]] Word within(Word marks) const noexcept { return marks & inside; }
  // The word's specials (index.hpp): its inner line feeds, and the first
  // quote of each doubled quote, a closing quote right before a quote;
  // `next_quote` has bit 63 set where the next byte, the first of the next
  // word, is a quote.
  [[gnu::always_inline]] Word specials(Word line_feeds, Word next_quote) const noexcept {
    return within(line_feeds) | (closes() & ((quotes >> 1) | next_quote));
  }
  // The quotes that the bits cannot clear: an opening quote where no field
  // begins (`starts`: the bytes after a mark, or the first byte), and a
  // closing quote that no byte in `follows` follows.
  [[gnu::always_inline]] Word odd(Word starts, Word follows) const noexcept {
    return (opens() & ~starts) | (closes() & ~follows);
  }
};

// Whether the carriage return at `at` begins a line end: a line feed
// follows it, or the unknown from `end` on.
inline bool starts_line_end(const char* buf, std::size_t at, std::size_t end) noexcept {
  return buf[at] == '\r' && (at + 1 == end || buf[at + 1] == '\n');
}

// In bits: the carriage returns of `crs` that a byte of `followers` follows.
template <class Word>
[[gnu::always_inline]] inline Word line_end_crs(Word crs, Word followers) noexcept {
  return crs & followers;
}

}  // namespace

// The raw marks first, then (only when a quote is among them) the quote
// parity by a prefix XOR per word, carried from word to word, and the places
// where the text breaks the dialect.
void StructuralIndex::build_reference(const char* buf, std::size_t from, std::size_t end) noexcept {
  const std::size_t first = from >> 6;
  const std::size_t last = end >> 6;  // the word that holds the sentinel
  end_ = end;
  QuoteWord<std::uint64_t> words[kWords];

  // Only words with filled bytes are read; each lies wholly within the
  // buffer's kIndexedBytes.
  const std::size_t filled_end = (end + 63) >> 6;
  const unsigned any_quote = mark_words_best(buf, first, filled_end, commas_, quotes_, line_feeds_);
  if (filled_end == last) commas_[last] = quotes_[last] = line_feeds_[last] = 0;
  // Nothing before `from` and nothing from `end` on.
  const std::uint64_t from_pos = ~std::uint64_t{0} << (from & 63);
  commas_[first] &= from_pos;
  quotes_[first] &= from_pos;
  line_feeds_[first] &= from_pos;
  const std::uint64_t before_end = (std::uint64_t{1} << (end & 63)) - 1;
  commas_[last] &= before_end;
  quotes_[last] &= before_end;
  line_feeds_[last] &= before_end;
  // The bytes wiped out above may have held the only quotes.
  bool has_quotes = false;
  for (std::size_t word = first; any_quote != 0 && word <= last && !has_quotes; ++word) {
    has_quotes = quotes_[word] != 0;
  }

  if (!has_quotes) {
    for (std::size_t word = first; word <= last; ++word) specials_[word] = 0;
  } else {
    std::uint64_t carry = 0;  // all ones when the previous word ended inside quotes
    std::uint64_t inner = 0;
    for (std::size_t word = first; word <= last; ++word) {
      const std::uint64_t quotes = quotes_[word];
      const QuoteWord<std::uint64_t> q = QuoteWord<std::uint64_t>::carried(quotes, prefix_xor(quotes), carry);
      words[word] = q;
      const std::uint64_t lfs = line_feeds_[word];
      commas_[word] = q.outside(commas_[word]);
      line_feeds_[word] = q.outside(lfs);
      inner_line_feeds_[word] = q.within(lfs);
      specials_[word] = q.within(lfs);
      inner |= q.within(lfs);
    }
    has_inner_line_feeds_ = inner != 0;
  }
  const std::uint64_t sentinel = std::uint64_t{1} << (end & 63);
  quotes_[last] |= sentinel;
  commas_[last] |= sentinel;
  line_feeds_[last] |= sentinel;
  specials_[last] |= sentinel;
  for (std::size_t word = last + 1; word <= last + 2; ++word) {
    quotes_[word] = commas_[word] = line_feeds_[word] = specials_[word] = 0;
    words[word] = {0, 0};
  }
  cache_from_ = 1;
  cache_at_ = 0;
  invalid_ = kNoMark;
  has_quotes_ = has_quotes;
  if (!has_quotes) {
    has_inner_line_feeds_ = false;
    return;
  }

  // What may follow a closing quote: a quote, a comma, a line feed, or the
  // unknown beyond end; a carriage return, too, when a line feed follows it.
  std::uint64_t bound_carry = 0;
  for (std::size_t word = first; word <= last; ++word) {
    const QuoteWord<std::uint64_t>& q = words[word];
    // A field begins at `from` and after each comma, line feed or closing quote.
    const std::uint64_t bounds = commas_[word] | line_feeds_[word] | q.closes();
    std::uint64_t starts = (bounds << 1) | bound_carry;
    bound_carry = bounds >> 63;
    if (word == first) starts |= std::uint64_t{1} << (from & 63);
    const std::uint64_t here = q.opens() | commas_[word] | line_feeds_[word];
    const std::uint64_t next = words[word + 1].opens() | commas_[word + 1] | line_feeds_[word + 1];
    const std::uint64_t follows = (here >> 1) | (next << 63);
    std::uint64_t bad = 0;
    for (std::uint64_t odd = q.odd(starts, follows); odd != 0; odd &= odd - 1) {
      const std::uint64_t bit = odd & (~odd + 1);
      const std::size_t at = 64 * word + lowest_bit(odd);
      if ((q.opens() & bit) != 0 || !starts_line_end(buf, at + 1, end)) bad |= bit;
    }
    if (bad != 0 && invalid_ == kNoMark) invalid_ = 64 * word + lowest_bit(bad);
    specials_[word] |= q.specials(0, words[word + 1].opens() << 63);
  }
}

namespace {

// Read before main, so that a value of TALLY_DISPATCH that is no tier
// stops the program on every processor, also where there is nothing to cap.
[[maybe_unused]] const dispatch::Tier kCapAtStart = dispatch::cap();

// The marks of a form: bit i of quotes(p) is set when p[i] is a quote, and
// so on, for the 64 bytes from p.
template <class Mask>
struct ByteMarks : Mask {
  std::uint64_t quotes(const char* p) const noexcept { return this->mask(p, '"'); }
  std::uint64_t commas(const char* p) const noexcept { return this->mask(p, ','); }
  std::uint64_t line_feeds(const char* p) const noexcept { return this->mask(p, '\n'); }
  std::uint64_t carriage_returns(const char* p) const noexcept { return this->mask(p, '\r'); }
};

struct PlainMask {
  static std::uint64_t mask(const char* p, char c) noexcept {
    std::uint64_t bits = 0;
    for (unsigned i = 0; i < 64; ++i) bits |= std::uint64_t{p[i] == c} << i;
    return bits;
  }
};
using PlainMarks = ByteMarks<PlainMask>;

// The parity of a form: bit i is the parity of the set bits 0 to i.
struct PrefixXorParity {
  static std::uint64_t inside(std::uint64_t quotes) noexcept { return prefix_xor(quotes); }
};

#if defined(BASE_CSV_X86)

struct Sse2Mask {
  static std::uint64_t mask(const char* p, char c) noexcept {
    const __m128i want = _mm_set1_epi8(c);
    std::uint64_t bits = 0;
    for (unsigned i = 0; i < 4; ++i) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + std::size_t{16} * i));
      bits |= std::uint64_t{static_cast<std::uint16_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, want)))} << (16 * i);
    }
    return bits;
  }
};

using Sse2Marks = ByteMarks<Sse2Mask>;

struct Avx2Mask {
  [[gnu::target("avx2")]] static std::uint64_t mask(const char* p, char c) noexcept {
    const __m256i want = _mm256_set1_epi8(c);
    const __m256i low = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i high = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
    const auto low_bits = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(low, want)));
    const auto high_bits = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(high, want)));
    return low_bits | (std::uint64_t{high_bits} << 32);
  }
};
using Avx2Marks = ByteMarks<Avx2Mask>;

struct Avx512Mask {
  [[gnu::target("avx512bw")]] static std::uint64_t mask(const char* p, char c) noexcept {
    return _mm512_cmpeq_epi8_mask(_mm512_loadu_si512(p), _mm512_set1_epi8(c));
  }
};
using Avx512Marks = ByteMarks<Avx512Mask>;

// Multiplying by all ones without carries XORs each bit into every bit above
// it: the prefix XOR in one instruction.
struct ClmulParity {
  [[gnu::target("pclmul")]] static std::uint64_t inside(std::uint64_t quotes) noexcept {
    const __m128i product =
        _mm_clmulepi64_si128(_mm_cvtsi64_si128(static_cast<long long>(quotes)), _mm_set1_epi8(-1), 0);
    return static_cast<std::uint64_t>(_mm_cvtsi128_si64(product));
  }
};

#endif

// The quotes of word w that its bits could not clear (`odd`, among them the
// closing ones in `closes`), byte by byte: a closing quote in the word's last
// two bytes, or a fault. Notes the first fault in `invalid` and returns the
// special bit of a doubled quote that spans two words.
[[gnu::noinline]] std::uint64_t settle(const char* buf, std::size_t w, std::uint64_t odd, std::uint64_t closes,
                                       std::size_t end, std::size_t& invalid) noexcept {
  const auto mark = [](char c) { return c == '"' || c == ',' || c == '\n'; };
  std::uint64_t bad = 0;
  std::uint64_t doubled = 0;
  for (; odd != 0; odd &= odd - 1) {
    const std::size_t bit = lowest_bit(odd);
    const std::size_t at = 64 * w + bit;
    if ((closes >> bit & 1) != 0) {
      // After a closing quote: a quote, a comma, a line end, or the unknown
      // from end on.
      if (at + 1 == end || mark(buf[at + 1])) {
        if (at + 1 != end && buf[at + 1] == '"') doubled |= std::uint64_t{1} << bit;
      } else if (!starts_line_end(buf, at + 1, end)) {
        bad |= std::uint64_t{1} << bit;
      }
    } else if (!mark(buf[at - 1])) {
      bad |= std::uint64_t{1} << bit;
    }
  }
  if (bad != 0 && invalid == kNoMark) invalid = 64 * w + lowest_bit(bad);
  return doubled;
}

#if defined(BASE_CSV_X86)

// The 64-bit marks of `c` in the four words from p, one word per lane. The
// bytes are loaded anew for each mark: the loads fold into the compares and
// leave the registers free.
[[gnu::target("avx2,bmi,bmi2,pclmul"), gnu::always_inline]] inline __m256i block_marks(const char* p, char c) noexcept {
  const __m256i want = _mm256_set1_epi8(c);
  std::uint64_t m[4];
  for (unsigned k = 0; k < 4; ++k) {
    const __m256i low_bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + std::size_t{64} * k));
    const __m256i high_bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + std::size_t{64} * k + 32));
    const auto low = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(low_bytes, want)));
    const auto high = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(high_bytes, want)));
    m[k] = low | (std::uint64_t{high} << 32);
  }
  return _mm256_set_epi64x(static_cast<long long>(m[3]), static_cast<long long>(m[2]), static_cast<long long>(m[1]),
                           static_cast<long long>(m[0]));
}

[[gnu::target("avx512bw,avx512vl,avx2,bmi,bmi2,pclmul"), gnu::always_inline]] inline __m256i block_marks_avx512(
    const char* p, char c) noexcept {
  const __m512i want = _mm512_set1_epi8(c);
  std::uint64_t m[4];
  for (unsigned k = 0; k < 4; ++k) {
    m[k] = _mm512_cmpeq_epi8_mask(_mm512_loadu_si512(p + std::size_t{64} * k), want);
  }
  return _mm256_set_epi64x(static_cast<long long>(m[3]), static_cast<long long>(m[2]), static_cast<long long>(m[1]),
                           static_cast<long long>(m[0]));
}

// Four words side by side, one per 64-bit lane, as QuoteWord takes them.
using Lanes = __v4du;
[[gnu::target("avx2"), gnu::always_inline]] inline Lanes lanes(__m256i x) noexcept {
  return reinterpret_cast<Lanes>(x);
}
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i vec(Lanes x) noexcept {
  return reinterpret_cast<__m256i>(x);
}

// QuoteWord for four words in vector lanes: the same operations, compiled
// for the vector unit, since no function may pass vector values to one
// built without it.
template <>
struct QuoteWord<Lanes> {
  Lanes quotes;
  Lanes inside;

  [[gnu::target("avx2"), gnu::always_inline]] Lanes opens() const noexcept { return quotes & inside; }
  [[gnu::target("avx2"), gnu::always_inline]] Lanes closes() const noexcept { return quotes & ~inside; }
  [[gnu::target("avx2"), gnu::always_inline]] Lanes outside(Lanes marks) const noexcept { return marks & ~inside; }
  [[gnu::target("avx2"), gnu::always_inline]] Lanes within(Lanes marks) const noexcept { return marks & inside; }
  [[gnu::target("avx2"), gnu::always_inline]] Lanes specials(Lanes line_feeds, Lanes next_quote) const noexcept {
    return within(line_feeds) | (closes() & ((quotes >> 1) | next_quote));
  }
  [[gnu::target("avx2"), gnu::always_inline]] Lanes odd(Lanes starts, Lanes follows) const noexcept {
    return (opens() & ~starts) | (closes() & ~follows);
  }
};

[[gnu::target("avx2"), gnu::always_inline]] inline Lanes line_end_crs(Lanes crs, Lanes followers) noexcept {
  return crs & followers;
}

[[gnu::target("avx2"), gnu::always_inline]] inline void store_words(std::uint64_t* to, __m256i x) noexcept {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(to), x);
}

// Bit 0 of each lane's next lane at bit 63, and `last` in the last lane.
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i next_first(__m256i x, bool last) noexcept {
  return _mm256_blend_epi32(_mm256_slli_epi64(_mm256_permute4x64_epi64(x, 0x39), 63),
                            _mm256_set1_epi64x(static_cast<long long>(std::uint64_t{last} << 63)), 0xc0);
}

#endif

}  // namespace

// The fused pass, one word at a time. A word needs of the words before it
// only the parity carry and the lists stored for the last of them; what it
// cannot settle from those and its own bits goes to settle().
struct IndexBuilder {
  // The state of the fused pass over the words of one buffer.
  template <class Marks, class Parity>
  struct FusedWords {
    StructuralIndex& ix;
    const char* buf;
    std::size_t first;
    std::size_t end;
    std::uint64_t carry = 0;  // all ones when the word before ended inside quotes
    bool has_quotes = false;
    std::size_t invalid = kNoMark;
    std::uint64_t inner = 0;  // the inner line feeds so far
    Marks marks{};

    // `valid` keeps the bytes of [from, end) in word w, `beyond` marks those
    // from end on (they may follow a closing quote), `start` is the bit of
    // `from` in its word. `kQuotedBefore` tells whether a word before held
    // a quote: until one does, the words hold no specials and no inner line
    // feeds, and their lists of those are cleared at once when one comes, or
    // at the end. Returns whether the word was one with quotes or inside them.
    template <bool kQuotedBefore>
    [[gnu::always_inline]] bool word_at(std::size_t w, std::uint64_t valid, std::uint64_t beyond,
                                        std::uint64_t start) noexcept {
      const char* const p = buf + 64 * w;
      const std::uint64_t q = marks.quotes(p) & valid;
      ix.quotes_[w] = q;
      if constexpr (!kQuotedBefore) {
        if (q == 0) [[likely]] {
          ix.commas_[w] = marks.commas(p) & valid;
          ix.line_feeds_[w] = marks.line_feeds(p) & valid;
          return false;
        }
      }
      const std::uint64_t c = marks.commas(p) & valid;
      const std::uint64_t l = marks.line_feeds(p) & valid;
      if constexpr (kQuotedBefore) {
        if ((q | carry) == 0) [[likely]] {
          ix.commas_[w] = c;
          ix.line_feeds_[w] = l;
          ix.specials_[w] = 0;
          ix.inner_line_feeds_[w] = 0;
          return false;
        }
      } else {
        std::fill(ix.specials_ + first, ix.specials_ + w, std::uint64_t{0});
        std::fill(ix.inner_line_feeds_ + first, ix.inner_line_feeds_ + w, std::uint64_t{0});
        has_quotes = true;
      }
      const QuoteWord<std::uint64_t> word = QuoteWord<std::uint64_t>::carried(q, Parity::inside(q), carry);
      ix.commas_[w] = word.outside(c);
      ix.line_feeds_[w] = word.outside(l);
      ix.inner_line_feeds_[w] = word.within(l);
      inner |= word.within(l);
      // A doubled quote that spans two words is settle's.
      const std::uint64_t specials = word.specials(l, 0);
      // An opening quote must begin a field: come at `from` or after a
      // comma, a line feed or a closing quote. A closing quote must be
      // followed by a quote, a comma, a line feed, a carriage return before
      // a line feed, or the unknown from end on. The byte before an opening
      // quote and the one after a closing quote lie outside quotes, so the
      // raw marks tell.
      const std::uint64_t any = q | c | l;
      const std::uint64_t line_ends = line_end_crs(marks.carriage_returns(p), (l | beyond) >> 1);
      // The last byte of the word before, when a quote opens at this one's
      // first: the lists keep it as it was, since it lies outside quotes.
      const std::uint64_t before =
          start != 0 ? start : (ix.quotes_[w - 1] | ix.commas_[w - 1] | ix.line_feeds_[w - 1]) >> 63;
      const std::uint64_t odd = word.odd((any << 1) | before, (any | line_ends | beyond) >> 1);
      ix.specials_[w] = specials;
      if (odd != 0) [[unlikely]]
        ix.specials_[w] |= settle(buf, w, odd, word.closes(), end, invalid);
      return true;
    }
  };

#if defined(BASE_CSV_X86)
  // The block loop of the marks of 64-byte compares (kWide), or of 256-bit ones.
  template <bool kWide>
  static std::size_t blocks_of(StructuralIndex& ix, const char* buf, std::size_t w, std::size_t stop, std::size_t end,
                               std::uint64_t& carry, std::uint64_t& inner_any, std::size_t& invalid) noexcept {
    if constexpr (kWide) {
      return blocks_avx512(ix, buf, w, stop, end, carry, inner_any, invalid);
    } else {
      return blocks(ix, buf, w, stop, end, carry, inner_any, invalid);
    }
  }
#endif

  template <class Marks, class Parity, bool kBlocks = false, bool kWide = false>
  static void fused(StructuralIndex& ix, const char* buf, std::size_t from, std::size_t end) noexcept {
    const std::size_t first = from >> 6;
    const std::size_t last = end >> 6;  // the word that holds the sentinel
    const std::size_t filled_end = (end + 63) >> 6;
    FusedWords<Marks, Parity> words{ix, buf, first, end};

    const std::uint64_t from_valid = ~std::uint64_t{0} << (from & 63);
    const std::uint64_t start = std::uint64_t{1} << (from & 63);
    const std::uint64_t tail_valid = (end & 63) != 0 ? (std::uint64_t{1} << (end & 63)) - 1 : ~std::uint64_t{0};
    std::size_t w = first;
    if (w + 1 == filled_end) {
      words.template word_at<false>(w, from_valid & tail_valid, ~tail_valid, start);
    } else if (w < filled_end) {
      words.template word_at<false>(w, from_valid, 0, start);
      ++w;
      if (!words.has_quotes) {
        while (w + 1 < filled_end) {
          if (words.template word_at<false>(w++, ~std::uint64_t{0}, 0, 0)) break;
        }
      }
#if defined(BASE_CSV_X86)
      if constexpr (kBlocks) {
        // The last word stays with word_at: it may hold end.
        w = blocks_of<kWide>(ix, buf, w, filled_end - 1, end, words.carry, words.inner, words.invalid);
      }
#else
      static_assert(!kBlocks, "the four-word blocks are a form of x86-64 only");
#endif
      for (; w + 1 < filled_end; ++w) words.template word_at<true>(w, ~std::uint64_t{0}, 0, 0);
      if (words.has_quotes) {
        words.template word_at<true>(w, tail_valid, ~tail_valid, 0);
      } else {
        words.template word_at<false>(w, tail_valid, ~tail_valid, 0);
      }
    }
    if (!words.has_quotes) std::fill(ix.specials_ + first, ix.specials_ + last + 1, std::uint64_t{0});
    if (filled_end == last) {
      ix.quotes_[last] = ix.commas_[last] = ix.line_feeds_[last] = ix.specials_[last] = 0;
      ix.inner_line_feeds_[last] = 0;
    }
    const std::uint64_t sentinel = std::uint64_t{1} << (end & 63);
    ix.quotes_[last] |= sentinel;
    ix.commas_[last] |= sentinel;
    ix.line_feeds_[last] |= sentinel;
    ix.specials_[last] |= sentinel;
    for (std::size_t word = last + 1; word <= last + 2; ++word) {
      ix.quotes_[word] = ix.commas_[word] = ix.line_feeds_[word] = ix.specials_[word] = 0;
    }
    ix.end_ = end;
    ix.cache_from_ = 1;
    ix.cache_at_ = 0;
    ix.invalid_ = words.invalid;
    ix.has_quotes_ = words.has_quotes;
    ix.has_inner_line_feeds_ = words.inner != 0;
  }

#if defined(BASE_CSV_X86)
#define BASE_CSV_BLOCKS_NAME blocks
#define BASE_CSV_BLOCKS_TARGET "avx2,bmi,bmi2,pclmul"
#define BASE_CSV_BLOCK_MARKS block_marks
#include "base/csv/index_blocks.inc"
#undef BASE_CSV_BLOCKS_NAME
#undef BASE_CSV_BLOCKS_TARGET
#undef BASE_CSV_BLOCK_MARKS
  // The same with the marks of 64-byte compares.
#define BASE_CSV_BLOCKS_NAME blocks_avx512
#define BASE_CSV_BLOCKS_TARGET "avx512bw,avx512vl,avx2,bmi,bmi2,pclmul"
#define BASE_CSV_BLOCK_MARKS block_marks_avx512
#include "base/csv/index_blocks.inc"
#undef BASE_CSV_BLOCKS_NAME
#undef BASE_CSV_BLOCKS_TARGET
#undef BASE_CSV_BLOCK_MARKS
#endif
};

namespace {

// Each form a function of its own, compiled for its processor features, so
// that its marks and parity inline into the pass.
[[gnu::flatten]] void build_plain(StructuralIndex& ix, const char* buf, std::size_t from, std::size_t end) noexcept {
  IndexBuilder::fused<PlainMarks, PrefixXorParity>(ix, buf, from, end);
}

#if defined(BASE_CSV_X86)

[[gnu::flatten]] void build_sse2(StructuralIndex& ix, const char* buf, std::size_t from, std::size_t end) noexcept {
  IndexBuilder::fused<Sse2Marks, PrefixXorParity>(ix, buf, from, end);
}

[[gnu::target("pclmul"), gnu::flatten]] void build_sse2_clmul(StructuralIndex& ix, const char* buf, std::size_t from,
                                                              std::size_t end) noexcept {
  IndexBuilder::fused<Sse2Marks, ClmulParity>(ix, buf, from, end);
}

[[gnu::target("avx2,bmi,bmi2,pclmul"), gnu::flatten]] void build_avx2_clmul(StructuralIndex& ix, const char* buf,
                                                                            std::size_t from,
                                                                            std::size_t end) noexcept {
  IndexBuilder::fused<Avx2Marks, ClmulParity>(ix, buf, from, end);
}

[[gnu::target("avx2,bmi,bmi2,pclmul"), gnu::flatten]] void build_avx2_block(StructuralIndex& ix, const char* buf,
                                                                            std::size_t from,
                                                                            std::size_t end) noexcept {
  IndexBuilder::fused<Avx2Marks, ClmulParity, true>(ix, buf, from, end);
}

[[gnu::target("avx512bw,avx512vl,avx2,bmi,bmi2,pclmul"), gnu::flatten]] void build_avx512(StructuralIndex& ix,
                                                                                          const char* buf,
                                                                                          std::size_t from,
                                                                                          std::size_t end) noexcept {
  IndexBuilder::fused<Avx512Marks, ClmulParity, true, true>(ix, buf, from, end);
}

#endif

}  // namespace

bool have_index_form(IndexForm form) noexcept {
  switch (form) {
    case IndexForm::kReference:
    case IndexForm::kPlain: return true;
#if defined(BASE_CSV_X86)
    case IndexForm::kSse2: {
      static const bool kYes = dispatch::allows(dispatch::Tier::kSse2);
      return kYes;
    }
    case IndexForm::kSse2Clmul: {
      static const bool kYes = dispatch::allows(dispatch::Tier::kSse41) && __builtin_cpu_supports("pclmul");
      return kYes;
    }
    case IndexForm::kAvx2Clmul:
    case IndexForm::kAvx2Block: {
      static const bool kYes = dispatch::allows(dispatch::Tier::kAvx2) && __builtin_cpu_supports("avx2") &&
                               __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2") &&
                               __builtin_cpu_supports("pclmul");
      return kYes;
    }
    case IndexForm::kAvx512: {
      static const bool kYes = dispatch::allows(dispatch::Tier::kAvx512) && have_index_form(IndexForm::kAvx2Block) &&
                               __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl");
      return kYes;
    }
#endif
    default: return false;
  }
}

IndexForm best_index_form() noexcept {
  static const IndexForm kBest = [] {
    for (const IndexForm form :
         {IndexForm::kAvx512, IndexForm::kAvx2Block, IndexForm::kAvx2Clmul, IndexForm::kSse2Clmul, IndexForm::kSse2}) {
      if (have_index_form(form)) return form;
    }
    return IndexForm::kPlain;
  }();
  return kBest;
}

void StructuralIndex::build(IndexForm form, const char* buf, std::size_t from, std::size_t end) noexcept {
  switch (form) {
    case IndexForm::kReference: build_reference(buf, from, end); return;
#if defined(BASE_CSV_X86)
    case IndexForm::kSse2: build_sse2(*this, buf, from, end); return;
    case IndexForm::kSse2Clmul: build_sse2_clmul(*this, buf, from, end); return;
    case IndexForm::kAvx2Clmul: build_avx2_clmul(*this, buf, from, end); return;
    case IndexForm::kAvx2Block: build_avx2_block(*this, buf, from, end); return;
    case IndexForm::kAvx512: build_avx512(*this, buf, from, end); return;
#endif
    default: build_plain(*this, buf, from, end); return;
  }
}

void StructuralIndex::build(const char* buf, std::size_t from, std::size_t end) noexcept {
  build(best_index_form(), buf, from, end);
}

}  // namespace base::csv::detail
