// The runner: command line, the passes over the tests, examples, listing,
// and the final status.
#include <re2/re2.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/fmt.hpp"
#include "testkit/crash.hpp"
#include "testkit/fuzz.hpp"
#include "testkit/listener.hpp"
#include "testkit/options.hpp"
#include "testkit/profile.hpp"
#include "testkit/report.hpp"
#include "testkit/reports.hpp"
#include "testkit/session.hpp"
#include "testkit/supervisor.hpp"
#include "testkit/sysinfo.hpp"
#include "testkit/testkit.hpp"
#include "testkit/wire.hpp"

namespace testkit {
namespace {

using detail::Session;

// The option values and the arguments recorded by init().
struct Global {
  detail::Options options;
  detail::FlagSet flags;
  std::vector<std::string> args;
  // Used in messages and by the profiles when init() was given no argv[0].
  std::string program = "test";
  // Set once the options are registered, so that a later init() does not register them again.
  bool initialized = false;
};

// Built on first use and shared by init(), short_mode(), verbose() and M::run, which therefore all
// see the same option values.
Global& global() {
  static Global g;
  return g;
}

// Shortens a source path for messages: "/src/x/add_test.cpp" becomes "add_test.cpp". The result
// points into `path` and lives no longer than it.
std::string_view base_name(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string_view trim_space(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const std::size_t start = s.find_first_not_of(kSpace);
  // Nothing but space, or nothing at all. Past this line find_last_not_of must find a character,
  // so the + 1 below cannot wrap round.
  if (start == std::string_view::npos) return {};
  return s.substr(start, s.find_last_not_of(kSpace) + 1 - start);
}

// Standard output redirected into a temporary file while an example runs.
class CapturedStdout {
 public:
  CapturedStdout() {
    // Both buffers are emptied while descriptor 1 is still the real output; what stayed in them
    // would be counted as the example's.
    std::cout.flush();
    std::fflush(stdout);
    file_ = std::tmpfile();
    if (!file_) return;
    saved_ = dup(STDOUT_FILENO);
    // The redirection is made on the descriptor, so output written with write(2) is captured as
    // well as that of std::cout and printf.
    if (saved_ < 0 || dup2(fileno(file_), STDOUT_FILENO) < 0) {
      restore();
      return;
    }
    // Reports made while the example runs need the real standard output, which is now reachable
    // only through saved_.
    detail::set_report_fd(saved_);
  }
  CapturedStdout(const CapturedStdout&) = delete;
  CapturedStdout& operator=(const CapturedStdout&) = delete;
  ~CapturedStdout() {
    // Does nothing after finish(), but puts standard output back when the object goes away without
    // it.
    restore();
    if (file_) std::fclose(file_);
  }

  // True only while the capture lasts: restore() sets saved_ to -1, so this is false after
  // finish().
  bool ok() const { return file_ && saved_ >= 0; }

  // Ends the capture and returns what was written.
  std::string finish() {
    // Has to come before the reading, since it flushes the last of the example's output into the
    // file.
    restore();
    std::string text;
    if (!file_) return text;
    // Writing through descriptor 1 moved the offset that file_ shares, so reading has to go back
    // to the start.
    std::rewind(file_);
    char buf[4096];
    std::size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) text.append(buf, n);
    return text;
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    // The flush comes before dup2 because what is still buffered belongs to the capture;
    // afterwards it would go to the real output.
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

// Runs the selected examples; sets ran when one was selected.
bool run_examples(Session& session, std::span<const InternalExample> examples, const detail::Filter& filter,
                  const detail::Filter* skip, bool& ran) {
  detail::Matcher matcher(filter, skip);
  bool ok = true;
  for (const InternalExample& eg : examples) {
    if (session.fail_fast()) break;
    if (!matcher.select(nullptr, eg.name).ok) continue;
    // Only ever set here and never cleared, so the caller has to pass in false.
    ran = true;
    detail::check_time_limit();
    const auto start = std::chrono::steady_clock::now();
    session.listener.example_started(eg.name, start);
    const detail::RunningScope running(eg.name);
    // Declared outside the block because the view `g` below points into it after the capture has
    // gone.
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
        // The example's function is not called without a capture; this text is compared in place
        // of its output.
        got = "(standard output could not be captured)";
      }
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    const std::string_view g = trim_space(got);
    const std::string_view want = trim_space(eg.output);
    // Space is ignored at the two ends only: "a\n" equals "a", but "a  b" and "a b" differ.
    const bool passed = g == want;
    if (!passed) {
      ok = false;
      ++session.failures;
    }
    session.listener.example_finished(eg.name, passed, elapsed, g, want);
  }
  return ok;
}

// -test.list: the names that match, one per line, through the report on
// standard output.
int list_names(std::string_view pattern, std::span<const InternalTest> tests,
               std::span<const InternalBenchmark> benchmarks, std::span<const InternalFuzzTarget> fuzz_targets,
               std::span<const InternalExample> examples, detail::Listeners& report) {
  RE2::Options options;
  // RE2 would otherwise log a bad pattern itself, next to the message printed below.
  options.set_log_errors(false);
  const RE2 re(pattern, options);
  if (!re.ok()) {
    std::fputs(base::format("testing: invalid regexp for -test.list: %s\n", re.error()).c_str(), stderr);
    return 1;
  }
  report.run_started(std::chrono::system_clock::now(), detail::Clock::now());
  const auto add = [&](std::string_view name) {
    // The match is not anchored: the pattern "Add" lists "TestAdd" and "BenchmarkAddLarge" alike.
    if (RE2::PartialMatch(name, re)) report.listed(name);
  };
  // Names come out kind by kind in the order they were given. Neither -test.run, -test.skip nor
  // the shuffle has a say here.
  for (const auto& t : tests) add(t.name);
  for (const auto& b : benchmarks) add(b.name);
  for (const auto& f : fuzz_targets) add(f.name);
  for (const auto& e : examples) add(e.name);
  report.list_finished();
  return 0;
}

template <class V>
void shuffle(V& v, std::mt19937_64& rng) {
  // Each pass settles place i - 1 for good, choosing from the i elements not yet settled. With i =
  // 4, rng() % 4 is 0 to 3, so an element may stay where it is. Stopping at 1 also covers an empty
  // list.
  for (std::size_t i = v.size(); i > 1; --i) std::swap(v[i - 1], v[rng() % i]);
}

}  // namespace

// --- handles -----------------------------------------------------------------

Common::Common(detail::Session& session, Common* parent, std::string name, int depth)
    : session_(session), parent_(parent), name_(std::move(name)), depth_(depth) {}

void Common::message(const std::source_location& where, std::string_view text, detail::MessageKind kind) {
  // The handle is marked before the listener hears of the message, so the failure is already on
  // record when the message goes out.
  if (kind == detail::MessageKind::kFailure) fail();
  session_.listener.message(depth_, base_name(where.file_name()), where.line(), text, kind);
}

void Common::error(const base::Error& err, std::source_location where) {
  // Called with an empty error this still fails the test, with "<nil>" as the text.
  message(where, err ? err.message() : std::string_view("<nil>"), detail::MessageKind::kFailure);
}

void Common::fatal(const base::Error& err, std::source_location where) {
  // Reports first, because fail_now() throws and nothing after it would run. The second marking it
  // does changes nothing.
  error(err, where);
  fail_now();
}

void Common::fail() {
  // Parents fail with their children. A failure two levels down sets failed_ on the subtest, its
  // parent test and the root of the pass.
  for (Common* c = this; c; c = c->parent_) c->failed_ = true;
}

void Common::fail_now() {
  fail();
  // The exception unwinds the test's function, so its locals are destroyed, and TestRunner::run
  // catches it. A catch (...) inside the test would stop it on the way.
  throw detail::Abort{};
}

void Common::skip_now() {
  // Parents are left alone, unlike in fail(): a test with one skipped subtest can still pass.
  skipped_ = true;
  throw detail::Abort{};
}

bool T::run_subtest(std::string_view name, void (*thunk)(void*, T&), void* fn) {
  // Needs a pass in progress: run_tests sets session_.matcher for the length of one. The root, at
  // depth -1, gives no parent name, and every other handle gives its own.
  detail::Matcher::Selection sel = session_.matcher->select(depth_ < 0 ? nullptr : &name_, name);
  if (!sel.ok || session_.fail_fast()) return true;
  // Set on the direct parent only. run_tests reads the root's, which tells whether some top-level
  // test was selected.
  ran_ = true;
  // Lives on this stack frame, so a handle kept after the subtest has returned would dangle.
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
  // Includes the time of the subtests, which run inside thunk.
  const auto elapsed = std::chrono::steady_clock::now() - start;
  if (t.failed_) ++s.failures;
  // Failure is looked at first, so a test that fails and then skips is reported as failed.
  const Status status = t.failed_ ? Status::kFail : t.skipped_ ? Status::kSkip : Status::kPass;
  s.listener.test_finished(t.depth_, t.name_, status, elapsed);
}

TestRunner::RunTally TestRunner::run_tests(Session& session, std::span<const InternalTest> tests,
                                           std::span<const InternalFuzzTarget> fuzz_targets, const Filter& filter,
                                           const Filter* skip, const std::vector<int>& cpus) {
  // Undoes the processor limit when run_tests returns, by whichever return. With no limiter in the
  // session there is nothing to undo.
  struct Restore {
    CpuLimiter* limiter;
    ~Restore() {
      if (limiter) limiter->restore();
    }
  } restore{session.cpus};
  RunTally outcome;
  for (const int procs : cpus) {
    if (session.cpus) session.cpus->limit(procs);
    for (std::uint64_t i = 0; i < session.options.count; ++i) {
      // Looked at before each pass as well as before each test, so that with -test.failfast a
      // failure in the first repetition prevents the second.
      if (session.fail_fast()) return outcome;
      // Nothing was selected the first time; it stays so.
      if (i > 0 && !outcome.ran) return outcome;
      Matcher matcher(filter, skip);
      session.matcher = &matcher;
      T root(session, nullptr, std::string(), -1);
      for (const InternalTest& test : tests) {
        root.run(test.name, [&test](T& t) { test.fn(t); });
      }
      for (const InternalFuzzTarget& target : fuzz_targets) {
        root.run(target.name, [&target](T& t) { FuzzRunner::run_inputs(t, target); });
      }
      // Cleared before the matcher goes out of scope, so no dangling pointer is left for the
      // passes that follow.
      session.matcher = nullptr;
      // Adds up over the passes, while root.ran_ speaks of one. A single pass with a selected test
      // is enough.
      outcome.ran = outcome.ran || root.ran_;
      if (root.failed_) outcome.ok = false;
    }
  }
  return outcome;
}

}  // namespace detail

// --- the runner -------------------------------------------------------------

void init(int argc, char** argv) {
  Global& g = global();
  // Only the first call registers. Later ones just replace the recorded arguments and keep the
  // option values as they are.
  if (!g.initialized) {
    g.options.parallel = detail::usable_cpus();
    detail::register_core_options(g.flags, g.options);
    detail::register_report_options(g.flags, g.options);
    detail::register_profile_options(g.flags, g.options);
    detail::register_fuzz_options(g.flags, g.options);
    g.initialized = true;
  }
  if (argc > 0 && argv && argv[0]) g.program = argv[0];
  // Arguments are replaced, not added to, by a second call. They are copied, and the loop starts
  // at 1 to leave out the program's name.
  g.args.clear();
  for (int i = 1; i < argc; ++i) g.args.emplace_back(argv[i]);
}

// Meaningful once M::run has parsed the arguments: init() records them without reading them. The
// same goes for verbose().
bool short_mode() { return global().options.short_mode; }

bool verbose() { return global().options.verbose; }

M::M(std::string_view import_path, std::span<const InternalTest> tests, std::span<const InternalBenchmark> benchmarks,
     std::span<const InternalFuzzTarget> fuzz_targets, std::span<const InternalExample> examples)
    : import_path_(import_path),
      tests_(tests),
      benchmarks_(benchmarks),
      fuzz_targets_(fuzz_targets),
      examples_(examples) {}

namespace {

// The checked command line: a status to end with at once, or nothing.
std::optional<int> parse_command_line(Global& g) {
  switch (g.flags.parse(g.args, g.program, stderr)) {
    case detail::FlagSet::ParseStatus::kHelp: return 0;
    case detail::FlagSet::ParseStatus::kError: return 2;
    case detail::FlagSet::ParseStatus::kOk: break;
  }
  for (const detail::Options::Refused& r : g.options.refused) {
    std::fputs(base::format("testing: %s: this build has %s\n", r.option, r.lack).c_str(), stderr);
  }
  // Checked after the loop so that all the refused options are named in one go.
  if (!g.options.refused.empty()) return 2;
  return std::nullopt;
}

// The selections of a run, every pattern checked before anything runs.
struct Selection {
  std::vector<int> cpus;
  detail::Filter run;
  // Empty when -test.skip has no text; run_everything turns that into a null pointer for the
  // matchers.
  std::optional<detail::Filter> skip;
  detail::Filter bench;
};

std::optional<Selection> select(const detail::Options& o) {
  std::string why;
  std::optional<std::vector<int>> cpus = detail::parse_cpu_list(o.cpu, detail::usable_cpus(), why);
  if (!cpus) {
    std::fputs(base::format("testing: invalid -test.cpu list %q: %s\n", o.cpu, why).c_str(), stderr);
    return std::nullopt;
  }
  const struct {
    std::string_view option;
    const std::string& text;
  } patterns[] = {{"-test.run", o.run}, {"-test.skip", o.skip}, {"-test.bench", o.bench}};
  std::vector<detail::Filter> filters;
  for (const auto& p : patterns) {
    base::Result<detail::Filter> f = detail::Filter::compile(p.text);
    if (!f) {
      std::fputs(base::format("testing: invalid regexp for %s: %s\n", p.option, f.error()).c_str(), stderr);
      return std::nullopt;
    }
    filters.push_back(std::move(f.value()));
  }
  // Relies on the order of `patterns` above: run is 0, skip 1 and bench 2. A new pattern put in
  // the middle would shift them.
  Selection s{std::move(*cpus), std::move(filters[0]), std::nullopt, std::move(filters[2])};
  if (!o.skip.empty()) s.skip = std::move(filters[1]);
  return s;
}

// The reports that -test.list writes: those on standard output.
std::vector<detail::ReportChoice> on_stdout(const std::vector<detail::ReportChoice>& choices) {
  // Listing runs nothing, so the reports that do not own standard output are left out and not set
  // up.
  std::vector<detail::ReportChoice> out;
  for (const detail::ReportChoice& c : choices) {
    if (c.option->owns_stdout) out.push_back(c);
  }
  return out;
}

// The tests and benchmarks in the order they run: shuffled under
// -test.shuffle, with the seed reported.
struct Order {
  std::vector<InternalTest> tests;
  std::vector<InternalBenchmark> benchmarks;
};

Order order(const detail::Options& o, std::span<const InternalTest> tests,
            std::span<const InternalBenchmark> benchmarks, detail::Listeners& report) {
  // Works on copies, so the caller's lists keep their order. Fuzz targets and examples are not
  // part of this and are never shuffled.
  Order out{{tests.begin(), tests.end()}, {benchmarks.begin(), benchmarks.end()}};
  if (o.shuffle.mode == detail::Shuffle::Mode::kOff) return out;
  const std::int64_t seed = o.shuffle.mode == detail::Shuffle::Mode::kSeed
                                ? o.shuffle.seed
                                : std::chrono::system_clock::now().time_since_epoch().count();
  report.shuffle_seed(seed);
  std::mt19937_64 rng(static_cast<std::uint64_t>(seed));
  // One generator serves both lists, tests first. Adding a test therefore changes the benchmarks'
  // order too, even under the same seed.
  shuffle(out.tests, rng);
  shuffle(out.benchmarks, rng);
  return out;
}

// What the passes over tests, examples and benchmarks came to.
struct Outcome {
  bool ran = false;
  bool passed = true;
};

Outcome run_everything(Session& session, const Order& order, std::span<const InternalFuzzTarget> fuzz_targets,
                       std::span<const InternalExample> examples, const Selection& sel,
                       const detail::FuzzChoice& fuzzing, std::string_view program) {
  const detail::Options& o = session.options;
  // Points into `sel`, which must stay in place for the whole run.
  const detail::Filter* skip = sel.skip ? &*sel.skip : nullptr;
  const detail::TestRunner::RunTally tested =
      detail::TestRunner::run_tests(session, order.tests, fuzz_targets, sel.run, skip, sel.cpus);
  bool example_ran = false;
  const bool examples_ok = run_examples(session, examples, sel.run, skip, example_ran);
  const bool tests_ok = detail::fuzz_after_tests(session, fuzzing, tested.ok && examples_ok, program);
  // Benchmarks run only after tests that passed.
  const bool benchmarks_ok = !tests_ok || o.bench.empty() ||
                             detail::BenchRunner::run_all(session, order.benchmarks, sel.bench, skip, sel.cpus);
  // Example: the tests fail and -test.bench is given. No benchmark is measured, benchmarks_ok
  // stays true, and the result is ran = true, passed = false.
  return {tested.ran || example_ran || !o.bench.empty() || fuzzing.target != nullptr, tests_ok && benchmarks_ok};
}

// What one run is made of, as M::run has checked it.
struct RunPlan {
  // The plan owns nothing: its references and views lead to locals of M::run and to the global
  // options, and it must not outlive them.
  const detail::Options& o;
  std::string_view program;
  std::string_view import_path;
  detail::Listeners& report;
  detail::Reports& reports;
  std::span<const InternalTest> tests;
  std::span<const InternalBenchmark> benchmarks;
  std::span<const InternalFuzzTarget> fuzz_targets;
  std::span<const InternalExample> examples;
  const Selection& sel;
  const detail::FuzzChoice& fuzzing;
};

// The run itself, in this process (no pipe) or in the supervised child,
// whose events go down `pipe`; its status.
int run_plan(const RunPlan& p, detail::EventPipe* pipe) {
  detail::Profiles profiles;
  if (!profiles.start(p.o, p.program, stderr)) {
    if (pipe) pipe->send(detail::WireEvent::set_up_failed, std::string_view());
    // Comes before run_started, so the reports hear nothing of a run that could not begin.
    return 2;
  }
  p.report.run_started(std::chrono::system_clock::now(), detail::Clock::now());
  detail::CrashGuard guard(p.import_path, p.report, p.o.timeout);
  const Order ordered = order(p.o, p.tests, p.benchmarks, p.report);
  // Declared ahead of the session, which keeps a raw pointer to it, so it is destroyed after the
  // session.
  detail::CpuLimiter limiter;
  Session session(p.o, p.report);
  session.cpus = &limiter;
  const Outcome outcome = run_everything(session, ordered, p.fuzz_targets, p.examples, p.sel, p.fuzzing, p.program);
  guard.run_ended();

  if (!outcome.ran) p.report.no_tests_to_run();
  const bool profiled = profiles.finish(stderr);
  if (profiled && pipe) pipe->send(detail::WireEvent::profiles_done, std::string_view());
  p.report.run_finished(outcome.passed);
  // Under a supervisor it finishes the reports.
  if (pipe) return !profiled ? 2 : outcome.passed ? 0 : 1;
  // The second check is made only if the first one passed.
  const bool reported = p.reports.complain_at_end(stderr) && detail::stdout_report_ok(stderr);
  // Trouble with profiles or reports outranks the tests: a run that failed and also lost a report
  // ends with 2, not 1.
  if (!profiled || !reported) return 2;
  return outcome.passed ? 0 : 1;
}

}  // namespace

// Checks the command line before any report file is made, then runs here or in a supervised child.
// 0 stands for a pass, a listing or the help. 1 is a failed run, a bad pattern or a bad processor
// list, and 2 is other trouble with the options, the profiles or the reports.
int M::run() {
  Global& g = global();
  if (!g.initialized) init(0, nullptr);
  if (const std::optional<int> status = parse_command_line(g)) return *status;
  const detail::Options& o = g.options;

  // One text report for every report that carries it.
  const detail::Platform platform{std::string(detail::os_name()), std::string(detail::arch_name()),
                                  detail::cpu_model()};
  // The tee, the text report and the listeners refer to one another in this order, so the order of
  // the declarations matters: the last made goes first.
  detail::TextTee tee(stderr);
  detail::TextReport text(tee, o.verbose, import_path_, platform);
  detail::Listeners report;
  report.set_text(text);
  detail::Reports reports;

  // Handled before the fuzzing choice and the selections, so a bad -test.run pattern does not stop
  // a listing.
  if (!o.list.empty()) {
    if (!reports.set_up(on_stdout(o.reports), report, text, tee, import_path_, platform, stderr)) return 2;
    return list_names(o.list, tests_, benchmarks_, fuzz_targets_, examples_, report);
  }
  const detail::FuzzChoice fuzzing = detail::choose_fuzz_target(o.fuzz, fuzz_targets_, stderr);
  if (!fuzzing.ok) return 2;
  const std::optional<Selection> sel = select(o);
  // Status 1, where a bad fuzzing choice gives 2. With both wrong it is 2, since that one is
  // looked at first.
  if (!sel) return 1;

  if (!detail::report_paths_distinct(o, stderr)) return 2;
  const bool in_process = detail::run_in_process(o);

  // The report files are made before anything runs; an interruption
  // meanwhile waits for the guard, or for the supervisor.
  if (in_process) {
    detail::hold_interruptions();
  } else {
    detail::hold_supervised_signals();
  }
  if (!reports.set_up(o.reports, report, text, tee, import_path_, platform, stderr)) return 2;

  // Filled by position, so the values must follow the order of RunPlan's members.
  const RunPlan plan{o,           g.program,     import_path_, report, reports, tests_,
                     benchmarks_, fuzz_targets_, examples_,    *sel,   fuzzing};
  if (in_process) return run_plan(plan, nullptr);

  detail::SupervisorSetup setup{report, tee, reports, import_path_, o.timeout, {}};
  for (const detail::ProfileFile& p : detail::profile_files(o)) setup.profiles.emplace_back(p.what, p.path);
  return detail::supervise(setup, [&](const detail::ChildSide& child) {
    detail::set_child_mode(child.last_words_fd, &child.events, child.deadline_ns);
    // Has to be in place before run_plan, whose first report call would otherwise not reach the
    // supervisor.
    report.forward_to(&child.events);
    return run_plan(plan, &child.events);
  });
}

}  // namespace testkit
