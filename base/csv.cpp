#include "base/csv.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>

#include "base/fmt.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define BASE_CSV_AVX2 1
#endif

namespace base::csv {
namespace {

// Scans work on blocks of this many bytes; buffers carry this much slack.
constexpr std::size_t kBlock = 16;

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

// The commas, quotes and line feeds among 16 bytes, one bit each.
inline void mark16(const char* p, unsigned& commas, unsigned& quotes, unsigned& line_feeds) noexcept {
  const __m128i v = load_block(p);
  commas = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8(','))));
  quotes = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8('"'))));
  line_feeds = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8('\n'))));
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

inline void mark16(const char* p, unsigned& commas, unsigned& quotes, unsigned& line_feeds) noexcept {
  commas = quotes = line_feeds = 0;
  for (std::size_t i = 0; i < kBlock; ++i) {
    const unsigned bit = 1u << i;
    if (p[i] == ',') commas |= bit;
    if (p[i] == '"') quotes |= bit;
    if (p[i] == '\n') line_feeds |= bit;
  }
}

#endif

// Stores the low 16 bits of `bits` as the marks of 16-byte block `block`:
// on a little-endian machine bit i of word w is bit i % 8 of byte 8w + i / 8.
inline void put16(std::uint64_t* marks, std::size_t block, unsigned bits) noexcept {
  static_assert(std::endian::native == std::endian::little);
  const auto half = static_cast<std::uint16_t>(bits);
  std::memcpy(reinterpret_cast<char*>(marks) + 2 * block, &half, sizeof half);
}

// The bits of a block whose bytes are among the `remaining` filled ones.
inline unsigned valid_bits(std::ptrdiff_t remaining) noexcept {
  return remaining >= static_cast<std::ptrdiff_t>(kBlock) ? 0xFFFFu : (1u << remaining) - 1u;
}

inline int lowest_bit(unsigned m) noexcept { return __builtin_ctz(m); }

// The first marked position at or after p. Precondition: a mark exists at
// or after p (the sentinel).
inline std::size_t next_mark(const std::uint64_t* marks, std::size_t p) noexcept {
  std::size_t word = p >> 6;
  std::uint64_t bits = marks[word] & (~std::uint64_t{0} << (p & 63));
  while (bits == 0) bits = marks[++word];
  return (word << 6) + static_cast<std::size_t>(__builtin_ctzll(bits));
}

// The first mark at or after p, remembering the answer: as no mark lies in
// [cache.from, cache.at), the answer holds for any p in that range. Keeps
// searches for rare marks from crossing the same empty words once per field.
inline std::size_t next_mark(const std::uint64_t* marks, std::size_t p, detail::MarkCache& cache) noexcept {
  if (cache.from <= p && p <= cache.at) return cache.at;
  cache.from = p;
  cache.at = next_mark(marks, p);
  return cache.at;
}

// The 57 or more marks from bit p on, in the low bits, and zeros above them:
// eight bytes of the index from the byte that holds bit p. Bit i of word w
// is bit i % 8 of byte 8w + i / 8 on a little-endian machine.
inline std::uint64_t marks_from(const std::uint64_t* marks, std::size_t p) noexcept {
  static_assert(std::endian::native == std::endian::little);
  std::uint64_t bits;
  std::memcpy(&bits, reinterpret_cast<const char*>(marks) + (p >> 3), sizeof bits);
  return bits >> (p & 7);
}

// The number of set bits.
inline std::size_t bit_count(std::uint64_t x) noexcept {
#if defined(__POPCNT__)
  return static_cast<std::size_t>(__builtin_popcountll(x));
#else
  // Without the instruction the library call costs more than these steps.
  x -= (x >> 1) & 0x5555555555555555;
  x = (x & 0x3333333333333333) + ((x >> 2) & 0x3333333333333333);
  x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0F;
  return static_cast<std::size_t>((x * 0x0101010101010101) >> 56);
#endif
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

// Bit i is the parity of the bits 0 to i.
inline std::uint64_t prefix_xor(std::uint64_t x) noexcept {
  x ^= x << 1;
  x ^= x << 2;
  x ^= x << 4;
  x ^= x << 8;
  x ^= x << 16;
  x ^= x << 32;
  return x;
}

constexpr std::size_t kNoMark = ~std::size_t{0};

// Copies n bytes in whole blocks: both sides must have a block of slack.
inline void copy_run(char* dst, const char* src, std::size_t n) noexcept {
  for (std::size_t i = 0; i < n; i += kBlock) copy_block(dst + i, src + i);
}

enum class State : unsigned char {
  kFieldStart,    // before the first byte of a field
  kUnquoted,      // inside an unquoted field
  kQuoted,        // inside a quoted field
  kAfterQuote,    // just past a quote inside a quoted field
  kAfterQuoteCR,  // past a closing quote and a carriage return
};

enum class Stop : unsigned char { kChunk, kLineEnd, kBareQuote, kBadQuote };

std::string parse_error_message(const Kind& kind, std::int64_t start_line, std::int64_t line, std::int64_t column) {
  if (&kind == &ErrFieldCount) return format("record on line %d: %v", start_line, kind);
  if (start_line != line) {
    return format("record on line %d; parse error on line %d, column %d: %v", start_line, line, column, kind);
  }
  return format("parse error on line %d, column %d: %v", line, column, kind);
}

Error parse_error(const Kind& kind, std::int64_t start_line, std::int64_t line, std::int64_t column) {
  return make_error<ParseError>(kind, start_line, line, column);
}

}  // namespace

namespace detail {

unsigned mark_words(const char* bytes, std::size_t first, std::size_t end, std::uint64_t* commas, std::uint64_t* quotes,
                    std::uint64_t* line_feeds) noexcept {
  unsigned any_quote = 0;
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
  return static_cast<unsigned>(_mm256_movemask_epi8(any_quote));
}

bool have_wide_marks() noexcept {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}

#else

unsigned mark_words_wide(const char* bytes, std::size_t first, std::size_t end, std::uint64_t* commas,
                         std::uint64_t* quotes, std::uint64_t* line_feeds) noexcept {
  return mark_words(bytes, first, end, commas, quotes, line_feeds);
}

bool have_wide_marks() noexcept { return false; }

#endif

}  // namespace detail

ParseError::ParseError(const Kind& kind, std::int64_t start_line, std::int64_t line, std::int64_t column)
    : kind_(kind),
      start_line_(start_line),
      line_(line),
      column_(column),
      message_(parse_error_message(kind, start_line, line, column)) {}

RecordReader::RecordReader(io::Reader& in)
    : in_(in), buf_(std::make_unique<char[]>(kBufferSize + kBlock)), storage_(kBufferSize + kBlock) {}

// Reads more input into the room behind the unread bytes, which move to the
// front first. Precondition: the buffer has room. Returns false when no byte
// came; eof_ or pending_ then says why.
bool RecordReader::refill() {
  if (eof_ || pending_) return false;
  if (pos_ > 0) {
    std::memmove(buf_.get(), buf_.get() + pos_, end_ - pos_);
    buf_offset_ += static_cast<std::int64_t>(pos_);
    end_ -= pos_;
    pos_ = 0;
  }
  indexed_ = false;
  const std::size_t room = kBufferSize - end_;
  for (int attempt = 0; attempt < kMaxEmptyReads; ++attempt) {
    io::ReadResult got = in_.read(std::span<char>(buf_.get() + end_, room));
    const std::size_t n = std::min(got.n, room);
    end_ += n;
    if (got.err) {
      if (got.err == io::ErrEOF) {
        eof_ = true;
      } else {
        pending_ = std::move(got.err);
      }
      return n > 0;
    }
    if (n > 0) return true;
  }
  pending_ = io::ErrNoProgress;
  return false;
}

// Why the last refill brought nothing. A failure is handed out once; the end
// of the input stays.
Error RecordReader::take_stream_error() {
  if (pending_) return std::exchange(pending_, Error());
  return io::ErrEOF;
}

std::string_view* RecordReader::grow_fields() {
  fields_.resize(std::max<std::size_t>(8, 2 * fields_.size()));
  return fields_.data();
}

Error RecordReader::read() {
  nfields_ = 0;
  if (skip_line_) {
    if (Error err = skip_rest_of_line()) return err;
  }
  for (;;) {
    if (pos_ == end_ && !refill()) return take_stream_error();
    if (indexed_path_) {
      const Step step = read_indexed();
      if (step == Step::kRecord) {
        if (count_fixed_ && nfields_ == field_count_) return Error();
        return finish(Error());
      }
      if (step == Step::kBlank) continue;
      // A record cut off by the end of the buffered bytes is tried again
      // once more input has come, unless it fills the buffer already.
      if (step == Step::kMore && end_ - pos_ < kBufferSize && refill()) continue;
    }
    Error result;
    if (read_general(result) == Step::kBlank) continue;
    return result;
  }
}

// The records of read_fields that need no other path: records that lie in
// the buffer, before the first place where the text breaks the dialect, with
// the fixed number of fields, and that are not blank. Takes as many as there
// are in a row, up to out.size(), and returns their number.
std::size_t RecordReader::take_fields(std::size_t index, std::span<std::string_view> out) noexcept {
  const char* const buf = buf_.get();
  const std::size_t fields = field_count_;
  const std::size_t end = end_;
  const bool last_field = index + 1 == fields;
  const bool has_quotes = has_quotes_;
  // Records too short for the field are left to read, which counts them.
  if (index >= fields) return 0;
  // Fields that must be unescaped go to storage_, one after another: a
  // buffer's worth at most.
  unescaped_end_ = storage_.data();
  long_lines_ = 0;
  long_next_ = 0;
  std::size_t p = pos_;
  std::size_t n = 0;
  while (n < out.size()) {
    // Most records lie on one line of at most 56 bytes before its line feed,
    // without quotes: one window of the index, taken from p, shows them. Its
    // top bits stand for no mark, so a line feed found in it is the first
    // one after p.
    const std::uint64_t lfs = marks_from(line_feeds_, p);
    std::size_t length = 0;
    std::uint64_t before_lf = 0;
    if (lfs != 0) [[likely]] {
      length = static_cast<std::size_t>(__builtin_ctzll(lfs));
      // The sentinel at end_: the record goes on beyond the buffered bytes.
      if (p + length == end) break;
      before_lf = (std::uint64_t{1} << length) - 1;
    }
    if (lfs == 0 || (has_quotes && (marks_from(quotes_, p) & before_lf) != 0)) [[unlikely]] {
      const std::size_t next = take_long(index, p, out[n]);
      if (next == 0) break;
      p = next;
      ++n;
      continue;
    }
    // The record has the fixed count when exactly fields - 1 commas lie on
    // the line; the field then lies between comma index - 1 and comma index.
    std::uint64_t commas = marks_from(commas_, p) & before_lf;
    if (bit_count(commas) + 1 != fields) break;
    std::size_t start = 0;
    for (std::size_t i = 0; i < index; ++i) {
      start = static_cast<std::size_t>(__builtin_ctzll(commas)) + 1;
      commas &= commas - 1;
    }
    std::size_t stop = last_field ? length : static_cast<std::size_t>(__builtin_ctzll(commas));
    const char* const line = buf + p;
    if (last_field && stop > start && line[stop - 1] == '\r') --stop;
    // A line that is empty but for its line end is no record.
    if (fields == 1 && stop == 0) break;

    out[n++] = std::string_view(line + start, stop - start);
    p += length + 1;
  }
  if (n != 0) {
    nfields_ = 0;
    pos_ = p;
    line_ += static_cast<std::int64_t>(n) + long_lines_;
    // The last record began on its last line, unless it spans lines.
    record_line_ = line_ - 1 - (p == long_next_ ? long_last_lines_ : 0);
  }
  return n;
}

// take_fields for a record that is longer than a window or holds quotes,
// through the whole index: takes the record at p into `field` (unescaped
// after unescaped_end_ when it must be), counts its line feeds inside quotes
// in long_lines_ and long_last_lines_, and returns where the next record
// begins (long_next_ too); or returns 0 and changes nothing.
std::size_t RecordReader::take_long(std::size_t index, std::size_t p, std::string_view& field) noexcept {
  const char* const buf = buf_.get();
  const std::size_t fields = field_count_;
  const bool last_field = index + 1 == fields;
  const std::size_t lf = next_mark(line_feeds_, p);
  if (lf == end_ || invalid_ <= lf) return 0;
  // (A blank line is short and has no quote: it never comes here.)
  if (count_marks(commas_, p, lf) + 1 != fields) return 0;
  std::size_t start = p;
  for (std::size_t i = 0; i < index; ++i) start = next_mark(commas_, start) + 1;
  std::size_t stop = last_field ? lf : next_mark(commas_, start);
  if (buf[start] == '"') {
    std::int64_t field_lines = 0;  // counted below for the whole record
    field = quoted_content(start, closing_quote(stop), unescaped_end_, field_lines);
  } else {
    if (last_field && stop > start && buf[stop - 1] == '\r') --stop;
    field = std::string_view(buf + start, stop - start);
  }
  long_last_lines_ = has_quotes_ ? static_cast<std::int64_t>(count_marks(inner_line_feeds_, p, lf)) : 0;
  long_lines_ += long_last_lines_;
  long_next_ = lf + 1;
  return long_next_;
}

Error RecordReader::read_fields(std::size_t index, std::span<std::string_view> out, std::size_t& taken,
                                std::size_t& count) {
  if (indexed_path_ && count_fixed_ && !skip_line_ && pos_ != end_) [[likely]] {
    if (!indexed_) build_index();
    taken = take_fields(index, out);
    if (taken != 0) [[likely]] {
      count = field_count_;
      return Error();
    }
  }
  // A record for read: the first one, one that needs more input, a blank
  // line, a record of another size, a syntax error.
  Error err = read();
  count = nfields_;
  taken = nfields_ != 0 ? 1 : 0;
  if (taken != 0) out[0] = index < nfields_ ? fields_[index] : std::string_view();
  return err;
}

// Marks, from the word of pos_ (a record start, outside quotes) to end_:
// quotes; commas and line feeds outside quoted fields; inside them, line
// feeds and the first quote of each doubled quote (`specials_`). Whether a
// byte lies inside quotes follows from the parity of the quotes before it.
// That parity is right up to the first place where the text breaks the
// dialect, which is found here too (`invalid_`): an opening quote that does
// not begin a field, or a closing quote followed by anything but a quote, a
// comma or a line end. Records that reach it are left to the general path.
void RecordReader::build_index() noexcept {
  const char* const buf = buf_.get();
  const std::size_t first = pos_ >> 6;
  const std::size_t last = end_ >> 6;  // the word that holds the sentinel
  std::uint64_t opens[kIndexWords];
  std::uint64_t closes[kIndexWords];

  // The raw marks, straight into the words' bytes. Only words with filled
  // bytes are read; each lies wholly within the buffer's kBufferSize.
  const std::size_t filled_end = (end_ + 63) >> 6;  // one past the last word with filled bytes
  const unsigned any_quote = detail::have_wide_marks()
                                 ? detail::mark_words_wide(buf, first, filled_end, commas_, quotes_, line_feeds_)
                                 : detail::mark_words(buf, first, filled_end, commas_, quotes_, line_feeds_);
  if (filled_end == last) commas_[last] = quotes_[last] = line_feeds_[last] = 0;
  // Nothing before pos_ and nothing from end_ on.
  const std::uint64_t from_pos = ~std::uint64_t{0} << (pos_ & 63);
  commas_[first] &= from_pos;
  quotes_[first] &= from_pos;
  line_feeds_[first] &= from_pos;
  const std::uint64_t before_end = (std::uint64_t{1} << (end_ & 63)) - 1;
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
    for (std::size_t word = first; word <= last; ++word) {
      const std::uint64_t quotes = quotes_[word];
      const std::uint64_t inside = quotes == 0 ? carry : prefix_xor(quotes) ^ carry;
      carry = static_cast<std::uint64_t>(static_cast<std::int64_t>(inside) >> 63);
      opens[word] = quotes & inside;
      closes[word] = quotes & ~inside;
      const std::uint64_t lfs = line_feeds_[word];
      commas_[word] &= ~inside;
      line_feeds_[word] = lfs & ~inside;
      inner_line_feeds_[word] = lfs & inside;
      specials_[word] = lfs & inside;
    }
  }
  const std::uint64_t sentinel = std::uint64_t{1} << (end_ & 63);
  quotes_[last] |= sentinel;
  commas_[last] |= sentinel;
  line_feeds_[last] |= sentinel;
  specials_[last] |= sentinel;
  for (std::size_t word = last + 1; word <= last + 2; ++word) {
    quotes_[word] = commas_[word] = line_feeds_[word] = specials_[word] = 0;
    opens[word] = closes[word] = 0;
  }
  special_cache_ = detail::MarkCache{};
  indexed_ = true;
  invalid_ = kNoMark;
  has_quotes_ = has_quotes;
  if (!has_quotes) return;

  // What may follow a closing quote: a quote, a comma, a line feed, or the
  // unknown beyond end_; a carriage return, too, when a line feed follows it.
  std::uint64_t bound_carry = 0;
  for (std::size_t word = first; word <= last; ++word) {
    // A field begins at pos_ and after each comma, line feed or closing quote.
    const std::uint64_t bounds = commas_[word] | line_feeds_[word] | closes[word];
    std::uint64_t starts = (bounds << 1) | bound_carry;
    bound_carry = bounds >> 63;
    if (word == first) starts |= std::uint64_t{1} << (pos_ & 63);
    const std::uint64_t here = opens[word] | commas_[word] | line_feeds_[word];
    const std::uint64_t next = opens[word + 1] | commas_[word + 1] | line_feeds_[word + 1];
    const std::uint64_t follows = (here >> 1) | (next << 63);
    std::uint64_t bad = opens[word] & ~starts;
    for (std::uint64_t odd = closes[word] & ~follows; odd != 0; odd &= odd - 1) {
      const std::size_t at = 64 * word + static_cast<std::size_t>(__builtin_ctzll(odd));
      const bool line_end = buf[at + 1] == '\r' && (at + 2 == end_ || buf[at + 2] == '\n');
      if (!line_end) bad |= odd & (~odd + 1);
    }
    if (bad != 0 && invalid_ == kNoMark) invalid_ = 64 * word + static_cast<std::size_t>(__builtin_ctzll(bad));
    specials_[word] |= closes[word] & ((opens[word] >> 1) | (opens[word + 1] << 63));
  }
}

// A record that ends within the buffered bytes, read through the index.
// Unquoted fields and quoted ones without escapes are views into the buffer;
// the others are unescaped into storage_, which holds a buffer's worth.
// Anything unusual (a syntax error, a record cut off by the end of the
// buffered bytes) is left untouched to the caller.
RecordReader::Step RecordReader::read_indexed() {
  if (!indexed_) build_index();
  const char* const buf = buf_.get();
  std::size_t p = pos_;
  std::string_view* fields = fields_.data();
  std::size_t capacity = fields_.size();
  std::size_t n = 0;
  const auto add = [&](const char* data, std::size_t size) {
    if (n == capacity) [[unlikely]] {
      fields = grow_fields();
      capacity = fields_.size();
    }
    fields[n++] = std::string_view(data, size);
  };

  // Most lines are shorter than 64 bytes and hold no quote: one window of
  // the index, taken from p, shows the whole line, and the fields come from
  // its comma bits with no branch that depends on the field lengths.
  {
    const std::size_t word = p >> 6;
    const unsigned shift = p & 63;
    const auto window = [&](const std::uint64_t* marks) {
      return (marks[word] >> shift) | ((marks[word + 1] << 1) << (63 - shift));
    };
    const std::uint64_t lfs = window(line_feeds_);
    if (lfs != 0) {
      const auto length = static_cast<unsigned>(__builtin_ctzll(lfs));
      if (p + length == end_) return Step::kMore;
      const std::uint64_t before_lf = (std::uint64_t{1} << length) - 1;
      if ((window(quotes_) & before_lf) == 0) {
        const char* const line = buf + p;
        std::size_t start = 0;
        for (std::uint64_t commas = window(commas_) & before_lf; commas != 0; commas &= commas - 1) {
          const auto comma = static_cast<std::size_t>(__builtin_ctzll(commas));
          add(line + start, comma - start);
          start = comma + 1;
        }
        std::size_t stop = length;
        if (stop > start && line[stop - 1] == '\r') --stop;
        pos_ = p + length + 1;
        if (n == 0 && stop == start) {
          ++line_;
          return Step::kBlank;
        }
        add(line + start, stop - start);
        nfields_ = n;
        record_line_ = line_++;
        return Step::kRecord;
      }
    }
  }

  // A record line that holds quotes, or is longer than a window. Fields
  // end at the commas outside quotes, the record at the first line feed
  // outside them.
  const std::size_t lf = next_mark(line_feeds_, p);
  if (lf == end_) return Step::kMore;
  if (invalid_ <= lf) return Step::kGeneral;
  char* out = storage_.data();
  std::int64_t inner_lines = 0;  // line feeds inside quoted fields
  std::size_t word = p >> 6;
  std::uint64_t commas = commas_[word] & (~std::uint64_t{0} << (p & 63));
  const std::size_t lf_word = lf >> 6;
  for (;;) {
    while (commas == 0 && word < lf_word) commas = commas_[++word];
    std::size_t stop = commas != 0 ? (word << 6) + static_cast<std::size_t>(__builtin_ctzll(commas)) : kNoMark;
    commas &= commas - 1;
    const bool last = stop > lf;
    if (last) stop = lf;
    if (buf[p] != '"') {
      if (last && stop > p && buf[stop - 1] == '\r') --stop;
      add(buf + p, stop - p);
    } else {
      const std::string_view content = quoted_content(p, closing_quote(stop), out, inner_lines);
      add(content.data(), content.size());
    }
    if (last) break;
    p = stop + 1;
  }
  nfields_ = n;
  pos_ = lf + 1;
  record_line_ = line_;
  line_ += inner_lines + 1;
  return Step::kRecord;
}

// The closing quote of a quoted field that ends at `stop` (a comma or the
// line feed of a record the index found valid): just before it, or before
// the carriage return of its line end.
std::size_t RecordReader::closing_quote(std::size_t stop) const noexcept {
  return buf_[stop - 1] == '"' ? stop - 1 : stop - 2;
}

// The content of the quoted field between the quotes at `open` and `close`,
// in a record the index found valid: a view into the buffer when it holds
// no doubled quote and no line feed; else unescaped to `out`, which moves
// past it, and its line feeds are added to `inner_lines`.
std::string_view RecordReader::quoted_content(std::size_t open, std::size_t close, char*& out,
                                              std::int64_t& inner_lines) noexcept {
  const char* const buf = buf_.get();
  std::size_t from = open + 1;
  std::size_t special = next_mark(specials_, from, special_cache_);
  if (special >= close) return std::string_view(buf + from, close - from);
  char* const begin = out;
  do {
    if (buf[special] == '"') {
      copy_run(out, buf + from, special + 1 - from);
      out += special + 1 - from;
      from = special + 2;
    } else {
      // The byte before a line feed inside the field is content, a quote of
      // the field, or a line feed: a carriage return there is part of the
      // line end.
      const std::size_t end = buf[special - 1] == '\r' ? special - 1 : special;
      copy_run(out, buf + from, end - from);
      out += end - from;
      *out++ = '\n';
      ++inner_lines;
      from = special + 1;
    }
    special = next_mark(specials_, from, special_cache_);
  } while (special < close);
  copy_run(out, buf + from, close - from);
  out += close - from;
  return std::string_view(begin, static_cast<std::size_t>(out - begin));
}

void RecordReader::reserve_storage(std::size_t bytes) {
  const std::size_t need = bytes + kBlock;
  if (storage_.size() < need) storage_.resize(std::max(need, 2 * storage_.size()));
}

// Every record, block by block of bytes, across refills: records that
// outgrow the buffer, the last line, lines cut by a failure, syntax errors.
// The record is unescaped into storage_; no byte is looked at twice.
RecordReader::Step RecordReader::read_general(Error& result) {
  // What this path consumes may leave the index's quote parity behind.
  indexed_ = false;
  ends_.clear();
  std::size_t out = 0;
  State state = State::kFieldStart;
  bool quoted = false;
  const std::int64_t first_line = line_;
  std::int64_t line_start = buf_offset_ + static_cast<std::int64_t>(pos_);
  // The length of the previous line, line feed included: where an
  // unterminated quoted field is reported when the last line brought nothing.
  std::int64_t previous_length = 0;
  std::int64_t quote_column = 0;
  Error stream_err;
  reserve_storage(end_ - pos_);

  const auto field_begin = [&]() { return ends_.empty() ? std::size_t{0} : ends_.back(); };

  for (;;) {
    if (pos_ == end_) {
      if (!refill()) {
        stream_err = take_stream_error();
        break;
      }
      reserve_storage(out + end_);
    }
    char* const store = storage_.data();
    const char* const buf = buf_.get();
    const char* const end = buf + end_;
    char* o = store + out;
    const char* q = buf + pos_;
    const auto column = [&](const char* at) { return buf_offset_ + (at - buf) - line_start + 1; };
    Stop stop = Stop::kChunk;

    while (q < end && stop == Stop::kChunk) {
      switch (state) {
        case State::kFieldStart:
          if (*q == '"') {
            ++q;
            quoted = true;
            state = State::kQuoted;
          } else {
            state = State::kUnquoted;
          }
          break;

        case State::kUnquoted:
          while (q < end) {
            copy_block(o, q);
            const unsigned m = plain_specials(q) & valid_bits(end - q);
            if (m == 0) {
              const auto n = std::min<std::ptrdiff_t>(static_cast<std::ptrdiff_t>(kBlock), end - q);
              q += n;
              o += n;
              continue;
            }
            const int i = lowest_bit(m);
            q += i;
            o += i;
            if (*q == ',') {
              ends_.push_back(static_cast<std::size_t>(o - store));
              ++q;
              state = State::kFieldStart;
            } else if (*q == '"') {
              stop = Stop::kBareQuote;
            } else {
              if (static_cast<std::size_t>(o - store) > field_begin() && o[-1] == '\r') --o;
              ends_.push_back(static_cast<std::size_t>(o - store));
              ++q;
              ++line_;
              stop = Stop::kLineEnd;
            }
            break;
          }
          break;

        case State::kQuoted:
          while (q < end) {
            copy_block(o, q);
            const unsigned m = quoted_specials(q) & valid_bits(end - q);
            if (m == 0) {
              const auto n = std::min<std::ptrdiff_t>(static_cast<std::ptrdiff_t>(kBlock), end - q);
              q += n;
              o += n;
              continue;
            }
            const int i = lowest_bit(m);
            q += i;
            o += i;
            if (*q == '"') {
              quote_column = column(q);
              ++q;
              state = State::kAfterQuote;
              break;
            }
            // A line feed inside the field: the line it ends is counted as
            // it reads, without the carriage return before the line feed.
            std::int64_t removed = 0;
            if (static_cast<std::size_t>(o - store) > field_begin() && o[-1] == '\r') {
              --o;
              removed = 1;
            }
            *o++ = '\n';
            ++q;
            ++line_;
            const std::int64_t next_start = buf_offset_ + (q - buf);
            previous_length = next_start - line_start - removed;
            line_start = next_start;
          }
          break;

        case State::kAfterQuote:
          switch (*q) {
            case '"':
              *o++ = '"';
              ++q;
              state = State::kQuoted;
              break;
            case ',':
              ends_.push_back(static_cast<std::size_t>(o - store));
              ++q;
              state = State::kFieldStart;
              break;
            case '\n':
              ends_.push_back(static_cast<std::size_t>(o - store));
              ++q;
              ++line_;
              stop = Stop::kLineEnd;
              break;
            case '\r':
              ++q;
              state = State::kAfterQuoteCR;
              break;
            default: stop = Stop::kBadQuote; break;
          }
          break;

        case State::kAfterQuoteCR:
          if (*q == '\n') {
            ends_.push_back(static_cast<std::size_t>(o - store));
            ++q;
            ++line_;
            stop = Stop::kLineEnd;
          } else {
            stop = Stop::kBadQuote;
          }
          break;
      }
    }

    pos_ = static_cast<std::size_t>(q - buf);
    out = static_cast<std::size_t>(o - store);
    if (stop == Stop::kChunk) continue;
    if (stop == Stop::kLineEnd) break;
    skip_line_ = true;
    result = stop == Stop::kBareQuote ? parse_error(ErrBareQuote, first_line, line_, column(q))
                                      : parse_error(ErrQuote, first_line, line_, quote_column);
    return Step::kRecord;
  }

  if (stream_err) {
    // The end of the input or a failure ends the record where it stands.
    const bool at_eof = stream_err == io::ErrEOF;
    const bool last_is_cr = out > field_begin() && storage_[out - 1] == '\r';
    switch (state) {
      case State::kUnquoted:
        if (at_eof && last_is_cr) --out;
        break;
      case State::kQuoted:
        if (at_eof) {
          // Reported one past the last byte of the last line that brought
          // data; a carriage return dropped at the very end brought none.
          std::int64_t length = buf_offset_ + static_cast<std::int64_t>(pos_) - line_start - (last_is_cr ? 1 : 0);
          std::int64_t line = line_;
          if (length == 0) {
            length = previous_length;
            --line;
          }
          result = parse_error(ErrQuote, first_line, line, length + 1);
          return Step::kRecord;
        }
        break;
      case State::kFieldStart:
      case State::kAfterQuote:
      case State::kAfterQuoteCR: break;
    }
    ends_.push_back(out);
    if (at_eof) stream_err = Error();
  }

  if (!quoted && !stream_err && ends_.size() == 1 && ends_[0] == 0) return Step::kBlank;

  if (fields_.size() < ends_.size()) fields_.resize(ends_.size());
  const char* const store = storage_.data();
  std::size_t begin = 0;
  for (const std::size_t field_end : ends_) {
    fields_[nfields_++] = std::string_view(store + begin, field_end - begin);
    begin = field_end;
  }
  record_line_ = first_line;
  result = finish(std::move(stream_err));
  return Step::kRecord;
}

Error RecordReader::skip_rest_of_line() {
  for (;;) {
    if (pos_ == end_ && !refill()) {
      Error err = take_stream_error();
      if (err == io::ErrEOF) skip_line_ = false;
      return err;
    }
    const char* const from = buf_.get() + pos_;
    const void* lf = std::memchr(from, '\n', end_ - pos_);
    if (lf != nullptr) {
      pos_ = static_cast<std::size_t>(static_cast<const char*>(lf) + 1 - buf_.get());
      ++line_;
      skip_line_ = false;
      return Error();
    }
    pos_ = end_;
  }
}

// The field-count rule, for a record that has just been read together with
// `err` (absent, or a stream failure).
Error RecordReader::finish(Error err) {
  if (!count_fixed_) {
    count_fixed_ = true;
    field_count_ = nfields_;
  } else if (nfields_ != field_count_ && !err) {
    return parse_error(ErrFieldCount, record_line_, record_line_, 1);
  }
  return err;
}

}  // namespace base::csv
