// The run itself, as the tests' process carries it out: the selections,
// the order, every pass over the tests, examples and benchmarks, the
// profiles and the crash guard around them.
#pragma once

#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "testkit/run/fuzz.hpp"
#include "testkit/run/match.hpp"
#include "testkit/shared/listener.hpp"
#include "testkit/shared/options.hpp"
#include "testkit/testkit.hpp"

namespace testkit::detail {

class EventPipe;

// The selections of a run, every pattern checked before anything runs.
struct Selection {
  std::vector<int> cpus;
  Filter run;
  std::optional<Filter> skip;
  Filter bench;
};

// Checks the patterns and the processor list; nothing, with the reason on
// standard error, when one is invalid.
std::optional<Selection> select(const Options& o);

// What one run is made of, as M::run has checked it.
struct RunPlan {
  const Options& o;
  std::string_view program;
  std::string_view import_path;
  Listeners& report;
  std::span<const InternalTest> tests;
  std::span<const InternalBenchmark> benchmarks;
  std::span<const InternalFuzzTarget> fuzz_targets;
  std::span<const InternalExample> examples;
  const Selection& sel;
  const FuzzChoice& fuzzing;
};

// The run, in this process (no pipe) or in the supervised child, whose
// events go down `pipe`; its status. Whoever made the reports finishes
// them.
int run_plan(const RunPlan& p, EventPipe* pipe);

}  // namespace testkit::detail
