// The benchmark loop's choice of the next iteration count, apart from the
// loop so that its rules can be checked one by one.
#pragma once

#include <cstdint>

namespace testkit::detail {

// The most iterations one run of a benchmark function is asked for.
inline constexpr std::int64_t kMaxBenchIterations = 1'000'000'000;

// The N of the next run, after a run of `prev_n` iterations that lasted
// `prev_ns` (taken as 1 when not positive), aiming at `target_ns`: the
// iterations that fill the target at the pace of that run (the product
// taken first, without overflow), plus a fifth of them; then at most
// 100 * prev_n, at least prev_n + 1, and at most kMaxBenchIterations, in
// that order. Pure: the same arguments always give the same count.
std::int64_t next_bench_n(std::int64_t target_ns, std::int64_t prev_n, std::int64_t prev_ns);

}  // namespace testkit::detail
