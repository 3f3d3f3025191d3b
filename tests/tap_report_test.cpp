// The -test.tap report as a TAP consumer reads it: npm's tap-parser, in
// strict mode (tests/data/tap_summary.cjs), gives every test point with its
// subtest level, and its verdict on the stream. Runs that pass, fail,
// skip, crash and time out; and the one rule for standard output: two
// reports that take it are refused.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/process.hpp"
#include "tests/report_readers.hpp"
#include "tests/temp_dir.hpp"

namespace {

using testutil::RunResult;
using testutil::TempDir;

// Runs a test program with a TAP report asked for, hands the captured stream to a separate parser,
// and compares the parser's summary with a hand-written one. run_tap does both steps and returns
// both results together, so that a case can check the program's exit status apart from the
// parser's reading of the stream. A table holds the runs; a second test takes command lines that
// ask for two reports on standard output.
struct Read {
  RunResult run;
  RunResult parsed;  // the parser's summary; its complaints on standard error
};

// The stream passes through a file in a directory that goes away on return. That is harmless,
// because the parser has finished by then and its output is held in the result.
Read run_tap(const std::string& exe, std::vector<std::string> args) {
  const TempDir dir;
  Read r;
  args.emplace_back("-test.tap");
  r.run = testutil::run_process(exe, args);
  testutil::write_file(dir.file("out.tap"), r.run.out);
  r.parsed =
      testutil::run_process(NODE_EXE, {reports::kData + "tap_summary.cjs", TAP_PARSER_MODULES, dir.file("out.tap")});
  return r;
}

TEST(TapReport, AConsumerReadsEveryTestPointAndTheVerdict) {
  // Loading the parser alone first turns a missing installation into one clear failure, instead of
  // a mismatch in each case.
  const RunResult probe =
      testutil::run_process(NODE_EXE, {"-e", std::string("require('") + TAP_PARSER_MODULES + "/tap-parser')"});
  ASSERT_EQ(probe.status, 0) << "npm's tap-parser is missing from " << TAP_PARSER_MODULES << ": run scripts/bootstrap\n"
                             << probe.err;
  // A summary line is indented two spaces for each level of nesting. The closing counts cover
  // top-level points: the first case has seven, of which TestNested and ExampleWrong fail, so
  // pass=5, and the skipped test is among those five.
  const struct {
    std::string what;
    std::string exe;
    std::vector<std::string> args;
    int status;
    std::string summary;
  } cases[] = {
      {"passes, subtests two levels deep, a skip with its reason, a fuzz target, examples, '#' escaped in names",
       reports::kFixture,
       {"-test.short"},
       1,
       "  ok 1 TestPass/First\n  ok 2 TestPass/Second\nok 1 TestPass\n"
       "  ok 1 TestNested/Ok\n    not ok 1 TestNested/Outer/Inner\n    not ok 2 TestNested/Outer/Fatal\n"
       "  not ok 2 TestNested/Outer\nnot ok 2 TestNested\n"
       "  ok 1 TestNames/x\n  ok 2 TestNames/x#01\n  ok 3 TestNames/x#02\n  ok 4 TestNames/with_space\n"
       "  ok 5 TestNames/#00\nok 3 TestNames\n"
       "ok 4 TestSkip # SKIP not in short mode\nok 5 FuzzNoInputs\nok 6 ExampleHello\nnot ok 7 ExampleWrong\n"
       "complete ok=false count=7 pass=5 fail=2 skip=1 plan=1..7 bailout=no\n"},
      {"benchmarks are test points too",
       reports::kReport,
       {"-test.run=TestPasses", "-test.bench=.", "-test.benchtime=1x"},
       0,
       "  ok 1 TestPasses/Quietly\nok 1 TestPasses\nok 2 BenchmarkLogs\n"
       "complete ok=true count=2 pass=2 fail=0 skip=0 plan=1..2 bailout=no\n"},
      {"nothing selected: an empty plan",
       reports::kFixture,
       {"-test.run=Nothing"},
       0,
       "complete ok=true count=0 pass=0 fail=0 skip=0 plan=1..0 bailout=no\n"},
      {"a crash: the running tests fail, innermost first, and the run bails out with the crash's first line",
       reports::kCrash,
       {"-test.run=TestThrow"},
       2,
       "  not ok 1 TestThrow/Before\n  not ok 2 TestThrow/Throws\nnot ok 1 TestThrow\n"
       "complete ok=false count=1 pass=0 fail=1 skip=0 plan=none "
       "bailout=\"crash: exception of type std::runtime_error, what(): boom\"\n"},
      {"a timeout",
       reports::kCrash,
       {"-test.run=TestPasses|TestHang", "-test.timeout=200ms"},
       2,
       "  ok 1 TestPasses/Ok\nok 1 TestPasses\n  not ok 1 TestHang/Sleep\nnot ok 2 TestHang\n"
       "complete ok=false count=2 pass=1 fail=1 skip=0 plan=none "
       "bailout=\"timeout: test timed out after 200ms\"\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Read r = run_tap(c.exe, c.args);
    EXPECT_EQ(r.run.status, c.status) << r.run.err;
    // Zero is expected even where tests failed: the verdict on the tests is in the summary's ok
    // field.
    EXPECT_EQ(r.parsed.status, 0) << r.parsed.err << "stream:\n" << r.run.out;
    EXPECT_EQ(r.parsed.out, c.summary) << "stream:\n" << r.run.out;
  }
}

TEST(TapReport, TwoReportsOnStandardOutputAreRefusedBeforeAnythingRuns) {
  // Both orders are tried, and -test.list is added to one, so that a mere listing is refused too.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"-test.tap", "-test.json"},
                                               std::vector<std::string>{"-test.json", "-test.tap", "-test.list=."}}) {
    const RunResult r = testutil::run_process(reports::kFixture, args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    // The text before the first colon must be the bare prefix.
    EXPECT_EQ(r.err.substr(0, r.err.find(':')), "testing") << r.err;
    EXPECT_NE(r.err.find("standard output"), std::string::npos) << r.err;
  }
  // Given as false, an option takes its report back.
  const RunResult r =
      testutil::run_process(reports::kFixture, {"-test.tap", "-test.json", "-test.tap=false", "-test.run=TestPass"});
  EXPECT_EQ(r.status, 0) << r.err;
  // With TAP withdrawn, the output must open with a JSON object.
  EXPECT_TRUE(r.out.starts_with("{\"time\":")) << r.out;
}

}  // namespace
