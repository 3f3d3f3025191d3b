// The indexed assembler of the record reader: records out of the buffer's
// structural index, for read (assemble, EveryField) and read_fields
// (column_walk, OneField, for the records that the short-line loop of
// reader.cpp does not take).
//
// assemble(r, p, want) and column_walk(r, p, want) look at the record that
// begins at p (a record start outside quotes, at or after the start of the
// index) and give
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
// A record that the assembler takes never needs an end-of-input rule: it
// ends at a line feed in the buffer, and records that the input's end cuts
// off are the general path's. Nor does a short line without quotes need a
// look at invalid(): only a quote can break the dialect, so the line is
// valid, and the index is right up to it (an earlier fault would have ended
// the records taken before it at the general path).
//
// Included by the reader's own sources only.
#pragma once

#include <bit>

#include "base/csv/fast_path.hpp"
#include "base/csv/scan.hpp"

namespace base::csv::detail {

template <class Want>
[[gnu::always_inline]] inline Assembled FastPath::assemble(RecordReader& r, std::size_t p, Want want) noexcept {
  const StructuralIndex& index = *r.index_;
  // Most lines are shorter than kWindowMarks bytes and hold no quote: one
  // window of the index, taken from p, shows the whole line, and the fields
  // come from its comma bits. The window's top bits stand for no mark, so a
  // line feed found in it is the first one after p.
  const std::uint64_t lfs = marks_from(index.line_feeds(), p);
  if (lfs != 0) [[likely]] {
    const std::size_t length = lowest_bit(lfs);
    // The sentinel at end_: the record goes on beyond the buffered bytes.
    if (p + length == r.end_) return {Step::kMore};
    const std::uint64_t before_lf = (std::uint64_t{1} << length) - 1;
    if (!index.has_quotes() || (marks_from(index.quotes(), p) & before_lf) == 0) [[likely]] {
      return short_line(r, p, length, marks_from(index.commas(), p) & before_lf, want);
    }
  }
  return long_line(r, p, want);
}

// The short line at p without quotes, its line feed at p + length and its
// commas the bits of `commas`, for read.
[[gnu::always_inline]] inline Assembled FastPath::short_line(RecordReader& r, std::size_t p, std::size_t length,
                                                             std::uint64_t commas, EveryField /*want*/) noexcept {
  const char* const line = r.buf_ + p;
  std::size_t start = 0;
  for (; commas != 0; commas &= commas - 1) {
    const std::size_t comma = lowest_bit(commas);
    r.add_field(line + start, comma - start);
    start = comma + 1;
  }
  const std::size_t stop = before_line_end(line, start, length);
  if (blank_line(r.nfields_, stop - start)) return {Step::kBlank, p + length + 1};
  r.add_field(line + start, stop - start);
  return {Step::kRecord, p + length + 1, 0};
}

// Whether the record line that ends at the line feed at `lf` lies wholly in
// the buffer (else kMore) and before the index's invalid() (else kGeneral):
// kRecord when it does.
[[gnu::always_inline]] inline Step FastPath::long_line_step(const RecordReader& r, std::size_t lf) noexcept {
  if (lf == r.end_) return Step::kMore;
  if (r.index_->invalid() <= lf) return Step::kGeneral;
  return Step::kRecord;
}

// The closing quote of a quoted field that ends at `stop` (a comma or the
// line feed): the index found the field valid, so the quote stands just
// before `stop` or before the carriage return of its line end.
inline std::size_t closing_quote(const char* buf, std::size_t stop) noexcept {
  return buf[stop - 1] == '"' ? stop - 1 : stop - 2;
}

// A record line that holds quotes, or is longer than a window, through the
// whole index. Inline too, so that it gets the processor features of the
// loop it is in. Fields end at the commas outside quotes, the record at the
// first line feed outside them. (A blank line is short and holds no quote:
// it never comes here.) For read: every field of the line.
[[gnu::always_inline]] inline Assembled FastPath::long_line(RecordReader& r, std::size_t p,
                                                            EveryField /*want*/) noexcept {
  const char* const buf = r.buf_;
  const std::uint64_t* const comma_marks = r.index_->commas();
  const std::size_t lf = next_mark(r.index_->line_feeds(), p);
  if (const Step step = long_line_step(r, lf); step != Step::kRecord) return {step};
  std::int64_t lines = 0;
  std::size_t word = p >> 6;
  std::uint64_t commas = comma_marks[word] & (~std::uint64_t{0} << (p & 63));
  const std::size_t lf_word = lf >> 6;
  for (;;) {
    while (commas == 0 && word < lf_word) commas = comma_marks[++word];
    const std::size_t comma = commas != 0 ? (word << 6) + lowest_bit(commas) : kNoMark;
    commas &= commas - 1;
    const bool last = comma > lf;
    const std::size_t stop = last ? lf : comma;
    if (buf[p] != '"') {
      const std::size_t cut = last ? before_line_end(buf, p, lf) : stop;
      r.add_field(buf + p, cut - p);
    } else {
      const std::string_view content = quoted_content(r, p, closing_quote(buf, stop), lines);
      r.add_field(content.data(), content.size());
    }
    if (last) break;
    p = stop + 1;
  }
  return {Step::kRecord, lf + 1, lines};
}

// For read_fields, any record line that the short-line loop does not take
// (reader.cpp): the line feed, with the record's commas before it counted
// word by word on the way, then the word of the comma after which field
// `want.index` begins (field k begins after the record's k-th comma), by the
// commas of each word again, and the comma in it. Fields before it and
// after it cost a population count per word, nothing per field. A short
// line comes here too, when the loop stopped at it: a blank one is no
// record.
[[gnu::always_inline]] inline Assembled FastPath::column_walk(RecordReader& r, std::size_t p, OneField want) noexcept {
  const char* const buf = r.buf_;
  const StructuralIndex& index = *r.index_;
  const std::uint64_t* const comma_marks = index.commas();
  const std::uint64_t* const lf_marks = index.line_feeds();
  const std::size_t k = want.index;
  std::size_t word = p >> 6;
  const std::uint64_t from_p = ~std::uint64_t{0} << (p & 63);
  std::uint64_t lfs = lf_marks[word] & from_p;
  std::uint64_t commas = comma_marks[word] & from_p;
  std::size_t seen = 0;  // the record's commas
  while (lfs == 0) {
    seen += bit_count(commas);
    lfs = lf_marks[++word];
    commas = comma_marks[word];
  }
  const std::size_t lf = (word << 6) + lowest_bit(lfs);
  if (const Step step = long_line_step(r, lf); step != Step::kRecord) return {step};
  seen += bit_count(commas & ((lfs & (~lfs + 1)) - 1));
  if (seen + 1 != want.count) return {Step::kOther};
  std::size_t start = p;
  if (k == 1) {
    start = next_mark_near(comma_marks, p) + 1;
  } else if (k != 0) {
    std::size_t w = p >> 6;
    std::uint64_t c = comma_marks[w] & from_p;
    std::size_t before = 0;  // the record's commas in the words before w
    for (std::size_t n = bit_count(c); before + n < k; n = bit_count(c)) {
      before += n;
      c = comma_marks[++w];
    }
    start = (w << 6) + select_bit(c, k - 1 - before) + 1;
  }
  const bool last = k + 1 == want.count;
  const std::size_t stop = last ? lf : next_mark_near(comma_marks, start);
  if (buf[start] == '"') {
    std::int64_t field_lines = 0;  // counted below for the whole record
    *want.field = quoted_content(r, start, closing_quote(buf, stop), field_lines);
  } else {
    const std::size_t cut = last ? before_line_end(buf, start, stop) : stop;
    if (blank_line(want.count - 1, cut - start)) return {Step::kOther};
    *want.field = std::string_view(buf + start, cut - start);
  }
  const std::int64_t lines =
      index.has_inner_line_feeds() ? static_cast<std::int64_t>(count_marks(index.inner_line_feeds(), p, lf)) : 0;
  return {Step::kRecord, lf + 1, lines};
}

}  // namespace base::csv::detail
