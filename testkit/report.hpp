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
// The same text can go to another `TextSink`, in pieces that each say which
// test they are about, for the reports that carry the text inside theirs.
#pragma once

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "testkit/listener.hpp"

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
  // A piece about the test, example or benchmark `test` (its full name;
  // empty: about the run as a whole).
  virtual void write(std::string_view test, std::string_view text) = 0;
  // A warning, which the text report gives on standard error.
  virtual void warn(std::string_view text) = 0;
  // The pieces of one event have been written.
  virtual void flush() {}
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

// A TextSink on two files: the report on `out`, warnings on `err`, each
// flushed after every event.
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

class TextReport final : public Listener {
 public:
  // On standard output and standard error, or what stands for them.
  TextReport(std::FILE* out, std::FILE* err, bool verbose, std::string import_path, Platform platform);
  // Into `sink`, which must outlive the report.
  TextReport(TextSink& sink, bool verbose, std::string import_path, Platform platform);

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
  // The result lines ("--- FAIL") of the tests and the benchmark still
  // running, with what they have buffered, as they would have been printed
  // had they failed now; nothing when the signal came while the report was
  // changing its state.
  void unfinished(int fd, std::chrono::steady_clock::time_point now) const noexcept override;
  void unfinished(int fd) const noexcept { unfinished(fd, std::chrono::steady_clock::now()); }
  void unfinished(SafeTextSink& sink, std::chrono::steady_clock::time_point now) const noexcept;

 private:
  // Part of the report held back, and whom it is about.
  struct Piece {
    std::string test;
    std::string text;
  };
  // A running test (or the running benchmark, at depth 0).
  struct Frame {
    std::string name;
    std::vector<Piece> held;  // its buffered output
    std::chrono::steady_clock::time_point start{};
    bool bench = false;
  };
  // Marks the report busy while it changes its frames, for unfinished().
  class Busy;

  void write(std::string_view test, std::string_view text);
  // Text about `test` for the test at `depth`'s parent: its buffer, or the
  // sink at the top.
  void emit(int depth, std::string_view test, std::string_view text);
  // Held pieces for the test at `depth`'s parent, likewise.
  void emit(int depth, std::vector<Piece> held);
  void header_once();
  Frame& frame(int depth);

  std::unique_ptr<FileTextSink> own_sink_;
  TextSink* sink_;
  bool verbose_;
  std::string import_path_;
  Platform platform_;
  bool header_done_ = false;
  std::vector<Frame> frames_;  // the running tests, by depth
  volatile std::sig_atomic_t busy_ = 0;
};

}  // namespace testkit::detail
