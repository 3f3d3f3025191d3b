// -test.junit=PATH: a JUnit XML file of the run, for CI dashboards.
//
// The file is written when the run ends -- passed, failed, crashed or
// timed out -- whole or not at all: into a temporary file beside PATH,
// created before the run starts, and renamed to PATH once complete. Its
// form is that of Apache Ant's JUnit report, which CI tools read:
//
//   <?xml version="1.0" encoding="UTF-8"?>
//   <testsuites>
//     <testsuite name="<import path>" package="<import path>" id="0" timestamp="2006-01-02T15:04:05"
//                hostname="<host>" tests="5" failures="1" errors="1" skipped="1" time="0.004567">
//       <properties>
//         <property name="goos" value="linux"/>         the benchmark header's keys: goos, goarch,
//         ...                                           pkg, cpu (when known)
//       </properties>
//       <testcase name="TestA" classname="<import path>" time="0.000123"/>
//       <testcase name="TestA/Sub" classname="TestA" time="0.000012">
//         <failure message="Expected 1" type="failure">    a.cpp:12: Expected 1
//   </failure>
//       </testcase>
//       <testcase ...><skipped message="not now">    a.cpp:20: not now
//   </skipped></testcase>
//       <testcase ...><error message="crash: ..." type="crash">the crash report</error></testcase>
//       <system-out>the text report</system-out>
//       <system-err>what the run wrote on standard error</system-err>
//     </testsuite>
//   </testsuites>
//
// The timestamp is the run's start in UTC; times are in seconds. There is
// one testcase for each test, subtest, example and benchmark, in the order
// they started; the classname of a subtest is its parent's full name, of
// the others the import path. A test that failed has a failure, one that
// skipped itself a skipped element: the message is the first line of its
// first failure message (for a skip: of its reason), or else of its first
// message, and is left out when it has none; the body is all of its
// messages as the text report prints them (for an example, what it got and
// what it wanted). When the run ends in a crash or by its time limit, the
// innermost test then running has an error of type "crash" or "timeout"
// whose message is the crash report's first line and whose body is the
// report; the tests around it have failed. The text report in system-out is
// the one standard output shows without -test.json. Texts are escaped as
// encode.hpp's put_xml_text says.
#pragma once

#include <chrono>
#include <csignal>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "testkit/listener.hpp"
#include "testkit/report.hpp"

namespace testkit::detail {

class JUnitReport final : public Listener {
 public:
  // Creates the temporary file for the report at `path`; the error says
  // why it cannot be.
  static base::Result<std::unique_ptr<JUnitReport>> create(std::string path, bool verbose, std::string import_path,
                                                           Platform platform);
  ~JUnitReport() override;
  JUnitReport(const JUnitReport&) = delete;
  JUnitReport& operator=(const JUnitReport&) = delete;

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
  // Writes the file.
  void run_finished(bool passed) override;
  // Keeps the text report's last lines for system-out, as they were written.
  void unfinished(int fd, std::chrono::steady_clock::time_point now) const noexcept override;
  // Writes the file.
  void run_abandoned(const Abandonment& how) noexcept override;

  // Why the file could not be written at the end; empty when it was (or
  // the run has not ended).
  const std::string& write_error() const { return write_error_; }

 private:
  // The text report, kept for system-out and system-err.
  class Text final : public TextSink {
   public:
    void write(std::string_view, std::string_view text) override { out += text; }
    void warn(std::string_view text) override { err += text; }
    std::string out;
    std::string err;
  };
  enum class State { kRunning, kPass, kFail, kSkip };
  static State state_for(Status status) noexcept {
    return status == Status::kFail ? State::kFail : status == Status::kSkip ? State::kSkip : State::kPass;
  }
  struct Case {
    std::string name;
    std::string classname;
    std::chrono::steady_clock::time_point start;
    std::chrono::nanoseconds elapsed{0};
    State state = State::kRunning;
    std::string body;  // its messages, as printed
    std::optional<std::string> first_line;
    std::optional<std::string> first_failure;
    std::optional<std::string> first_skip;
  };

  JUnitReport(std::string path, std::string temp_path, int fd, bool verbose, std::string import_path,
              Platform platform);
  void open_case(int depth, std::string_view name);
  Case* open(int depth);
  void close_case(int depth, State state, std::chrono::nanoseconds elapsed);
  // Writes the file and renames it into place; `how` when the run was
  // abandoned. Async-signal-safe; false when a step failed.
  bool write_file(const Abandonment* how) noexcept;

  std::string path_;
  std::string temp_path_;
  int fd_;
  std::string import_path_;
  Platform platform_;
  std::string hostname_;
  std::string timestamp_;
  std::chrono::steady_clock::time_point run_start_ = std::chrono::steady_clock::now();
  Text text_sink_;
  TextReport text_;
  std::vector<Case> cases_;        // in the order they started
  std::vector<std::size_t> open_;  // the running ones, by depth
  mutable volatile std::sig_atomic_t unfinished_written_ = 0;
  mutable std::chrono::steady_clock::time_point unfinished_at_{};
  volatile std::sig_atomic_t done_ = 0;
  const char* failed_step_ = "write";  // of write_file, when it failed
  std::string write_error_;
};

}  // namespace testkit::detail
