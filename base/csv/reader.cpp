// The record reader's buffer, its two entry points, and the pieces of the
// indexed path that both templates of the assembler share. The general
// path, the reference, is in general.cpp; the design note is in csv_reader.hpp.
#include <algorithm>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

#include "base/csv/assemble.hpp"
#include "base/csv/fast_path.hpp"
#include "base/csv_reader.hpp"
#include "base/dispatch.hpp"

// The target of the record loops that use the processor's population count
// and bit manipulation instructions; they run only where the processor has
// them (have_bit_instructions), and elsewhere are compiled as they are.
#if defined(__x86_64__) && defined(__GNUC__)
#define BASE_CSV_BIT_INSTRUCTIONS gnu::target("popcnt,bmi,bmi2")
#else
#define BASE_CSV_BIT_INSTRUCTIONS
#endif

namespace base::csv {

using detail::EveryField;
using detail::FastPath;
using detail::OneField;
using detail::Step;

namespace {

// The lines of the reader's one allocation: the room, the buffer and its
// slack (kBufferBytes), then the index.
constexpr std::size_t kBufferBytes = detail::kIndexedBytes + detail::kBlock;

template <class Line>
constexpr std::size_t lines_for(std::size_t bytes) {
  return (bytes + sizeof(Line) - 1) / sizeof(Line);
}

}  // namespace

RecordReader::RecordReader(io::Reader& in, const Dialect& dialect)
    : in_(&in),
      dialect_(dialect),
      buf_lines_(std::make_unique_for_overwrite<BufferLine[]>(lines_for<BufferLine>(kBufferBytes) +
                                                              lines_for<BufferLine>(sizeof(detail::StructuralIndex)))),
      buf_(reinterpret_cast<char*>(buf_lines_.get())),
      index_(new (buf_lines_.get() + lines_for<BufferLine>(kBufferBytes)) detail::StructuralIndex()),
      storage_(detail::kIndexedBytes + detail::kBlock) {
  // The buffer's bytes start out zero, slack and all (block scans read past
  // the filled part); the index made its own lists.
  std::memset(buf_, 0, lines_for<BufferLine>(kBufferBytes) * sizeof(BufferLine));
}

// The index goes with the memory it lies in.
static_assert(std::is_trivially_destructible_v<detail::StructuralIndex>);
RecordReader::~RecordReader() = default;

void RecordReader::reset(io::Reader& in) noexcept {
  in_ = &in;
  pos_ = kCarrySize;
  end_ = kCarrySize;
  buf_offset_ = -static_cast<std::int64_t>(kCarrySize);
  line_ = 1;
  eof_ = false;
  skip_line_ = false;
  indexed_ = false;
  pending_ = Error();
  nfields_ = 0;
  unescaped_end_ = nullptr;
  count_fixed_ = false;
  field_count_ = 0;
  record_line_ = 0;
}

// Reads more input. Unread bytes that fit in front of the buffer move there,
// and the stream is asked for the whole buffer: for a stream that gives
// whole buffers, each read then starts at a multiple of kBufferSize in the
// stream, into memory on a 64-byte boundary, which the kernel copies
// fastest. Longer unread bytes move to the front, and the stream is asked
// for the room behind them, so that they and what comes never exceed
// kBufferSize. Precondition: fewer than kBufferSize bytes are unread.
// Returns false when no byte came; eof_ or pending_ then says why.
bool RecordReader::refill() {
  if (eof_ || pending_) return false;
  const std::size_t unread = end_ - pos_;
  const bool carry = unread <= kCarrySize;
  const std::size_t to = carry ? kCarrySize - unread : 0;
  if (pos_ != to) {
    std::memmove(buf_ + to, buf_ + pos_, unread);
    buf_offset_ += static_cast<std::int64_t>(pos_) - static_cast<std::int64_t>(to);
    pos_ = to;
    end_ = to + unread;
  }
  indexed_ = false;
  const std::size_t room = carry ? kBufferSize : kBufferSize - unread;
  for (int attempt = 0; attempt < kMaxEmptyReads; ++attempt) {
    io::ReadResult got = in_->read(std::span<char>(buf_ + end_, room));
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

void RecordReader::grow_fields() { fields_.resize(std::max<std::size_t>(8, 2 * fields_.size())); }

inline void RecordReader::add_field(const char* data, std::size_t size) noexcept {
  if (nfields_ == fields_.size()) [[unlikely]]
    grow_fields();
  fields_[nfields_++] = std::string_view(data, size);
}

void FastPath::index_buffer(RecordReader& r) noexcept {
  r.index_->build(r.buf_, r.pos_, r.end_);
  r.indexed_ = true;
}

void RecordReader::reserve_storage(std::size_t bytes) {
  const std::size_t need = bytes + detail::kBlock;
  if (storage_.size() < need) storage_.resize(std::max(need, 2 * storage_.size()));
}

// A record cut off by the end of the buffered bytes (kMore) is tried again
// once more input has come, unless it fills the buffer already: whether
// that is so, and the input came.
inline bool FastPath::more_for_cut_record(RecordReader& r, Step step) {
  return step == Step::kMore && r.end_ - r.pos_ < kBufferSize && r.refill();
}

// The record at the read position through the index, for read: on kRecord
// and kBlank the reader is past it.
inline Step FastPath::read_record(RecordReader& r) noexcept {
  if (!detail::may_take(r.dialect_, r.buf_ + r.pos_)) return Step::kGeneral;
  if (!r.indexed_) index_buffer(r);
  r.unescaped_end_ = r.storage_.data();
  const detail::Assembled got = assemble(r, r.pos_, EveryField{});
  if (got.step == Step::kRecord) {
    r.pos_ = got.next;
    r.record_line_ = r.line_;
    r.line_ += got.inner_lines + 1;
  } else if (got.step == Step::kBlank) {
    r.pos_ = got.next;
    ++r.line_;
  }
  return got.step;
}

Error RecordReader::read() {
  nfields_ = 0;
  if (skip_line_) {
    if (Error err = skip_rest_of_line()) return err;
  }
  for (;;) {
    if (pos_ == end_ && !refill()) return take_stream_error();
    if (indexed_path_) {
      const Step step = FastPath::read_record(*this);
      if (step == Step::kRecord) {
        if (count_fixed_ && nfields_ == field_count_) return Error();
        return apply_field_count(Error());
      }
      if (step == Step::kBlank || FastPath::more_for_cut_record(*this, step)) continue;
    }
    Error result;
    if (read_general(result) == Step::kBlank) continue;
    return result;
  }
}

Error RecordReader::read_fields(std::size_t index, std::span<std::string_view> out, std::size_t& taken,
                                std::size_t& count) {
  if (indexed_path_ && count_fixed_ && !skip_line_ && pos_ != end_ && index < field_count_) [[likely]] {
    if (!indexed_) FastPath::index_buffer(*this);
    detail::Taken got = FastPath::take_records(*this, index, out);
    // A record cut off by the end of the buffered bytes is tried again here
    // once more input has come, as read would, so that it need not be read
    // whole (the buffer holds few long records, and each refill cuts one).
    if (got.n == 0 && FastPath::more_for_cut_record(*this, got.stop)) {
      FastPath::index_buffer(*this);
      got = FastPath::take_records(*this, index, out);
    }
    if (got.n != 0) [[likely]] {
      taken = got.n;
      count = field_count_;
      return Error();
    }
  }
  // A record for read: the first one, one that needs more input, a blank
  // line, a record of another size or too short for the field, a syntax
  // error.
  Error err = read();
  count = nfields_;
  taken = nfields_ != 0 ? 1 : 0;
  if (taken != 0) out[0] = index < nfields_ ? fields_[index] : std::string_view();
  return err;
}

namespace {

// Field `index` of the short lines from p on, up to `room` of them, for
// records of `count` fields: their number; p moves past them. Most records
// are lines shorter than a window of the index that hold no quote (see
// assemble): such a line holds one line feed and the commas before it, and
// is one record. Stops at the first line that is not such a record of
// `count` fields. With kQuotes, the buffer holds quotes, and a line with one
// is left alone.
// kIndex is `index` when that is 0 or 1 and not the last field (most
// columns read are among the first of several), so that its field is found
// without a loop and needs no look at the line's end; kAnyIndex otherwise.
inline constexpr std::size_t kAnyIndex = 2;

// The low bits of a window, the ones that every window shows.
inline constexpr std::uint64_t kWindow = (std::uint64_t{1} << detail::kWindowMarks) - 1;

// Where field `index` of a line lies, from `stops` (see short_lines).
template <std::size_t kIndex>
[[gnu::always_inline]] inline void field_of_line(std::uint64_t stops, std::size_t index, std::size_t& start,
                                                 std::size_t& stop) noexcept {
  using detail::lowest_bit;
  if constexpr (kIndex == 0) {
    start = 0;
    stop = lowest_bit(stops);
  } else if constexpr (kIndex == 1) {
    start = lowest_bit(stops) + 1;
    stop = lowest_bit(stops & (stops - 1));
  } else {
    std::uint64_t from = (stops << 1) | 1;
    for (std::size_t k = index; k != 0; --k) from &= from - 1;
    start = lowest_bit(from);
    stop = lowest_bit(from & (from - 1)) - 1;
  }
}

template <bool kQuotes, std::size_t kIndex>
[[gnu::always_inline]] inline std::size_t short_lines(const Dialect& dialect, const char* buf,
                                                      const detail::StructuralIndex& index_of, std::size_t end,
                                                      std::size_t index, std::size_t count, std::size_t& p,
                                                      std::string_view* out, std::size_t room) noexcept {
  using detail::lowest_bit;
  using detail::marks_from;
  const std::uint64_t* const lf_marks = index_of.line_feeds();
  const std::uint64_t* const comma_marks = index_of.commas();
  const std::uint64_t* const quote_marks = index_of.quotes();
  // Only for kAnyIndex may the field be the last, and the line one field.
  const bool last = kIndex == kAnyIndex && index + 1 == count;
  std::size_t at = p;
  std::size_t n = 0;
  // The line feeds of the word of `at` from `at` on: each line's line feed
  // comes from these bits, not from a load at its start, so that a line
  // waits for the one before only as long as a bit operation takes.
  std::size_t word = at >> 6;
  std::uint64_t lfs = lf_marks[word] & (~std::uint64_t{0} << (at & 63));
  while (n < room) {
    if (!detail::may_take(dialect, buf + at)) break;
    // The line feed lies in the next word at the latest (a longer line is
    // left to the column walk, as is one whose line feed lies beyond the
    // window's least width, so that the line's bits fit a word).
    if (lfs == 0) lfs = lf_marks[++word];
    if (lfs == 0) break;
    const std::size_t lf = (word << 6) + lowest_bit(lfs);
    const std::size_t length = lf - at;
    if (length >= detail::kWindowMarks || lf == end) break;
    const std::uint64_t before_lf = (std::uint64_t{1} << length) - 1;
    if (kQuotes && (marks_from(quote_marks, at) & before_lf) != 0) break;
    // The commas of the line and its line feed: field i ends at bit i of
    // `stops` and begins after bit i - 1, or at 0. Fields 0 and 1 come
    // straight from the lowest two bits; for the others, the extra bit of
    // the shifted list stands for the place before the line.
    const std::uint64_t stops = (marks_from(comma_marks, at) & before_lf) | (before_lf + 1);
    if (detail::bit_count(stops) != count) break;
    std::size_t start;
    std::size_t stop;
    field_of_line<kIndex>(stops, index, start, stop);
    const char* const line = buf + at;
    if (last) stop = detail::before_line_end(line, start, stop);
    // A line that is empty but for its line end is no record.
    if (kIndex == kAnyIndex && detail::blank_line(count - 1, stop - start)) break;
    out[n++] = std::string_view(line + start, stop - start);
    at = lf + 1;
    lfs &= lfs - 1;
  }
  p = at;
  return n;
}

// The loop out of line, so that it has the registers to itself: with the
// processor's population count and bit instructions, and without.
template <bool kQuotes, std::size_t kIndex>
[[gnu::noinline, BASE_CSV_BIT_INSTRUCTIONS]] std::size_t short_lines_bits(
    const Dialect& dialect, const char* buf, const detail::StructuralIndex& index_of, std::size_t end,
    std::size_t index, std::size_t count, std::size_t& p, std::string_view* out, std::size_t room) noexcept {
  return short_lines<kQuotes, kIndex>(dialect, buf, index_of, end, index, count, p, out, room);
}

template <bool kQuotes, std::size_t kIndex>
[[gnu::noinline]] std::size_t short_lines_plain(const Dialect& dialect, const char* buf,
                                                const detail::StructuralIndex& index_of, std::size_t end,
                                                std::size_t index, std::size_t count, std::size_t& p,
                                                std::string_view* out, std::size_t room) noexcept {
  return short_lines<kQuotes, kIndex>(dialect, buf, index_of, end, index, count, p, out, room);
}

template <bool kBits, bool kQuotes, std::size_t kIndex>
inline std::size_t take_short_lines(const Dialect& dialect, const char* buf, const detail::StructuralIndex& index_of,
                                    std::size_t end, std::size_t index, std::size_t count, std::size_t& p,
                                    std::string_view* out, std::size_t room) noexcept {
  if constexpr (kBits) {
    return short_lines_bits<kQuotes, kIndex>(dialect, buf, index_of, end, index, count, p, out, room);
  } else {
    return short_lines_plain<kQuotes, kIndex>(dialect, buf, index_of, end, index, count, p, out, room);
  }
}

}  // namespace

template <bool kBits>
[[gnu::always_inline]] inline std::size_t FastPath::take_short_lines_of(RecordReader& r, std::size_t index,
                                                                        std::size_t count, std::size_t& p,
                                                                        std::string_view* out,
                                                                        std::size_t room) noexcept {
  const char* const buf = r.buf_;
  const detail::StructuralIndex& ix = *r.index_;
  const std::size_t end = r.end_;
  if (ix.has_quotes()) {
    if (index == 0 && index + 1 < count)
      return take_short_lines<kBits, true, 0>(r.dialect_, buf, ix, end, index, count, p, out, room);
    if (index == 1 && index + 1 < count)
      return take_short_lines<kBits, true, 1>(r.dialect_, buf, ix, end, index, count, p, out, room);
    return take_short_lines<kBits, true, kAnyIndex>(r.dialect_, buf, ix, end, index, count, p, out, room);
  }
  if (index == 0 && index + 1 < count)
    return take_short_lines<kBits, false, 0>(r.dialect_, buf, ix, end, index, count, p, out, room);
  if (index == 1 && index + 1 < count)
    return take_short_lines<kBits, false, 1>(r.dialect_, buf, ix, end, index, count, p, out, room);
  return take_short_lines<kBits, false, kAnyIndex>(r.dialect_, buf, ix, end, index, count, p, out, room);
}

// Whether the line at p is one for the short-line loop: shorter than a
// window of the index and without a quote.
inline bool short_plain_line(const detail::StructuralIndex& ix, std::size_t p) noexcept {
  const std::uint64_t lfs = detail::marks_from(ix.line_feeds(), p) & kWindow;
  if (lfs == 0) return false;
  if (!ix.has_quotes()) return true;
  return (detail::marks_from(ix.quotes(), p) & ((std::uint64_t{1} << detail::lowest_bit(lfs)) - 1)) == 0;
}

// Field `index` of the records from pos_ on that the fast path takes alone,
// up to out.size() of them: their number. When there are any, the reader
// is past them, as read would have left it. Each record goes by its own
// shape: a short line without quotes through the short-line loop, every
// other through the column walk, which takes the records after it while
// they are of its kind (after a long record the next is likely long too).
template <bool kBits>
[[gnu::always_inline]] inline detail::Taken FastPath::take_records_of(RecordReader& r, std::size_t index,
                                                                      std::span<std::string_view> out) noexcept {
  const std::size_t count = r.field_count_;
  r.unescaped_end_ = r.storage_.data();
  std::size_t p = r.pos_;
  std::int64_t line = r.line_;
  std::int64_t last_line = 0;
  std::size_t n = 0;
  const std::size_t size = out.size();
  std::string_view* const fields = out.data();
  const detail::StructuralIndex& ix = *r.index_;
  Step stop = Step::kRecord;
  while (stop == Step::kRecord) {
    const std::size_t lines = take_short_lines_of<kBits>(r, index, count, p, fields + n, size - n);
    if (lines != 0) {
      n += lines;
      last_line = line + static_cast<std::int64_t>(lines) - 1;
      line += static_cast<std::int64_t>(lines);
    }
    if (n == size) break;
    // The record at p is no short line that the loop took: the walk's, and
    // so are the ones after it until a short line without quotes comes.
    do {
      if (!detail::may_take(r.dialect_, r.buf_ + p)) {
        stop = Step::kGeneral;
        break;
      }
      const detail::Assembled got = column_walk(r, p, OneField{index, count, fields + n});
      if (got.step != Step::kRecord) {
        stop = got.step;
        break;
      }
      ++n;
      last_line = line;
      line += got.inner_lines + 1;
      p = got.next;
    } while (n < size && !short_plain_line(ix, p));
    if (n == size) break;
  }
  if (n != 0) {
    r.nfields_ = 0;
    r.pos_ = p;
    r.line_ = line;
    r.record_line_ = last_line;
  }
  return {n, stop};
}

// The same loop twice: with the processor's population count and bit
// manipulation instructions where it has them (the field count check of
// every record, and shifts and bit scans by variable amounts), and without.
[[BASE_CSV_BIT_INSTRUCTIONS]] detail::Taken FastPath::take_records_bits(RecordReader& r, std::size_t index,
                                                                        std::span<std::string_view> out) noexcept {
  return take_records_of<true>(r, index, out);
}

detail::Taken FastPath::take_records_plain(RecordReader& r, std::size_t index,
                                           std::span<std::string_view> out) noexcept {
  return take_records_of<false>(r, index, out);
}

detail::Taken FastPath::take_records(RecordReader& r, std::size_t index, std::span<std::string_view> out) noexcept {
  return have_bit_instructions() ? take_records_bits(r, index, out) : take_records_plain(r, index, out);
}

bool FastPath::have_bit_instructions() noexcept {
#if defined(__x86_64__) && defined(__GNUC__)
  // The processors with BMI2 are those of the avx2 tier.
  static const bool kYes = dispatch::allows(dispatch::Tier::kAvx2) && __builtin_cpu_supports("popcnt") &&
                           __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2");
  return kYes;
#else
  return false;
#endif
}

// The content of the quoted field between the quotes at `open` and `close`,
// in a record the index found valid: a view into the buffer when it holds
// no doubled quote and no line feed; else unescaped to unescaped_end_,
// which moves past it, and its line feeds are added to `inner_lines`.
std::string_view FastPath::quoted_content(RecordReader& r, std::size_t open, std::size_t close,
                                          std::int64_t& inner_lines) noexcept {
  const char* const buf = r.buf_;
  detail::StructuralIndex& index = *r.index_;
  std::size_t from = open + 1;
  std::size_t special = index.next_special(from);
  if (special >= close) return std::string_view(buf + from, close - from);
  char* out = r.unescaped_end_;
  char* const begin = out;
  do {
    if (buf[special] == '"') {
      detail::copy_run(out, buf + from, special + 1 - from);
      out += special + 1 - from;
      from = special + 2;
    } else {
      // A line feed inside the field: the line it ends is content without
      // its line end.
      const std::size_t end = detail::before_line_end(buf, from, special);
      detail::copy_run(out, buf + from, end - from);
      out += end - from;
      *out++ = '\n';
      ++inner_lines;
      from = special + 1;
    }
    special = index.next_special(from);
  } while (special < close);
  detail::copy_run(out, buf + from, close - from);
  out += close - from;
  r.unescaped_end_ = out;
  return std::string_view(begin, static_cast<std::size_t>(out - begin));
}

}  // namespace base::csv
