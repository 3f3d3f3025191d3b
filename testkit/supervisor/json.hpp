// -test.json: the report on standard output as JSON Lines, for tools.
//
// One object per event, written and flushed at once:
//
//   {"time":"2006-01-02T15:04:05.000000Z","event":"start"}
//   {"time":"...","event":"run","test":"TestA"}
//   {"time":"...","event":"output","test":"TestA","output":"=== RUN   TestA\n"}
//   {"time":"...","event":"fail","test":"TestA","elapsed":0.000123}
//   {"time":"...","event":"bench","test":"BenchmarkB","procs":2,"n":100,"ns_per_op":1234.5,"bytes_per_op":64,"allocs_per_op":1}
//   {"time":"...","event":"fail","elapsed":0.004567}
//   {"time":"...","event":"end","elapsed":0.004567}
//
// "time" is UTC with microseconds; "elapsed" is in seconds, on "pass",
// "fail", "skip" and "end". "run" starts a test, subtest, example or
// benchmark, and "pass", "fail" or "skip" ends it; a benchmark gives one
// "bench" per measurement, with the processors it ran on in "procs" (the
// "-N" of its measured name). Every event about a test names it the same
// way: a benchmark by its own name, without the processor suffix. The
// events without "test" are the run's: "start" first, then at the end its
// outcome, "pass" or "fail", and "end" last. With -test.list the names
// listed are output events between them.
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
// Standard error is that of the text report. When the run ends in a crash,
// by its time limit or by an interruption, the text report's last lines
// come as output (when the thread that runs the tests answers), then the
// end events held back, "fail" for each test and benchmark still running
// (innermost first), and the run's "fail" and "end".
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "testkit/shared/fdwrite.hpp"
#include "testkit/shared/listener.hpp"
#include "testkit/shared/report.hpp"

namespace testkit::detail {

class JsonReport final : public ListenerBase {
 public:
  explicit JsonReport(std::FILE* out);

  TextSink* text_sink() override { return &output_; }
  SafeTextSink* last_text_sink(int fd) const noexcept override;

 private:
  // The text report's pieces, as output events.
  class Output final : public TextSink {
   public:
    explicit Output(JsonReport& json) : json_(json) {}
    void write(std::string_view test, std::string_view text) override;

   private:
    JsonReport& json_;
  };
  // Its last lines, likewise.
  class LastOutput final : public SafeTextSink {
   public:
    void begin(std::string_view test) noexcept override;
    void put(std::string_view text) noexcept override;
    void end() noexcept override;
    FdWriter writer{-1};
  };
  // An end event not yet written.
  struct Ended {
    std::string name;
    Status status;
    std::chrono::nanoseconds elapsed;
  };

  void on_run_started(std::chrono::system_clock::time_point wall) override;
  void on_test_started(const RunningTest& test) override;
  void on_test_finished(const RunningTest& test, Status status, std::chrono::nanoseconds elapsed) override;
  void on_example_finished(const RunningTest& example, bool passed, std::chrono::nanoseconds elapsed,
                           std::string_view got, std::string_view want) override;
  void on_bench_started(const RunningTest& bench) override;
  void on_bench_result(std::string_view name, std::size_t width, const BenchResult& result) override;
  void on_bench_finished(const RunningTest& bench, Status status) override;
  void on_run_finished(bool passed) override;
  void on_list_finished() override { on_run_finished(true); }
  void on_run_abandoned(const Abandonment& how) noexcept override;

  void emit(const std::string& line);
  void ended(std::string_view name, Status status, std::chrono::nanoseconds elapsed);

  std::FILE* out_;
  Output output_;
  mutable LastOutput last_;
  Clock::time_point run_start_ = Clock::now();
  std::vector<Ended> held_;  // subtests of the running top-level test that have ended
};

}  // namespace testkit::detail
