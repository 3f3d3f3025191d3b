// The framework's options on the real suite, tally.test, run from the
// module's directory: listing, processor counts, repetition, shuffling and
// a time limit that is not reached.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/process.hpp"
#include "tests/report_text.hpp"

namespace {

using testutil::RunResult;

const std::string kSuite = TALLY_TEST_EXE;
const std::string kModuleDir = std::string(TALLY_SOURCE_DIR) + "/tally";

RunResult run_suite(const std::vector<std::string>& args) { return testutil::run_process(kSuite, args, kModuleDir); }

using Lines = std::vector<std::string>;

TEST(RealSuite, ListPrintsTheMatchingTopLevelNamesInTableOrder) {
  const struct {
    const char* pattern;
    const char* out;
  } cases[] = {
      {".", "TestOperations\nTestCSV2Float\nTestRun\nBenchmarkRun\n"},
      {"Run$", "TestRun\nBenchmarkRun\n"},
      {"^Test", "TestOperations\nTestCSV2Float\nTestRun\n"},
      {"TestRun/RunAvg", ""},  // a top-level name has no "/"
      {"Nothing", ""},
  };
  for (const auto& c : cases) {
    const RunResult r = run_suite({std::string("-test.list=") + c.pattern});
    EXPECT_EQ(r.status, 0) << c.pattern;
    EXPECT_EQ(r.out, c.out) << c.pattern;
    EXPECT_EQ(r.err, "") << c.pattern;
  }
}

TEST(RealSuite, CpuListRunsTestsOncePerCountAndNamesBenchmarksByIt) {
  const RunResult r =
      run_suite({"-test.v", "-test.cpu=1,2", "-test.run=TestRun/RunAvg1File", "-test.bench=.", "-test.benchtime=1x"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(testutil::matching(r.out, R"(^--- PASS: (\S+) )"), (Lines{"TestRun", "TestRun"}));
  EXPECT_EQ(testutil::matching(r.out, R"(^    --- PASS: (\S+) )"),
            (Lines{"TestRun/RunAvg1File", "TestRun/RunAvg1File"}));
  EXPECT_EQ(testutil::matching(r.out, R"(^(BenchmarkRun\S*) *\t +1\t +[0-9.]+ ns/op$)"),
            (Lines{"BenchmarkRun", "BenchmarkRun-2"}));
  EXPECT_TRUE(r.out.ends_with("\nPASS\n")) << r.out;
}

TEST(RealSuite, CountRepeatsTestsAndSubtestsUnderTheSameNames) {
  const RunResult r =
      run_suite({"-test.v", "-test.count=2", "-test.run=TestOperations/SumData[01]|TestCSV2Float/Column2"});
  ASSERT_EQ(r.status, 0) << r.out;
  const Lines once = {"TestOperations", "TestOperations/SumData0", "TestOperations/SumData1", "TestCSV2Float",
                      "TestCSV2Float/Column2"};
  Lines twice = once;
  twice.insert(twice.end(), once.begin(), once.end());
  EXPECT_EQ(testutil::matching(r.out, R"(^=== RUN   (\S+)$)"), twice);
}

TEST(RealSuite, ShuffleWithASeedRunsEveryTestInAnOrderThatReplays) {
  const Lines table = {"TestOperations", "TestCSV2Float", "TestRun"};
  bool reordered = false;
  for (const char* seed : {"1", "2", "3", "-7"}) {
    SCOPED_TRACE(seed);
    const std::vector<std::string> args = {"-test.v", std::string("-test.shuffle=") + seed};
    const RunResult first = run_suite(args);
    const RunResult again = run_suite(args);
    ASSERT_EQ(first.status, 0) << first.out;
    EXPECT_TRUE(first.out.starts_with(std::string("-test.shuffle ") + seed + "\n")) << first.out;
    const Lines order = testutil::matching(first.out, R"(^--- PASS: (\S+) )");
    EXPECT_EQ(testutil::matching(again.out, R"(^--- PASS: (\S+) )"), order);
    Lines sorted = order;
    std::sort(sorted.begin(), sorted.end());
    Lines want = table;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(sorted, want);
    reordered = reordered || order != table;
  }
  EXPECT_TRUE(reordered) << "some seed changes the order";
}

TEST(RealSuite, ATimeoutThatIsNotReachedChangesNothing) {
  const RunResult r = run_suite({"-test.timeout=1m"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "PASS\n");
  EXPECT_EQ(r.err, "");
}

}  // namespace
