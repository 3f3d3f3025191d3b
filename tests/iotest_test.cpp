// The test streams: TestStream through its plans, and TimeoutReader.
#include "base/iotest.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/io.hpp"

namespace {

using base::Error;
using base::iotest::Plan;
using Tail = Plan::Tail;

// A kind other than the default ErrTimeout, so a case that expects ":broken" shows that the stream
// returned the failure its plan names. With constinit it is initialized before any dynamic
// initialization runs.
constinit const base::Kind ErrBroken{"broken"};

// Builds a plan from the parts a case cares about. In the table fail_at counts reads from 1 and 0
// leaves the extra failure out: with pieces {2} and fail_at 2, "abcd" reads as [ab], a failure,
// then [cd], so the failure takes no bytes.
Plan plan(std::vector<std::size_t> pieces = {}, std::vector<int> stalls = {}, Tail tail = Tail::kEOF,
          std::size_t fail_at = 0, Error failure = base::iotest::ErrTimeout) {
  Plan p;
  p.pieces = std::move(pieces);
  p.stalls = std::move(stalls);
  p.tail = tail;
  p.failure = std::move(failure);
  p.fail_at = fail_at;
  return p;
}

// `calls` reads of `s` with a buffer of `size` bytes, each shown as
// "[bytes]" and, when it failed, ":message", separated by spaces; adds the
// bytes delivered to `delivered`.
std::string transcript(base::iotest::TestStream& s, std::size_t size, std::size_t calls, std::size_t& delivered) {
  std::string out;
  for (std::size_t i = 0; i < calls; ++i) {
    // A fresh fill for each read: whatever the stream writes beyond the n it reports is then no
    // longer '#'. This works as long as the cases' texts hold no '#'.
    std::string buf(size, '#');
    const base::io::ReadResult got = s.read(buf);
    if (!out.empty()) out += ' ';
    // The size is checked first because a search that starts beyond the end of buf finds nothing,
    // and an n that is too large would pass.
    if (got.n > size || buf.find_first_not_of('#', got.n) != std::string::npos) {
      out += "(wrote past n)";
      break;
    }
    delivered += got.n;
    out += '[';
    out.append(buf, 0, got.n);
    out += ']';
    // Bytes and an error can come in one result, as in "[c]:EOF", so the bytes are added before
    // the error is looked at. The loop goes on after an error to show what later reads return.
    if (got.err) {
      out += ':';
      out += got.err.message();
    }
  }
  return out;
}

struct PlanCase {
  const char* what;
  std::string_view text;
  Plan plan;
  std::size_t buffer;
  std::string_view reads;  // the transcript
  // In "[abcd] [ef] []:EOF []:EOF" one read follows the reported EOF. Tail stalls are the empty
  // reads at the end under kStall; stalls before a piece are not among them.
  std::size_t reads_after_eof, tail_stalls;
};

TEST(TestStream, FollowsItsPlan) {
  const PlanCase cases[] = {
      {"as much as asked", "abcdef", plan(), 4, "[abcd] [ef] []:EOF []:EOF", 1, 0},
      {"an empty text", "", plan(), 4, "[]:EOF []:EOF", 1, 0},
      {"an empty buffer takes nothing", "abc", plan(), 0, "[] []", 0, 0},
      {"pieces in turn, then from the first again", "abcdefgh", plan({1, 3}), 8, "[a] [bcd] [e] [fgh] []:EOF", 0, 0},
      {"a piece is cut to the buffer", "abcde", plan({4}), 2, "[ab] [cd] [e] []:EOF", 0, 0},
      {"a piece of 0 is as much as asked", "abcdef", plan({0, 1}), 3, "[abc] [d] [ef] []:EOF", 0, 0},
      {"stalls before each piece, in turn", "abc", plan({1}, {2, 0}), 8, "[] [] [a] [b] [] [] [c] []:EOF", 0, 0},
      {"stalls without pieces", "abc", plan({}, {1}), 8, "[] [abc] []:EOF", 0, 0},
      {"EOF with the last piece", "abc", plan({2}, {}, Tail::kEOFWithLast), 8, "[ab] [c]:EOF []:EOF", 1, 0},
      {"failure, then EOF", "abc", plan({}, {}, Tail::kFail, 0, ErrBroken), 8, "[abc] []:broken []:EOF []:EOF", 1, 0},
      {"failure of an empty text", "", plan({}, {}, Tail::kFail, 0, ErrBroken), 8, "[]:broken []:EOF", 0, 0},
      {"failure with the last piece", "abc", plan({2}, {}, Tail::kFailWithLast), 8, "[ab] [c]:timeout []:EOF", 0, 0},
      {"the default failure", "ab", plan({}, {}, Tail::kFail), 8, "[ab] []:timeout []:EOF", 0, 0},
      {"stalling for ever at the end", "ab", plan({}, {}, Tail::kStall), 8, "[ab] [] [] []", 0, 3},
      {"a failure mid-way", "abcd", plan({2}, {}, Tail::kEOF, 2), 8, "[ab] []:timeout [cd] []:EOF", 0, 0},
      {"a failure on the first read", "abc", plan({}, {}, Tail::kEOF, 1, ErrBroken), 8, "[]:broken [abc] []:EOF", 0, 0},
      {"a failure in place of a stall", "abc", plan({}, {1}, Tail::kEOF, 1), 8, "[]:timeout [] [abc] []:EOF", 0, 0},
      {"a failure in place of the EOF", "ab", plan({}, {}, Tail::kEOF, 2), 8, "[ab] []:timeout []:EOF", 0, 0},
  };
  for (const PlanCase& c : cases) {
    SCOPED_TRACE(c.what);
    base::iotest::TestStream s(c.text, c.plan);
    // The expected transcript sets the number of reads: "[ab] [c]:EOF []:EOF" has three brackets,
    // so three reads. A '[' in a case's text would spoil the count.
    const std::size_t calls = static_cast<std::size_t>(std::count(c.reads.begin(), c.reads.end(), '['));
    std::size_t delivered = 0;
    EXPECT_EQ(transcript(s, c.buffer, calls, delivered), c.reads);
    // Stalled and failed reads count as well, since each has its bracket.
    EXPECT_EQ(s.reads(), calls);
    EXPECT_EQ(s.reads_after_eof(), c.reads_after_eof);
    EXPECT_EQ(s.tail_stalls(), c.tail_stalls);
    // Stalls and failures must leave the position where it was, so it equals the sum of the
    // delivered n.
    EXPECT_EQ(s.position(), delivered);
  }
}

TEST(TimeoutReader, FailsOnItsSecondReadOnly) {
  base::io::StringReader inner("abcdef");
  base::iotest::TimeoutReader r(inner);
  // Two bytes of six per read: the third read can return "cd" only if the failed one in between
  // did not advance the inner stream.
  char buf[2];
  base::io::ReadResult got = r.read(buf);
  EXPECT_EQ(std::string_view(buf, got.n), "ab");
  EXPECT_FALSE(got.err);
  got = r.read(buf);
  EXPECT_EQ(got.n, 0U);
  EXPECT_EQ(got.err, Error(base::iotest::ErrTimeout));
  EXPECT_EQ(got.err.message(), "timeout");
  got = r.read(buf);  // the failed read took nothing from the inner stream
  EXPECT_EQ(std::string_view(buf, got.n), "cd");
  EXPECT_FALSE(got.err);
}

}  // namespace
