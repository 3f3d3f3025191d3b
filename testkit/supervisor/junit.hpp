// -test.junit=PATH: a JUnit XML file of the run, for CI dashboards.
//
// The file is written when the run ends -- passed, failed, crashed, timed
// out or interrupted -- whole or not at all: into a temporary file beside
// PATH, created before the run starts (a PATH that is a directory is
// refused then too), and renamed to PATH once complete; the temporary file
// never stays behind. Its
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
// what it wanted). When the run ends in a crash, by its time limit or by an
// interruption, the innermost test then running has an error of type
// "crash", "timeout" or "interrupted" whose message is the crash report's
// first line and whose body is the report; the tests around it have
// failed. When no test was running then (the cause came before the first
// test, between two or after the last), the run itself has the error: one
// more testcase, named and classed by the suite's name, with the run's
// time. The text report in system-out is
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
#include "testkit/shared/listener.hpp"
#include "testkit/shared/report.hpp"
#include "testkit/supervisor/cumulative.hpp"
#include "testkit/supervisor/report_file.hpp"

namespace testkit::detail {

class FileOut;

class JUnitReport final : public CumulativeReport {
 public:
  // Creates the temporary file for the report at `path`; the error says
  // why it cannot be. `text` is the run's text report, which must outlive
  // this.
  static base::Result<std::unique_ptr<JUnitReport>> create(std::string path, std::string import_path, Platform platform,
                                                           const TextReport& text);
  ~JUnitReport() override;
  JUnitReport(const JUnitReport&) = delete;
  JUnitReport& operator=(const JUnitReport&) = delete;

  TextSink* text_sink() override { return &text_sink_; }
  // Removes the temporary file (also one being written).
  void dropped() const noexcept override;

  // Why the file could not be written at the end, also an abandoned one;
  // empty when it was (or the run has not ended).
  std::string_view end_error() const override;

 private:
  // The text report, kept for system-out and system-err.
  class Text final : public TextSink {
   public:
    void write(std::string_view, std::string_view text) override { out += text; }
    void warn(std::string_view text) override { err += text; }
    std::string out;
    std::string err;
  };

  JUnitReport(ReportFile file, std::string import_path, Platform platform, const TextReport& text);

  void on_run_started(std::chrono::system_clock::time_point wall) override;
  void on_end(const Ending& end) noexcept override;

  // The parts of the file; each async-signal-safe.
  void write_suite_head(FileOut& out, const Ending& end) const noexcept;
  void write_properties(FileOut& out) const noexcept;
  void write_case(FileOut& out, std::size_t i, const Ending& end) const noexcept;
  void write_error(FileOut& out, const Abandonment& how) const noexcept;
  void write_suite_tail(FileOut& out, const Ending& end) const noexcept;
  // Writes the file and renames it into place. Async-signal-safe; false
  // when a step failed.
  bool write_file(const Ending& end) noexcept;
  std::string_view suite_name() const noexcept;

  ReportFile file_;
  std::string import_path_;
  Platform platform_;
  std::string hostname_;
  std::string timestamp_;
  Clock::time_point run_start_ = Clock::now();
  Text text_sink_;
  const TextReport& text_;
  mutable std::string write_error_;
  volatile std::sig_atomic_t failed_errno_ = 0;  // of a failed write, said by end_error
};

}  // namespace testkit::detail
