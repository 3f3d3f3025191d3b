// The CSV record reader.
//
// A `RecordReader` takes bytes from a stream through a buffer of its own and hands
// out one record per `read`. The dialect:
//
//   * A line ends at a line feed, the only terminator. One carriage return
//     directly before a line feed is removed (inside quoted fields too), and
//     a carriage return that is the last byte of the input is dropped; every
//     other carriage return is data.
//   * Between records, a line that is empty once its line end is removed is
//     skipped. Any other line is a record: a line of spaces is one field,
//     "," is two empty fields. Nothing is trimmed.
//   * Fields are separated by commas. A field whose first byte is `"` is
//     quoted: inside it `""` stands for `"`, and commas and line feeds are
//     data. After the closing quote only `"`, a comma, the line end or the
//     end of the input may follow. A `"` anywhere in an unquoted field is an
//     error.
//   * The first record fixes the number of fields; a later record with
//     another number comes back together with the field-count error.
//   * The last line may lack its line feed. Lines have no length limit.
//
// Lines are numbered from 1 and every physical line counts (skipped blank
// lines, and each line of a quoted field that spans lines). Columns are
// 1-based byte offsets in a physical line whose carriage return before the
// line feed has been removed.
//
// Owners and lifetimes: the caller owns the stream; the reader owns its
// buffer, the current record's fields and their storage, and never holds
// more of the input than one buffer and one record. Fields are views into the
// reader's buffer or storage and stay valid until the next `read`. Reading
// allocates only when the field list or the storage must grow, and keeps the
// larger size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/io.hpp"

namespace base::csv {

inline constinit const Kind ErrFieldCount{"wrong number of fields"};
inline constinit const Kind ErrBareQuote{"bare \" in non-quoted-field"};
inline constinit const Kind ErrQuote{"extraneous or missing \" in quoted-field"};

// A syntax error of the record reader: one of the three kinds above, with the
// line where its record began and the line and column where it was found.
// The message is
//   "record on line %d: %v"                                  (ErrFieldCount)
//   "record on line %d; parse error on line %d, column %d: %v" (record began earlier)
//   "parse error on line %d, column %d: %v"                   (otherwise)
// and the cause is the kind, so `is(err, ErrQuote)` and the like hold.
class ParseError final : public CountedNode {
 public:
  ParseError(const Kind& kind, std::int64_t start_line, std::int64_t line, std::int64_t column);

  std::string_view message() const noexcept override { return message_; }
  const ErrorNode* cause() const noexcept override { return &kind_; }

  const Kind& kind() const noexcept { return kind_; }
  std::int64_t start_line() const noexcept { return start_line_; }
  std::int64_t line() const noexcept { return line_; }
  std::int64_t column() const noexcept { return column_; }

 private:
  const Kind& kind_;
  std::int64_t start_line_;
  std::int64_t line_;
  std::int64_t column_;
  std::string message_;
};

namespace detail {
// The last search for a mark in the reader's index, and its answer: no mark
// lies in [from, at). Empty at first.
struct MarkCache {
  std::size_t from = 1;
  std::size_t at = 0;
};

// The first step of indexing a buffer: the commas, quotes and line feeds of
// the 64-byte words [first, end) of `bytes`, as bit i of word w for byte
// 64w + i of each of the three lists. Returns nonzero when there is a quote.
// mark_words_wide does the same with the wider vectors of processors that
// have them (have_wide_marks()), and the reader uses it there; tests compare
// the two.
unsigned mark_words(const char* bytes, std::size_t first, std::size_t end, std::uint64_t* commas, std::uint64_t* quotes,
                    std::uint64_t* line_feeds) noexcept;
unsigned mark_words_wide(const char* bytes, std::size_t first, std::size_t end, std::uint64_t* commas,
                         std::uint64_t* quotes, std::uint64_t* line_feeds) noexcept;
bool have_wide_marks() noexcept;
}  // namespace detail

class RecordReader {
 public:
  // The size of the input buffer. Unread bytes move to its front before a
  // refill, and each call to the stream asks for the room behind them.
  static constexpr std::size_t kBufferSize = 4096;
  // Calls in a row that may bring neither data nor an error before the
  // reader gives up with io::ErrNoProgress.
  static constexpr int kMaxEmptyReads = 100;

  // Does not read yet.
  explicit RecordReader(io::Reader& in);
  RecordReader(const RecordReader&) = delete;
  RecordReader& operator=(const RecordReader&) = delete;

  // Reads the next record. Returns
  //   * an absent error: a record;
  //   * io::ErrEOF itself: no record, the input is used up (and the stream,
  //     once it has said so, is not read again);
  //   * a ParseError: no record, except for ErrFieldCount, which comes with
  //     the record of the wrong size; the rest of the offending line is
  //     skipped and the next read goes on with the line after it;
  //   * the stream's own failure (or io::ErrNoProgress), unwrapped: with the
  //     record that its bytes so far form, or with none when no byte of a
  //     record came before it. The next read asks the stream again.
  // A failure that comes in the same call as bytes is reported once those
  // bytes are used.
  Error read();

  // As read, for a caller that needs only field `index` of each record,
  // and for several records at once. Reads one record as read does, with the
  // same errors and the same state after it; then, while the next record
  // lies wholly in the buffer and read would give it without an error (valid
  // text, the fixed number of fields), takes it too, up to out.size()
  // records (`out` holds one at least). `taken` is the number of records
  // read, and out[0, taken) their fields `index` (empty where index >=
  // count), valid until the next read; `count` is their number of fields,
  // the same for all of them. On an error `taken` is 0 or, when the error
  // came with a record, 1. record() is empty after a call that took records
  // without listing their fields.
  Error read_fields(std::size_t index, std::span<std::string_view> out, std::size_t& taken, std::size_t& count);

  // The fields of the record of the last read; empty when it gave none.
  std::span<const std::string_view> record() const noexcept { return {fields_.data(), nfields_}; }

  // The line where the record of the last read that gave one began (0
  // before any record).
  std::int64_t record_line() const noexcept { return record_line_; }

  // Records that lie wholly in the buffer are read through an index of the
  // buffer's commas, quotes and line feeds; all others, byte block by byte
  // block, through the general path. Both give the same results; tests and
  // benchmarks turn the first off to exercise the second alone.
  void set_indexed_path(bool on) noexcept { indexed_path_ = on; }

 private:
  // The words of the index: the buffer's, the sentinel's, and two beyond.
  static constexpr std::size_t kIndexWords = kBufferSize / 64 + 3;

  enum class Step : unsigned char {
    kRecord,   // a record was read
    kBlank,    // a blank line was skipped
    kMore,     // the record goes on past the buffered bytes
    kGeneral,  // the record needs the general path
  };

  bool refill();
  Error take_stream_error();
  void build_index() noexcept;
  Step read_indexed();
  std::size_t closing_quote(std::size_t stop) const noexcept;
  std::string_view quoted_content(std::size_t open, std::size_t close, char*& out, std::int64_t& inner_lines) noexcept;
  std::size_t take_fields(std::size_t index, std::span<std::string_view> out) noexcept;
  [[gnu::noinline]] std::size_t take_long(std::size_t index, std::size_t p, std::string_view& field) noexcept;
  Step read_general(Error& result);
  Error skip_rest_of_line();
  Error finish(Error err);
  std::string_view* grow_fields();
  void reserve_storage(std::size_t bytes);

  io::Reader& in_;
  // kBufferSize bytes of input, then slack so that block scans may read
  // past the filled part.
  std::unique_ptr<char[]> buf_;
  std::size_t pos_ = 0;          // next unread byte of buf_
  std::size_t end_ = 0;          // one past the last filled byte of buf_
  std::int64_t buf_offset_ = 0;  // input offset of buf_[0]
  std::int64_t line_ = 1;        // line of the byte at pos_
  bool eof_ = false;             // the stream has reported ErrEOF
  bool skip_line_ = false;       // drop input up to the next line feed first
  bool indexed_path_ = true;
  bool indexed_ = false;  // the index describes the buffer's bytes from pos_
  Error pending_;         // a failure that came with bytes still unused

  // The index of the buffer (see build_index): one bit per byte, from the
  // word of pos_ on; bit end_ is set in each as a sentinel, so that a search
  // stops at end_, and the two words after the sentinel's are clear.
  std::uint64_t quotes_[kIndexWords] = {};
  std::uint64_t commas_[kIndexWords] = {};            // outside quotes
  std::uint64_t line_feeds_[kIndexWords] = {};        // outside quotes
  std::uint64_t specials_[kIndexWords] = {};          // inside quotes: line feeds, doubled quotes
  std::uint64_t inner_line_feeds_[kIndexWords] = {};  // inside quotes; valid when has_quotes_
  std::size_t invalid_ = 0;                           // where the text first breaks the dialect
  bool has_quotes_ = false;                           // the indexed bytes hold a quote
  detail::MarkCache special_cache_;

  // The fields of the record: the first nfields_ entries. The list only
  // grows, and keeps its size between records.
  std::vector<std::string_view> fields_;
  std::size_t nfields_ = 0;
  // Fields that cannot be views into the buffer are unescaped here, back to
  // back; ends_ holds each field's end offset on the general path. Slack
  // beyond the needed size lets block copies overrun.
  std::vector<char> storage_;
  // take_fields: where the next unescaped field goes; the line feeds inside
  // quotes of its records, and of the last one that take_long took, which
  // ends at long_next_.
  char* unescaped_end_ = nullptr;
  std::int64_t long_lines_ = 0;
  std::int64_t long_last_lines_ = 0;
  std::size_t long_next_ = 0;
  std::vector<std::size_t> ends_;

  bool count_fixed_ = false;
  std::size_t field_count_ = 0;
  std::int64_t record_line_ = 0;
};

}  // namespace base::csv
