// -test.json: the report on standard output as JSON Lines, for tools.
//
// One object per event, written and flushed at once:
//
//   {"time":"2006-01-02T15:04:05.000000Z","event":"start"}
//   {"time":"...","event":"run","test":"TestA"}
//   {"time":"...","event":"output","test":"TestA","output":"=== RUN   TestA\n"}
//   {"time":"...","event":"fail","test":"TestA","elapsed":0.000123}
//   {"time":"...","event":"bench","test":"BenchmarkB-2","n":100,"ns_per_op":1234.5,"bytes_per_op":64,"allocs_per_op":1}
//   {"time":"...","event":"fail","elapsed":0.004567}
//   {"time":"...","event":"end","elapsed":0.004567}
//
// "time" is UTC with microseconds; "elapsed" is in seconds, on "pass",
// "fail", "skip" and "end". "run" starts a test, subtest, example or
// benchmark, and "pass", "fail" or "skip" ends it; a benchmark gives one
// "bench" per measurement, under its measured name (with the processor
// suffix), and ends under its own. The events without "test" are the
// run's: "start" first, then at the end its outcome, "pass" or "fail", and
// "end" last.
//
// The "output" events carry the text report of the same run, one line each
// (the name of a benchmark being measured outside verbose mode is a line of
// its own without the line feed, which the line with its result ends):
// their texts, concatenated, are exactly what -test.json left out. "test"
// says whom a line is about: the test of a result line or message, the
// benchmark of a benchmark line; no "test" for the header, PASS or FAIL.
// A test's end event follows every line about it: the text report prints
// the result lines of subtests after their top-level test's, so their end
// events wait for that too and then follow in the order they ended.
//
// Standard error is that of the text report. When the run ends in a crash
// or by its time limit, the text report's last lines come as output (when
// the thread that runs the tests answers), then the end events held back,
// "fail" for each test and benchmark still running (innermost first), and
// the run's "fail" and "end".
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "testkit/listener.hpp"
#include "testkit/report.hpp"

namespace testkit::detail {

class JsonReport final : public Listener {
 public:
  JsonReport(std::FILE* out, std::FILE* err, bool verbose, std::string import_path, Platform platform);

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
  void unfinished(int fd, std::chrono::steady_clock::time_point now) const noexcept override;
  void run_abandoned(const Abandonment& how) noexcept override;

 private:
  // The text report's pieces, as output events.
  class Output final : public TextSink {
   public:
    Output(JsonReport& json, std::FILE* err) : json_(json), err_(err) {}
    void write(std::string_view test, std::string_view text) override;
    void warn(std::string_view text) override;

   private:
    JsonReport& json_;
    std::FILE* err_;
  };
  // An end event not yet written.
  struct Ended {
    std::string name;
    Status status;
    std::chrono::nanoseconds elapsed;
  };
  struct Running {
    std::string name;
    std::chrono::steady_clock::time_point start;
  };

  void emit(const std::string& line);
  void ended(std::string_view name, Status status, std::chrono::nanoseconds elapsed);
  void started(int depth, std::string_view name);

  std::FILE* out_;
  Output output_;
  TextReport text_;
  std::chrono::steady_clock::time_point run_start_ = std::chrono::steady_clock::now();
  std::vector<Running> running_;  // by depth; a benchmark at depth 0
  std::vector<Ended> held_;       // subtests of the running top-level test that have ended
};

}  // namespace testkit::detail
