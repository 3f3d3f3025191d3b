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

using detail::copy_block;
using detail::kBlock;
using detail::plain_specials;
using detail::quoted_specials;
using detail::Step;
using detail::valid_bits;

inline int lowest_bit(unsigned m) noexcept { return __builtin_ctz(m); }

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

ParseError::ParseError(const Kind& kind, std::int64_t start_line, std::int64_t line, std::int64_t column)
    : kind_(kind),
      start_line_(start_line),
      line_(line),
      column_(column),
      message_(parse_error_message(kind, start_line, line, column)) {}

// Every record, block by block of bytes, across refills: records that
// outgrow the buffer, the last line, lines cut by a failure, syntax errors.
// The record is unescaped into storage_; no byte is looked at twice.
detail::Step RecordReader::read_general(Error& result) {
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
    const char* const buf = buf_;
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
  result = apply_field_count(std::move(stream_err));
  return Step::kRecord;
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
