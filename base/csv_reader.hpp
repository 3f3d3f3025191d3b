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
//
// How the reader is built, for whoever changes it. Read this first.
//
//   * The reference is the general path (base/csv/general.cpp): a plain
//     state machine over the bytes, block by block, across refills. Every
//     record may go through it, and what it gives is what the reader gives.
//     Records that straddle a refill, lines cut off by a failure or the end
//     of the input, and everything after a place that breaks the dialect
//     always take it.
//   * The fast path reads records that lie wholly in the buffer through its
//     structural index (base/csv/index.hpp: the invariants are stated
//     there), built once per refill in one pass over the buffer's words:
//     the per-byte marks (base/csv/scan.hpp; SSE2 or AVX2 as the processor
//     has them) and the quote parity by carry-less multiplication, or by
//     prefix XOR where the processor lacks it; the two-stage build that
//     index.cpp keeps beside it is the index's own reference. The assembler
//     (base/csv/assemble.hpp) turns the index into records: assemble gives
//     every field of a record (read), column_walk field k and the record's
//     field count (read_fields). Both give up, and leave the record to the
//     general path, wherever the index cannot decide the record alone.
//     read_fields takes runs of short lines without quotes in a loop of its
//     own (reader.cpp) and every other record through column_walk: which
//     of the two takes a record depends on that record's shape alone. These
//     pieces and the steps they hand each other are declared in
//     base/csv/fast_path.hpp, out of this header.
//   * Every entry of the fast path asks one predicate first, for every
//     record it takes: may_take (base/csv/fast_path.hpp), the one place
//     where a dialect sends a record to the general path. When it does, the
//     index needs no change: the general path clears indexed_, and the next
//     entry of the fast path builds the index anew from the line after it.
//   * So each dialect rule lives in several places: the general path, the
//     index builders, the assembler (assemble and column_walk), and (for
//     short plain lines) the short-line loop, or may_take for a rule that
//     those leave to the general path. The table below names them all, with
//     the helper each rule goes through and the tests that prove the places
//     agree. A change to one place is a change to every place in its row.
//   * End-of-input rules live only in the general path
//     (GeneralPath::end_of_input): a record that the fast path takes ends at
//     a line feed inside the buffer, and one that reaches the end of the
//     buffered bytes gives kMore, so at the end of the input it is the
//     general path's.
//   * A short line without quotes needs no look at the index's invalid():
//     only a quote can break the dialect, and invalid() is the place of a
//     quote. The records taken before the line end before invalid() (the
//     column walk checks it), so the index is right up to the line, and
//     the line, holding no quote, holds no fault either.
//
//   Rule (helper)                   Places                     Tests
//   ------------------------------  -------------------------  ------------
//   A line ends at a line feed; one general.cpp GeneralPath::   Table: CRLF,
//   carriage return before it is    unquoted, quoted_field;    LoneCRIsData,
//   part of the line end, inside    assemble.hpp short_line,   QuotedCRLF-
//   quotes too                      long_line, column_walk;    ReadsAsLF,
//   (scan.hpp before_line_end)      reader.cpp short_lines,    QuotedOneCR-
//                                   quoted_content             Removed;
//                                                              PathsAgree*,
//                                                              ReadFields-
//                                                              Agrees*
//   After a closing quote: a        general.cpp after_quote,   Table: Space-
//   quote, a comma, a line end or   after_quote_cr; index.cpp  AfterClosing-
//   the end (index.cpp QuoteWord::  build_reference, settle,   Quote, CRData-
//   odd, starts_line_end,           word_at, blocks;           AfterClosing-
//   line_end_crs)                   assemble.hpp closing_quote Quote; Index-
//                                                              Forms*
//   A quote opens a field only at   general.cpp field_start,   Table: Bare-
//   its start; one elsewhere in an  unquoted (kBareQuote);     Quote, Space-
//   unquoted field is an error      index.cpp QuoteWord::odd   BeforeQuote,
//   (QuoteWord::odd)                in every builder, so the   QuoteAtEndOf-
//                                   assembler gives kGeneral   Unquoted;
//                                                              IndexForms*
//   Inside quotes "" is " and       general.cpp quoted_field,  Table: Quoted*;
//   commas and line feeds are data  after_quote; index.cpp     IndexForms*;
//   (QuoteWord: inside, specials)   QuoteWord in every         ReadFields-
//                                   builder; reader.cpp        AgreesWithRead-
//                                   quoted_content             OnQuotedTexts
//   A blank line between records    general.cpp finish         Table: Blank-
//   is skipped, and counted         (kBlank); assemble.hpp     LinesSkipped-
//   (scan.hpp blank_line)           short_line (kBlank),       ButCounted,
//                                   column_walk (kOther);      OnlyBlankLines,
//                                   reader.cpp short_lines     QuotedEmptyIs-
//                                                              ARecord
//   The first record fixes the      general.cpp apply_field_   Table: Field-
//   number of fields                count; read; assemble.hpp  Count, Ragged-
//   (apply_field_count)             short_line, long_line,     Records;
//                                   column_walk (kOther);      ReadFields-
//                                   reader.cpp short_lines     Agrees*
//   End of the input: the last      general.cpp GeneralPath::  Table: LastLine-
//   line may lack its line feed, a  end_of_input only          WithoutLF,
//   carriage return last is                                    CRAtVeryEnd-
//   dropped, a quote still open is                             Dropped,
//   an error one past the last                                 EndInside-
//   line's data (end_of_input)                                 Quotes*
//   Lines count every physical      general.cpp quoted_field,  RecordLine,
//   line; columns are bytes after   end_line, column;          ParseError-
//   the line end's removal          reader.cpp take_records_   Positions;
//   (GeneralPath::column; Assembled of; assemble.hpp long_line Table
//   inner_lines)                    and column_walk (inner
//                                   line feeds)
//
//   A new rule, or a change to one:
//     1. Write its cases in the dialect table (cases() in
//        tests/csv_reader_test.cpp). A choice of dialect is a Dialect field,
//        named by its cases, and an entry of the one list of dialects
//        (kDialects in base/csv/dialects.hpp) with the bytes its rule looks
//        at: the equivalence tests run every dialect of the list over
//        alphabets that hold those bytes, and the fuzz inputs' dialect byte
//        picks from it.
//     2. Build it in the general path first: a state function of
//        GeneralPath, or end_of_input for what the end of the input decides.
//        Build it into the fuzz reference reader too (ReferenceReader in
//        fuzz/fuzz_csv.cpp), from the rule's description, not from the
//        reader.
//     3. Where it concerns bytes that the index marks, build it into every
//        index form through QuoteWord and the helpers beside it, the
//        reference form first; where the index cannot decide it, let the
//        assembler give kGeneral for it.
//     4. Then the assembler (short_line and long_line for read, column_walk
//        for read_fields) and the short-line loop; or let may_take send
//        every record the rule may touch to the general path, and build
//        nothing on the fast path.
//     5. Give the rule its row above, with its helper, every place and the
//        tests; run the tests, make fuzz (and add seeds to fuzz/corpus), and
//        bench/pipeline_ab.sh against the revision before.
//   * Proofs that the paths agree (tests/csv_reader_test.cpp): Table,
//     TableInPieces and TableWithStalls run the dialect table on both paths
//     and in pieces; PathsAgreeOnAllShortTexts and PathsAgreeOnRandomTexts
//     compare the paths on every short text and on long random ones,
//     PathsAgreeAroundTheRoomBeforeTheBuffer on records whose cut part fits
//     the room in front of the buffer or not (ReadsWholeAlignedBuffers
//     checks the calls to the stream that the room saves);
//     ReadFieldsAgreesWithRead* compare read_fields, for every column, with
//     read on the general path (among them every line length around an
//     index window, at every alignment); each of these runs every dialect
//     of kDialects;
//     WideMarksAgreeWithNarrowOnes compares the two forms of the marks, and
//     IndexFormsAgreeWithReference every form of the index build with its
//     reference. The fuzz targets fuzz_csv (both paths and the reference
//     reader) and fuzz_read_fields (read_fields for every column, against
//     read on both paths) do the same on arbitrary bytes in random pieces,
//     in every dialect, and read the padding after every field
//     (kFieldPadding) under the sanitizers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/csv/sizes.hpp"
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
class StructuralIndex;
enum class Step : unsigned char;
struct FastPath;
struct GeneralPath;
}  // namespace detail

// The choices of a reader's dialect. There are none yet: every reader
// reads the dialect described above. A choice comes as a field here whose
// default is that dialect, with cases in the reader's test table (each case
// names its dialect) and an entry in the list of dialects that the proofs
// go through (base/csv/dialects.hpp), from which the dialect byte of every
// reader fuzz input picks (fuzz/dialect.hpp).
struct Dialect {
  friend bool operator==(const Dialect&, const Dialect&) = default;
};

class RecordReader {
 public:
  // The size of the input buffer: no call to the stream asks for more.
  static constexpr std::size_t kBufferSize = detail::kBufferSize;
  // Room in front of the buffer for the start of a record that its end cut
  // off. Before a refill, unread bytes that fit there move right in front of
  // the buffer, and the stream is asked for a whole buffer; longer ones move
  // to the front, and the stream is asked for the room behind them.
  static constexpr std::size_t kCarrySize = detail::kCarrySize;
  // A caller may read this many bytes from the first byte of any non-empty
  // field the reader hands out (record(), read_fields), until the next read:
  // they lie in the reader's buffer or storage, and those past the field
  // hold anything. Number conversion reads whole blocks this way.
  static constexpr std::size_t kFieldPadding = detail::kBlock;
  // Calls in a row that may bring neither data nor an error before the
  // reader gives up with io::ErrNoProgress.
  static constexpr int kMaxEmptyReads = 100;

  // Does not read yet.
  explicit RecordReader(io::Reader& in, const Dialect& dialect = Dialect());
  RecordReader(const RecordReader&) = delete;
  RecordReader& operator=(const RecordReader&) = delete;
  ~RecordReader();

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

  // Points the reader at `in` as if it were a new reader over it with the
  // same dialect (lines from 1, no field count fixed, nothing buffered or
  // pending), keeping the buffer, the field list and the storage it has: a
  // caller going through many streams allocates once. Does not read yet.
  void reset(io::Reader& in) noexcept;

  // The input offset of the next byte the reader has not consumed: the
  // bytes of the records read so far, and of the lines skipped.
  std::int64_t offset() const noexcept { return buf_offset_ + static_cast<std::int64_t>(pos_); }

  // The fields of the record of the last read; empty when it gave none.
  std::span<const std::string_view> record() const noexcept { return {fields_.data(), nfields_}; }

  // The dialect the reader was made with.
  const Dialect& dialect() const noexcept { return dialect_; }

  // The line where the record of the last read that gave one began (0
  // before any record).
  std::int64_t record_line() const noexcept { return record_line_; }

  // Records that lie wholly in the buffer are read through an index of the
  // buffer's commas, quotes and line feeds; all others, byte block by byte
  // block, through the general path. Both give the same results; tests and
  // benchmarks turn the first off to exercise the second alone.
  void set_indexed_path(bool on) noexcept { indexed_path_ = on; }

 private:
  // The indexed path (base/csv/fast_path.hpp): the index of the buffer, the
  // assembler and the short-line loop, all working on the state below.
  friend struct detail::FastPath;
  // The general path (base/csv/general.cpp), one function per state.
  friend struct detail::GeneralPath;

  bool refill();
  Error take_stream_error();
  void add_field(const char* data, std::size_t size) noexcept;
  detail::Step read_general(Error& result);
  Error skip_rest_of_line();
  Error apply_field_count(Error err);
  [[gnu::noinline]] void grow_fields();
  void reserve_storage(std::size_t bytes);

  // What describes the stream being read, from in_ on, is put back by
  // reset: a member of that kind added here belongs there too.
  io::Reader* in_;
  [[no_unique_address]] Dialect dialect_;
  // kCarrySize bytes for the start of a cut record, kBufferSize bytes of
  // input, then slack so that block scans may read past the filled part;
  // the input starts on a 64-byte boundary, as whole words of the index do.
  // The lines after those hold the structural index.
  struct alignas(64) BufferLine {
    char bytes[64];
  };
  static_assert(kCarrySize % sizeof(BufferLine) == 0);
  std::unique_ptr<BufferLine[]> buf_lines_;
  char* buf_;
  std::size_t pos_ = kCarrySize;  // next unread byte of buf_
  std::size_t end_ = kCarrySize;  // one past the last filled byte of buf_
  // The input offset of buf_[0] (negative while the room in front of the
  // buffer has not been passed).
  std::int64_t buf_offset_ = -static_cast<std::int64_t>(kCarrySize);
  std::int64_t line_ = 1;   // line of the byte at pos_
  bool eof_ = false;        // the stream has reported ErrEOF
  bool skip_line_ = false;  // drop input up to the next line feed first
  bool indexed_path_ = true;
  bool indexed_ = false;  // *index_ describes the buffer's bytes from pos_
  Error pending_;         // a failure that came with bytes still unused

  // In the allocation of buf_lines_, behind the buffer: made with the
  // reader, kept for its life, and no allocation of its own.
  detail::StructuralIndex* index_;

  // The fields of the record: the first nfields_ entries. The list only
  // grows, and keeps its size between records.
  std::vector<std::string_view> fields_;
  std::size_t nfields_ = 0;
  // Fields that cannot be views into the buffer are unescaped here, back to
  // back (from the assembler: up to unescaped_end_); ends_ holds each
  // field's end offset on the general path. Slack beyond the needed size
  // lets block copies overrun.
  std::vector<char> storage_;
  char* unescaped_end_ = nullptr;
  std::vector<std::size_t> ends_;

  bool count_fixed_ = false;
  std::size_t field_count_ = 0;
  std::int64_t record_line_ = 0;
};

}  // namespace base::csv
