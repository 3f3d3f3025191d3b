/*
 * Names the platform through the preprocessor, reads the processor model, counts the usable
 * processors, and narrows or restores the affinity of the process's threads. CpuLimiter takes the
 * starting mask in its constructor; limit() picks from that mask and restore() writes it back,
 * both through set_affinity(). The limited_ flag keeps restore() from touching the threads when no
 * limit is in force.
 */
#include "testkit/shared/sysinfo.hpp"

#include <dirent.h>
#include <sched.h>
#include <sys/types.h>

#include <cstdlib>
#include <fstream>
#include <thread>

namespace testkit::detail {

std::string_view os_name() {
#if defined(__linux__)
  return "linux";
#elif defined(__APPLE__)
  return "darwin";
#elif defined(__FreeBSD__)
  return "freebsd";
#else
  return "unknown";
#endif
}

std::string_view arch_name() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__i386__)
  return "386";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__arm__)
  return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#elif defined(__powerpc64__) && defined(__LITTLE_ENDIAN__)
  return "ppc64le";
#elif defined(__powerpc64__)
  return "ppc64";
#elif defined(__s390x__)
  return "s390x";
#elif defined(__loongarch64)
  return "loong64";
#elif defined(__mips64) && defined(__MIPSEL__)
  return "mips64le";
#elif defined(__mips64)
  return "mips64";
#else
  return "unknown";
#endif
}

std::string cpu_model() {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("model name", 0) != 0) continue;
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    // For "model name\t: X1" the colon is at 11 and the value starts at 13; a blank value ends the
    // search with an empty result.
    std::size_t start = line.find_first_not_of(" \t", colon + 1);
    if (start == std::string::npos) return {};
    std::size_t end = line.find_last_not_of(" \t\r");
    return line.substr(start, end + 1 - start);
  }
  return {};
}

int usable_cpus() {
#if defined(__linux__)
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
#endif
  // Reached when the mask cannot be read; hardware_concurrency() may itself give 0 for unknown,
  // hence the floor of 1.
  const unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? static_cast<int>(n) : 1;
}

namespace {

// Every thread of the process, or the calling one when they cannot be listed.
void set_affinity(const cpu_set_t& set) {
  // sched_setaffinity changes a single thread per call, so each thread listed here needs its own;
  // "." and ".." fail the number check below.
  DIR* dir = opendir("/proc/self/task");
  if (!dir) {
    sched_setaffinity(0, sizeof set, &set);
    return;
  }
  while (const dirent* e = readdir(dir)) {
    char* end = nullptr;
    const long tid = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0' || tid <= 0) continue;
    sched_setaffinity(static_cast<pid_t>(tid), sizeof set, &set);
  }
  closedir(dir);
}

}  // namespace

CpuLimiter::CpuLimiter() {
  CPU_ZERO(&allowed_);
  if (sched_getaffinity(0, sizeof allowed_, &allowed_) == 0) count_ = CPU_COUNT(&allowed_);
}

void CpuLimiter::limit(int n) {
  if (count_ == 0) return;
  if (n >= count_) {
    restore();
    return;
  }
  cpu_set_t set;
  CPU_ZERO(&set);
  int taken = 0;
  // Picks from allowed_, not the current mask, so a later call can widen again: with 2, 3, 6 and 7
  // allowed, limit(2) gives 2 and 3, then limit(3) adds 6.
  for (int cpu = 0; cpu < CPU_SETSIZE && taken < n; ++cpu) {
    if (CPU_ISSET(cpu, &allowed_)) {
      CPU_SET(cpu, &set);
      ++taken;
    }
  }
  set_affinity(set);
  limited_ = true;
}

void CpuLimiter::restore() {
  if (!limited_) return;
  set_affinity(allowed_);
  limited_ = false;
}

}  // namespace testkit::detail
