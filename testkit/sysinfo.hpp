// Facts about the machine for the benchmark header and processor counts.
#pragma once

#include <string>
#include <string_view>

namespace testkit::detail {

// The operating system and processor architecture, named as Go names them
// ("linux", "amd64", "arm64", ...).
std::string_view os_name();
std::string_view arch_name();

// The processor model from /proc/cpuinfo; empty when unknown.
std::string cpu_model();

// The number of processors this process may run on (its affinity mask);
// at least 1.
int usable_cpus();

}  // namespace testkit::detail
