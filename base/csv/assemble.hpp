// The indexed assembler of the record reader: records out of the buffer's
// structural index, for read (EveryField) and read_fields (OneField).
//
// assemble(p, want, next, inner_lines) looks at the record that begins at p
// (a record start outside quotes, at or after the start of the index) and
// gives
//   * kRecord: the record, wholly in the buffer and before the index's
//     invalid(); `next` is where the next record begins and `inner_lines` the
//     line feeds inside its quoted fields. EveryField: its fields are in the
//     reader's list. OneField: the record has `want.count` fields and field
//     `want.index` is in `want.field`;
//   * kBlank (EveryField only): the line is empty but for its line end;
//     `next` is past it;
//   * kMore: the record goes on past the buffered bytes;
//   * kGeneral: the record reaches a place that breaks the dialect;
//   * kOther (OneField only): the record has another number of fields, or
//     is a blank line.
// Only kRecord and kBlank change anything. Fields are views into the buffer,
// or unescaped to unescaped_end_, which moves past them.
//
// Included by the reader's own sources only.
#pragma once

#include <bit>
#include <type_traits>

#include "base/csv.hpp"
#include "base/csv/scan.hpp"

namespace base::csv {

template <class Want>
[[gnu::always_inline]] inline RecordReader::Step RecordReader::assemble(std::size_t p, Want want, std::size_t& next,
                                                                        std::int64_t& inner_lines) noexcept {
  constexpr bool kEvery = std::is_same_v<Want, EveryField>;
  using detail::lowest_bit;
  using detail::marks_from;
  // Most lines are shorter than kWindowMarks bytes and hold no quote: one
  // window of the index, taken from p, shows the whole line, and the fields
  // come from its comma bits. The window's top bits stand for no mark, so a
  // line feed found in it is the first one after p.
  const std::uint64_t lfs = marks_from(index_.line_feeds(), p);
  if (lfs != 0) [[likely]] {
    const std::size_t length = lowest_bit(lfs);
    // The sentinel at end_: the record goes on beyond the buffered bytes.
    if (p + length == end_) return Step::kMore;
    const std::uint64_t before_lf = (std::uint64_t{1} << length) - 1;
    if (!index_.has_quotes() || (marks_from(index_.quotes(), p) & before_lf) == 0) [[likely]] {
      const char* const line = buf_ + p;
      std::uint64_t commas = marks_from(index_.commas(), p) & before_lf;
      std::size_t start = 0;
      std::size_t stop = length;
      if constexpr (kEvery) {
        for (; commas != 0; commas &= commas - 1) {
          const std::size_t comma = lowest_bit(commas);
          add_field(line + start, comma - start);
          start = comma + 1;
        }
        if (stop > start && line[stop - 1] == '\r') --stop;
        next = p + length + 1;
        if (nfields_ == 0 && stop == start) return Step::kBlank;
        add_field(line + start, stop - start);
      } else {
        if (static_cast<std::size_t>(std::popcount(commas)) + 1 != want.count) return Step::kOther;
        // The field lies between comma index - 1 and comma index.
        const bool last = want.index + 1 == want.count;
        if (want.index != 0) start = detail::select_bit(commas, want.index - 1) + 1;
        if (!last) stop = detail::select_bit(commas, want.index);
        if (last && stop > start && line[stop - 1] == '\r') --stop;
        // A line that is empty but for its line end is no record.
        if (want.count == 1 && stop == 0) return Step::kOther;
        *want.field = std::string_view(line + start, stop - start);
        next = p + length + 1;
      }
      inner_lines = 0;
      return Step::kRecord;
    }
  }
  // Through members rather than references, so that the caller's
  // variables stay in registers.
  const Step step = assemble_long(p, want);
  next = long_next_;
  inner_lines = long_inner_lines_;
  return step;
}

// A record line that holds quotes, or is longer than a window, through the
// whole index. Inline too, so that it gets the processor features of the
// loop it is in. Fields end at the commas outside quotes, the record at the
// first line feed outside them. (A blank line is short and holds no quote:
// it never comes here.)
template <class Want>
[[gnu::always_inline]] inline RecordReader::Step RecordReader::assemble_long(std::size_t p, Want want) noexcept {
  constexpr bool kEvery = std::is_same_v<Want, EveryField>;
  const char* const buf = buf_;
  const std::uint64_t* const comma_marks = index_.commas();
  const std::uint64_t* const lf_marks = index_.line_feeds();
  std::size_t lf;
  std::size_t commas_before_lf = 0;  // OneField only
  if constexpr (kEvery) {
    lf = detail::next_mark(lf_marks, p);
  } else {
    // The line feed, and the commas before it on the way.
    std::size_t word = p >> 6;
    const std::uint64_t from_p = ~std::uint64_t{0} << (p & 63);
    std::uint64_t lfs = lf_marks[word] & from_p;
    std::uint64_t commas = comma_marks[word] & from_p;
    while (lfs == 0) {
      commas_before_lf += detail::bit_count(commas);
      lfs = lf_marks[++word];
      commas = comma_marks[word];
    }
    lf = (word << 6) + detail::lowest_bit(lfs);
    commas_before_lf += detail::bit_count(commas & ((lfs & (~lfs + 1)) - 1));
  }
  if (lf == end_) return Step::kMore;
  if (index_.invalid() <= lf) return Step::kGeneral;
  // The closing quote of a quoted field that ends at `stop` (a comma or the
  // line feed): just before it, or before the carriage return of its line end.
  const auto closing_quote = [buf](std::size_t stop) { return buf[stop - 1] == '"' ? stop - 1 : stop - 2; };
  if constexpr (kEvery) {
    std::int64_t lines = 0;
    std::size_t word = p >> 6;
    std::uint64_t commas = comma_marks[word] & (~std::uint64_t{0} << (p & 63));
    const std::size_t lf_word = lf >> 6;
    for (;;) {
      while (commas == 0 && word < lf_word) commas = comma_marks[++word];
      std::size_t stop = commas != 0 ? (word << 6) + detail::lowest_bit(commas) : detail::kNoMark;
      commas &= commas - 1;
      const bool last = stop > lf;
      if (last) stop = lf;
      if (buf[p] != '"') {
        if (last && stop > p && buf[stop - 1] == '\r') --stop;
        add_field(buf + p, stop - p);
      } else {
        const std::string_view content = quoted_content(p, closing_quote(stop), lines);
        add_field(content.data(), content.size());
      }
      if (last) break;
      p = stop + 1;
    }
    long_inner_lines_ = lines;
  } else {
    if (commas_before_lf + 1 != want.count) return Step::kOther;
    std::size_t start = p;
    for (std::size_t i = 0; i < want.index; ++i) start = detail::next_mark(comma_marks, start) + 1;
    const bool last = want.index + 1 == want.count;
    std::size_t stop = last ? lf : detail::next_mark(comma_marks, start);
    if (buf[start] == '"') {
      std::int64_t field_lines = 0;  // counted below for the whole record
      *want.field = quoted_content(start, closing_quote(stop), field_lines);
    } else {
      if (last && stop > start && buf[stop - 1] == '\r') --stop;
      *want.field = std::string_view(buf + start, stop - start);
    }
    long_inner_lines_ = index_.has_inner_line_feeds()
                            ? static_cast<std::int64_t>(detail::count_marks(index_.inner_line_feeds(), p, lf))
                            : 0;
  }
  long_next_ = lf + 1;
  return Step::kRecord;
}

}  // namespace base::csv
