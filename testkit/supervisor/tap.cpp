// -test.tap: the report on standard output in TAP version 13 (the Test
// Anything Protocol), for the tools that read it: Perl's TAP::Parser (and
// so `prove`) and npm's tap-parser both read it without complaint.
//
//   TAP version 13
//   # -test.shuffle 1700000000000000000
//   # Subtest: TestA
//       ok 1 - TestA/Sub
//       not ok 2 - TestA/Other
//         ---
//         duration_ms: 0.042
//         messages:
//           - kind: failure
//             file: a_test.cpp
//             line: 12
//             text: "want 1, got 2"
//         ...
//       1..2
//   not ok 1 - TestA
//     ---
//     duration_ms: 0.051
//     ...
//   ok 2 - TestB # SKIP not in short mode
//   ok 3 - ExampleC
//   # goos: linux
//   # goarch: amd64
//   # pkg: example.com/a
//   ok 4 - BenchmarkD
//   1..4
//
// One test point per test, subtest, example and benchmark, when it ends,
// numbered among its siblings; a test's subtests come before it as a
// subtest block, indented by four spaces per level and opened by a comment
// with its name. Version 13 has no subtests, but its readers take the
// indented lines for text that is not theirs (TAP::Parser counts only the
// top level), and the readers of subtests (tap-parser) read the blocks
// under any version. A skip carries the first line of its own reason (not
// of a log line before it). In a description '#' and '\' are escaped with
// '\'.
//
// A failing point is followed by a YAML block, indented two spaces under
// it: its duration in milliseconds, its messages in order (kind, file,
// line, text) and, for an example, what it printed and what was wanted.
// Texts are YAML strings in double quotes, with the escapes that both
// readers know (\" \\ \n \r \t and \x with two digits for the other
// control characters); what YAML cannot carry, or what a reader would take
// for a line break, is written as %q writes it, as text: a byte that is
// not part of valid UTF-8 as "\xff", U+2028, U+2029, U+FFFE and U+FFFF as
// "\u2028" and so on. The seed of -test.shuffle and, before the first
// benchmark, the benchmark header are comments.
//
// When the run ends in a crash, by its time limit or by an interruption,
// the tests still running end as "not ok" with their blocks (innermost
// first, each subtest block closed with its plan), then "Bail out!" with
// the crash report's first line, and last the top level's plan: a reader
// of subtests stops at the bail out, and TAP::Parser would call a stream
// without a plan a parse error (a plan before the bail out would be the
// stream's end for tap-parser, and the bail out a line that is not TAP).
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "base/utf8.hpp"
#include "testkit/shared/encode.hpp"
#include "testkit/shared/fdwrite.hpp"
#include "testkit/supervisor/reports.hpp"

namespace testkit::detail {
namespace {

// The contents of a YAML string in double quotes for the bytes `s`, as
// said above.
template <class W>
void put_yaml_text(W& w, std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b >= 0x80) {
      const base::utf8::Decoded d = base::utf8::decode(s, i);
      const char32_t c = d.code_point;
      if (!d.valid) {
        w.put('\\');
        put_hex_escape(w, 'x', b, 2);
      } else if (c < 0xA0) {
        put_hex_escape(w, 'x', c, 2);
      } else if (c == 0x2028 || c == 0x2029 || c == 0xFFFE || c == 0xFFFF) {
        w.put('\\');
        put_hex_escape(w, 'u', c, 4);
      } else {
        w.put(s.substr(i, d.length));
      }
      i += d.length;
      continue;
    }
    switch (b) {
      case '"': w.put("\\\""); break;
      case '\\': w.put("\\\\"); break;
      case '\n': w.put("\\n"); break;
      case '\r': w.put("\\r"); break;
      case '\t': w.put("\\t"); break;
      default:
        if (b < 0x20 || b == 0x7F) {
          put_hex_escape(w, 'x', b, 2);
        } else {
          w.put(static_cast<char>(b));
        }
    }
    ++i;
  }
}

std::string_view kind_word(MessageKind kind) {
  switch (kind) {
    case MessageKind::kFailure: return "failure";
    case MessageKind::kSkip: return "skip";
    case MessageKind::kLog: break;
  }
  return "log";
}

class TapReport final : public ListenerBase {
 public:
  TapReport(std::FILE* out, std::string_view import_path, const Platform& platform) : out_(out) {
    bench_header_ = "# goos: " + platform.os + "\n# goarch: " + platform.arch + "\n";
    if (!import_path.empty()) bench_header_ += "# pkg: " + std::string(import_path) + "\n";
    if (!platform.cpu.empty()) bench_header_ += "# cpu: " + platform.cpu + "\n";
  }

 private:
  struct Message {
    MessageKind kind;
    std::string file;
    std::uint_least32_t line;
    std::string text;
  };
  // The test points at one depth under the running parent, and what the
  // one running there said: its messages, its skip reason, and for an
  // example what it printed before a crash.
  struct Level {
    std::uint64_t points = 0;
    std::optional<std::string> skip;
    std::vector<Message> messages;
    std::optional<std::string> got;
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
  // `key: "text"` at `indent`.
  template <class W>
  static void put_text(W& w, std::size_t indent, std::string_view key, std::string_view text) {
    w.spaces(indent).put(key).put(": \"");
    put_yaml_text(w, text);
    w.put("\"\n");
  }
  // The YAML block of a failing point at `depth`. Async-signal-safe with
  // an FdWriter.
  template <class W>
  static void put_block(W& w, std::size_t depth, std::chrono::nanoseconds elapsed, const Level* level,
                        std::optional<std::string_view> got, std::optional<std::string_view> want) {
    const std::size_t in = 4 * depth + 2;
    w.spaces(in).put("---\n");
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max() / 1000;
    char ms[kEncodeBuffer];
    w.spaces(in).put("duration_ms: ");
    w.put(std::string_view(ms, format_seconds(ms, std::min(elapsed.count(), kMax) * 1000, 3))).put('\n');
    if (level && !level->messages.empty()) {
      w.spaces(in).put("messages:\n");
      for (const Message& m : level->messages) {
        w.spaces(in + 2).put("- kind: ").put(kind_word(m.kind)).put('\n');
        put_text(w, in + 4, "file", m.file);
        w.spaces(in + 4).put("line: ").decimal(m.line).put('\n');
        std::string_view text = m.text;
        if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
        put_text(w, in + 4, "text", text);
      }
    }
    if (got) put_text(w, in, "got", *got);
    if (want) put_text(w, in, "want", *want);
    w.spaces(in).put("...\n");
  }

  void on_run_started(std::chrono::system_clock::time_point) override { write("TAP version 13\n"); }

  void on_shuffle_seed(std::int64_t seed) override { write("# -test.shuffle " + std::to_string(seed) + "\n"); }

  void on_test_started(const RunningTest& test) override {
    const auto d = static_cast<std::size_t>(test.depth);
    levels_.resize(d + 1);
    levels_[d].skip.reset();
    levels_[d].messages.clear();
    levels_[d].got.reset();
    if (d > 0 && levels_[d].points == 0) {
      std::string line(4 * (d - 1), ' ');
      write(line + "# Subtest: " + running()[d - 1].name + "\n");
    }
  }
  void on_bench_started(const RunningTest& bench) override {
    if (!bench_header_.empty()) write(std::exchange(bench_header_, {}));
    on_test_started(bench);
  }

  void on_message(int depth, std::string_view file, std::uint_least32_t line, std::string_view text,
                  MessageKind kind) override {
    const auto d = static_cast<std::size_t>(depth);
    if (d >= levels_.size()) return;
    if (kind == MessageKind::kSkip && !levels_[d].skip) {
      levels_[d].skip = std::string(text.substr(0, text.find('\n')));
    }
    levels_[d].messages.push_back({kind, std::string(file), line, std::string(text)});
  }

  void on_test_finished(const RunningTest& test, Status status, std::chrono::nanoseconds elapsed) override {
    point(test, status, elapsed);
  }
  void on_example_finished(const RunningTest& example, bool passed, std::chrono::nanoseconds elapsed,
                           std::string_view got, std::string_view want) override {
    point(example, passed ? Status::kPass : Status::kFail, elapsed, got, want);
  }
  void on_example_output(const RunningTest&, std::string_view got) override {
    if (!levels_.empty()) levels_[0].got = std::string(got);
  }
  void on_bench_finished(const RunningTest& bench, Status status) override {
    point(bench, status, Clock::now() - bench.start);
  }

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

  // The test point of the test at its depth, after its subtests' plan;
  // `got` and `want` an example's.
  void point(const RunningTest& test, Status status, std::chrono::nanoseconds elapsed,
             std::optional<std::string_view> got = {}, std::optional<std::string_view> want = {}) {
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
    if (status == Status::kFail) {
      put_block(w, d, elapsed, &levels_[d], got, want);
    }
    write(line);
  }

  void on_run_abandoned(const Abandonment& how) noexcept override {
    FdWriter w(how.out_fd);
    const std::vector<RunningTest>& tests = running();
    // The points already given below the innermost running test.
    std::uint64_t below = tests.size() < levels_.size() ? levels_[tests.size()].points : 0;
    for (std::size_t d = tests.size(); d-- > 0;) {
      if (below > 0) put_plan(w, d + 1, below);
      const Level* level = d < levels_.size() ? &levels_[d] : nullptr;
      below = (level ? level->points : 0) + 1;
      put_point(w, d, below, false, tests[d].name);
      w.put('\n');
      std::optional<std::string_view> got;
      if (level && level->got) got = *level->got;
      put_block(w, d, how.at - tests[d].start, level, got, {});
    }
    if (tests.empty()) below = levels_.empty() ? 0 : levels_[0].points;
    w.put("Bail out! ");
    char first[512];
    ssize_t n = -1;
    while (how.report_fd >= 0 && (n = ::pread(how.report_fd, first, sizeof first, 0)) < 0 && errno == EINTR) {}
    const std::string_view report(first, n > 0 ? static_cast<std::size_t>(n) : 0);
    w.put(report.empty() ? cause_word(how.cause) : report.substr(0, report.find('\n'))).put('\n');
    put_plan(w, 0, below);
  }

  void write(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), out_);
    std::fflush(out_);
  }

  std::FILE* out_;
  std::string bench_header_;   // empty once written
  std::vector<Level> levels_;  // by depth
};

}  // namespace

base::Result<std::unique_ptr<ListenerBase>> make_tap_report(const ReportSetup& setup) {
  return std::unique_ptr<ListenerBase>(new TapReport(setup.out, setup.import_path, setup.platform));
}

}  // namespace testkit::detail
