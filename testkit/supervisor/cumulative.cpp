/*
 * Turns the run's events into a list of cases that a derived report is handed once, at the end.
 * cases_ only grows, while open_ holds the index of the running case at each depth, so messages
 * and results find their case by depth alone. A case must be opened before its messages and its
 * finish arrive; without one they are dropped. Normal and abandoned ends both go through end(),
 * which settles who has the error before it calls on_end().
 */
#include "testkit/supervisor/cumulative.hpp"

#include <algorithm>

#include "base/fmt.hpp"
#include "testkit/shared/report.hpp"

namespace testkit::detail {
namespace {

CumulativeReport::State state_for(Status status) noexcept {
  using State = CumulativeReport::State;
  return status == Status::kFail ? State::kFail : status == Status::kSkip ? State::kSkip : State::kPass;
}

std::string_view first_line(std::string_view text) { return text.substr(0, text.find('\n')); }

}  // namespace

// At a normal end errored is cases_.size(), which no index equals, so a case still running then
// counts as failed.
CumulativeReport::State CumulativeReport::state_of(std::size_t i, const Ending& end) const noexcept {
  const State s = cases_[i].state;
  return s == State::kRunning && i != end.errored ? State::kFail : s;
}

// The pointer goes into cases_, so it holds only until open_case() appends another case.
CumulativeReport::Case* CumulativeReport::open(std::size_t depth) {
  return depth < open_.size() ? &cases_[open_[depth]] : nullptr;
}

void CumulativeReport::open_case(const RunningTest& test) {
  const auto d = static_cast<std::size_t>(test.depth);
  // Drops what is still open at this depth or deeper: with open_ {0, 1}, a new test at depth 1 as
  // case 2 leaves {0, 2}.
  open_.resize(std::min(open_.size(), d));
  Case c;
  c.name = test.name;
  if (d > 0 && open(d - 1)) c.parent = open(d - 1)->name;
  c.start = test.start;
  open_.push_back(cases_.size());
  cases_.push_back(std::move(c));
}

void CumulativeReport::close_case(std::size_t depth, State state, std::chrono::nanoseconds elapsed) {
  if (Case* c = open(depth)) {
    c->state = state;
    c->elapsed = elapsed;
  }
  open_.resize(std::min(open_.size(), depth));
}

void CumulativeReport::on_test_started(const RunningTest& test) { open_case(test); }

void CumulativeReport::on_message(int depth, std::string_view file, std::uint_least32_t line, std::string_view text,
                                  MessageKind kind) {
  Case* c = open(static_cast<std::size_t>(depth));
  if (!c) return;
  c->body += format_message(file, line, text);
  const std::string_view first = first_line(text);
  // The optional tells a message with an empty first line from no message at all, so a later
  // message cannot take its place.
  if (!c->first_line) c->first_line = std::string(first);
  if (kind == MessageKind::kFailure && !c->first_failure) c->first_failure = std::string(first);
  if (kind == MessageKind::kSkip && !c->first_skip) c->first_skip = std::string(first);
}

void CumulativeReport::on_test_finished(const RunningTest& test, Status status, std::chrono::nanoseconds elapsed) {
  close_case(static_cast<std::size_t>(test.depth), state_for(status), elapsed);
}

void CumulativeReport::on_example_finished(const RunningTest&, bool passed, std::chrono::nanoseconds elapsed,
                                           std::string_view got, std::string_view want) {
  if (Case* c = open(0); c && !passed) c->body = base::format("got:\n%s\nwant:\n%s\n", got, want);
  close_case(0, passed ? State::kPass : State::kFail, elapsed);
}

void CumulativeReport::on_bench_started(const RunningTest& bench) { open_case(bench); }

void CumulativeReport::on_bench_finished(const RunningTest& bench, Status status) {
  close_case(0, state_for(status), Clock::now() - bench.start);
}

void CumulativeReport::on_run_finished(bool) { end(nullptr); }

void CumulativeReport::on_unfinished(int, Clock::time_point now) const noexcept {
  // The time is stored before the flag is raised, so a set flag means the time is there.
  unfinished_at_ = now;
  unfinished_written_ = 1;
}

void CumulativeReport::on_run_abandoned(const Abandonment& how) noexcept { end(&how); }

void CumulativeReport::end(const Abandonment* how) noexcept {
  if (ended_) return;
  // Set before on_end() runs, so an abandonment that interrupts the writing of a normal end does
  // not start a second one.
  ended_ = 1;
  Ending e{how, how ? how->at : Clock::now(), cases_.size(), false};
  // At an abandoned end the innermost running test has the error, the
  // others running around it have failed.
  if (how && !open_.empty()) e.errored = open_.back();
  e.run_errored = how && open_.empty();
  on_end(e);
}

}  // namespace testkit::detail
