// Fuzz targets: their plain runs as tests, the fuzzing options, and the
// coverage-guided engine behind -test.fuzz (fuzz builds only).
//
// A plain run (no -test.fuzz) runs each selected fuzz target after the
// tests as a test of its own: every seed, as "<FuzzX>/seed#<i>", then every
// file of testdata/fuzz/<FuzzX>/ in the working directory, by name, as
// "<FuzzX>/<file>", each a subtest given the input's bytes. A subtest over
// a file that fails names the file. A file that cannot be read, and a
// folder in that directory, fail the target with the reason.
//
// -test.fuzz=REGEXP, after the tests have passed, fuzzes the one fuzz target
// whose name it matches with libFuzzer (LLVMFuzzerRunDriver) in a child
// process, for -test.fuzztime (a duration, or an input count "Nx"; without
// it, until a failure). Its corpus starts from the seeds and the files of
// testdata/fuzz/<FuzzX>/. Every three seconds a progress line goes to
// standard error, beside the engine's own:
//
//   fuzz: elapsed: 3s, execs: 120441 (40147/sec), corpus: 57 (12 new)
//
// When an input fails (a failure through its T, an escaping exception, a
// fatal signal, a sanitizer report, an input that runs longer than 10s),
// the input is minimized for -test.fuzzminimizetime (a duration or a count
// of tries; 60s by default), each try in a child process of its own, then
// written to testdata/fuzz/<FuzzX>/<16 hex digits of its FNV-1a hash>, and
// the target fails with the file's name and the command that replays it.
// Without the engine in the build the three options are refused.
#pragma once

#include <cstdio>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "testkit/shared/options.hpp"
#include "testkit/testkit.hpp"

namespace testkit::detail {

class Session;

class FuzzRunner {
 public:
  // The plain run of `target` as the test `t`, as described above.
  static void run_inputs(T& t, const InternalFuzzTarget& target);
  // -test.fuzz over `target`, reported as the test of that name; false
  // when it failed. `program` is the path the suite was started by.
  static bool fuzz(Session& session, const InternalFuzzTarget& target, std::string_view program);
  // Runs `fn` over `input` as the test `name` outside the report: its
  // messages go to session's listener; true when it failed. For the engine,
  // which runs every input so.
  static bool run_alone(Session& session, const std::string& name, const F::Function& fn, F::Input input);

 private:
  static void fuzz_as(T& t, const InternalFuzzTarget& target, std::string_view program, const Options& options);
};

// An input kept in testdata/fuzz/<target>/: the file's name, path and bytes.
struct KeptInput {
  std::string name;
  std::string path;
  std::string bytes;
};
// The inputs kept for the target that `t` runs, by name; each file that
// cannot be read, and each folder among them, fails `t` with the reason.
std::vector<KeptInput> kept_inputs(T& t, std::string_view target);

// Registers -test.fuzz, -test.fuzztime and -test.fuzzminimizetime, which
// are refused when this build has no fuzzing engine.
void register_fuzz_options(FlagSet& flags, Options& options);

// The target -test.fuzz names: `target` null when the option is not given;
// `ok` false, with the reason on `err`, when its pattern does not compile
// or does not match exactly one target.
struct FuzzChoice {
  const InternalFuzzTarget* target = nullptr;
  bool ok = true;
};
FuzzChoice choose_fuzz_target(std::string_view pattern, std::span<const InternalFuzzTarget> targets, std::FILE* err);

// After the tests: the outcome of the run so far, `tests_ok`, with the
// fuzzing of the chosen target when there is one and the tests passed.
bool fuzz_after_tests(Session& session, const FuzzChoice& choice, bool tests_ok, std::string_view program);

// The folder of the inputs kept for `target`, relative to the working
// directory: "testdata/fuzz/<name>".
std::string fuzz_inputs_dir(std::string_view target);

}  // namespace testkit::detail
