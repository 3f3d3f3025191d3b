/*
 * Turns raw bytes into three bit lists, one bit per byte, for commas, quotes and line feeds,
 * without asking whether a mark lies inside a quoted field. The portable loop fills each 64-byte
 * word from four 16-byte blocks, the AVX2 loop from two 32-byte halves, and both write the same
 * lists. Which one runs is settled at run time by the dispatch cap and the processor. Quotes met
 * on the way are gathered into the return value.
 */
#include "base/csv/scan.hpp"

#include "base/dispatch.hpp"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define BASE_CSV_AVX2 1
#endif

namespace base::csv::detail {
namespace {

// The commas, quotes and line feeds among 16 bytes, one bit each.
inline void mark16(const char* p, unsigned& commas, unsigned& quotes, unsigned& line_feeds) noexcept {
#if defined(__SSE2__)
  // Equal bytes compare to 0xFF, and the movemask gathers their top bits with byte 0 in bit 0: a
  // block beginning a,"b gives commas bit 1 and quotes bit 2.
  const __m128i v = load_block(p);
  commas = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8(','))));
  quotes = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8('"'))));
  line_feeds = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8('\n'))));
#else
  // The caller passes these uninitialised, and the loop only sets bits.
  commas = quotes = line_feeds = 0;
  for (std::size_t i = 0; i < kBlock; ++i) {
    const unsigned bit = 1u << i;
    if (p[i] == ',') commas |= bit;
    if (p[i] == '"') quotes |= bit;
    if (p[i] == '\n') line_feeds |= bit;
  }
#endif
}

// Stores the low 16 bits of `bits` as the marks of 16-byte block `block`,
// bits 16 * (block % 4) on of word block / 4. On a little-endian machine
// those are the word's bytes 2 * (block % 4) and the next, stored alone;
// elsewhere the word is written whole.
inline void put16(std::uint64_t* marks, std::size_t block, unsigned bits) noexcept {
  const auto half = static_cast<std::uint16_t>(bits);
  if constexpr (std::endian::native == std::endian::little) {
    // Block 5 goes to bytes 10 and 11 of the list, bits 16 to 31 of word 1.
    std::memcpy(reinterpret_cast<char*>(marks) + 2 * block, &half, sizeof half);
  } else {
    const unsigned shift = 16 * (block & 3);
    std::uint64_t& word = marks[block >> 2];
    // Clearing the 16 bits first drops marks left from earlier contents, while the word's other
    // three blocks stay.
    word = (word & ~(std::uint64_t{0xFFFF} << shift)) | std::uint64_t{half} << shift;
  }
}

}  // namespace

unsigned mark_words(const char* bytes, std::size_t first, std::size_t end, std::uint64_t* commas, std::uint64_t* quotes,
                    std::uint64_t* line_feeds) noexcept {
  unsigned any_quote = 0;
  // The bounds count words: first 1 and end 3 visit blocks 4 to 11. An empty range writes nothing
  // and returns 0.
  for (std::size_t block = 4 * first; block < 4 * end; ++block) {
    unsigned c, q, l;
    mark16(bytes + kBlock * block, c, q, l);
    any_quote |= q;
    put16(commas, block, c);
    put16(quotes, block, q);
    put16(line_feeds, block, l);
  }
  return any_quote;
}

#if defined(BASE_CSV_AVX2)

// Only this function is compiled for AVX2, so call it only when have_wide_marks() is true.
[[gnu::target("avx2")]] unsigned mark_words_wide(const char* bytes, std::size_t first, std::size_t end,
                                                 std::uint64_t* commas, std::uint64_t* quotes,
                                                 std::uint64_t* line_feeds) noexcept {
  const __m256i comma = _mm256_set1_epi8(',');
  const __m256i quote = _mm256_set1_epi8('"');
  const __m256i line_feed = _mm256_set1_epi8('\n');
  __m256i any_quote = _mm256_setzero_si256();
  for (std::size_t half = 2 * first; half < 2 * end; ++half) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes + 32 * half));
    const __m256i q = _mm256_cmpeq_epi8(v, quote);
    any_quote = _mm256_or_si256(any_quote, q);
    const std::uint32_t bits[3] = {static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, comma))),
                                   static_cast<std::uint32_t>(_mm256_movemask_epi8(q)),
                                   static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, line_feed)))};
    std::memcpy(reinterpret_cast<char*>(commas) + 4 * half, &bits[0], 4);
    std::memcpy(reinterpret_cast<char*>(quotes) + 4 * half, &bits[1], 4);
    std::memcpy(reinterpret_cast<char*>(line_feeds) + 4 * half, &bits[2], 4);
  }
  // The bits tell byte positions within 32-byte halves, unlike the 16-bit union of mark_words, so
  // only zero against nonzero compares between the two.
  return static_cast<unsigned>(_mm256_movemask_epi8(any_quote));
}

bool have_wide_marks() noexcept {
  // Evaluated once, at the first call; a later change of the cap has no effect here.
  static const bool kYes = dispatch::allows(dispatch::Tier::kAvx2) && __builtin_cpu_supports("avx2");
  return kYes;
}

#else

unsigned mark_words_wide(const char* bytes, std::size_t first, std::size_t end, std::uint64_t* commas,
                         std::uint64_t* quotes, std::uint64_t* line_feeds) noexcept {
  return mark_words(bytes, first, end, commas, quotes, line_feeds);
}

bool have_wide_marks() noexcept { return false; }

#endif

unsigned mark_words_best(const char* bytes, std::size_t first, std::size_t end, std::uint64_t* commas,
                         std::uint64_t* quotes, std::uint64_t* line_feeds) noexcept {
  return have_wide_marks() ? mark_words_wide(bytes, first, end, commas, quotes, line_feeds)
                           : mark_words(bytes, first, end, commas, quotes, line_feeds);
}

}  // namespace base::csv::detail
