// The general path of the record reader: the plain state machine that is
// the reference for every other path (see the note in csv_reader.hpp), and the
// syntax errors of the dialect.
#include <algorithm>
#include <cstring>
#include <utility>

#include "base/csv/fast_path.hpp"
#include "base/csv/scan.hpp"
#include "base/csv_reader.hpp"
#include "base/fmt.hpp"

namespace base::csv {
namespace {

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

ParseError::ParseError(const Kind& kind, std::int64_t start_line, std::int64_t line, std::int64_t column)
    : kind_(kind),
      start_line_(start_line),
      line_(line),
      column_(column),
      message_(parse_error_message(kind, start_line, line, column)) {}

namespace detail {

// One record through the state machine, chunk by chunk of buffered bytes:
// each state a function that takes bytes from q on, unescapes them to o,
// and says whether the chunk goes on, the record ended at a line end, or
// the text broke the dialect. The record's fields are unescaped into the
// reader's storage, back to back, and ends_ gets each one's end offset.
struct GeneralPath {
  enum class State : unsigned char {
    kFieldStart,    // before the first byte of a field
    kUnquoted,      // inside an unquoted field
    kQuoted,        // inside a quoted field
    kAfterQuote,    // just past a quote inside a quoted field
    kAfterQuoteCR,  // past a closing quote and a carriage return
  };
  enum class Stop : unsigned char { kChunk, kLineEnd, kBareQuote, kBadQuote };

  explicit GeneralPath(RecordReader& reader)
      : r(reader), first_line(reader.line_), line_start(reader.buf_offset_ + static_cast<std::int64_t>(reader.pos_)) {}

  RecordReader& r;
  State state = State::kFieldStart;
  bool quoted = false;  // a field was quoted: the record is no blank line
  const std::int64_t first_line;
  std::int64_t line_start;  // the input offset of the current line
  // The length of the previous line, line feed included: where an
  // unterminated quoted field is reported when the last line brought nothing.
  std::int64_t previous_length = 0;
  std::int64_t quote_column = 0;  // of the last quote inside a quoted field
  std::size_t out = 0;            // the record's bytes in storage so far
  // The chunk: the bytes [q, end) of the buffer, written to o on in storage.
  char* store = nullptr;
  char* o = nullptr;
  const char* buf = nullptr;
  const char* q = nullptr;
  const char* end = nullptr;

  std::size_t field_begin() const noexcept { return r.ends_.empty() ? std::size_t{0} : r.ends_.back(); }
  std::size_t written() const noexcept { return static_cast<std::size_t>(o - store); }
  std::int64_t column(const char* at) const noexcept { return r.buf_offset_ + (at - buf) - line_start + 1; }
  void end_field() { r.ends_.push_back(written()); }
  Stop end_line() {
    end_field();
    ++q;
    ++r.line_;
    return Stop::kLineEnd;
  }

  // Copies bytes block by block up to the first one that `specials` marks:
  // false when the chunk ends before one.
  template <unsigned (*kSpecials)(const char*) noexcept>
  [[gnu::always_inline]] bool copy_to_special() noexcept {
    while (q < end) {
      copy_block(o, q);
      const unsigned m = kSpecials(q) & valid_bits(end - q);
      if (m != 0) {
        const std::size_t i = lowest_bit(m);
        q += i;
        o += i;
        return true;
      }
      const auto n = std::min<std::ptrdiff_t>(static_cast<std::ptrdiff_t>(kBlock), end - q);
      q += n;
      o += n;
    }
    return false;
  }

  Stop field_start() noexcept {
    if (*q == '"') {
      ++q;
      quoted = true;
      state = State::kQuoted;
    } else {
      state = State::kUnquoted;
    }
    return Stop::kChunk;
  }

  Stop unquoted() {
    if (!copy_to_special<plain_specials>()) return Stop::kChunk;
    if (*q == ',') {
      end_field();
      ++q;
      state = State::kFieldStart;
      return Stop::kChunk;
    }
    if (*q == '"') return Stop::kBareQuote;
    o = store + before_line_end(store, field_begin(), written());
    return end_line();
  }

  Stop quoted_field() noexcept {
    while (copy_to_special<quoted_specials>()) {
      if (*q == '"') {
        quote_column = column(q);
        ++q;
        state = State::kAfterQuote;
        return Stop::kChunk;
      }
      // A line feed inside the field: the line it ends is counted as it
      // reads, without its line end.
      const std::size_t at = written();
      const std::size_t cut = before_line_end(store, field_begin(), at);
      o = store + cut;
      *o++ = '\n';
      ++q;
      ++r.line_;
      const std::int64_t next_start = r.buf_offset_ + (q - buf);
      previous_length = next_start - line_start - static_cast<std::int64_t>(at - cut);
      line_start = next_start;
    }
    return Stop::kChunk;
  }

  Stop after_quote() {
    switch (*q) {
      case '"':
        *o++ = '"';
        ++q;
        state = State::kQuoted;
        return Stop::kChunk;
      case ',':
        end_field();
        ++q;
        state = State::kFieldStart;
        return Stop::kChunk;
      case '\n': return end_line();
      case '\r':
        ++q;
        state = State::kAfterQuoteCR;
        return Stop::kChunk;
      default: return Stop::kBadQuote;
    }
  }

  // Only a line feed completes the line end that a carriage return after a
  // closing quote began.
  Stop after_quote_cr() { return *q == '\n' ? end_line() : Stop::kBadQuote; }

  [[gnu::always_inline]] Stop step() {
    switch (state) {
      case State::kFieldStart: return field_start();
      case State::kUnquoted: return unquoted();
      case State::kQuoted: return quoted_field();
      case State::kAfterQuote: return after_quote();
      case State::kAfterQuoteCR: return after_quote_cr();
    }
    return Stop::kChunk;
  }

  // The buffered bytes from the read position on, up to the end of the
  // record or of the chunk.
  Stop scan_chunk() {
    store = r.storage_.data();
    buf = r.buf_;
    end = buf + r.end_;
    o = store + out;
    q = buf + r.pos_;
    Stop stop = Stop::kChunk;
    while (q < end && stop == Stop::kChunk) stop = step();
    r.pos_ = static_cast<std::size_t>(q - buf);
    out = written();
    return stop;
  }

  Error syntax_error(Stop stop) const {
    return stop == Stop::kBareQuote ? parse_error(ErrBareQuote, first_line, r.line_, column(q))
                                    : parse_error(ErrQuote, first_line, r.line_, quote_column);
  }

  // The end of the input or a stream failure ends the record where it
  // stands. These are the only end-of-input rules of the reader: a quoted
  // field still open is an error, reported one past the last byte of the
  // last line that brought data (a carriage return dropped at the very end
  // brought none); a carriage return that is the input's last byte ends
  // the last line as a line end would. False when the record is that error.
  bool end_of_input(const Error& stream_err, Error& result) {
    const bool at_eof = stream_err == io::ErrEOF;
    const std::size_t cut = before_line_end(r.storage_.data(), field_begin(), out);
    if (at_eof && state == State::kQuoted) {
      std::int64_t length =
          r.buf_offset_ + static_cast<std::int64_t>(r.pos_) - line_start - static_cast<std::int64_t>(out - cut);
      std::int64_t line = r.line_;
      if (length == 0) {
        length = previous_length;
        --line;
      }
      result = parse_error(ErrQuote, first_line, line, length + 1);
      return false;
    }
    if (at_eof && state == State::kUnquoted) out = cut;
    r.ends_.push_back(out);
    return true;
  }

  // The record's fields into the reader's list, and the field-count rule.
  Step finish(Error stream_err, Error& result) {
    if (stream_err) {
      if (!end_of_input(stream_err, result)) return Step::kRecord;
      if (stream_err == io::ErrEOF) stream_err = Error();
    }
    std::vector<std::size_t>& ends = r.ends_;
    if (!quoted && !stream_err && blank_line(ends.size() - 1, ends[0])) return Step::kBlank;
    if (r.fields_.size() < ends.size()) r.fields_.resize(ends.size());
    const char* const fields = r.storage_.data();
    std::size_t begin = 0;
    for (const std::size_t field_end : ends) {
      r.fields_[r.nfields_++] = std::string_view(fields + begin, field_end - begin);
      begin = field_end;
    }
    r.record_line_ = first_line;
    result = r.apply_field_count(std::move(stream_err));
    return Step::kRecord;
  }
};

}  // namespace detail

// Every record, block by block of bytes, across refills: records that
// outgrow the buffer, the last line, lines cut by a failure, syntax errors.
// The record is unescaped into storage_; no byte is looked at twice.
detail::Step RecordReader::read_general(Error& result) {
  using Stop = detail::GeneralPath::Stop;
  // What this path consumes may leave the index's quote parity behind.
  indexed_ = false;
  ends_.clear();
  reserve_storage(end_ - pos_);
  detail::GeneralPath path(*this);
  for (;;) {
    if (pos_ == end_) {
      if (!refill()) return path.finish(take_stream_error(), result);
      reserve_storage(path.out + end_);
    }
    const Stop stop = path.scan_chunk();
    if (stop == Stop::kLineEnd) return path.finish(Error(), result);
    if (stop != Stop::kChunk) {
      skip_line_ = true;
      result = path.syntax_error(stop);
      return detail::Step::kRecord;
    }
  }
}

Error RecordReader::skip_rest_of_line() {
  for (;;) {
    if (pos_ == end_ && !refill()) {
      Error err = take_stream_error();
      if (err == io::ErrEOF) skip_line_ = false;
      return err;
    }
    const char* const from = buf_ + pos_;
    const void* lf = std::memchr(from, '\n', end_ - pos_);
    if (lf != nullptr) {
      pos_ = static_cast<std::size_t>(static_cast<const char*>(lf) + 1 - buf_);
      ++line_;
      skip_line_ = false;
      return Error();
    }
    pos_ = end_;
  }
}

// The field-count rule, for a record that has just been read together with
// `err` (absent, or a stream failure).
Error RecordReader::apply_field_count(Error err) {
  if (!count_fixed_) {
    count_fixed_ = true;
    field_count_ = nfields_;
  } else if (nfields_ != field_count_ && !err) {
    return parse_error(ErrFieldCount, record_line_, record_line_, 1);
  }
  return err;
}

}  // namespace base::csv
