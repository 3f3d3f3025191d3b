/*
 * Turns the options of a run into its selections and its order, carries the run out and gives its
 * exit status. select() comes first, and its result reaches run_plan inside the plan. run_plan
 * starts the profiles, sets up the crash guard, fixes the order and makes the Session, then
 * run_everything takes tests, examples, fuzzing and benchmarks in that sequence. The passes share
 * the Session, so under -test.failfast a failed test also stops the examples. The profiles are
 * finished before the report hears the final result, and a profile failure decides the status.
 */
#include "testkit/run/run.hpp"

#include <chrono>
#include <cstdio>
#include <random>
#include <string>

#include "base/fmt.hpp"
#include "testkit/run/crash.hpp"
#include "testkit/run/profile.hpp"
#include "testkit/run/session.hpp"
#include "testkit/shared/sysinfo.hpp"
#include "testkit/shared/wire.hpp"

namespace testkit::detail {
namespace {

// Walks down from the end, swapping each place with one at or below it. Three elements take two
// draws: v[2] with one of v[0..2], then v[1] with one of v[0..1]. Empty and single-element lists
// draw nothing.
template <class V>
void shuffle(V& v, std::mt19937_64& rng) {
  for (std::size_t i = v.size(); i > 1; --i) std::swap(v[i - 1], v[rng() % i]);
}

}  // namespace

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
  // The indexes follow the order of `patterns`: 0 is run, 1 skip, 2 bench. A skip filter is kept
  // only when its pattern has text; otherwise run_everything passes a null one.
  Selection s{std::move(*cpus), std::move(filters[0]), std::nullopt, std::move(filters[2])};
  if (!o.skip.empty()) s.skip = std::move(filters[1]);
  return s;
}

namespace {

// The tests and benchmarks in the order they run: shuffled under
// -test.shuffle, with the seed reported.
struct Order {
  std::vector<InternalTest> tests;
  std::vector<InternalBenchmark> benchmarks;
};

Order order(const detail::Options& o, std::span<const InternalTest> tests,
            std::span<const InternalBenchmark> benchmarks, detail::Listeners& report) {
  Order out{{tests.begin(), tests.end()}, {benchmarks.begin(), benchmarks.end()}};
  if (o.shuffle.mode == detail::Shuffle::Mode::kOff) return out;
  const std::int64_t seed = o.shuffle.mode == detail::Shuffle::Mode::kSeed
                                ? o.shuffle.seed
                                : std::chrono::system_clock::now().time_since_epoch().count();
  // A seed taken from the clock is reported too, so that the same order can be had again by giving
  // it, as long as the lists are the same.
  report.shuffle_seed(seed);
  std::mt19937_64 rng(static_cast<std::uint64_t>(seed));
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
  const detail::Filter* skip = sel.skip ? &*sel.skip : nullptr;
  const detail::TestRunner::RunTally tested =
      detail::TestRunner::run_tests(session, order.tests, fuzz_targets, sel.run, skip, sel.cpus);
  bool example_ran = false;
  const bool examples_ok = run_examples(session, examples, sel.run, skip, example_ran);
  const bool tests_ok = detail::fuzz_after_tests(session, fuzzing, tested.ok && examples_ok, program);
  // Benchmarks run only after tests that passed.
  const bool benchmarks_ok = !tests_ok || o.bench.empty() ||
                             detail::BenchRunner::run_all(session, order.benchmarks, sel.bench, skip, sel.cpus);
  // After failed tests benchmarks_ok is true because nothing was measured; the && with tests_ok
  // still makes the outcome a failure. A -test.bench pattern counts as something run even if it
  // matches no benchmark.
  return {tested.ran || example_ran || !o.bench.empty() || fuzzing.target != nullptr, tests_ok && benchmarks_ok};
}

}  // namespace

int run_plan(const RunPlan& p, detail::EventPipe* pipe) {
  detail::Profiles profiles;
  if (!profiles.start(p.o, p.program, stderr)) {
    if (pipe) pipe->send(detail::WireEvent::set_up_failed, std::string_view());
    return 2;
  }
  p.report.run_started(std::chrono::system_clock::now(), detail::Clock::now());
  detail::CrashGuard guard(p.import_path, p.report, p.o.timeout);
  const Order ordered = order(p.o, p.tests, p.benchmarks, p.report);
  detail::CpuLimiter limiter;
  Session session(p.o, p.report);
  session.cpus = &limiter;
  const Outcome outcome = run_everything(session, ordered, p.fuzz_targets, p.examples, p.sel, p.fuzzing, p.program);
  guard.run_ended();

  if (!outcome.ran) p.report.no_tests_to_run();
  const bool profiled = profiles.finish(stderr);
  if (profiled && pipe) pipe->send(detail::WireEvent::profiles_done, std::string_view());
  p.report.run_finished(outcome.passed);
  // Profiles that could not be finished outrank the tests' result: the status is 2 whether they
  // passed or failed.
  if (!profiled) return 2;
  return outcome.passed ? 0 : 1;
}

}  // namespace testkit::detail
