#include "base/csv.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/fmt.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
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
  const __m128i comma_or_quote = _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(',')), _mm_cmpeq_epi8(v, _mm_set1_epi8('"')));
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

inline std::uint64_t block_mask(__m128i v, char c, int shift) noexcept {
  const auto bits = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8(c))));
  return static_cast<std::uint64_t>(bits) << shift;
}

// The commas, quotes and line feeds among 64 bytes, one bit each.
inline void mark64(const char* p, std::uint64_t& commas, std::uint64_t& quotes, std::uint64_t& line_feeds) noexcept {
  commas = quotes = line_feeds = 0;
  for (int i = 0; i < 4; ++i) {
    const __m128i v = load_block(p + 16 * i);
    commas |= block_mask(v, ',', 16 * i);
    quotes |= block_mask(v, '"', 16 * i);
    line_feeds |= block_mask(v, '\n', 16 * i);
  }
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

inline void mark64(const char* p, std::uint64_t& commas, std::uint64_t& quotes, std::uint64_t& line_feeds) noexcept {
  commas = quotes = line_feeds = 0;
  for (int i = 0; i < 64; ++i) {
    const std::uint64_t bit = std::uint64_t{1} << i;
    if (p[i] == ',') commas |= bit;
    if (p[i] == '"') quotes |= bit;
    if (p[i] == '\n') line_feeds |= bit;
  }
}

#endif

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
  return Error::from_node(new ParseError(kind, start_line, line, column));
}

}  // namespace

ParseError::ParseError(const Kind& kind, std::int64_t start_line, std::int64_t line, std::int64_t column)
    : kind_(kind),
      start_line_(start_line),
      line_(line),
      column_(column),
      message_(parse_error_message(kind, start_line, line, column)) {}

const ParseError* ParseError::in(const Error& err) noexcept {
  for (const ErrorNode* link = err.node(); link; link = link->cause()) {
    if (const auto* found = dynamic_cast<const ParseError*>(link)) return found;
  }
  return nullptr;
}

Reader::Reader(io::Reader& in)
    : in_(in), buf_(std::make_unique<char[]>(kBufferSize + kBlock)), storage_(kBufferSize + kBlock) {}

// Reads more input into the room behind the unread bytes, which move to the
// front first. Precondition: the buffer has room. Returns false when no byte
// came; eof_ or pending_ then says why.
bool Reader::refill() {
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
Error Reader::take_stream_error() {
  if (pending_) return std::exchange(pending_, Error());
  return io::ErrEOF;
}

std::string_view* Reader::grow_fields() {
  fields_.resize(std::max<std::size_t>(8, 2 * fields_.size()));
  return fields_.data();
}

Error Reader::read() {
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

// Marks, from the word of pos_ (a record start, outside quotes) to end_:
// quotes; commas and line feeds outside quoted fields; inside them, line
// feeds and the first quote of each doubled quote (`specials_`). Whether a
// byte lies inside quotes follows from the parity of the quotes before it.
// That parity is right up to the first place where the text breaks the
// dialect, which is found here too (`invalid_`): an opening quote that does
// not begin a field, or a closing quote followed by anything but a quote, a
// comma or a line end. Records that reach it are left to the general path.
void Reader::build_index() noexcept {
  const char* const buf = buf_.get();
  const std::size_t first = pos_ >> 6;
  const std::size_t last = end_ >> 6;  // the word that holds the sentinel
  std::uint64_t opens[kIndexWords];
  std::uint64_t closes[kIndexWords];

  std::uint64_t carry = 0;  // all ones when the previous word ended inside quotes
  std::uint64_t any_quote = 0;
  for (std::size_t word = first; word <= last; ++word) {
    std::uint64_t commas = 0, quotes = 0, lfs = 0;
    std::uint64_t filled = ~std::uint64_t{0};
    if (word == last) filled = (std::uint64_t{1} << (end_ & 63)) - 1;
    if (word == first) filled &= ~std::uint64_t{0} << (pos_ & 63);
    // A word with filled bytes lies wholly within the buffer's kBufferSize.
    if (filled != 0) mark64(buf + 64 * word, commas, quotes, lfs);
    commas &= filled;
    quotes &= filled;
    lfs &= filled;
    any_quote |= quotes;
    const std::uint64_t inside = quotes == 0 ? carry : prefix_xor(quotes) ^ carry;
    carry = static_cast<std::uint64_t>(static_cast<std::int64_t>(inside) >> 63);
    opens[word] = quotes & inside;
    closes[word] = quotes & ~inside;
    quotes_[word] = quotes;
    commas_[word] = commas & ~inside;
    line_feeds_[word] = lfs & ~inside;
    specials_[word] = lfs & inside;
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
  if (any_quote == 0) return;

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
Reader::Step Reader::read_indexed() {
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
      // The closing quote ends the field, or stands before the carriage
      // return of its line end.
      std::size_t close = stop - 1;
      if (buf[close] != '"') --close;
      std::size_t from = p + 1;
      std::size_t special = next_mark(specials_, from, special_cache_);
      if (special >= close) {
        add(buf + from, close - from);
      } else {
        char* const begin = out;
        do {
          if (buf[special] == '"') {
            copy_run(out, buf + from, special + 1 - from);
            out += special + 1 - from;
            from = special + 2;
          } else {
            // The byte before a line feed inside the field is content, a
            // quote of the field, or a line feed: a carriage return there
            // is part of the line end.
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
        add(begin, static_cast<std::size_t>(out - begin));
      }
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

void Reader::reserve_storage(std::size_t bytes) {
  const std::size_t need = bytes + kBlock;
  if (storage_.size() < need) storage_.resize(std::max(need, 2 * storage_.size()));
}

// Every record, block by block of bytes, across refills: records that
// outgrow the buffer, the last line, lines cut by a failure, syntax errors.
// The record is unescaped into storage_; no byte is looked at twice.
Reader::Step Reader::read_general(Error& result) {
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
            default:
              stop = Stop::kBadQuote;
              break;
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
      case State::kAfterQuoteCR:
        break;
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

Error Reader::skip_rest_of_line() {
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
Error Reader::finish(Error err) {
  if (!count_fixed_) {
    count_fixed_ = true;
    field_count_ = nfields_;
  } else if (nfields_ != field_count_ && !err) {
    return parse_error(ErrFieldCount, record_line_, record_line_, 1);
  }
  return err;
}

}  // namespace base::csv
