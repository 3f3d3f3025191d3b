// Streams for tests: a stream that hands out a text the way a test asks
// (pieces of given sizes, empty reads, a failure at a given read or at the
// end) and counts how it was read, and the failing stream of the suite.
//
// Nothing here is used by the libraries of base; tests, fuzz targets and
// benchmarks use it to drive readers through every way a stream may behave.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/io.hpp"

namespace base::iotest {

// The failure of a TimeoutReader, and the default failure of a TestStream.
inline constinit const Kind ErrTimeout{"timeout"};

// A stream laid over another: its second read delivers nothing and fails
// with ErrTimeout; every other read passes through to the inner stream,
// which the caller owns.
class TimeoutReader final : public io::Reader {
 public:
  explicit TimeoutReader(io::Reader& inner) : inner_(inner) {}
  io::ReadResult read(std::span<char> buf) override;

 private:
  io::Reader& inner_;
  int count_ = 0;
};

// How a TestStream hands out its text.
struct Plan {
  // The sizes of the pieces, used in turn and from the start again; a read
  // gives at most the next size (and at most what the caller asks for). 0,
  // or an empty list: as much as asked.
  std::vector<std::size_t> pieces;
  // The empty reads (no data, no error) before each piece, used in turn as
  // `pieces` are. Empty: none.
  std::vector<int> stalls;

  // What comes once the text is used up.
  enum class Tail {
    kEOF,           // a read of its own gives io::ErrEOF
    kEOFWithLast,   // io::ErrEOF comes with the last piece
    kFail,          // a read of its own gives `failure`, later reads io::ErrEOF
    kFailWithLast,  // `failure` comes with the last piece, later reads io::ErrEOF
    kStall,         // every later read gives nothing and no error
  };
  Tail tail = Tail::kEOF;
  Error failure = ErrTimeout;

  // When nonzero, read number `fail_at` (counted from 1) delivers nothing
  // and fails with `failure`; the reads before and after it go on as
  // planned.
  std::size_t fail_at = 0;
};

// A stream over a text that the caller owns and keeps alive, handed out as
// `plan` says. It never reads past the text, and counts its reads.
class TestStream final : public io::Reader {
 public:
  explicit TestStream(std::string_view text, Plan plan = {}) : text_(text), plan_(std::move(plan)) {}

  io::ReadResult read(std::span<char> buf) override;

  // Calls of read so far.
  std::size_t reads() const noexcept { return reads_; }
  // Calls of read after the stream had reported io::ErrEOF.
  std::size_t reads_after_eof() const noexcept { return reads_after_eof_; }
  // Empty reads given by the kStall tail.
  std::size_t tail_stalls() const noexcept { return tail_stalls_; }
  // Bytes handed out so far.
  std::size_t position() const noexcept { return pos_; }

 private:
  std::size_t next_piece() const noexcept;
  int next_stalls() const noexcept;

  std::string_view text_;
  Plan plan_;
  std::size_t pos_ = 0;
  std::size_t piece_index_ = 0;  // the piece that comes next
  int stalled_ = 0;              // empty reads given before the next piece
  bool failed_ = false;          // the tail's failure was given
  bool ended_ = false;           // io::ErrEOF was given
  std::size_t reads_ = 0;
  std::size_t reads_after_eof_ = 0;
  std::size_t tail_stalls_ = 0;
};

}  // namespace base::iotest
