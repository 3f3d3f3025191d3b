// The benchmark side: the timer of B and the measuring loop.
#include <algorithm>
#include <memory>
#include <string>

#include "testkit/run/alloc.hpp"
#include "testkit/run/bench.hpp"
#include "testkit/run/crash.hpp"
#include "testkit/run/session.hpp"
#include "testkit/testkit.hpp"

namespace testkit {

using Clock = std::chrono::steady_clock;

B::B(detail::Session& session, std::string name, void (*fn)(B&))
    : Common(session, nullptr, std::move(name), 0), fn_(fn) {}

// Starting a running timer does nothing, so benchmark code may call it again without losing time.
// The allocation counters are read before the clock, and stop_timer() reads the clock first, which
// keeps both counter reads out of the timed interval.
void B::start_timer() {
  if (timer_on_) return;
  const detail::AllocCounts c = detail::alloc_counts();
  start_allocs_ = c.allocs;
  start_bytes_ = c.bytes;
  start_ = Clock::now();
  timer_on_ = true;
}

void B::stop_timer() {
  if (!timer_on_) return;
  duration_ += Clock::now() - start_;
  // The counters cover the whole program, so allocations made by other threads while the timer
  // runs are counted too.
  const detail::AllocCounts c = detail::alloc_counts();
  net_allocs_ += c.allocs - start_allocs_;
  net_bytes_ += c.bytes - start_bytes_;
  timer_on_ = false;
}

// Keeps the timer running or stopped as it was. A running timer gets new starting points as well
// as cleared totals; otherwise the next stop would add back the time and allocations from before
// the reset.
void B::reset_timer() {
  if (timer_on_) {
    const detail::AllocCounts c = detail::alloc_counts();
    start_allocs_ = c.allocs;
    start_bytes_ = c.bytes;
    start_ = Clock::now();
  }
  duration_ = {};
  net_allocs_ = 0;
  net_bytes_ = 0;
}

namespace detail {
namespace {

// "-P" when P processors are in use and P > 1.
std::string procs_suffix(int procs) {
  std::string s;
  // For example, 8 gives "-8", while 1 gives an empty string.
  if (procs > 1) {
    s = '-';
    s += std::to_string(procs);
  }
  return s;
}

}  // namespace

std::int64_t next_bench_n(std::int64_t target_ns, std::int64_t prev_n, std::int64_t prev_ns) {
  // The product can exceed 64 bits: a target of 10 s (10^10 ns) times 10^9 iterations is 10^19.
  __extension__ using Wide = __int128;
  if (prev_ns <= 0) prev_ns = 1;
  // Multiply first: for fast benchmarks prev_n and prev_ns are close, and
  // dividing first would lose the order of magnitude.
  Wide n = static_cast<Wide>(target_ns) * prev_n / prev_ns;
  // With a target of 10^9 ns, 100 iterations that took 20,000 ns predict 5,000,000, raised here to
  // 6,000,000; the next line then cuts that to 100 * 100 = 10,000, so a short, noisy run cannot
  // cause a huge jump.
  n += n / 5;
  n = std::min<Wide>(n, static_cast<Wide>(prev_n) * 100);
  n = std::max<Wide>(n, static_cast<Wide>(prev_n) + 1);
  n = std::min<Wide>(n, kMaxBenchIterations);
  return static_cast<std::int64_t>(n);
}

void BenchRunner::run_n(B& b, std::int64_t n) {
  check_time_limit();
  b.N = n;
  // The totals describe this run alone, not the sum of the runs made on `b`.
  b.reset_timer();
  b.start_timer();
  try {
    b.fn_(b);
  } catch (const Abort&) {
    // fatal, fail_now or skip ended this run.
  } catch (...) {
    crash_on_exception();
  }
  // Also reached after an Abort; does nothing if the benchmark stopped the timer itself.
  b.stop_timer();
}

// Needs a `b` that has already run once, since its N and duration seed the next count.
void BenchRunner::launch(B& b, const BenchTime& target) {
  if (target.count > 0) {
    // The N = 1 run has been made already.
    if (target.count > 1) run_n(b, target.count);
    return;
  }
  const std::int64_t goal = target.duration.count();
  // A benchmark that keeps its timer stopped never reaches the goal; its duration of 0 is taken as
  // 1 ns, and N grows until the iteration limit ends the loop.
  while (!b.failed_ && b.duration_.count() < goal && b.N < kMaxBenchIterations) {
    run_n(b, next_bench_n(goal, b.N, b.duration_.count()));
  }
}

BenchResult BenchRunner::result(const B& b) {
  return {.n = b.N,
          .elapsed = b.duration_,
          .allocs = b.net_allocs_,
          .alloc_bytes = b.net_bytes_,
          .bytes_per_op = b.bytes_,
          .show_memory = b.session_.options.benchmem || b.report_allocs_};
}

// The measurements of a benchmark whose first run passed, once per
// processor count and repetition; false when one failed. The first
// continues from that run; later ones start afresh with a run of their own
// with N = 1.
bool BenchRunner::measure(Session& session, const InternalBenchmark& ib, B& first, const std::vector<int>& cpus,
                          std::size_t width) {
  Listeners& report = session.listener;
  const Options& o = session.options;
  const std::string name(ib.name);
  // False only for the very first pass, which reuses `first`.
  bool fresh = false;
  bool measured_ok = true;
  for (const int procs : cpus) {
    if (session.cpus) session.cpus->limit(procs);
    for (std::uint64_t i = 0; i < o.count; ++i) {
      const std::string full = name + procs_suffix(procs);
      report.bench_measuring(full, width);
      const RunningScope running(full);
      std::unique_ptr<B> later;
      B* b = &first;
      if (fresh) {
        later.reset(new B(session, name, ib.fn));
        b = later.get();
        run_n(*b, 1);
      }
      fresh = true;
      if (!b->failed_) launch(*b, o.benchtime);
      if (b->failed_) {
        report.bench_failed(full);
        measured_ok = false;
        // A failure ends this repetition only; the remaining repetitions and processor counts are
        // still measured.
        continue;
      }
      BenchResult r = result(*b);
      r.procs = procs;
      report.bench_result(full, width, r);
    }
  }
  return measured_ok;
}

bool BenchRunner::run_all(Session& session, std::span<const InternalBenchmark> benchmarks, const Filter& filter,
                          const Filter* skip, const std::vector<int>& cpus) {
  Listeners& report = session.listener;
  const Options& o = session.options;

  Matcher matcher(filter, skip);
  std::vector<const InternalBenchmark*> selected;
  // The largest count has the longest suffix, so the width fits every name. `cpus` must not be
  // empty.
  const std::size_t suffix_len = procs_suffix(*std::max_element(cpus.begin(), cpus.end())).size();
  std::size_t width = 0;
  for (const InternalBenchmark& ib : benchmarks) {
    if (!matcher.select(nullptr, ib.name).ok) continue;
    selected.push_back(&ib);
    width = std::max(width, ib.name.size() + suffix_len);
  }

  // Lifts the processor limit on every way out, including the failed and skipped benchmarks that
  // `continue` before the restore() in the loop.
  struct Restore {
    CpuLimiter* limiter;
    ~Restore() {
      if (limiter) limiter->restore();
    }
  } restore{session.cpus};
  const auto limit = [&](int procs) {
    if (session.cpus) session.cpus->limit(procs);
  };

  bool ok = true;
  for (const InternalBenchmark* ib : selected) {
    if (o.count == 0) break;
    const std::string name(ib->name);
    B first(session, name, ib->fn);
    check_time_limit();
    report.bench_started(name, Clock::now());
    // The first run uses the same processor count as the first pass of measure(), which carries on
    // from it.
    limit(cpus.front());
    {
      const RunningScope running(name);
      run_n(first, 1);
    }
    // Tested before the skip, so a benchmark that both failed and skipped is reported as failed.
    if (first.failed_) {
      report.bench_failed(name);
      report.bench_finished(Status::kFail);
      ok = false;
      continue;
    }
    if (first.skipped_) {
      report.bench_skipped(name);
      report.bench_finished(Status::kSkip);
      continue;
    }
    const bool measured_ok = measure(session, *ib, first, cpus, width);
    if (session.cpus) session.cpus->restore();
    if (!measured_ok) ok = false;
    report.bench_finished(measured_ok ? Status::kPass : Status::kFail);
  }
  return ok;
}

}  // namespace detail
}  // namespace testkit
