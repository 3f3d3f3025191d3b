// -test.fuzz in the fuzz build: the engine finds the planted fault of the
// fixture in moments, keeps the minimized input under its hash and names
// the command that replays it, and the next plain run fails on that file.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "tests/process.hpp"
#include "tests/temp_dir.hpp"

namespace {

using testutil::RunResult;
using testutil::TempDir;

// Both runs share one temporary directory, because the engine writes its find under testdata/fuzz
// relative to the working directory and the plain run has to pick it up from there.
TEST(FuzzEngine, FindsKeepsAndReplaysThePlantedFault) {
  const TempDir dir;
  const RunResult found = testutil::run_process(
      FUZZ_SUITE_EXE, {"-test.fuzz=^FuzzPlanted$", "-test.fuzztime=60s", "-test.fuzzminimizetime=10s"}, dir.path());
  ASSERT_EQ(found.status, 1) << found.out << found.err;
  std::smatch m;
  // The first group is the path, the second the 16 hex digits of the file name. The match refers
  // into found.out, so found must stay alive and unchanged until both groups are copied out.
  ASSERT_TRUE(std::regex_search(found.out, m,
                                std::regex("failing input written to (testdata/fuzz/FuzzPlanted/([0-9a-f]{16}))\n")))
      << found.out;
  const std::string path = m[1];
  const std::string hash = m[2];
  // Minimized: nothing is left but the bytes that make it fail.
  EXPECT_EQ(testutil::read_file(dir.file(path)), "FUZ!");
  EXPECT_NE(found.out.find("    --- FAIL: FuzzPlanted/" + hash + " ("), std::string::npos) << found.out;
  EXPECT_NE(found.out.find("planted fault: \"FUZ!\"\n"), std::string::npos) << found.out;
  // The hash is anchored at both ends, so the printed command selects this one input of this one
  // target.
  const std::string replay = std::string(FUZZ_SUITE_EXE) + " -test.run='^FuzzPlanted$/^" + hash + "$'";
  EXPECT_NE(found.out.find("to re-run:\n        " + replay + "\n"), std::string::npos) << found.out;

  // No arguments are passed: the saved file alone must make an ordinary run fail and be named by
  // the same path.
  const RunResult plain = testutil::run_process(FUZZ_SUITE_EXE, {}, dir.path());
  EXPECT_EQ(plain.status, 1) << plain.out << plain.err;
  EXPECT_NE(plain.out.find("failing input: " + path + "\n"), std::string::npos) << plain.out;
}

// Here the input kills the process that runs it, yet the engine must survive to minimize it, save
// it and finish with status 1.
TEST(FuzzEngine, KeepsAnInputThatEndsTheProcess) {
  const TempDir dir;
  const RunResult found = testutil::run_process(
      FUZZ_SUITE_EXE, {"-test.fuzz=^FuzzCrashes$", "-test.fuzztime=60s", "-test.fuzzminimizetime=10s"}, dir.path());
  ASSERT_EQ(found.status, 1) << found.out << found.err;
  EXPECT_NE(found.out.find("the input ends the process with signal "), std::string::npos) << found.out;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(found.out, m,
                                std::regex("failing input written to (testdata/fuzz/FuzzCrashes/[0-9a-f]{16})\n")))
      << found.out;
  const std::string path = m[1];
  EXPECT_EQ(testutil::read_file(dir.file(path)), "CR!");

  // A plain run replays it, and it crashes there as any test would.
  const RunResult plain = testutil::run_process(FUZZ_SUITE_EXE, {"-test.run=FuzzCrashes"}, dir.path());
  // The plain run has no such protection: the crash ends it with status 2, where the reported
  // failure of the planted fault gave 1.
  EXPECT_EQ(plain.status, 2) << plain.out << plain.err;
  // Keeps what follows the last slash, the file name that also names the subtest.
  const std::string name = path.substr(path.rfind('/') + 1);
  EXPECT_NE(plain.err.find("running test: FuzzCrashes/" + name + "\n"), std::string::npos) << plain.err;
}

TEST(FuzzEngine, Options) {
  struct Case {
    std::string what;
    std::vector<std::string> args;
    int status;
    std::string err;  // a piece of standard error
  };
  // The patterns aren't anchored, so "Passes" finds FuzzPasses, while "Fuzz" matches three targets
  // and is refused. Status 0 means the time or count ran out with nothing found, 2 that the
  // options can't be used. Four seconds leave room for the progress line at three.
  const std::vector<Case> cases = {
      {"progress every few seconds", {"-test.fuzz=Passes", "-test.fuzztime=4s"}, 0, "fuzz: elapsed: 3s, execs: "},
      {"a count of inputs with nothing found", {"-test.fuzz=Passes", "-test.fuzztime=2000x"}, 0, "Done 2000 runs"},
      {"more than one target",
       {"-test.fuzz=Fuzz"},
       2,
       "testing: -test.fuzz must match one fuzz target; it matches FuzzPlanted FuzzCrashes FuzzPasses\n"},
      {"no target", {"-test.fuzz=Nothing"}, 2, "testing: -test.fuzz matches no fuzz target: \"Nothing\"\n"},
      {"a bad duration",
       {"-test.fuzz=Passes", "-test.fuzztime=soon"},
       2,
       "invalid value \"soon\" for flag -test.fuzztime: invalid duration\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new directory for every case keeps files saved by one from reaching the next.
    const TempDir dir;
    const RunResult r = testutil::run_process(FUZZ_SUITE_EXE, c.args, dir.path());
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }
}

}  // namespace
