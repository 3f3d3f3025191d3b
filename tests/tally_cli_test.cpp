// The suite executable seen from outside: its report, its status, and how
// its tests react to changed input files.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "tests/process.hpp"
#include "tests/report_text.hpp"
#include "tests/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

// The suite is started as a separate process, so the tests below judge only its two output streams
// and its exit status.
const std::string kSuite = TALLY_TEST_EXE;
// Passed as the working directory of the suite, whose tests open their input by relative paths
// such as ./testdata/example.csv; started from elsewhere they would not find it.
const fs::path kModuleDir = fs::path(TALLY_SOURCE_DIR) / "tally";

// Durations vary from run to run, and line numbers with edits of the tests;
// the report's other bytes do not.
std::string without_durations(const std::string& report) {
  // Only locations in files ending in _test.cpp are rewritten, so "csv_test.cpp:41:" becomes
  // "csv_test.cpp:N:". The file name stays and is still compared.
  static const std::regex kLineNumber(R"(_test\.cpp:\d+:)");
  return std::regex_replace(testutil::zero_durations(report), kLineNumber, "_test.cpp:N:");
}

// Ends each line, the last one too, with a line feed, as the report does; an empty list gives an
// empty string.
std::string lines(std::initializer_list<const char*> ls) {
  std::string out;
  for (const char* l : ls) (out += l) += '\n';
  return out;
}

TEST(Suite, VerboseReportListsEverySubtestInOrder) {
  const auto r = testutil::run_process(kSuite, {"-test.v"}, kModuleDir.string());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // The whole output is compared, so a test or subtest that is added, renamed or moved in the
  // suite has to be changed here too. RUN lines come as the tests start. Results come once the
  // top-level test has ended, the parent's line before those of its subtests, which are indented
  // by four spaces.
  EXPECT_EQ(without_durations(r.out), lines({"=== RUN   TestOperations",
                                             "=== RUN   TestOperations/SumData0",
                                             "=== RUN   TestOperations/SumData1",
                                             "=== RUN   TestOperations/SumData2",
                                             "=== RUN   TestOperations/SumData3",
                                             "=== RUN   TestOperations/AvgData0",
                                             "=== RUN   TestOperations/AvgData1",
                                             "=== RUN   TestOperations/AvgData2",
                                             "=== RUN   TestOperations/AvgData3",
                                             "--- PASS: TestOperations (0.00s)",
                                             "    --- PASS: TestOperations/SumData0 (0.00s)",
                                             "    --- PASS: TestOperations/SumData1 (0.00s)",
                                             "    --- PASS: TestOperations/SumData2 (0.00s)",
                                             "    --- PASS: TestOperations/SumData3 (0.00s)",
                                             "    --- PASS: TestOperations/AvgData0 (0.00s)",
                                             "    --- PASS: TestOperations/AvgData1 (0.00s)",
                                             "    --- PASS: TestOperations/AvgData2 (0.00s)",
                                             "    --- PASS: TestOperations/AvgData3 (0.00s)",
                                             "=== RUN   TestCSV2Float",
                                             "=== RUN   TestCSV2Float/Column2",
                                             "=== RUN   TestCSV2Float/Column3",
                                             "=== RUN   TestCSV2Float/FailRead",
                                             "=== RUN   TestCSV2Float/FailedNotNumber",
                                             "=== RUN   TestCSV2Float/FailedInvalidColumn",
                                             "--- PASS: TestCSV2Float (0.00s)",
                                             "    --- PASS: TestCSV2Float/Column2 (0.00s)",
                                             "    --- PASS: TestCSV2Float/Column3 (0.00s)",
                                             "    --- PASS: TestCSV2Float/FailRead (0.00s)",
                                             "    --- PASS: TestCSV2Float/FailedNotNumber (0.00s)",
                                             "    --- PASS: TestCSV2Float/FailedInvalidColumn (0.00s)",
                                             "=== RUN   TestRun",
                                             "=== RUN   TestRun/RunAvg1File",
                                             "=== RUN   TestRun/RunAvgMultiFiles",
                                             "=== RUN   TestRun/RunFailRead",
                                             "=== RUN   TestRun/RunFailColumn",
                                             "=== RUN   TestRun/RunFailNoFiles",
                                             "=== RUN   TestRun/RunFailOperation",
                                             "--- PASS: TestRun (0.00s)",
                                             "    --- PASS: TestRun/RunAvg1File (0.00s)",
                                             "    --- PASS: TestRun/RunAvgMultiFiles (0.00s)",
                                             "    --- PASS: TestRun/RunFailRead (0.00s)",
                                             "    --- PASS: TestRun/RunFailColumn (0.00s)",
                                             "    --- PASS: TestRun/RunFailNoFiles (0.00s)",
                                             "    --- PASS: TestRun/RunFailOperation (0.00s)",
                                             "PASS"}));
}

TEST(Suite, QuietRunsAndEmptySelections) {
  struct Case {
    std::vector<std::string> args;
    const char* out;
    const char* err;
  };
  // The texts are compared as they are, because a quiet run that passes prints no durations or
  // locations. "Column" is searched for within the names and so finds Column2 and Column3, while
  // "^$" can match only an empty name. Selecting nothing is still a pass with status 0, and the
  // warning goes to standard error, so that standard output stays a plain PASS.
  const Case cases[] = {
      {{}, "PASS\n", ""},
      {{"-test.run=TestCSV2Float/Column"}, "PASS\n", ""},
      {{"-test.run=^$"}, "PASS\n", "testing: warning: no tests to run\n"},
      {{"-test.run=NoSuchTest"}, "PASS\n", "testing: warning: no tests to run\n"},
  };
  for (const auto& c : cases) {
    const auto r = testutil::run_process(kSuite, c.args, kModuleDir.string());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

// The suite linked with a csv2float that succeeds where it should fail:
// each case that expects an error reports the missing one, also to the
// "is" check, and the suite goes on with the next case and test.
TEST(Suite, ConversionThatNeverFailsIsReportedAndTheRunGoesOn) {
  const auto r = testutil::run_process(TALLY_SUCCEEDS_TEST_EXE, {}, kModuleDir.string());
  // Failed tests give status 1 and are reported on standard output; standard error stays empty.
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.err, "");
  // Without -test.v only failures are listed, with the parents that fail through them.
  // TestOperations, TestRun and the two Column cases pass and so do not appear.
  EXPECT_EQ(without_durations(r.out),
            lines({
                "--- FAIL: TestCSV2Float (0.00s)",
                "    --- FAIL: TestCSV2Float/FailRead (0.00s)",
                "        csv_test.cpp:N: expected error. Got nil instead",
                "        csv_test.cpp:N: Expected error \"timeout\", got %!q(<nil>) instead",
                "    --- FAIL: TestCSV2Float/FailedNotNumber (0.00s)",
                "        csv_test.cpp:N: expected error. Got nil instead",
                "        csv_test.cpp:N: Expected error \"Data is not numeric\", got %!q(<nil>) instead",
                "    --- FAIL: TestCSV2Float/FailedInvalidColumn (0.00s)",
                "        csv_test.cpp:N: expected error. Got nil instead",
                "        csv_test.cpp:N: Expected error \"Invalid column number\", got %!q(<nil>) instead",
                "FAIL",
            }));
  // The test after it ran, every case of it.
  const auto verbose = testutil::run_process(TALLY_SUCCEEDS_TEST_EXE, {"-test.v"}, kModuleDir.string());
  // The status is 1 here too, since -test.v changes what is printed and not what passes. The quiet
  // report cannot show that TestRun ran, because it leaves out tests that pass; hence this second
  // run.
  EXPECT_EQ(verbose.status, 1) << verbose.err;
  EXPECT_NE(
      without_durations(verbose.out).find("--- PASS: TestRun (0.00s)\n    --- PASS: TestRun/RunAvg1File (0.00s)\n"),
      std::string::npos)
      << verbose.out;
}

TEST(Suite, SelectsSubtestsPerLevel) {
  // The pattern is split at the slash and each part is searched for at its own level. "CSV2Float"
  // finds TestCSV2Float; "Failed" finds FailedNotNumber and FailedInvalidColumn but not FailRead,
  // which lacks the "ed".
  const auto r = testutil::run_process(kSuite, {"-test.v", "-test.run=CSV2Float/Failed"}, kModuleDir.string());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(without_durations(r.out),
            lines({"=== RUN   TestCSV2Float", "=== RUN   TestCSV2Float/FailedNotNumber",
                   "=== RUN   TestCSV2Float/FailedInvalidColumn", "--- PASS: TestCSV2Float (0.00s)",
                   "    --- PASS: TestCSV2Float/FailedNotNumber (0.00s)",
                   "    --- PASS: TestCSV2Float/FailedInvalidColumn (0.00s)", "PASS"}));
}

// A copy of the module's test input in a scratch directory, to be changed.
class Scratch : public ::testing::Test {
 protected:
  // The examples are copied because the suite expects fixed averages from them. The benchmark
  // input is written here instead, small and known, so the benchmark does not depend on the files
  // in the module's directory.
  void SetUp() override {
    fs::create_directories(dir_ / "testdata" / "benchmark");
    for (const char* f : {"example.csv", "example2.csv"}) {
      fs::copy_file(kModuleDir / "testdata" / f, dir_ / "testdata" / f);
    }
    // The second column spells its numbers in three ways: an integer (12), an exponent (-3.5e1,
    // which is -35) and a fraction (7.25).
    write("testdata/benchmark/a.csv", "IP Address,Requests,Response Time\n\t10.0.0.1,12,200\n\t10.0.0.2,-3.5e1,210\n");
    write("testdata/benchmark/b.csv", "IP Address,Requests,Response Time\n\t10.0.0.3,7.25,190\n");
  }
  // Replaces a file that exists already. The stream is a temporary, destroyed at the end of the
  // statement, so the text is flushed and the file closed before a suite is started on it.
  void write(const std::string& rel, const std::string& text) { std::ofstream(dir_ / rel, std::ios::binary) << text; }
  // Runs the suite in the scratch directory, where its relative paths lead to the copies.
  testutil::RunResult suite(const std::vector<std::string>& args) {
    return testutil::run_process(kSuite, args, dir_.string());
  }

  // Has to stay before dir_, which is initialized from it: members are initialized in the order of
  // their declaration. GoogleTest makes a new fixture object for each test, so no test sees
  // another's changes.
  const testutil::TempDir tmp_;
  const fs::path dir_ = tmp_.path();
};

TEST_F(Scratch, ChangedExampleFailsRunAvg1FileAndKeepsTheBenchmarkFromRunning) {
  // The single record leaves 230 as the only value of the third column, so the average of this
  // file alone becomes 230. The average over several files changes as well, because all their
  // values are taken together.
  write("testdata/example.csv", "IP Address,Requests,Response Time\n192.168.0.199,2056,230\n");
  // No -test.run is given, so the tests run before the benchmarks that "." selects.
  const auto r = suite({"-test.bench=."});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(without_durations(r.out),
            lines({"--- FAIL: TestRun (0.00s)", "    --- FAIL: TestRun/RunAvg1File (0.00s)",
                   "        main_test.cpp:N: Expected \"227.6\\n\", got \"230\\n\" instead",
                   "    --- FAIL: TestRun/RunAvgMultiFiles (0.00s)",
                   "        main_test.cpp:N: Expected \"233.84\\n\", got \"235.14285714285714\\n\" instead", "FAIL"}));
  // Neither a result nor the header that precedes the first one is printed: the failed tests end
  // the run before the benchmarks begin.
  EXPECT_EQ(r.out.find("Benchmark"), std::string::npos);
  EXPECT_EQ(r.out.find("goos:"), std::string::npos);
}

TEST_F(Scratch, MissingExampleShowsTheOpenError) {
  fs::remove(dir_ / "testdata" / "example.csv");
  const auto r = suite({"-test.run=TestRun/RunAvg1File"});
  EXPECT_EQ(r.status, 1);
  const char* const open_error =
      "        main_test.cpp:N: Unexpected error: \"cannot open file: open ./testdata/example.csv: "
      "no such file or directory\"";
  // The case goes on after the unexpected error and compares the output as well, which is empty
  // because a run that fails on a file writes nothing. Hence two messages for one cause.
  EXPECT_EQ(without_durations(r.out),
            lines({"--- FAIL: TestRun (0.00s)", "    --- FAIL: TestRun/RunAvg1File (0.00s)", open_error,
                   "        main_test.cpp:N: Expected \"227.6\\n\", got \"\" instead", "FAIL"}));
  // The cases that fail before opening any file still pass.
  const auto early = suite({"-test.run=TestRun/RunFail(Column|NoFiles|Operation)"});
  // The column, the empty file list and the operation are checked before a file is opened, so the
  // missing example does not matter to these cases. Failures would be on standard output, which is
  // why that is shown.
  EXPECT_EQ(early.status, 0) << early.out;
}

TEST_F(Scratch, NoBenchmarkFilesFailTheBenchmarkOnItsFirstRun) {
  fs::remove_all(dir_ / "testdata" / "benchmark");
  // With "^$" no test runs, so the removed directory is met by the benchmark alone and the status
  // is the benchmark's.
  const auto r = suite({"-test.run=^$", "-test.bench=."});
  EXPECT_EQ(r.status, 1);
  // A failed benchmark's line carries no duration, so only the line number of its message has to
  // be replaced.
  EXPECT_NE(without_durations(r.out).find("--- FAIL: BenchmarkRun\n    main_test.cpp:N: No input files\n"),
            std::string::npos)
      << r.out;
  // The line feed in front makes FAIL a line of its own; the end of some longer line would not do.
  EXPECT_TRUE(r.out.ends_with("\nFAIL\n")) << r.out;
  // "ns/op" stands in each benchmark result, so its absence shows that no measurement was reported
  // for the failed run.
  EXPECT_EQ(r.out.find("ns/op"), std::string::npos) << r.out;
}

TEST_F(Scratch, BenchmarkCountTarget) {
  // "3x" asks for exactly three iterations instead of a length of time, which makes the count in
  // the result predictable. -test.benchmem adds the B/op and allocs/op columns.
  const auto r = suite({"-test.run=^$", "-test.bench=Run", "-test.benchtime=3x", "-test.benchmem"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  // What depends on the machine is left open: the architecture, the measured numbers, the cpu
  // line, which is missing where the processor has no known name, and the "-N" suffix for the
  // number of processors. The count is fixed, with 3 set right in a field eight characters wide.
  static const std::regex kShape(
      "goos: linux\ngoarch: \\w+\npkg: tally\n(cpu: .+\n)?"
      "BenchmarkRun(-\\d+)?\t       3\t +\\d+ ns/op\t +\\d+ B/op\t +\\d+ allocs/op\nPASS\n");
  // regex_match has to cover the whole output, so an extra line before, between or after these
  // fails the test.
  EXPECT_TRUE(std::regex_match(r.out, kShape)) << r.out;
}

}  // namespace
