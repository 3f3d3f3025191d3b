// -test.tap: the report on standard output in TAP version 14 (the Test
// Anything Protocol), for the tools that read it.
//
//   TAP version 14
//   # Subtest: TestA
//       ok 1 - TestA/Sub
//       not ok 2 - TestA/Other
//       1..2
//   not ok 1 - TestA
//   ok 2 - TestB # SKIP not in short mode
//   ok 3 - ExampleC
//   ok 4 - BenchmarkD
//   1..4
//
// One test point per test, subtest, example and benchmark, when it ends,
// numbered among its siblings; a test's subtests come before it as a
// subtest block, indented by four spaces per level and opened by a comment
// with its name. A skip carries the first line of its reason. In a
// description '#' and '\' are escaped with '\'. When the run ends in a
// crash, by its time limit or by an interruption, the tests still running
// end as "not ok" (innermost first, each block closed with its plan), and
// "Bail out!" follows with the crash report's first line.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "testkit/fdwrite.hpp"
#include "testkit/reports.hpp"

namespace testkit::detail {
namespace {

class TapReport final : public ListenerBase {
 public:
  explicit TapReport(std::FILE* out) : out_(out) {}

 private:
  // The test points at one depth under the running parent, and the skip
  // reason of the one running there.
  struct Level {
    std::uint64_t points = 0;
    std::optional<std::string> skip;
  };

  template <class W>
  static void put_point(W& w, std::size_t depth, std::uint64_t number, bool ok, std::string_view name) {
    w.spaces(4 * depth).put(ok ? "ok " : "not ok ").decimal(number).put(" - ");
    for (const char c : name) {
      if (c == '#' || c == '\\') w.put('\\');
      w.put(c);
    }
  }
  template <class W>
  static void put_plan(W& w, std::size_t depth, std::uint64_t points) {
    w.spaces(4 * depth).put("1..").decimal(points).put('\n');
  }

  void on_run_started(std::chrono::system_clock::time_point) override { write("TAP version 14\n"); }

  void on_test_started(const RunningTest& test) override {
    const auto d = static_cast<std::size_t>(test.depth);
    levels_.resize(d + 1);
    levels_[d].skip.reset();
    if (d > 0 && levels_[d].points == 0) {
      std::string line(4 * (d - 1), ' ');
      write(line + "# Subtest: " + running()[d - 1].name + "\n");
    }
  }
  void on_bench_started(const RunningTest& bench) override { on_test_started(bench); }

  void on_message(int depth, std::string_view, std::uint_least32_t, std::string_view text, MessageKind kind) override {
    const auto d = static_cast<std::size_t>(depth);
    if (kind == MessageKind::kSkip && d < levels_.size() && !levels_[d].skip) {
      levels_[d].skip = std::string(text.substr(0, text.find('\n')));
    }
  }

  void on_test_finished(const RunningTest& test, Status status, std::chrono::nanoseconds) override {
    point(test, status);
  }
  void on_example_finished(const RunningTest& example, bool passed, std::chrono::nanoseconds, std::string_view,
                           std::string_view) override {
    point(example, passed ? Status::kPass : Status::kFail);
  }
  void on_bench_finished(const RunningTest& bench, Status status) override { point(bench, status); }

  void on_run_finished(bool) override {
    std::string line;
    StringWriter w(line);
    put_plan(w, 0, levels_.empty() ? 0 : levels_[0].points);
    write(line);
  }

  // A test's own output, as comment lines at its depth.
  void on_test_output(const RunningTest* test, std::string_view text) override {
    const std::size_t indent = test ? 4 * static_cast<std::size_t>(test->depth) : 0;
    std::string lines;
    while (!text.empty()) {
      const std::size_t eol = text.find('\n');
      const std::string_view line = text.substr(0, eol);
      lines.append(indent, ' ').append("# ").append(line).push_back('\n');
      text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);
    }
    write(lines);
  }

  // The names of -test.list, as comments, in a run of no tests.
  void on_listed(std::string_view name) override { write("# " + std::string(name) + "\n"); }
  void on_list_finished() override { on_run_finished(true); }

  // The test point of the test at its depth, after its subtests' plan.
  void point(const RunningTest& test, Status status) {
    const auto d = static_cast<std::size_t>(test.depth);
    levels_.resize(std::max(levels_.size(), d + 1));
    std::string line;
    StringWriter w(line);
    if (levels_.size() > d + 1 && levels_[d + 1].points > 0) put_plan(w, d + 1, levels_[d + 1].points);
    levels_.resize(d + 1);
    put_point(w, d, ++levels_[d].points, status != Status::kFail, test.name);
    if (status == Status::kSkip) {
      w.put(" # SKIP");
      if (levels_[d].skip && !levels_[d].skip->empty()) w.put(' ').put(*levels_[d].skip);
    }
    w.put('\n');
    write(line);
  }

  void on_run_abandoned(const Abandonment& how) noexcept override {
    FdWriter w(how.out_fd);
    const std::vector<RunningTest>& tests = running();
    // The points already given below the innermost running test.
    std::uint64_t below = tests.size() < levels_.size() ? levels_[tests.size()].points : 0;
    for (std::size_t d = tests.size(); d-- > 0;) {
      if (below > 0) put_plan(w, d + 1, below);
      below = (d < levels_.size() ? levels_[d].points : 0) + 1;
      put_point(w, d, below, false, tests[d].name);
      w.put('\n');
    }
    w.put("Bail out! ");
    char first[512];
    ssize_t n = -1;
    while (how.report_fd >= 0 && (n = ::pread(how.report_fd, first, sizeof first, 0)) < 0 && errno == EINTR) {}
    const std::string_view report(first, n > 0 ? static_cast<std::size_t>(n) : 0);
    w.put(report.empty() ? cause_word(how.cause) : report.substr(0, report.find('\n'))).put('\n');
  }

  void write(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), out_);
    std::fflush(out_);
  }

  std::FILE* out_;
  std::vector<Level> levels_;  // by depth
};

}  // namespace

base::Result<std::unique_ptr<ListenerBase>> make_tap_report(const ReportSetup& setup) {
  return std::unique_ptr<ListenerBase>(new TapReport(setup.out));
}

}  // namespace testkit::detail
