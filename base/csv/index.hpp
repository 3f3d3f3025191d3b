// The structural index of one buffer of the record reader.
//
// A StructuralIndex describes the bytes [from, end) of a buffer of at most
// kIndexedBytes bytes, where `from` is a record start outside quotes: one
// bit per byte in each of its lists, bit i of word i / 64 for byte i of the
// buffer (positions are the buffer's, not relative to `from`).
//
// Invariants, once built:
//   * quotes(): every quote in [from, end);
//   * commas() and line_feeds(): the commas and line feeds in [from, end)
//     that lie outside quoted fields;
//   * specials(): inside quoted fields, each line feed and the first quote of
//     each doubled quote; inner_line_feeds(): the line feeds inside quoted
//     fields (both only when has_quotes());
//   * whether a byte lies inside quotes is the parity of the quotes before
//     it, which is right up to invalid(): the first place where the text
//     breaks the dialect (an opening quote that does not begin a field, or a
//     closing quote followed by anything but a quote, a comma or a line end),
//     or kNoMark. Nothing at or after invalid() may be read through the
//     index;
//   * bit `end` is set in each list as a sentinel, so that a search for the
//     next mark stops at end; the two words after the sentinel's are clear,
//     so that windows (scan.hpp's marks_from) may read past it.
// The index owns its lists; it knows nothing of the reader's state.
//
// How it is built. The reference is the two-stage form (IndexForm::
// kReference): the marks of every word first (scan.hpp), then the quote
// parity by prefix XOR and the dialect check. The fused forms make one pass
// per 64-byte word: its marks, and, only where a quote or an open quoted field
// is, its parity (prefix XOR, or carry-less multiplication where the
// processor has it) and the dialect check by bit operations, with a per-byte
// look only at a closing quote in a word's last two bytes, whose followers
// lie in the next word, and at the faults. A word without quotes outside
// quoted fields costs little more than its marks, and until the first quote
// no more than them. build() takes the best form the processor has; every form gives the
// same lists, and the tests compare each with the reference on random and
// adversarial buffers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/csv/scan.hpp"

namespace base::csv::detail {

inline constexpr std::size_t kNoMark = ~std::size_t{0};

// The ways to build an index (see above). kPlain marks byte by byte; kSse2
// and kSse2Clmul take 16 bytes, kAvx2Clmul 32 bytes at a time; the Clmul
// forms find the quote parity by carry-less multiplication. kAvx2Block is
// kAvx2Clmul that, once a quote has come, takes four words at a time: their
// marks and bit logic side by side in vector lanes, with only the quote
// parity's carry passed from word to word. kAvx512 is kAvx2Block with the
// marks of each word from 64-byte compares into a mask (AVX-512 BW and VL).
enum class IndexForm : unsigned char { kReference, kPlain, kSse2, kSse2Clmul, kAvx2Clmul, kAvx2Block, kAvx512 };
inline constexpr IndexForm kIndexForms[] = {IndexForm::kReference, IndexForm::kPlain,     IndexForm::kSse2,
                                            IndexForm::kSse2Clmul, IndexForm::kAvx2Clmul, IndexForm::kAvx2Block,
                                            IndexForm::kAvx512};

// Whether this build and this processor can run `form`, and the dispatch
// cap (base/dispatch.hpp) lets it be chosen: kSse2 is of the sse2 tier,
// kSse2Clmul of sse4.1, the Avx2 forms of avx2, kAvx512 of avx512.
bool have_index_form(IndexForm form) noexcept;
// The form build() takes: the fastest one that have_index_form allows.
IndexForm best_index_form() noexcept;

struct IndexBuilder;

class StructuralIndex {
 public:
  // The words of each list: the buffer's, the sentinel's, and two beyond.
  static constexpr std::size_t kWords = kIndexedBytes / 64 + 3;

  // Indexes buf[from, end), end <= kIndexedBytes; buf must hold kBlock bytes
  // of slack past end (they are read, and ignored).
  void build(const char* buf, std::size_t from, std::size_t end) noexcept;
  // The same by a given form, which must be one the processor has.
  void build(IndexForm form, const char* buf, std::size_t from, std::size_t end) noexcept;

  const std::uint64_t* quotes() const noexcept { return quotes_; }
  const std::uint64_t* commas() const noexcept { return commas_; }
  const std::uint64_t* line_feeds() const noexcept { return line_feeds_; }
  const std::uint64_t* inner_line_feeds() const noexcept { return inner_line_feeds_; }
  bool has_quotes() const noexcept { return has_quotes_; }
  // Whether inner_line_feeds() holds any (only when has_quotes()).
  bool has_inner_line_feeds() const noexcept { return has_inner_line_feeds_; }
  std::size_t invalid() const noexcept { return invalid_; }
  std::size_t end() const noexcept { return end_; }

  // The first special (see above) at or after p, or the sentinel. Remembers
  // its last answer, which holds for every p up to it, so that fields of one
  // record do not cross the same empty words again.
  std::size_t next_special(std::size_t p) noexcept {
    if (cache_from_ <= p && p <= cache_at_) return cache_at_;
    cache_from_ = p;
    cache_at_ = next_mark(specials_, p);
    return cache_at_;
  }

 private:
  friend struct IndexBuilder;

  void build_reference(const char* buf, std::size_t from, std::size_t end) noexcept;

  std::uint64_t quotes_[kWords] = {};
  std::uint64_t commas_[kWords] = {};
  std::uint64_t line_feeds_[kWords] = {};
  std::uint64_t specials_[kWords] = {};
  std::uint64_t inner_line_feeds_[kWords] = {};
  std::size_t end_ = 0;
  std::size_t invalid_ = kNoMark;
  bool has_inner_line_feeds_ = false;
  bool has_quotes_ = false;
  // No special lies in [cache_from_, cache_at_). Empty at first.
  std::size_t cache_from_ = 1;
  std::size_t cache_at_ = 0;
};

}  // namespace base::csv::detail
