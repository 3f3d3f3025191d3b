// The profiles of a run: -test.cpuprofile (gperftools' CPU profiler) and
// -test.memprofile (the allocation sites that the allocation counter
// samples), both read with `google-pprof --text <program> <file>`.
//
// An allocation profile is in gperftools' heap-profile text format:
//
//   heap profile:      3:     1024 [   120:  2758656] @ heapprofile
//        2:      512 [    60:  1379328] @ 0x55d0c2a1b2c4 0x55d0c2a1a0f1 ...
//        ...
//
//   MAPPED_LIBRARIES:
//   <the process's /proc/self/maps>
//
// Each line after the header is a site, one distinct call stack of the
// allocations made by operator new while sampling was on: its allocations
// and bytes still in use when the run ended, then [all of its allocations
// and bytes], then its frames, innermost first (the first in the function
// that called operator new; return addresses, which the reader steps back
// into their calls). Sites come by bytes, most first. The header's figures
// are the sums of the sites' figures. At -test.memprofilerate=1 every
// allocation is a sample and the figures are exact; otherwise they are
// estimates (alloc.hpp), written as whole numbers. google-pprof shows the
// figures in use by default, and all allocations with --alloc_space or
// --alloc_objects. A run that crashes or times out writes neither profile
// whole.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "testkit/run/alloc.hpp"
#include "testkit/shared/options.hpp"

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
  // The CPU profiler's own folder goes with the profiles.
  void remove_cpu_dir();

  bool cpu_ = false;
  std::string cpu_path_;
  std::string cpu_file_;  // cpu_path_ from the folder the run started in
  std::string cpu_dir_;   // where the profiler writes; empty: none
  std::FILE* mem_ = nullptr;
  std::string mem_path_;
  std::uint64_t mem_rate_ = 0;
};

// The profiling options: -test.cpuprofile, -test.memprofile and its rate,
// -test.outputdir, -test.coverprofile in the coverage build, and those of
// profilers this build lacks, which refuse the run.
void register_profile_options(FlagSet& flags, Options& options);

// The files of the profiles that `options` ask for, each with what it is
// ("CPU profile", "memory profile"), as the run makes them.
struct ProfileFile {
  std::string_view what;
  std::string path;
};
std::vector<ProfileFile> profile_files(const Options& options);
// A profile's path as it is opened: a relative one in `dir` when given.
std::string profile_in_dir(const std::string& dir, const std::string& path);
// `path` from the folder this process is in now, for a file written at the
// end: a test that moves to another folder does not move it.
std::string profile_from_here(const std::string& path);

// The text of an allocation profile (see above) of `sample`, with `maps`
// (the text of /proc/self/maps) as its table of mapped objects.
std::string format_alloc_profile(const AllocSample& sample, std::string_view maps);

}  // namespace testkit::detail
