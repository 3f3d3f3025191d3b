// Facts about the machine for the benchmark header and processor counts.
#pragma once

#include <sched.h>

#include <string>
#include <string_view>

namespace testkit::detail {

// The operating system and processor architecture, by their usual short
// lower-case keys ("linux", "amd64", "arm64", ...).
std::string_view os_name();
std::string_view arch_name();

// The processor model from /proc/cpuinfo; empty when unknown.
std::string cpu_model();

// The number of processors this process may run on (its affinity mask);
// at least 1.
int usable_cpus();

// Limits the process to the first n of the processors it was allowed to
// use when the limiter was made (its CPU affinity, for every thread it has
// then, and so for the threads they start), and restores that set. Where
// the system refuses, the process runs on as it was.
class CpuLimiter {
 public:
  CpuLimiter();
  ~CpuLimiter() { restore(); }
  CpuLimiter(const CpuLimiter&) = delete;
  CpuLimiter& operator=(const CpuLimiter&) = delete;

  // n at least the size of the set: the whole set.
  void limit(int n);
  void restore();

 private:
  cpu_set_t allowed_;
  int count_ = 0;  // processors in allowed_; 0: unknown, nothing is changed
  bool limited_ = false;
};

}  // namespace testkit::detail
