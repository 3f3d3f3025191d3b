// testkit: the suite's unit-test framework.
//
// A suite registers its tests, benchmarks, fuzz targets and examples in four
// tables and hands them to an `M`, whose `run` parses the command line, runs
// what it selects, prints the report on standard output and returns the
// process status: 0 passed, 1 failed (or an invalid pattern or processor
// list), 2 bad option. A crash inside a test -- an exception other than
// testkit's own, a fatal signal -- or the -test.timeout limit ends the
// process at once with a crash report on standard error and status 2; an
// interruption (SIGINT, SIGTERM, SIGHUP) ends it the same way and then by
// that signal (see crash.hpp). The report is text (report.hpp), or JSON
// Lines under -test.json (json.hpp), or TAP under -test.tap (tap.cpp);
// -test.junit also writes a JUnit XML file (junit.hpp); reports.hpp has
// the table of them. The driver's main():
//
//   testkit::init(argc, argv);
//   testkit::M m(import_path, tests, benchmarks, fuzz_targets, examples);
//   return m.run();
//
// Tests receive a `T`, benchmarks a `B`, fuzz targets an `F`. Everything runs on the calling
// thread, one test at a time; a subtest started with `T::run` has finished
// and been reported into its parent before `run` returns. A handle is used
// only on that thread, and only while its function runs; a message, fail,
// skip or subtest through it on another thread ends the run as a crash
// (crash.hpp).
//
// Ending a test early (`fatalf`, `fail_now`, `skipf`, ...) unwinds the test
// function with an exception private to testkit, which the runner catches
// around each test, subtest and benchmark function; test code must let
// exceptions it does not know pass (no `catch (...)` that swallows them).
// Any other exception that reaches the runner is a crash.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/fmt.hpp"

namespace testkit {

namespace detail {

// A message format checked at compile time like base::FormatString, which
// also records where the call that passed it was written.
template <class... Args>
class BasicFormat {
 public:
  template <class S>
    requires std::convertible_to<const S&, std::string_view>
  consteval BasicFormat(const S& s,  // NOLINT: implicit on purpose
                        std::source_location where = std::source_location::current())
      : text_(base::detail::BasicFormatString<false, Args...>(s).text()), where_(where) {}

  constexpr std::string_view text() const { return text_; }
  constexpr const std::source_location& where() const { return where_; }

 private:
  std::string_view text_;
  std::source_location where_;
};

class Session;
class TestRunner;
class BenchRunner;
class FuzzRunner;

// How a message came: a failure report (errorf, error, fatalf, fatal), a
// log line (logf), or the reason of a skip (skipf).
enum class MessageKind : unsigned char { kLog, kFailure, kSkip };

}  // namespace detail

// The format string of errorf, fatalf, logf and skipf.
template <class... Args>
using Format = detail::BasicFormat<std::type_identity_t<Args>...>;

// What tests and benchmarks share: failure and skip state, and messages.
// Messages appear under the result line of their test (in verbose mode at
// once), as "file:line: text" with the base name of the calling source file.
class Common {
 public:
  Common(const Common&) = delete;
  Common& operator=(const Common&) = delete;

  // Reports a failure and continues.
  template <class... A>
  void errorf(Format<A...> fmt, const A&... args) {
    message(fmt.where(), formatted(fmt.text(), args...), detail::MessageKind::kFailure);
  }
  // Reports a failure and ends the running (sub)test or benchmark function.
  template <class... A>
  [[noreturn]] void fatalf(Format<A...> fmt, const A&... args) {
    message(fmt.where(), formatted(fmt.text(), args...), detail::MessageKind::kFailure);
    fail_now();
  }
  // Records a message, shown in verbose mode or when the test fails.
  template <class... A>
  void logf(Format<A...> fmt, const A&... args) {
    message(fmt.where(), formatted(fmt.text(), args...), detail::MessageKind::kLog);
  }
  // Records a message and ends the function, marking it skipped.
  template <class... A>
  [[noreturn]] void skipf(Format<A...> fmt, const A&... args) {
    message(fmt.where(), formatted(fmt.text(), args...), detail::MessageKind::kSkip);
    skip_now();
  }

  // Reports a failure with the message of `err` ("<nil>" when absent).
  void error(const base::Error& err, std::source_location where = std::source_location::current());
  // As `error`, then ends the function.
  [[noreturn]] void fatal(const base::Error& err, std::source_location where = std::source_location::current());

  // Marks this test and all its ancestors failed.
  void fail();
  // fail(), then ends the function.
  [[noreturn]] void fail_now();
  // Ends the function, marking it skipped (a failure recorded before stays).
  [[noreturn]] void skip_now();

  bool failed() const { return failed_; }
  bool skipped() const { return skipped_; }
  // The full name: parent names and this one, joined by "/".
  const std::string& name() const { return name_; }

 protected:
  Common(detail::Session& session, Common* parent, std::string name, int depth);
  ~Common() = default;

  detail::Session& session_;
  Common* parent_;
  std::string name_;
  int depth_;  // 0 for a top-level test or benchmark
  bool failed_ = false;
  bool skipped_ = false;

 private:
  friend class detail::TestRunner;
  friend class detail::BenchRunner;

  template <class... A>
  static std::string formatted(std::string_view text, const A&... args) {
    std::string out;
    base::append_format_unchecked(out, text, args...);
    return out;
  }
  // A failure marks the test failed first.
  void message(const std::source_location& where, std::string_view text, detail::MessageKind kind);
};

// The handle of a test or subtest.
class T final : public Common {
 public:
  // Runs f(T&) as the subtest `name` now; true when it passed (also when the
  // selection skipped it). Spaces in `name` become "_", and a full name
  // used before gets "#01", "#02", ... appended.
  template <class F>
    requires std::invocable<F&, T&>
  bool run(std::string_view name, F&& f) {
    using Fn = std::remove_reference_t<F>;
    void* fn = const_cast<void*>(static_cast<const void*>(std::addressof(f)));
    return run_subtest(
        name, [](void* p, T& t) { std::invoke(*static_cast<Fn*>(p), t); }, fn);
  }

 private:
  friend class detail::TestRunner;
  friend class detail::FuzzRunner;
  T(detail::Session& session, T* parent, std::string name, int depth)
      : Common(session, parent, std::move(name), depth) {}
  bool run_subtest(std::string_view name, void (*thunk)(void*, T&), void* fn);

  bool ran_ = false;  // a subtest of this test was run
};

// The handle of a benchmark. The function must do its work `N` times; the
// framework chooses N and calls the function again until the run lasts as
// long as -test.benchtime asks.
class B final : public Common {
 public:
  std::int64_t N = 0;

  // Zeroes the elapsed time and the allocation counts; a running timer
  // restarts from now.
  void reset_timer();
  // Starts or resumes timing (and allocation counting); no effect when on.
  void start_timer();
  // Pauses timing; no effect when off.
  void stop_timer();
  // Bytes processed by one iteration; adds MB/s to the result line.
  void set_bytes(std::int64_t n) { bytes_ = n; }
  // Shows the allocation columns for this benchmark even without -test.benchmem.
  void report_allocs() { report_allocs_ = true; }

 private:
  friend class detail::BenchRunner;
  B(detail::Session& session, std::string name, void (*fn)(B&));

  void (*fn_)(B&);
  bool timer_on_ = false;
  std::chrono::steady_clock::time_point start_{};
  std::chrono::nanoseconds duration_{0};
  std::uint64_t start_allocs_ = 0;
  std::uint64_t start_bytes_ = 0;
  std::uint64_t net_allocs_ = 0;
  std::uint64_t net_bytes_ = 0;
  std::int64_t bytes_ = 0;
  bool report_allocs_ = false;
};

// The handle of a fuzz target. The target adds seed inputs and gives the
// one function that every input goes through, which fails through its `T`
// as a test does:
//
//   void FuzzParse(testkit::F& f) {
//     f.add("1,2\n");
//     f.fuzz([](testkit::T& t, testkit::F::Input in) {
//       if (!round_trips(in)) t.errorf("%q does not round-trip", as_text(in));
//     });
//   }
//
// Without -test.fuzz the target runs as a test: each seed ("FuzzX/seed#0",
// ...) and each file of testdata/fuzz/<FuzzX>/ in the working directory
// (one input per file, the subtest named by the file) is a subtest. Under
// -test.fuzz (fuzz builds only) a coverage-guided engine makes inputs from
// them, and writes one that fails to testdata/fuzz/<FuzzX>/, which plain
// runs then replay.
class F final {
 public:
  using Input = std::span<const std::uint8_t>;
  using Function = std::function<void(T&, Input)>;

  F(const F&) = delete;
  F& operator=(const F&) = delete;

  void add(std::string_view seed) { seeds_.emplace_back(seed); }
  void add(Input seed) { seeds_.emplace_back(reinterpret_cast<const char*>(seed.data()), seed.size()); }
  // The function of every input; a second call replaces the first.
  void fuzz(Function fn) { fn_ = std::move(fn); }

 private:
  friend class detail::FuzzRunner;
  F() = default;

  std::vector<std::string> seeds_;
  Function fn_;
};

struct InternalTest {
  std::string_view name;
  void (*fn)(T&);
};
struct InternalBenchmark {
  std::string_view name;
  void (*fn)(B&);
};
// Fuzz targets run after the tests, as tests (see F).
struct InternalFuzzTarget {
  std::string_view name;
  void (*fn)(F&);
};
// An example runs `fn` and compares what it writes on standard output with
// `output`, both without leading and trailing white space.
struct InternalExample {
  std::string_view name;
  void (*fn)();
  std::string_view output;
};

// Registers the command-line options and records the arguments, which
// M::run parses. Call it once, first thing in main().
void init(int argc, char** argv);

// True under -test.short.
bool short_mode();

// True under -test.v.
bool verbose();

// The runner.
class M {
 public:
  M(std::string_view import_path, std::span<const InternalTest> tests, std::span<const InternalBenchmark> benchmarks,
    std::span<const InternalFuzzTarget> fuzz_targets, std::span<const InternalExample> examples);

  // Parses the command line, runs what it selects, prints the report and
  // returns the process status; does not return after a crash or when the
  // time limit is reached.
  int run();

 private:
  std::string import_path_;
  std::span<const InternalTest> tests_;
  std::span<const InternalBenchmark> benchmarks_;
  std::span<const InternalFuzzTarget> fuzz_targets_;
  std::span<const InternalExample> examples_;
};

}  // namespace testkit
