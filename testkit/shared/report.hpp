// The text report: what a run tells its user in the framework's text
// format, as a listener of the run's events.
//
// `TextReport` renders the events on standard output (warnings on standard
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
//
// The same text goes to every `TextSink` of a `TextTee`, in pieces that
// each say which test they are about, for the reports that carry the text
// inside theirs: it is rendered once per run.
#pragma once

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "testkit/shared/fdwrite.hpp"
#include "testkit/shared/listener.hpp"

namespace testkit::detail {

// The part of a benchmark line after the name and its tab:
// "%8d\t<ns/op> ns/op" [\t%7.2f MB/s] [\t%8d B/op\t%8d allocs/op].
std::string format_bench_result(const BenchResult& r);

// One value in the width that keeps the decimal points of a column aligned.
std::string format_ns_per_op(double ns);

// A message as the report prints it under a top-level test:
// "    file:line: text\n", later lines of the text indented by eight spaces;
// one final line feed of the text is dropped.
std::string format_message(std::string_view file, std::uint_least32_t line, std::string_view text);

// Where the text report goes. Each piece of the report ends with a line
// feed, except the name of a benchmark that is being measured outside
// verbose mode, which its result completes.
class TextSink {
 public:
  virtual ~TextSink() = default;
  // A piece about the test, example or benchmark `test` (its full name, a
  // benchmark's without the processor suffix; empty: about the run as a
  // whole).
  virtual void write(std::string_view test, std::string_view text) = 0;
  // A warning, which the text report gives on standard error.
  virtual void warn(std::string_view text) { (void)text; }
  // The pieces of one event have been written.
  virtual void flush() {}
};

// A TextSink on two files: the report on `out`, warnings on `err` (none
// when null), each flushed after every event.
class FileTextSink final : public TextSink {
 public:
  FileTextSink(std::FILE* out, std::FILE* err) : out_(out), err_(err) {}
  void write(std::string_view test, std::string_view text) override;
  void warn(std::string_view text) override;
  void flush() override;

 private:
  std::FILE* out_;
  std::FILE* err_;
};

// The one text report of a run, handed to every sink that carries it;
// warnings go to `err` once, and to every sink as well.
class TextTee final : public TextSink {
 public:
  explicit TextTee(std::FILE* err) : err_(err) {}
  // `sink` must outlive the tee.
  void add(TextSink& sink) { sinks_.push_back(&sink); }
  void write(std::string_view test, std::string_view text) override;
  void warn(std::string_view text) override;
  void flush() override;

 private:
  std::FILE* err_;
  std::vector<TextSink*> sinks_;
};

class TextReport final : public ListenerBase {
 public:
  // On standard output and standard error, or what stands for them.
  TextReport(std::FILE* out, std::FILE* err, bool verbose, std::string import_path, Platform platform);
  // Into `sink`, which must outlive the report.
  TextReport(TextSink& sink, bool verbose, std::string import_path, Platform platform);

  // The result lines ("--- FAIL") of the tests and the benchmark still
  // running, with what they have buffered, as they would have been printed
  // had they failed at `now`; nothing when the signal came while the report
  // was changing its state.
  void render_unfinished(SafeTextSink& sink, Clock::time_point now) const noexcept override;
  using ListenerBase::unfinished;
  void unfinished(int fd) const noexcept { unfinished(fd, Clock::now()); }

 private:
  // Part of the report held back, and whom it is about.
  struct Piece {
    std::string test;
    std::string text;
  };

  void on_test_started(const RunningTest& test) override;
  void on_message(int depth, std::string_view file, std::uint_least32_t line, std::string_view text,
                  MessageKind kind) override;
  void on_test_finished(const RunningTest& test, Status status, std::chrono::nanoseconds elapsed) override;
  void on_example_finished(const RunningTest& example, bool passed, std::chrono::nanoseconds elapsed,
                           std::string_view got, std::string_view want) override;
  void on_example_output(const RunningTest& example, std::string_view got) override;
  void on_bench_started(const RunningTest& bench) override;
  void on_bench_measuring(std::string_view name, std::size_t width) override;
  void on_bench_result(std::string_view name, std::size_t width, const BenchResult& result) override;
  void on_bench_failed(std::string_view name) override;
  void on_bench_skipped(std::string_view name) override;
  void on_bench_finished(const RunningTest& bench, Status status) override;
  void on_shuffle_seed(std::int64_t seed) override;
  void on_test_output(const RunningTest* test, std::string_view text) override;
  void on_no_tests_to_run() override;
  void on_listed(std::string_view name) override;
  void on_run_finished(bool passed) override;
  void on_unfinished(int fd, Clock::time_point now) const noexcept override;

  void write(std::string_view test, std::string_view text);
  // Text about `test` for the test at `depth`'s parent: its buffer, or the
  // sink at the top.
  void emit(std::size_t depth, std::string_view test, std::string_view text);
  // Held pieces for the test at `depth`'s parent, likewise.
  void emit(std::size_t depth, std::vector<Piece> held);
  void header_once();
  // The buffer of the running test at `depth`.
  std::vector<Piece>& held(std::size_t depth);
  // Who a piece at depth 0 is about: the running test or benchmark.
  std::string_view subject() const;

  std::unique_ptr<FileTextSink> own_sink_;
  TextSink* sink_;
  bool verbose_;
  std::string import_path_;
  Platform platform_;
  bool header_done_ = false;
  std::vector<std::vector<Piece>> held_;  // of the running tests, by depth
  std::string measured_;                  // the running benchmark's measured name
};

// The text report on standard output: the report a run gives when no
// other one takes standard output.
class TextOutput final : public ListenerBase {
 public:
  explicit TextOutput(std::FILE* out) : sink_(out, nullptr) {}
  TextSink* text_sink() override { return &sink_; }
  SafeTextSink* last_text_sink(int fd) const noexcept override;

 private:
  class Last final : public SafeTextSink {
   public:
    void begin(std::string_view) noexcept override {}
    void put(std::string_view text) noexcept override { writer.put(text); }
    void end() noexcept override { writer.flush(); }
    FdWriter writer{-1};
  };

  FileTextSink sink_;
  mutable Last last_;
};

}  // namespace testkit::detail
