// Arbitrary bytes as a CSV stream through base::csv::RecordReader and
// tally::csv2float.
//
// Input layout: byte 0 chooses the column (bits 0-2: 1 to 8), which path the
// piecewise reading takes (bit 3 set: the general path only), whether the end
// of the input comes with the last bytes (bit 4) and how many empty reads
// come before some pieces (bits 5-7: 0 to 7); byte 1 seeds the sequence of
// piece sizes (0: whole buffers); byte 2 is the dialect byte
// (fuzz/dialect.hpp). The rest is the stream.
//
// Checked:
//   * every read gives a record, io::ErrEOF (and then nothing more is asked of
//     the stream, and reading again gives ErrEOF), or a syntax error in one
//     of the three message shapes, whose numbers agree with the ParseError
//     and whose cause is the kind its text names;
//   * records start on increasing lines, past the lines of the record or
//     error before; only a record that comes with the field-count error has
//     another number of fields than the first record;
//   * the stream handed out in pieces, with empty reads, on one path gives
//     the same reads as the stream in one piece on the other path, and both
//     the reads of a plain reference reader written here from the dialect;
//   * csv2float gives exactly what those reads predict: one value per data
//     record, each parse_double of the chosen field, or the first failure in
//     one of its four message shapes with the right "is" targets;
//   * csv2float_append through a reader that has read part of the input
//     already (and is reset, whatever that left in it), in pieces, into a
//     GrowList, with a stream size that is right, too small, too large or
//     untold, gives what csv2float gives, value for value and message for
//     message.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/csv_reader.hpp"
#include "base/error.hpp"
#include "base/fmt.hpp"
#include "base/growlist.hpp"
#include "base/io.hpp"
#include "base/iotest.hpp"
#include "base/numtext.hpp"
#include "base/quote.hpp"
#include "fuzz/check.hpp"
#include "fuzz/dialect.hpp"
#include "fuzz/pieces.hpp"
#include "tally/csv.hpp"
#include "tally/errors.hpp"

namespace {

// Describes the input of a failed check.
using Describe = std::function<std::string()>;

// What one read gave.
struct Read {
  bool eof = false;
  std::string error;                // the message; empty when none
  std::vector<std::string> fields;  // empty when no record came
  std::int64_t line = 0;            // the record's first line, when a record came

  bool operator==(const Read&) const = default;
};

std::string show(const std::vector<Read>& reads) {
  std::string out;
  for (const Read& r : reads) {
    if (r.eof) {
      out += "  EOF\n";
      continue;
    }
    out += "  ";
    if (!r.fields.empty()) {
      out += "line " + std::to_string(r.line) + " [";
      for (std::size_t i = 0; i < r.fields.size(); ++i) out += (i ? ", " : "") + base::quote(r.fields[i]);
      out += "]";
    }
    if (!r.error.empty()) out += " error " + base::quote(r.error);
    out += "\n";
  }
  return out;
}

// The syntax error kind whose message is `text`, or nullptr.
const base::Kind* kind_named(std::string_view text) {
  for (const base::Kind* k : {&base::csv::ErrFieldCount, &base::csv::ErrBareQuote, &base::csv::ErrQuote}) {
    if (k->message() == text) return k;
  }
  return nullptr;
}

// Reads a positive decimal number (no leading zero) at the front of `s`.
bool take_number(std::string_view& s, std::int64_t& out) {
  std::size_t i = 0;
  out = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i < 18) out = out * 10 + (s[i++] - '0');
  if (i == 0 || s[0] == '0') return false;
  s.remove_prefix(i);
  return true;
}

bool take(std::string_view& s, std::string_view prefix) {
  if (s.substr(0, prefix.size()) != prefix) return false;
  s.remove_prefix(prefix.size());
  return true;
}

// A syntax error's message taken apart: its format (1 to 3), the record's
// first line, the error's line and column, and the kind its text names.
struct Shape {
  int format = 0;
  std::int64_t start = 0, line = 0, column = 0;
  const base::Kind* kind = nullptr;
};

Shape parse_shape(std::string_view m) {
  Shape s;
  if (take(m, "record on line ")) {
    if (!take_number(m, s.start)) return {};
    if (take(m, ": ")) {
      s.format = 1;
      s.line = s.start;
      s.column = 1;
    } else if (take(m, "; parse error on line ") && take_number(m, s.line) && take(m, ", column ") &&
               take_number(m, s.column) && take(m, ": ")) {
      s.format = 2;
    } else {
      return {};
    }
  } else if (take(m, "parse error on line ") && take_number(m, s.line) && take(m, ", column ") &&
             take_number(m, s.column) && take(m, ": ")) {
    s.format = 3;
    s.start = s.line;
  } else {
    return {};
  }
  s.kind = kind_named(m);
  if (s.kind == nullptr) return {};
  return s;
}

// Reads the whole stream, checking each read on its own.
std::vector<Read> read_all(base::io::Reader& in, const base::csv::Dialect& dialect, bool indexed, std::size_t max_reads,
                           const Describe& detail) {
  base::csv::RecordReader reader(in, dialect);
  reader.set_indexed_path(indexed);
  std::vector<Read> reads;
  for (;;) {
    FUZZ_CHECK(reads.size() <= max_reads, "more reads than the input has lines", detail() + show(reads));
    const base::Error err = reader.read();
    const auto record = reader.record();
    Read r;
    if (err == base::io::ErrEOF) {
      FUZZ_CHECK(record.empty(), "a record came with io::ErrEOF", detail() + show(reads));
      r.eof = true;
      reads.push_back(r);
      const base::Error again = reader.read();
      FUZZ_CHECK(again == base::io::ErrEOF && reader.record().empty(), "reading after io::ErrEOF gave something else",
                 detail() + show(reads));
      return reads;
    }
    for (const std::string_view f : record) r.fields.emplace_back(f);
    if (!record.empty()) {
      r.line = reader.record_line();
      FUZZ_CHECK(r.line >= 1, "a record on a line below 1", detail() + show(reads));
    }
    if (err) {
      r.error = err.to_string();
      const Shape shape = parse_shape(r.error);
      const auto* pe = base::as<base::csv::ParseError>(err);
      const auto here = [&] { return detail() + show(reads) + "  this read: error " + base::quote(r.error) + "\n"; };
      FUZZ_CHECK(shape.format != 0, "an error that is neither io::ErrEOF nor a syntax error", here());
      FUZZ_CHECK(pe != nullptr && err.node() == pe, "a syntax error that is not a ParseError itself", here());
      FUZZ_CHECK(&pe->kind() == shape.kind && pe->start_line() == shape.start && pe->line() == shape.line &&
                     pe->column() == shape.column,
                 "the message disagrees with the ParseError's fields", here());
      FUZZ_CHECK(err.cause() == base::Error(*shape.kind) && base::is(err, *shape.kind),
                 "the cause is not the kind the text names", here());
      FUZZ_CHECK(shape.column >= 1 && shape.start >= 1 && shape.start <= shape.line, "impossible position", here());
      if (shape.kind == &base::csv::ErrFieldCount) {
        FUZZ_CHECK(shape.format == 1 && !record.empty() && shape.start == r.line,
                   "a field-count error not in format 1 with its record", here());
      } else {
        FUZZ_CHECK(shape.format != 1, "format 1 for an error other than the field count", here());
        FUZZ_CHECK(shape.format == 3 || shape.start < shape.line, "format 2 for an error on the record's first line",
                   here());
        FUZZ_CHECK(record.empty(), "a record came with a quote error", here());
      }
    } else {
      FUZZ_CHECK(!record.empty(), "a read with neither record nor error", detail() + show(reads));
    }
    reads.push_back(std::move(r));
  }
}

// Checks that concern the reads together: lines and field counts.
void check_sequence(const std::vector<Read>& reads, const Describe& detail) {
  std::int64_t floor = 0;  // the last line taken by the previous read
  std::size_t count = 0;
  bool count_fixed = false;
  for (const Read& r : reads) {
    if (r.eof) break;
    const auto here = [&] { return detail() + show(reads); };
    if (!r.fields.empty()) {
      FUZZ_CHECK(r.line > floor, "a record starts on a line already used", here());
      floor = r.line;
      for (const std::string& f : r.fields) {
        for (const char c : f) floor += c == '\n';
      }
      if (!count_fixed) {
        count_fixed = true;
        count = r.fields.size();
        FUZZ_CHECK(r.error.empty(), "the first record came with an error", here());
      } else if (r.error.empty()) {
        FUZZ_CHECK(r.fields.size() == count, "a record with another number of fields came without an error", here());
      } else {
        FUZZ_CHECK(r.fields.size() != count, "a field-count error on a record of the right size", here());
      }
    } else {
      const Shape shape = parse_shape(r.error);
      FUZZ_CHECK(shape.start > floor, "an error in a record that starts on a line already used", here());
      floor = shape.line;
    }
  }
}

// A plain reader of the dialect, for comparison: the text with each carriage
// return before a line feed and a carriage return at its very end removed,
// then read byte by byte with every position known in advance. It reads
// every dialect of the list (base/csv/dialects.hpp); a choice of Dialect
// is a rule here too, written from the dialect's description, not from the
// reader.
class ReferenceReader {
 public:
  ReferenceReader(std::string_view raw, const base::csv::Dialect& dialect) : dialect_(dialect) {
    for (std::size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n') continue;
      text_ += raw[i];
    }
    if (!raw.empty() && raw.back() == '\r') text_.pop_back();
    std::int64_t line = 1, column = 1;
    for (const char c : text_) {
      lines_.push_back(line);
      columns_.push_back(column);
      if (c == '\n') {
        ++line;
        column = 1;
      } else {
        ++column;
      }
    }
  }

  std::vector<Read> read_all() {
    std::vector<Read> reads;
    for (;;) {
      while (pos_ < text_.size() && text_[pos_] == '\n') ++pos_;  // blank lines
      Read r;
      if (pos_ == text_.size()) {
        r.eof = true;
        reads.push_back(r);
        return reads;
      }
      read_record(r);
      reads.push_back(std::move(r));
    }
  }

 private:
  void error(Read& r, const base::Kind& kind, std::int64_t start, std::int64_t line, std::int64_t column) {
    r.fields.clear();
    r.line = 0;
    r.error = start != line
                  ? base::format("record on line %d; parse error on line %d, column %d: %v", start, line, column, kind)
                  : base::format("parse error on line %d, column %d: %v", line, column, kind);
    while (pos_ < text_.size() && text_[pos_] != '\n') ++pos_;
    if (pos_ < text_.size()) ++pos_;
  }

  void read_record(Read& r) {
    const std::int64_t start = lines_[pos_];
    r.line = start;
    const std::size_t n = text_.size();
    for (;;) {
      std::string field;
      if (text_[pos_] == '"') {
        ++pos_;
        for (;;) {
          if (pos_ == n) return error(r, base::csv::ErrQuote, start, lines_[n - 1], columns_[n - 1] + 1);
          if (text_[pos_] != '"') {
            field += text_[pos_++];
            continue;
          }
          if (pos_ + 1 < n && text_[pos_ + 1] == '"') {
            field += '"';
            pos_ += 2;
            continue;
          }
          const std::size_t close = pos_++;
          if (pos_ == n || text_[pos_] == ',' || text_[pos_] == '\n') break;
          return error(r, base::csv::ErrQuote, start, lines_[close], columns_[close]);
        }
      } else {
        while (pos_ < n && text_[pos_] != ',' && text_[pos_] != '\n') {
          if (text_[pos_] == '"') return error(r, base::csv::ErrBareQuote, start, lines_[pos_], columns_[pos_]);
          field += text_[pos_++];
        }
      }
      r.fields.push_back(std::move(field));
      if (pos_ < n && text_[pos_] == ',') {
        ++pos_;
        if (pos_ == n) {
          r.fields.emplace_back();
          break;
        }
        continue;
      }
      if (pos_ < n) ++pos_;  // the line feed
      break;
    }
    if (!count_fixed_) {
      count_fixed_ = true;
      count_ = r.fields.size();
    } else if (r.fields.size() != count_) {
      r.error = base::format("record on line %d: %v", start, base::csv::ErrFieldCount);
    }
  }

  // The one dialect so far has no choices to ask of it.
  [[maybe_unused]] const base::csv::Dialect dialect_;
  std::string text_;
  std::vector<std::int64_t> lines_;
  std::vector<std::int64_t> columns_;
  std::size_t pos_ = 0;
  bool count_fixed_ = false;
  std::size_t count_ = 0;
};

// What csv2float must return for these reads.
struct Prediction {
  std::string error;  // empty on success
  const base::Kind* is = nullptr;
  std::vector<double> values;
};

Prediction predict(const std::vector<Read>& reads, std::int64_t column) {
  Prediction out;
  std::size_t count = 0;
  for (const Read& r : reads) {
    if (r.eof) return out;
    if (!r.error.empty()) {
      out.error = "cannot read data from file: " + r.error;
      out.is = parse_shape(r.error).kind;
      return out;
    }
    if (count++ == 0) continue;
    if (r.fields.size() < static_cast<std::size_t>(column)) {
      out.error = base::format("%v: File has only %d columns", tally::ErrInvalidColumn, r.fields.size());
      out.is = &tally::ErrInvalidColumn;
      return out;
    }
    const base::Result<double> v = base::numtext::parse_double(r.fields[static_cast<std::size_t>(column - 1)]);
    if (!v) {
      out.error = base::format("%v: %s", tally::ErrNotNumber, v.error());
      out.is = &tally::ErrNotNumber;
      return out;
    }
    out.values.push_back(v.value());
  }
  return out;
}

// A stream in pieces that tells a size of its own choosing.
class SizedStream final : public base::io::Reader {
 public:
  SizedStream(base::io::Reader& in, std::uint64_t size) : in_(in), size_(size) {}
  base::io::ReadResult read(std::span<char> buf) override { return in_.read(buf); }
  std::uint64_t size_hint() const noexcept override { return size_; }

 private:
  base::io::Reader& in_;
  std::uint64_t size_;
};

// The column of `body` as the program reads it: csv2float, which reads the
// default dialect, or for another dialect csv2float_append through a new
// reader of it.
base::Result<std::vector<double>> column_in(std::string_view body, const base::csv::Dialect& dialect,
                                            std::int64_t column) {
  base::io::StringReader input{std::string(body)};
  if (dialect == base::csv::Dialect()) return tally::csv2float(input, column);
  base::csv::RecordReader reader(input, dialect);
  base::GrowList<double> values;
  if (base::Error err = tally::csv2float_append(reader, input, column, values)) return err;
  return std::vector<double>(values.data(), values.data() + values.size());
}

// The column through a reader used before, as run's reader is used for
// every file: the same outcome as csv2float's.
void check_shared_reader(std::string_view body, const base::csv::Dialect& dialect, std::int64_t column,
                         std::uint8_t seed, bool eof_with_last, const base::Result<std::vector<double>>& want,
                         const Describe& detail) {
  base::iotest::TestStream before(body, fuzz::seeded_plan(body.size(), seed ^ 0x5a, 0, !eof_with_last));
  base::csv::RecordReader shared(before, dialect);
  for (int i = 0; i < seed % 8; ++i) (void)shared.read();
  base::iotest::TestStream pieces(body, fuzz::seeded_plan(body.size(), seed, 0, eof_with_last));
  const std::uint64_t sizes[] = {body.size(), body.size() / 4, body.size() * 8 + 4096, 0};
  SizedStream sized(pieces, sizes[seed % 4]);
  base::GrowList<double> values;
  const base::Error err = tally::csv2float_append(shared, sized, column, values);
  if (!want) {
    FUZZ_CHECK(err && err.to_string() == want.error().to_string(), "the shared reader's error differs from csv2float's",
               detail() + "got " + err.to_string() + "\nexpected " + want.error().to_string());
    return;
  }
  FUZZ_CHECK(!err, "the shared reader failed where csv2float did not", detail() + "got " + err.to_string());
  bool same = values.size() == want->size();
  for (std::size_t i = 0; same && i < values.size(); ++i) {
    same = std::bit_cast<std::uint64_t>(values[i]) == std::bit_cast<std::uint64_t>((*want)[i]);
  }
  FUZZ_CHECK(same, "the shared reader's values differ from csv2float's", detail());
}

}  // namespace

int fuzz::check_csv(const std::uint8_t* data, std::size_t size) {
  const std::uint8_t mode = size > 0 ? data[0] : 0;
  const std::uint8_t seed = size > 1 ? data[1] : 0;
  const base::csv::Dialect dialect = fuzz::dialect_of(size > 2 ? data[2] : 0);
  const std::size_t skip = size < 3 ? size : 3;
  const std::string_view body(reinterpret_cast<const char*>(data) + skip, size - skip);

  const std::int64_t column = 1 + (mode & 7);
  const bool general_only = (mode & 8) != 0;
  const bool eof_with_last = (mode & 16) != 0;
  const int stalls = mode >> 5;
  const Describe detail = [&] {
    return "input " + fuzz::hex(body) + "\nmode " + std::to_string(mode) + " seed " + std::to_string(seed) + "\n";
  };

  std::size_t lines = 1;
  for (const char c : body) lines += c == '\n';

  base::iotest::TestStream pieces(body, fuzz::seeded_plan(body.size(), seed, stalls, eof_with_last));
  const std::vector<Read> reads = read_all(pieces, dialect, !general_only, lines + 1, detail);
  check_sequence(reads, detail);
  FUZZ_CHECK(pieces.reads_after_eof() == 0, "the reader asked the stream for more after io::ErrEOF", detail());

  base::io::StringReader whole{std::string(body)};
  const std::vector<Read> reads_whole = read_all(whole, dialect, general_only, lines + 1, detail);
  FUZZ_CHECK(reads == reads_whole, "reading in pieces differs from reading in one piece",
             detail() + "in pieces:\n" + show(reads) + "in one piece:\n" + show(reads_whole));

  const std::vector<Read> expected = ReferenceReader(body, dialect).read_all();
  FUZZ_CHECK(reads == expected, "the reads differ from the reference reader",
             detail() + "got:\n" + show(reads) + "expected:\n" + show(expected));

  const base::Result<std::vector<double>> got = column_in(body, dialect, column);
  const Prediction want = predict(reads, column);
  if (want.error.empty()) {
    FUZZ_CHECK(static_cast<bool>(got), "csv2float failed on good input",
               detail() + "column " + std::to_string(column) + "\ngot " + got.error().to_string());
    const std::vector<double>& values = got.value();
    bool same = values.size() == want.values.size();
    for (std::size_t i = 0; same && i < values.size(); ++i) {
      same = std::bit_cast<std::uint64_t>(values[i]) == std::bit_cast<std::uint64_t>(want.values[i]);
    }
    FUZZ_CHECK(same, "csv2float values differ from the records' fields", detail() + "column " + std::to_string(column));
  } else {
    FUZZ_CHECK(!got, "csv2float succeeded where it must fail",
               detail() + "column " + std::to_string(column) + "\nexpected " + want.error);
    const base::Error& err = got.error();
    FUZZ_CHECK(
        err.to_string() == want.error, "csv2float's message differs",
        detail() + "column " + std::to_string(column) + "\ngot      " + err.to_string() + "\nexpected " + want.error);
    FUZZ_CHECK(base::is(err, *want.is), "csv2float's error misses its \"is\" target", detail());
    if (want.is == &tally::ErrNotNumber) {
      FUZZ_CHECK(!base::is(err, base::numtext::ErrSyntax) && !base::is(err, base::numtext::ErrRange),
                 "the conversion error is in csv2float's chain", detail());
    }
  }
  check_shared_reader(body, dialect, column, seed, eof_with_last, got, detail);
  return 0;
}
