// The events of a run, and the listeners that report them.
//
// The runner tells what happens as one stream of events, in the order it
// happens, on the thread that runs the tests: the run starts; tests,
// subtests, examples and benchmarks start, say things and end with their
// result and duration; benchmarks give their results; the run ends. When it
// cannot end normally (a crash, the time limit) the listeners get their last
// words instead: `unfinished`, then `run_abandoned`. A listener turns the
// events into one report: the text report (report.hpp), JSON Lines
// (json.hpp), a JUnit XML file (junit.hpp). `Listeners` hands each event to
// every listener of the run and keeps the last words apart from the events.
#pragma once

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "testkit/testkit.hpp"

namespace testkit::detail {

enum class Status { kPass, kFail, kSkip };

struct BenchResult {
  std::int64_t n = 0;                   // iterations of the last run
  std::chrono::nanoseconds elapsed{0};  // timed part of the last run
  std::uint64_t allocs = 0;             // allocations in the timed part
  std::uint64_t alloc_bytes = 0;
  std::int64_t bytes_per_op = 0;  // from B::set_bytes; 0: no MB/s column
  bool show_memory = false;       // the B/op and allocs/op columns
};

// The machine, for the benchmark header and the reports that name it.
struct Platform {
  std::string os;
  std::string arch;
  std::string cpu;  // empty: unknown
};

// How a run ended when it could not end normally.
struct Abandonment {
  enum class Cause { kCrash, kTimeout } cause = Cause::kCrash;
  // Where the report's text goes: standard output, or the saved copy of it
  // while an example's output is captured.
  int out_fd = 1;
  // The crash report exactly as written on standard error, readable with
  // pread(2) from offset 0; -1 when no copy could be kept.
  int report_fd = -1;
};

class Listener {
 public:
  virtual ~Listener() = default;

  // Before anything else; `wall` is when the run started.
  virtual void run_started(std::chrono::system_clock::time_point wall) { (void)wall; }

  // Tests, subtests and examples; depth 0 is a top-level one. Started and
  // finished events nest properly.
  virtual void test_started(int depth, std::string_view name) = 0;
  // A message of the test at `depth` (one still running).
  virtual void message(int depth, std::string_view file, std::uint_least32_t line, std::string_view text,
                       MessageKind kind = MessageKind::kLog) = 0;
  virtual void test_finished(int depth, std::string_view name, Status status, std::chrono::nanoseconds elapsed) = 0;
  // Ends an example started with test_started(0, name).
  virtual void example_finished(std::string_view name, bool passed, std::chrono::nanoseconds elapsed,
                                std::string_view got, std::string_view want) = 0;
  // What the running example had printed when a crash cut it short, just
  // before the last words; it goes with the example's result.
  virtual void example_output(std::string_view got) { (void)got; }

  // One benchmark: started, then for each measurement (one per -test.cpu
  // entry and -test.count repetition) measuring and then result or failed;
  // failed(name) also right after started when the first run fails;
  // skipped when it skipped itself; then finished, with the benchmark's
  // outcome (failed when any of its runs failed). Messages come at depth 0.
  virtual void bench_started(std::string_view name) = 0;
  virtual void bench_measuring(std::string_view name, std::size_t width) = 0;
  virtual void bench_result(std::string_view name, std::size_t width, const BenchResult& result) = 0;
  virtual void bench_failed(std::string_view name) = 0;
  virtual void bench_skipped(std::string_view name) = 0;
  virtual void bench_finished(Status status) = 0;

  virtual void shuffle_seed(std::int64_t seed) = 0;
  // Nothing was run and no benchmarks were asked for.
  virtual void no_tests_to_run() = 0;
  // The last event of a run that ends normally.
  virtual void run_finished(bool passed) = 0;

  // The last words of a run that ends in a crash or by its time limit. Both
  // are called from a signal handler or from the watchdog thread while the
  // thread that runs the tests stands still, so they must be
  // async-signal-safe: they read their state, allocate nothing, take no lock
  // and write with write(2). Neither is called while an event is being
  // delivered (Listeners sees to that).
  //
  // First: the report's text for the tests and the benchmark still running
  // (in the text report their "FAIL" result lines, with the output they
  // have buffered, and how long they ran until `now`), written to `fd`.
  // Skipped when the thread that runs the tests does not answer.
  virtual void unfinished(int fd, std::chrono::steady_clock::time_point now) const noexcept = 0;
  // Then, after the crash report: the end of the report.
  virtual void run_abandoned(const Abandonment& how) noexcept { (void)how; }
};

// The listeners of one run, each given every event in the order they were
// added. Events are delivered on the thread that made the Listeners.
//
// The last words are kept apart from the events: `unfinished` and
// `run_abandoned` reach the listeners only while no event is being
// delivered, and once they have, no event is delivered any more (a thread
// that tries to deliver one then waits for the process to end).
class Listeners final : public Listener {
 public:
  Listeners();
  Listeners(const Listeners&) = delete;
  Listeners& operator=(const Listeners&) = delete;

  // `l` must outlive this.
  void add(Listener& l) { list_.push_back(&l); }

  void run_started(std::chrono::system_clock::time_point wall) override;
  void test_started(int depth, std::string_view name) override;
  void message(int depth, std::string_view file, std::uint_least32_t line, std::string_view text,
               MessageKind kind = MessageKind::kLog) override;
  void test_finished(int depth, std::string_view name, Status status, std::chrono::nanoseconds elapsed) override;
  void example_finished(std::string_view name, bool passed, std::chrono::nanoseconds elapsed, std::string_view got,
                        std::string_view want) override;
  void example_output(std::string_view got) override;
  void bench_started(std::string_view name) override;
  void bench_measuring(std::string_view name, std::size_t width) override;
  void bench_result(std::string_view name, std::size_t width, const BenchResult& result) override;
  void bench_failed(std::string_view name) override;
  void bench_skipped(std::string_view name) override;
  void bench_finished(Status status) override;
  void shuffle_seed(std::int64_t seed) override;
  void no_tests_to_run() override;
  void run_finished(bool passed) override;

  // Async-signal-safe. Each writes nothing when an event is being delivered
  // on the calling thread (a crash inside a listener), or on another thread
  // for longer than a second.
  void unfinished(int fd, std::chrono::steady_clock::time_point now) const noexcept override;
  // The same, every listener with the same time: now.
  void unfinished(int fd) const noexcept { unfinished(fd, std::chrono::steady_clock::now()); }
  void run_abandoned(const Abandonment& how) noexcept override;

  // For a handler of signal `sig` that brings the last words, running on
  // the thread that delivers events: when it interrupted the delivery of an
  // event, arranges for `sig` to be raised again on this thread as soon as
  // the event has been delivered, and returns true; the handler should then
  // return at once. Async-signal-safe.
  bool postpone(int sig) noexcept;

 private:
  class Delivery;
  enum State : int { kIdle, kDelivering, kEnding };

  // Claims the listeners for the last words; false when an event is being
  // delivered and will not end in time.
  bool take() const noexcept;

  std::vector<Listener*> list_;
  pthread_t events_thread_;
  mutable std::atomic<int> state_{kIdle};
  std::atomic<int> postponed_{0};  // a signal to raise when the delivery ends; 0: none
};

}  // namespace testkit::detail
