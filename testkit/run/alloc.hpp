// The allocation counter: counts for -test.benchmem, sampled allocation
// sites for -test.memprofile.
//
// The testkit_alloc library replaces the global operator new and delete
// (every form) with versions over malloc and free that count each
// allocation and its size (relaxed atomic additions), and counts each block
// that base's growing lists (base/growlist.hpp) make or grow the same way.
// Every program linked with it counts; the counts only grow.
//
// While sampling is on, operator new also records the call stack of some
// allocations: with a rate of 1 every one, otherwise about one allocation
// in every `rate` bytes, at distances drawn at random (exponentially, so
// that allocations of a regular rhythm are not missed or over-counted).
// Each sampled allocation of s bytes stands for 1 / (1 - e^(-s/rate))
// allocations of its site, which makes the figures of a site unbiased
// estimates (exact with rate 1). Sites are kept in a fixed table; samples
// beyond its capacity are counted apart. The sampled allocations still
// alive are kept in a second table, so that operator delete can take a
// sampled block off its site's figures in use; while sampling is off,
// operator delete only reads one atomic counter. Sampling takes a lock,
// never allocates, and works from any thread.
#pragma once

#include <cstdint>
#include <vector>

namespace testkit::detail {

struct AllocCounts {
  std::uint64_t allocs = 0;  // allocations made so far
  std::uint64_t bytes = 0;   // bytes asked for by them
};

AllocCounts alloc_counts() noexcept;

// One place in the program that allocates, as one distinct call stack.
struct AllocSite {
  static constexpr int kMaxFrames = 32;
  // Return addresses, innermost first: frames[0] is in the function that
  // called operator new. A deeper stack is cut at kMaxFrames.
  void* frames[kMaxFrames] = {};
  int depth = 0;
  std::uint64_t samples = 0;  // sampled allocations
  double allocs = 0;          // estimated allocations
  double bytes = 0;           // estimated bytes
  double inuse_allocs = 0;    // of those, still alive when sampling stopped
  double inuse_bytes = 0;
};

struct AllocSample {
  std::vector<AllocSite> sites;  // in no particular order
  std::uint64_t lost = 0;        // samples that found the table of sites full
  // Sampled allocations whose end could not be followed (the table of live
  // blocks was full): they count as in use.
  std::uint64_t untracked = 0;
  // The counter's figures from the start of sampling to its stop. At rate
  // 1, with nothing lost, the sites add up to exactly these.
  AllocCounts counted;
};

// How many allocations of its site one sampled allocation of `size` bytes
// stands for at `rate`: 1 / (1 - e^(-size/rate)), exactly 1 at rate 1
// (a size of 0 counts as 1 byte).
double sample_weight(std::uint64_t size, std::uint64_t rate) noexcept;

// Starts sampling (rate >= 1, in bytes) with an empty table.
void start_alloc_sampling(std::uint64_t rate) noexcept;
// Stops sampling and returns what it found.
AllocSample stop_alloc_sampling();

}  // namespace testkit::detail
