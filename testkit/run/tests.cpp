// The tests' side of a run: the handles of tests and subtests, the runner
// of tests and examples.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <iostream>
#include <string>

#include "testkit/run/crash.hpp"
#include "testkit/run/fuzz.hpp"
#include "testkit/run/session.hpp"
#include "testkit/shared/listener.hpp"
#include "testkit/testkit.hpp"

namespace testkit {
namespace {

using detail::Session;

// A view into `path`, with nothing copied: "/src/a/b.cpp" gives "b.cpp", and a name without a
// slash comes back whole.
std::string_view base_name(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The result is a view into `s`, which must outlive it. For "  ok \n" start is 2 and the last
// character kept is at 3, so the length is 3 + 1 - 2 = 2.
std::string_view trim_space(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const std::size_t start = s.find_first_not_of(kSpace);
  if (start == std::string_view::npos) return {};
  return s.substr(start, s.find_last_not_of(kSpace) + 1 - start);
}

// Standard output redirected into a temporary file while an example runs.
class CapturedStdout {
 public:
  CapturedStdout() {
    // Text printed earlier has to leave the buffers before the descriptor changes, or it would
    // land in the example's file. std::cout goes first because it may hand its text on to stdout's
    // buffer.
    std::cout.flush();
    std::fflush(stdout);
    file_ = std::tmpfile();
    if (!file_) return;
    saved_ = dup(STDOUT_FILENO);
    if (saved_ < 0 || dup2(fileno(file_), STDOUT_FILENO) < 0) {
      // When dup2 failed, saved_ is still open: restore() closes it and sets it to -1, which makes
      // ok() false.
      restore();
      return;
    }
    detail::set_report_fd(saved_);
  }
  CapturedStdout(const CapturedStdout&) = delete;
  CapturedStdout& operator=(const CapturedStdout&) = delete;
  ~CapturedStdout() {
    restore();
    if (file_) std::fclose(file_);
  }

  bool ok() const { return file_ && saved_ >= 0; }

  // Ends the capture and returns what was written.
  std::string finish() {
    restore();
    std::string text;
    if (!file_) return text;
    // The redirected descriptor shares its file offset with file_, so after ten bytes of output a
    // read would start at 10 and miss them.
    std::rewind(file_);
    char buf[4096];
    std::size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) text.append(buf, n);
    return text;
  }

 private:
  void restore() {
    // Makes a second call harmless: finish() restores, and the destructor then calls this again.
    if (saved_ < 0) return;
    std::cout.flush();
    std::fflush(stdout);
    dup2(saved_, STDOUT_FILENO);
    detail::set_report_fd(STDOUT_FILENO);
    close(saved_);
    saved_ = -1;
  }

  std::FILE* file_ = nullptr;
  int saved_ = -1;
};

// (run_examples: session.hpp)
}  // namespace

namespace detail {

bool run_examples(Session& session, std::span<const InternalExample> examples, const detail::Filter& filter,
                  const detail::Filter* skip, bool& ran) {
  detail::Matcher matcher(filter, skip);
  bool ok = true;
  for (const InternalExample& eg : examples) {
    // The failure count belongs to the session, so a test that failed before the examples began
    // stops them here too.
    if (session.fail_fast()) break;
    if (!matcher.select(nullptr, eg.name).ok) continue;
    ran = true;
    detail::check_time_limit();
    const auto start = std::chrono::steady_clock::now();
    session.listener.example_started(eg.name, start);
    const detail::RunningScope running(eg.name);
    std::string got;
    {
      CapturedStdout capture;
      if (capture.ok()) {
        try {
          eg.fn();
        } catch (...) {
          // What it printed goes with its result, ahead of the crash report.
          session.listener.example_output(trim_space(capture.finish()));
          detail::crash_on_exception();
        }
        got = capture.finish();
      } else {
        // The example is not run in this case. This text takes the place of its output and is
        // compared with the expected output like any other.
        got = "(standard output could not be captured)";
      }
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    const std::string_view g = trim_space(got);
    const std::string_view want = trim_space(eg.output);
    const bool passed = g == want;
    if (!passed) {
      ok = false;
      ++session.failures;
    }
    session.listener.example_finished(eg.name, passed, elapsed, g, want);
  }
  return ok;
}

}  // namespace detail

// --- handles -----------------------------------------------------------------

Common::Common(detail::Session& session, Common* parent, std::string name, int depth)
    : session_(session), parent_(parent), name_(std::move(name)), depth_(depth) {}

void Common::message(const std::source_location& where, std::string_view text, detail::MessageKind kind) {
  // Nothing of the handle is read first: on another thread it may be gone.
  if (!detail::on_tests_thread()) {
    detail::crash_off_tests_thread(
        base::format("%s:%d: %s", base_name(where.file_name()), static_cast<std::int64_t>(where.line()), text));
  }
  if (kind == detail::MessageKind::kFailure) fail();
  session_.listener.message(depth_, base_name(where.file_name()), where.line(), text, kind);
}

void Common::error(const base::Error& err, std::source_location where) {
  // An empty error is still a failure; it only has no message of its own, so "<nil>" is shown.
  message(where, err ? err.message() : std::string_view("<nil>"), detail::MessageKind::kFailure);
}

void Common::fatal(const base::Error& err, std::source_location where) {
  error(err, where);
  fail_now();
}

void Common::fail() {
  if (!detail::on_tests_thread()) detail::crash_off_tests_thread("fail()");
  // Marks the whole chain up to the root of the pass, whose failed_ is what run_tests reads for
  // its tally.
  for (Common* c = this; c; c = c->parent_) c->failed_ = true;
}

void Common::fail_now() {
  fail();
  throw detail::Abort{};
}

void Common::skip_now() {
  if (!detail::on_tests_thread()) detail::crash_off_tests_thread("skip_now()");
  // Only this handle is marked, so a skipped subtest does not make its parent skipped. If it has
  // already failed, TestRunner::run reports the failure instead.
  skipped_ = true;
  throw detail::Abort{};
}

bool T::run_subtest(std::string_view name, void (*thunk)(void*, T&), void* fn) {
  if (!detail::on_tests_thread()) detail::crash_off_tests_thread("run()");
  // The root of a pass has depth -1 and gives no parent name. Its tests are at depth 0 and their
  // subtests at depth 1.
  detail::Matcher::Selection sel = session_.matcher->select(depth_ < 0 ? nullptr : &name_, name);
  // True means "did not fail", so a caller that checks the result does not take an unselected
  // subtest for a failure.
  if (!sel.ok || session_.fail_fast()) return true;
  ran_ = true;
  T sub(session_, this, std::move(sel.name), depth_ + 1);
  detail::TestRunner::run(sub, thunk, fn);
  return !sub.failed();
}

// --- tests ------------------------------------------------------------------

namespace detail {

void TestRunner::run(T& t, void (*thunk)(void*, T&), void* fn) {
  Session& s = t.session_;
  check_time_limit();
  const auto start = std::chrono::steady_clock::now();
  s.listener.test_started(t.depth_, t.name_, start);
  const RunningScope running(t.name_);
  try {
    thunk(fn, t);
  } catch (const Abort&) {
    // fatalf, fail_now or skip: the function ended early on purpose.
  } catch (...) {
    crash_on_exception();
  }
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // Counts handles, not causes: one failed subtest of a top-level test adds 2, itself and its
  // parent. The root never comes through here and is not counted.
  if (t.failed_) ++s.failures;
  const Status status = t.failed_ ? Status::kFail : t.skipped_ ? Status::kSkip : Status::kPass;
  s.listener.test_finished(t.depth_, t.name_, status, elapsed);
}

TestRunner::RunTally TestRunner::run_tests(Session& session, std::span<const InternalTest> tests,
                                           std::span<const InternalFuzzTarget> fuzz_targets, const Filter& filter,
                                           const Filter* skip, const std::vector<int>& cpus) {
  // Its destructor gives the processors back on each way out, the early returns below included.
  struct Restore {
    CpuLimiter* limiter;
    ~Restore() {
      if (limiter) limiter->restore();
    }
  } restore{session.cpus};
  RunTally outcome;
  for (const int procs : cpus) {
    if (session.cpus) session.cpus->limit(procs);
    // Two processor counts and a count of 3 make six passes. When nothing is selected, each
    // processor count gets at most one.
    for (std::uint64_t i = 0; i < session.options.count; ++i) {
      if (session.fail_fast()) return outcome;
      // Nothing was selected the first time; it stays so.
      if (i > 0 && !outcome.ran) return outcome;
      // A new matcher and a new root for each pass, so that failed_ and ran_ start clear and
      // describe this pass alone.
      Matcher matcher(filter, skip);
      session.matcher = &matcher;
      T root(session, nullptr, std::string(), -1);
      for (const InternalTest& test : tests) {
        root.run(test.name, [&test](T& t) { test.fn(t); });
      }
      for (const InternalFuzzTarget& target : fuzz_targets) {
        root.run(target.name, [&target](T& t) { FuzzRunner::run_inputs(t, target); });
      }
      // The matcher is a local of this pass, so the session must not keep pointing at it once the
      // pass is over.
      session.matcher = nullptr;
      outcome.ran = outcome.ran || root.ran_;
      if (root.failed_) outcome.ok = false;
    }
  }
  return outcome;
}

}  // namespace detail

}  // namespace testkit
