// Allocation counts for -test.benchmem.
//
// testkit replaces the global operator new and delete (every form) with
// versions over malloc and free that count each allocation and its size
// (relaxed atomic additions). Every program linked with testkit counts; the
// counts only grow.
#pragma once

#include <cstdint>

namespace testkit::detail {

struct AllocCounts {
  std::uint64_t allocs = 0;  // allocations made so far
  std::uint64_t bytes = 0;   // bytes asked for by them
};

AllocCounts alloc_counts() noexcept;

}  // namespace testkit::detail
