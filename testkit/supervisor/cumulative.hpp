// The base of a report that is written once, when the run ends.
//
// It keeps every test, subtest, example and benchmark as a case, in the
// order they started, with its state, time and messages, and the text
// report's last lines, and calls on_end once for every way a run ends: at
// run_finished, or at run_abandoned (a crash, the time limit, an
// interruption), when the tests still running are still in their cases
// as kRunning. A report that derives from it only writes.
//
// At an abandoned end on_end is called as run_abandoned is: it must be
// async-signal-safe (listener.hpp). Everything the base keeps is made
// while the events are delivered, never at the end.
#pragma once

#include <chrono>
#include <csignal>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testkit/shared/listener.hpp"

namespace testkit::detail {

class CumulativeReport : public ListenerBase {
 public:
  enum class State { kRunning, kPass, kFail, kSkip };
  struct Case {
    std::string name;
    std::string parent;  // the parent's full name; empty for a top-level one
    Clock::time_point start;
    std::chrono::nanoseconds elapsed{0};
    State state = State::kRunning;
    std::string body;                          // its messages, as the text report prints them
    std::optional<std::string> first_line;     // of its first message
    std::optional<std::string> first_failure;  // of its first failure message
    std::optional<std::string> first_skip;     // of its skip's reason
  };
  // How the run ended, as on_end is told.
  struct Ending {
    const Abandonment* how;  // null: the run ended normally
    Clock::time_point now;   // the end
    std::size_t errored;     // the case that has the error; cases().size(): none
    bool run_errored;        // the run itself has it (no test was running)
  };

 protected:
  const std::vector<Case>& cases() const { return cases_; }
  // A case's state at `end`: a running one that has not the error failed.
  State state_of(std::size_t i, const Ending& end) const noexcept;
  // Whether the text report's last lines were written at an abandoned end,
  // and at which moment (for what `render_unfinished` gives).
  bool unfinished_written() const noexcept { return unfinished_written_ != 0; }
  Clock::time_point unfinished_at() const noexcept { return unfinished_at_; }

  // The end, once.
  virtual void on_end(const Ending& end) noexcept = 0;

 private:
  void on_test_started(const RunningTest& test) final;
  void on_message(int depth, std::string_view file, std::uint_least32_t line, std::string_view text,
                  MessageKind kind) final;
  void on_test_finished(const RunningTest& test, Status status, std::chrono::nanoseconds elapsed) final;
  void on_example_finished(const RunningTest& example, bool passed, std::chrono::nanoseconds elapsed,
                           std::string_view got, std::string_view want) final;
  void on_bench_started(const RunningTest& bench) final;
  void on_bench_finished(const RunningTest& bench, Status status) final;
  void on_run_finished(bool passed) final;
  void on_unfinished(int fd, Clock::time_point now) const noexcept final;
  void on_run_abandoned(const Abandonment& how) noexcept final;

  void open_case(const RunningTest& test);
  Case* open(std::size_t depth);
  void close_case(std::size_t depth, State state, std::chrono::nanoseconds elapsed);
  void end(const Abandonment* how) noexcept;

  std::vector<Case> cases_;        // in the order they started
  std::vector<std::size_t> open_;  // the running ones, by depth
  mutable volatile std::sig_atomic_t unfinished_written_ = 0;
  mutable Clock::time_point unfinished_at_{};
  volatile std::sig_atomic_t ended_ = 0;
};

}  // namespace testkit::detail
