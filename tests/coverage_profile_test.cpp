// -test.coverprofile in the coverage build: the run's raw profile, which
// llvm-profdata merges and llvm-cov reads back with the reader's files among
// the executed ones, also after a failure, a crash or the time limit; and
// no other profile in the working directory, also when LLVM_PROFILE_FILE
// does not name one.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "tests/process.hpp"
#include "tests/temp_dir.hpp"

namespace {

using testutil::RunResult;
using testutil::TempDir;

// The executed lines of `source` (a path ending) in the LCOV text: its DA
// records with a count above zero.
int executed_lines(const std::string& lcov, const std::string& source) {
  const std::size_t file = lcov.find("SF:" + std::string(TALLY_SOURCE_DIR) + "/" + source + "\n");
  if (file == std::string::npos) return -1;
  const std::string record = lcov.substr(file, lcov.find("end_of_record", file) - file);
  int n = 0;
  const std::regex executed("\nDA:[0-9]+,[1-9][0-9]*");
  for (auto it = std::sregex_iterator(record.begin(), record.end(), executed); it != std::sregex_iterator(); ++it) ++n;
  return n;
}

TEST(CoverageProfile, WrittenForEveryEndOfARun) {
  struct Case {
    std::string what;
    std::string exe;
    std::vector<std::string> args;  // beside -test.coverprofile=<dir>/run.profraw
    std::string cwd;                // empty: a directory of its own, which must hold nothing else after the run
    int status;
    std::string source;  // a file whose lines the run executed
  };
  const std::vector<Case> cases = {
      {"the suite passes", TALLY_TEST_EXE, {}, TALLY_SOURCE_DIR "/tally", 0, "base/csv/reader.cpp"},
      {"a test fails", FIXTURE_SUITE_EXE, {"-test.run=TestNested"}, "", 1, "testkit/run/tests.cpp"},
      {"a test crashes", CRASH_SUITE_EXE, {"-test.run=TestSegv"}, "", 2, "testkit/run/crash.cpp"},
      {"the time limit",
       CRASH_SUITE_EXE,
       {"-test.run=TestHang$", "-test.timeout=300ms"},
       "",
       2,
       "testkit/run/crash.cpp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const TempDir dir;
    std::vector<std::string> args = c.args;
    args.push_back("-test.coverprofile=" + dir.file("run.profraw"));
    // An empty LLVM_PROFILE_FILE is taken for none.
    const RunResult r =
        testutil::run_process(c.exe, args, c.cwd.empty() ? dir.path() : c.cwd, {{"LLVM_PROFILE_FILE", ""}});
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    if (c.cwd.empty()) {
      std::vector<std::string> left;
      for (const auto& e : std::filesystem::directory_iterator(dir.path())) left.push_back(e.path().filename());
      EXPECT_EQ(left, std::vector<std::string>{"run.profraw"});
    }
    const RunResult merged =
        testutil::run_process(LLVM_PROFDATA_EXE, {"merge", "-o", dir.file("run.profdata"), dir.file("run.profraw")});
    ASSERT_EQ(merged.status, 0) << merged.err;
    const RunResult exported = testutil::run_process(
        LLVM_COV_EXE, {"export", "-format=lcov", "-instr-profile=" + dir.file("run.profdata"), c.exe});
    ASSERT_EQ(exported.status, 0) << exported.err;
    EXPECT_GT(executed_lines(exported.out, c.source), 0);
  }
}

TEST(CoverageProfile, RelativePathsInTheOutputDir) {
  const TempDir dir;
  const RunResult r = testutil::run_process(
      TALLY_TEST_EXE, {"-test.run=TestOperations", "-test.coverprofile=c.profraw", "-test.outputdir=" + dir.path()},
      TALLY_SOURCE_DIR "/tally");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(testutil::read_file(dir.file("c.profraw")).empty());
}

}  // namespace
