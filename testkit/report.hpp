// The report: what a run tells its user, kept apart from the running.
//
// The runner announces events to a `Listener`; `TextReport` renders them in
// the framework's text format on standard output (warnings on standard
// error):
//
//   === RUN   TestA              (verbose: when a test starts)
//   --- FAIL: TestA (0.00s)      (result line; passes and skips only verbose)
//       file.cpp:12: message     (under its test; verbose: printed at once)
//           second line          (further lines of a message)
//       --- FAIL: TestA/Sub (0.00s)
//   FAIL                         (or PASS)
//
// A test's result line and its buffered messages go, indented by four
// spaces, into its parent's buffer, and reach standard output after the
// top-level test's result line.
#pragma once

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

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

// The part of a benchmark line after the name and its tab:
// "%8d\t<ns/op> ns/op" [\t%7.2f MB/s] [\t%8d B/op\t%8d allocs/op].
std::string format_bench_result(const BenchResult& r);

// One value in the width that keeps the decimal points of a column aligned.
std::string format_ns_per_op(double ns);

class Listener {
 public:
  virtual ~Listener() = default;

  // Tests, subtests and examples; depth 0 is a top-level one. Started and
  // finished events nest properly.
  virtual void test_started(int depth, std::string_view name) = 0;
  // A message of the test at `depth` (one still running).
  virtual void message(int depth, std::string_view file, std::uint_least32_t line, std::string_view text) = 0;
  virtual void test_finished(int depth, std::string_view name, Status status, std::chrono::nanoseconds elapsed) = 0;
  // Ends an example started with test_started(0, name).
  virtual void example_finished(std::string_view name, bool passed, std::chrono::nanoseconds elapsed,
                                std::string_view got, std::string_view want) = 0;

  // One benchmark: started, then for each measurement (one per -test.cpu
  // entry and -test.count repetition) measuring and then result or failed;
  // failed(name) also right after started when the first run fails;
  // skipped when it skipped itself; then finished. Messages come at depth 0.
  virtual void bench_started(std::string_view name) = 0;
  virtual void bench_measuring(std::string_view name, std::size_t width) = 0;
  virtual void bench_result(std::string_view name, std::size_t width, const BenchResult& result) = 0;
  virtual void bench_failed(std::string_view name) = 0;
  virtual void bench_skipped(std::string_view name) = 0;
  virtual void bench_finished() = 0;

  virtual void shuffle_seed(std::int64_t seed) = 0;
  // Nothing was run and no benchmarks were asked for.
  virtual void no_tests_to_run() = 0;
  virtual void run_finished(bool passed) = 0;

  // The run is ending in a crash or by its time limit: writes the result
  // lines ("FAIL") of the tests and the benchmark still running, with the
  // output they have buffered, to `fd`. Called from a signal handler on the
  // thread that runs the tests, so it must be async-signal-safe: it reads
  // its state, allocates nothing and writes with write(2). When the signal
  // came while the listener was changing its state, it writes nothing.
  virtual void unfinished(int fd) const noexcept = 0;
};

struct Platform {
  std::string os;
  std::string arch;
  std::string cpu;  // empty: unknown
};

class TextReport final : public Listener {
 public:
  TextReport(std::FILE* out, std::FILE* err, bool verbose, std::string import_path, Platform platform);

  void test_started(int depth, std::string_view name) override;
  void message(int depth, std::string_view file, std::uint_least32_t line, std::string_view text) override;
  void test_finished(int depth, std::string_view name, Status status, std::chrono::nanoseconds elapsed) override;
  void example_finished(std::string_view name, bool passed, std::chrono::nanoseconds elapsed, std::string_view got,
                        std::string_view want) override;
  void bench_started(std::string_view name) override;
  void bench_measuring(std::string_view name, std::size_t width) override;
  void bench_result(std::string_view name, std::size_t width, const BenchResult& result) override;
  void bench_failed(std::string_view name) override;
  void bench_skipped(std::string_view name) override;
  void bench_finished() override;
  void shuffle_seed(std::int64_t seed) override;
  void no_tests_to_run() override;
  void run_finished(bool passed) override;
  void unfinished(int fd) const noexcept override;

 private:
  // A running test (or the running benchmark, at depth 0).
  struct Frame {
    std::string name;
    std::string text;  // its buffered output
    std::chrono::steady_clock::time_point start{};
    bool bench = false;
  };
  // Marks the listener busy while it changes its frames, for unfinished().
  class Busy;

  void write(std::string_view text);
  // Text for the test at `depth`'s parent: its buffer, or stdout at the top.
  void emit(int depth, std::string_view text);
  void header_once();
  std::string& buffer(int depth);

  std::FILE* out_;
  std::FILE* err_;
  bool verbose_;
  std::string import_path_;
  Platform platform_;
  bool header_done_ = false;
  std::vector<Frame> frames_;  // the running tests, by depth
  volatile std::sig_atomic_t busy_ = 0;
};

}  // namespace testkit::detail
