// -test.coverprofile: the run's raw LLVM coverage profile (coverage builds
// only: clang with -fprofile-instr-generate -fcoverage-mapping).
//
// The profile is the one the compiler's runtime writes, which
// `llvm-profdata merge` reads; it holds the counters of the whole process
// from its start. It is written when the process ends: at exit after a run
// that ended normally, and just before the process ends after a crash or at
// the time limit.
#pragma once

#include <cstdio>
#include <string>

namespace testkit::detail {

// Whether this build counts coverage.
bool have_coverage();

// Makes `path` the profile's file, once it could be created; false, with
// the reason on `err`, when it cannot.
bool start_coverage_profile(const std::string& path, std::FILE* err);

// Writes the profile now, if one was asked for: for a process about to end
// without running its exit handlers.
void write_coverage_profile() noexcept;

// In a process just forked (the tests' process under the supervisor): its
// profile's file named anew from LLVM_PROFILE_FILE, whose %p the runtime
// took from the parent when the program started, so that the two never
// write one file.
void rename_coverage_profile_after_fork() noexcept;

}  // namespace testkit::detail
