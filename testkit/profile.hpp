// The profiles of a run: -test.cpuprofile (gperftools' CPU profiler, read
// with `google-pprof --text <program> <file>`) and -test.memprofile (the
// allocation sites that the allocation counter samples, as text).
//
// An allocation profile reads:
//
//   allocation sites of ./tally.test
//   sampled: one allocation in every 524288 bytes on average; figures are estimates
//   in all: 1180 allocations, 2803576 bytes while sampling
//
//   site 1: 120 allocations, 2758656 bytes (12 samples)
//   	#0 std::vector<double, std::allocator<double> >::reserve(unsigned long) at
//   /usr/include/c++/12/bits/vector.tcc:72 	#1 tally::run(...) at /src/tally/main.cpp:40
//   	...
//
// sites by bytes, most first (then by allocations); with a rate of 1 the
// line reads "sampled: every allocation; figures are exact". Frame #0 is
// the function that called operator new. A run that crashes or times out
// writes neither profile whole.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "testkit/alloc.hpp"
#include "testkit/options.hpp"

namespace testkit::detail {

class Profiles {
 public:
  Profiles() = default;
  Profiles(const Profiles&) = delete;
  Profiles& operator=(const Profiles&) = delete;
  // Stops what is still running, writing nothing.
  ~Profiles();

  // Checks the profile options and starts the profiles they ask for.
  // False, with the reason on `err`, when an option is used without the
  // one it modifies or a profile's file cannot be created: nothing runs.
  bool start(const Options& options, std::string_view program, std::FILE* err);

  // Stops the profiles and writes their files; false, with the reason on
  // `err`, when one could not be written.
  bool finish(std::FILE* err);

 private:
  std::string program_;
  bool cpu_ = false;
  std::string cpu_path_;
  std::FILE* mem_ = nullptr;
  std::string mem_path_;
  std::uint64_t mem_rate_ = 0;
  AllocCounts mem_start_;
};

// The text of an allocation profile (see above) of `sample`; `total`: the
// counter's figures over the same time.
std::string format_alloc_profile(std::string_view program, std::uint64_t rate, const AllocSample& sample,
                                 AllocCounts total);

}  // namespace testkit::detail
