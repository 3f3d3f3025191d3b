// The events of a run, and the listeners that report them.
//
// The runner tells what happens as one stream of events, in the order it
// happens, on the thread that runs the tests: the run starts; tests,
// subtests, examples and benchmarks start, say things and end with their
// result and duration; benchmarks give their results; the run ends. When it
// cannot end normally (a crash, the time limit, an interruption) the
// listeners get their last words instead: `unfinished`, then
// `run_abandoned`.
//
// A listener derives from ListenerBase and overrides only the hooks it
// needs: every hook is empty by default, and the base keeps the running
// stack (who is running, at which depth, since when, of which kind) for
// all of them. The text report (report.hpp) is rendered once per run and
// fed, piece by piece, to every listener that carries it (text_sink);
// the other reports are JSON Lines (json.hpp), a JUnit XML file
// (junit.hpp) and TAP (tap.cpp). `Listeners` hands each event to every
// listener of the run and keeps the last words apart from the events.
//
// Under a supervisor (supervisor/supervisor.hpp) the tests' process hands
// its events down a pipe instead (forward_to), and the supervisor delivers
// them to the run's listeners, with the tests' own output (test_output)
// among them; the last words are then the supervisor's, in no signal
// handler. The events are stated once, in events.hpp.
#pragma once

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "testkit/shared/events.hpp"
#include "testkit/testkit.hpp"

namespace testkit::detail {

class TextSink;
class EventPipe;

using Clock = std::chrono::steady_clock;

enum class Status { kPass, kFail, kSkip };

// "PASS", "FAIL", "SKIP"; in `lower` case "pass", "fail", "skip".
std::string_view status_word(Status s, bool lower = false) noexcept;

struct BenchResult {
  std::int64_t n = 0;                   // iterations of the last run
  std::chrono::nanoseconds elapsed{0};  // timed part of the last run
  std::uint64_t allocs = 0;             // allocations in the timed part
  std::uint64_t alloc_bytes = 0;
  std::int64_t bytes_per_op = 0;  // from B::set_bytes; 0: no MB/s column
  bool show_memory = false;       // the B/op and allocs/op columns
  int procs = 1;                  // the processors it ran on (the name's "-N")
};

// The machine, for the benchmark header and the reports that name it.
struct Platform {
  std::string os;
  std::string arch;
  std::string cpu;  // empty: unknown
};

// How a run ended when it could not end normally.
struct Abandonment {
  enum class Cause { kCrash, kTimeout, kInterrupt } cause = Cause::kCrash;
  // Where the report's text goes: standard output, or the saved copy of it
  // while an example's output is captured.
  int out_fd = 1;
  // The crash report exactly as written on standard error, readable with
  // pread(2) from offset 0; -1 when no copy could be kept.
  int report_fd = -1;
  // The moment the run was taken to end: every report gives the tests
  // still running the duration up to it.
  Clock::time_point at{};
};

// "crash", "timeout", "interrupted": the cause as the reports name it.
std::string_view cause_word(Abandonment::Cause c) noexcept;

// A test, subtest, example or benchmark that has started and not ended.
struct RunningTest {
  enum class Kind { kTest, kExample, kBenchmark };
  std::string name;  // full name; a benchmark's without the processor suffix
  int depth = 0;     // 0: top level
  Clock::time_point start{};
  Kind kind = Kind::kTest;
};

// The running tests by depth. A start at depth d ends whatever ran at d or
// deeper (those never finish once a sibling started).
class RunningStack {
 public:
  const RunningTest& enter(int depth, std::string_view name, Clock::time_point start, RunningTest::Kind kind);
  // Forgets the test at `depth` and every deeper one.
  void leave(int depth);
  const std::vector<RunningTest>& tests() const { return tests_; }

  // Depths below 0 are taken as 0, here and for every listener.
  static std::size_t level(int depth) noexcept { return static_cast<std::size_t>(depth < 0 ? 0 : depth); }

 private:
  std::vector<RunningTest> tests_;
};

// Where the text report's last words go at a crash or a timeout; called
// only in async-signal-safe ways and must be async-signal-safe itself.
// Each line is begin(test), one or more put(), then end().
class SafeTextSink {
 public:
  virtual void begin(std::string_view test) noexcept = 0;
  virtual void put(std::string_view text) noexcept = 0;
  virtual void end() noexcept = 0;

 protected:
  ~SafeTextSink() = default;
};

class ListenerBase {
 public:
  ListenerBase() = default;
  virtual ~ListenerBase() = default;
  ListenerBase(const ListenerBase&) = delete;
  ListenerBase& operator=(const ListenerBase&) = delete;

  // --- the events, as the runner delivers them ---------------------------
  //
  // Each keeps the running stack and calls its hook; while a hook runs,
  // running() holds every test that has started and not finished,
  // including the one the event is about.

  // Before anything else; `wall` is when the run started, and `start` the
  // same moment on the steady clock, from which every report counts the
  // run's duration (run_start()).
  void run_started(std::chrono::system_clock::time_point wall, Clock::time_point start = Clock::now());
  // Tests and subtests; depth 0 is a top-level one. Started and finished
  // events nest properly.
  void test_started(int depth, std::string_view name, Clock::time_point start = Clock::now());
  // A message of the test at `depth` (one still running).
  void message(int depth, std::string_view file, std::uint_least32_t line, std::string_view text,
               MessageKind kind = MessageKind::kLog);
  void test_finished(int depth, std::string_view name, Status status, std::chrono::nanoseconds elapsed);
  // An example, always at depth 0.
  void example_started(std::string_view name, Clock::time_point start = Clock::now());
  void example_finished(std::string_view name, bool passed, std::chrono::nanoseconds elapsed, std::string_view got,
                        std::string_view want);
  // What the running example had printed when a crash cut it short, just
  // before the last words; it goes with the example's result.
  void example_output(std::string_view got);
  // One benchmark: started, then for each measurement (one per -test.cpu
  // entry and -test.count repetition) measuring and then result or failed;
  // failed(name) also right after started when the first run fails;
  // skipped when it skipped itself; then finished, with the benchmark's
  // outcome (failed when any of its runs failed). Messages come at depth 0.
  // The names of measuring, result and failed are the measured ones (with
  // the processor suffix).
  void bench_started(std::string_view name, Clock::time_point start = Clock::now());
  void bench_measuring(std::string_view name, std::size_t width);
  void bench_result(std::string_view name, std::size_t width, const BenchResult& result);
  void bench_failed(std::string_view name);
  void bench_skipped(std::string_view name);
  void bench_finished(Status status);
  void shuffle_seed(std::int64_t seed);
  // What the tests wrote on their standard output, in the order it came
  // among the events: about the innermost running test, or about the run
  // when none is running.
  void test_output(std::string_view text);
  // Nothing was run and no benchmarks were asked for.
  void no_tests_to_run();
  // -test.list: one name that matched; after the last, list_finished
  // ends the run instead of run_finished.
  void listed(std::string_view name);
  void list_finished();
  // The last event of a run that ends normally.
  void run_finished(bool passed);

  // The last words of a run that ends in a crash, by its time limit or by
  // an interruption. Both are called from a signal handler or from the
  // watchdog thread while the thread that runs the tests stands still, so
  // their hooks must be async-signal-safe: they read their state, allocate
  // nothing, take no lock and write with write(2). Neither reaches the
  // hooks while an event is being delivered to this listener.
  //
  // First: what the tests still running have to say, written to `fd`
  // (standard output), with `now` as the moment they stopped. Skipped when
  // the thread that runs the tests does not answer.
  void unfinished(int fd, Clock::time_point now) const noexcept;
  // Then, after the crash report: the end of the report.
  void run_abandoned(const Abandonment& how) noexcept;
  // Instead of both, when the process ends at once (a second
  // interruption): a report that would leave a half-made file behind
  // removes it. Async-signal-safe; called also while an event is delivered.
  virtual void dropped() const noexcept {}

  // Why the report could not be finished when the run ended normally;
  // empty when it was.
  virtual std::string_view end_error() const { return {}; }

  // --- the text report ----------------------------------------------------

  // Where a listener that carries the text report takes it, piece by
  // piece; null: it does not.
  virtual TextSink* text_sink() { return nullptr; }
  // Where it takes the text report's last lines at a crash, which go to
  // `fd`; null: nowhere. Async-signal-safe.
  // For the one text report of a run (report.hpp): the result lines of the
  // tests still running, as they would be printed had they failed at
  // `now`, for the listeners that take its last lines. Async-signal-safe.
  virtual void render_unfinished(SafeTextSink& sink, Clock::time_point now) const noexcept { (void)sink, (void)now; }
  virtual SafeTextSink* last_text_sink(int fd) const noexcept {
    (void)fd;
    return nullptr;
  }

 protected:
  const std::vector<RunningTest>& running() const { return stack_.tests(); }
  // When the run started: as run_started gave it, else when this was made.
  Clock::time_point run_start() const { return run_start_; }

  // The hooks, each empty here. The depth given to them is never below 0.
  virtual void on_run_started(std::chrono::system_clock::time_point wall) { (void)wall; }
  // `test` is the innermost entry of running(): a test or an example.
  virtual void on_test_started(const RunningTest& test) { (void)test; }
  virtual void on_message(int depth, std::string_view file, std::uint_least32_t line, std::string_view text,
                          MessageKind kind) {
    (void)depth, (void)file, (void)line, (void)text, (void)kind;
  }
  virtual void on_test_finished(const RunningTest& test, Status status, std::chrono::nanoseconds elapsed) {
    (void)test, (void)status, (void)elapsed;
  }
  virtual void on_example_finished(const RunningTest& example, bool passed, std::chrono::nanoseconds elapsed,
                                   std::string_view got, std::string_view want) {
    (void)example, (void)passed, (void)elapsed, (void)got, (void)want;
  }
  // `example` is the running example.
  virtual void on_example_output(const RunningTest& example, std::string_view got) { (void)example, (void)got; }
  virtual void on_bench_started(const RunningTest& bench) { (void)bench; }
  virtual void on_bench_measuring(std::string_view name, std::size_t width) { (void)name, (void)width; }
  virtual void on_bench_result(std::string_view name, std::size_t width, const BenchResult& result) {
    (void)name, (void)width, (void)result;
  }
  virtual void on_bench_failed(std::string_view name) { (void)name; }
  virtual void on_bench_skipped(std::string_view name) { (void)name; }
  // `bench` is still in running(); its duration is up to now.
  virtual void on_bench_finished(const RunningTest& bench, Status status) { (void)bench, (void)status; }
  virtual void on_shuffle_seed(std::int64_t seed) { (void)seed; }
  // `test` is the innermost running test, or null.
  virtual void on_test_output(const RunningTest* test, std::string_view text) { (void)test, (void)text; }
  virtual void on_no_tests_to_run() {}
  virtual void on_listed(std::string_view name) { (void)name; }
  virtual void on_list_finished() {}
  virtual void on_run_finished(bool passed) { (void)passed; }
  // Async-signal-safe, as said above; they write nothing by default.
  virtual void on_unfinished(int fd, Clock::time_point now) const noexcept { (void)fd, (void)now; }
  virtual void on_run_abandoned(const Abandonment& how) noexcept { (void)how; }

 private:
  // Marks the listener busy while an event changes it, for the last words.
  class Busy;

  RunningStack stack_;
  Clock::time_point run_start_ = Clock::now();
  mutable volatile std::sig_atomic_t busy_ = 0;
};

// The listeners of one run, each given every event in the order they were
// added, and the text report, which renders each event for the listeners
// that carry it: it sees a start after them (so that what they say of the
// start comes first) and every other event before them (so that the text
// of an event comes before its end). Events are delivered on the thread
// that made the Listeners.
//
// The last words are kept apart from the events: `unfinished` and
// `run_abandoned` reach the listeners only while no event is being
// delivered, and once they have, no event is delivered any more (a thread
// that tries to deliver one then waits for the process to end).
class Listeners final {
 public:
  Listeners();
  Listeners(const Listeners&) = delete;
  Listeners& operator=(const Listeners&) = delete;

  // Both must outlive this; at most one text report.
  void add(ListenerBase& l) { list_.push_back(&l); }
  void set_text(ListenerBase& text);

  // The events (events.hpp), each given to every listener in turn.
#define TESTKIT_LISTENERS_EVENT(name, params, args, text_first, then) void name params;
  TESTKIT_EVENTS(TESTKIT_LISTENERS_EVENT)
#undef TESTKIT_LISTENERS_EVENT

  // In the tests' process under a supervisor: from now on every event goes
  // down `pipe` (wire.hpp) instead of to the listeners; null: to them again.
  void forward_to(EventPipe* pipe) { pipe_ = pipe; }

  // Claims the listeners for the last words: from then on no event is
  // delivered. False when an event is being delivered on the calling
  // thread (a crash inside a listener), or on another thread for longer
  // than a second. Async-signal-safe; true again once claimed.
  bool take() const noexcept;
  // The same without waiting: false at once when an event is being
  // delivered. For a signal handler that must stop the events where they are.
  bool try_take() const noexcept;
  // The tests running when the listeners were taken, outermost first;
  // read it only after take() returned true.
  const std::vector<RunningTest>& running() const { return stack_.tests(); }

  // Async-signal-safe; each writes nothing unless take() succeeds. First
  // the text report's last lines, to every listener that carries it.
  void unfinished(int fd, Clock::time_point now) const noexcept;
  void run_abandoned(const Abandonment& how) noexcept;
  // Every listener's dropped(), whatever is being delivered.
  void dropped() const noexcept;

  // For a handler of signal `sig` that brings the last words, running on
  // the thread that delivers events: when it interrupted the delivery of an
  // event, arranges for `sig` to be raised again on this thread as soon as
  // the event has been delivered, and returns true; the handler should then
  // return at once. Async-signal-safe.
  bool postpone(int sig) noexcept;

 private:
  class Delivery;
  enum State : int { kIdle, kDelivering, kEnding };

  // Delivers an event: to the text report first when `text_first`, else
  // after the listeners; then, still inside the delivery, `then` brings
  // running() up to date with it.
  template <class F, class Then>
  void deliver(bool text_first, F&& f, Then&& then);

  std::vector<ListenerBase*> list_;
  ListenerBase* text_ = nullptr;
  EventPipe* pipe_ = nullptr;
  RunningStack stack_;
  pthread_t events_thread_;
  mutable std::atomic<int> state_{kIdle};
  std::atomic<int> postponed_{0};  // a signal to raise when the delivery ends; 0: none
};

}  // namespace testkit::detail
