// The indexed path of the record reader: the steps its pieces hand each
// other and the functions that read records through the structural index,
// over the state of a RecordReader (whose friend they are). Included by the
// reader's own sources only; the design note is in base/csv_reader.hpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "base/csv/index.hpp"
#include "base/csv_reader.hpp"

namespace base::csv::detail {

enum class Step : unsigned char {
  kRecord,   // a record was read
  kBlank,    // a blank line was skipped
  kMore,     // the record goes on past the buffered bytes
  kGeneral,  // the record needs the general path
  kOther,    // the record is not one that read_fields takes at once
};

// What read_fields wants of each record: field `index` of records with
// `count` fields; the assembler leaves it in `*field`.
struct OneField {
  std::size_t index;
  std::size_t count;
  std::string_view* field;
};
// What read wants: every field, into the record's field list.
struct EveryField {};

// The assembler's answer: its step; for kRecord and kBlank, where the next
// record begins; for kRecord, the line feeds inside the record's quotes.
struct Assembled {
  Step step;
  std::size_t next = 0;
  std::int64_t inner_lines = 0;
};

// The records take_records took, and the step of the record it stopped at.
struct Taken {
  std::size_t n;
  Step stop;
};

// Whether the fast path may take the record that begins at `line` (a line
// start in the buffer, outside quotes) in `dialect`: the one place where a
// dialect sends a record to the general path. Every entry of the fast path
// asks it first, for every record it takes: read_record for each record,
// take_records for each record of the short-line loop and of the column
// walk. A rule that the index, the assembler, the short-line loop and the
// column walk do not build answers false here for every record it may
// touch (for all of them, when it cannot tell which). The index needs no
// change for a record sent away: the general path clears indexed_, and the
// next entry of the fast path builds the index anew from the line after it.
// Every rule of the one dialect so far is built on the fast path.
[[gnu::always_inline]] inline bool may_take(const Dialect& /*dialect*/, const char* /*line*/) noexcept { return true; }

struct FastPath {
  // Builds the index of the buffer's bytes from the read position on.
  static void index_buffer(RecordReader& r) noexcept;
  // Whether a record that `step` found cut off may be tried again, and more
  // input came for it (reader.cpp).
  static bool more_for_cut_record(RecordReader& r, Step step);
  // The record at the read position, for read (reader.cpp).
  static Step read_record(RecordReader& r) noexcept;
  // The record at p (base/csv/assemble.hpp).
  template <class Want>
  static Assembled assemble(RecordReader& r, std::size_t p, Want want) noexcept;
  static Assembled short_line(RecordReader& r, std::size_t p, std::size_t length, std::uint64_t commas,
                              EveryField want) noexcept;
  static Step long_line_step(const RecordReader& r, std::size_t lf) noexcept;
  static Assembled long_line(RecordReader& r, std::size_t p, EveryField want) noexcept;
  // Field want.index of the record at p, a line that the short-line loop
  // does not take, through the index (base/csv/assemble.hpp).
  static Assembled column_walk(RecordReader& r, std::size_t p, OneField want) noexcept;
  // Field `index` of the records from the read position on that the
  // assembler takes alone, up to out.size() of them (reader.cpp).
  static Taken take_records(RecordReader& r, std::size_t index, std::span<std::string_view> out) noexcept;
  template <bool kBits>
  static Taken take_records_of(RecordReader& r, std::size_t index, std::span<std::string_view> out) noexcept;
  static Taken take_records_bits(RecordReader& r, std::size_t index, std::span<std::string_view> out) noexcept;
  static Taken take_records_plain(RecordReader& r, std::size_t index, std::span<std::string_view> out) noexcept;
  template <bool kBits>
  static std::size_t take_short_lines_of(RecordReader& r, std::size_t index, std::size_t count, std::size_t& p,
                                         std::string_view* out, std::size_t room) noexcept;
  static bool have_bit_instructions() noexcept;
  static std::string_view quoted_content(RecordReader& r, std::size_t open, std::size_t close,
                                         std::int64_t& inner_lines) noexcept;
};

}  // namespace base::csv::detail
