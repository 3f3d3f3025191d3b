// The runner's internals shared by the test and benchmark sides.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "testkit/run/match.hpp"
#include "testkit/shared/options.hpp"
#include "testkit/shared/report.hpp"
#include "testkit/shared/sysinfo.hpp"
#include "testkit/testkit.hpp"

namespace testkit::detail {

// Thrown to end a test or benchmark function early; the runner catches it
// around each such function.
struct Abort {};

// The state of one M::run.
class Session {
 public:
  Session(const Options& opts, Listeners& report) : options(opts), listener(report) {}

  // Under -test.failfast, no new test starts once one has failed.
  bool fail_fast() const { return options.failfast && failures > 0; }

  const Options& options;
  Listeners& listener;
  Matcher* matcher = nullptr;  // names and selects the tests of the current pass
  CpuLimiter* cpus = nullptr;  // -test.cpu; null: the processors are left alone
  std::uint64_t failures = 0;  // tests, subtests and examples that finished failed
};

class TestRunner {
 public:
  // What the passes over the tests came to.
  struct RunTally {
    bool ran = false;  // some test was selected and run
    bool ok = true;    // none failed
  };
  // Every pass over the tests: one for each repetition under each processor
  // count, with the process limited to that many processors.
  // The fuzz targets run after the tests of each pass, as tests.
  static RunTally run_tests(Session& session, std::span<const InternalTest> tests,
                            std::span<const InternalFuzzTarget> fuzz_targets, const Filter& filter, const Filter* skip,
                            const std::vector<int>& cpus);
  // Runs `t`'s function and reports its result; an exception other than
  // Abort escaping it ends the run as a crash.
  static void run(T& t, void (*thunk)(void*, T&), void* fn);
};

// Runs the selected examples; sets `ran` when one was selected. False when
// one failed.
bool run_examples(Session& session, std::span<const InternalExample> examples, const Filter& filter, const Filter* skip,
                  bool& ran);

class BenchRunner {
 public:
  // The selected benchmarks, each measured once per processor count and
  // repetition; false when one failed.
  static bool run_all(Session& session, std::span<const InternalBenchmark> benchmarks, const Filter& filter,
                      const Filter* skip, const std::vector<int>& cpus);

 private:
  static void run_n(B& b, std::int64_t n);
  static void launch(B& b, const BenchTime& target);
  static BenchResult result(const B& b);
  static bool measure(Session& session, const InternalBenchmark& ib, B& first, const std::vector<int>& cpus,
                      std::size_t width);
};

}  // namespace testkit::detail
