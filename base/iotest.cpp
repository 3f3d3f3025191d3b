/*
 * Streams that misbehave on schedule: one fails its second read, the other checks each read for an
 * earlier end or a planned failure, then plays stalls, pieces and tail.
 */
#include "base/iotest.hpp"

#include <algorithm>
#include <cstring>

namespace base::iotest {

io::ReadResult TimeoutReader::read(std::span<char> buf) {
  if (++count_ == 2) return {0, ErrTimeout};
  return inner_.read(buf);
}

std::size_t TestStream::next_piece() const noexcept {
  if (plan_.pieces.empty()) return 0;
  // Pieces {3, 1} over seven bytes give reads of 3, 1 and 3 when the buffer has room.
  return plan_.pieces[piece_index_ % plan_.pieces.size()];
}

int TestStream::next_stalls() const noexcept {
  if (plan_.stalls.empty()) return 0;
  return plan_.stalls[piece_index_ % plan_.stalls.size()];
}

io::ReadResult TestStream::read(std::span<char> buf) {
  ++reads_;
  if (ended_) {
    ++reads_after_eof_;
    return {0, io::ErrEOF};
  }
  // Position, stall count and piece index stay untouched, so the next read resumes where this one
  // would have.
  if (plan_.fail_at != 0 && reads_ == plan_.fail_at) return {0, plan_.failure};

  using Tail = Plan::Tail;
  if (pos_ < text_.size()) {
    if (stalled_ < next_stalls()) {
      ++stalled_;
      return {0, Error()};
    }
    std::size_t n = std::min(buf.size(), text_.size() - pos_);
    if (const std::size_t piece = next_piece(); piece != 0) n = std::min(n, piece);
    // Only an empty buffer gets here; it must not use up a piece.
    if (n == 0) return {0, Error()};
    std::memcpy(buf.data(), text_.data() + pos_, n);
    pos_ += n;
    stalled_ = 0;
    ++piece_index_;
    if (pos_ == text_.size()) {
      if (plan_.tail == Tail::kEOFWithLast) {
        ended_ = true;
        return {n, io::ErrEOF};
      }
      if (plan_.tail == Tail::kFailWithLast) {
        failed_ = true;
        return {n, plan_.failure};
      }
    }
    return {n, Error()};
  }

  // An empty text lands here on its first read, so kEOFWithLast then gives ErrEOF without data.
  switch (plan_.tail) {
    case Tail::kStall: ++tail_stalls_; return {0, Error()};
    case Tail::kFail:
      if (!failed_) {
        failed_ = true;
        return {0, plan_.failure};
      }
      break;
    case Tail::kEOF:
    case Tail::kEOFWithLast:
    case Tail::kFailWithLast: break;
  }
  ended_ = true;
  return {0, io::ErrEOF};
}

}  // namespace base::iotest
