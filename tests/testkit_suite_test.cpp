// The framework's options on the real suite, tally.test, run from the
// module's directory: listing, processor counts, repetition, shuffling and
// a time limit that is not reached; and its tests as CTest cases.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "tests/process.hpp"
#include "tests/report_text.hpp"
#include "tests/temp_dir.hpp"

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

// Each of the six orders of the suite's three tests comes from some seed:
// a shuffle that can only rotate the list, or leaves one place fixed, draws
// fewer. Sixty seeds leave a fair shuffle a chance of about 10^-4 to miss
// one, and the seeds are fixed, so the outcome is the same on every run.
TEST(RealSuite, ShuffleDrawsEveryOrderOfThreeTests) {
  std::set<Lines> orders;
  for (int seed = 1; seed <= 60 && orders.size() < 6; ++seed) {
    // No subtest runs: only the order of the tests matters here.
    const RunResult r = run_suite({"-test.v", "-test.run=/^$", "-test.shuffle=" + std::to_string(seed)});
    ASSERT_EQ(r.status, 0) << r.out;
    orders.insert(testutil::matching(r.out, R"(^--- PASS: (\S+) )"));
  }
  std::string seen;
  for (const Lines& order : orders) {
    for (const std::string& name : order) seen += name + " ";
    seen += "\n";
  }
  EXPECT_EQ(orders.size(), 6U) << seen;
}

TEST(RealSuite, ATimeoutThatIsNotReachedChangesNothing) {
  const RunResult r = run_suite({"-test.timeout=1m"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "PASS\n");
  EXPECT_EQ(r.err, "");
}

// CTest run on the suite's build directory alone, from a directory of its
// own: its logs do not mix with those of the CTest that runs this test.
class SuiteCases : public ::testing::Test {
 protected:
  void SetUp() override {
    testutil::write_file(dir_.file("CTestTestfile.cmake"), "subdirs(\"" TALLY_BINARY_DIR "/tally\")\n");
  }

  RunResult ctest(std::vector<std::string> args) {
    args.insert(args.begin(), {"--test-dir", dir_.path()});
    return testutil::run_process(CTEST_EXE, args, dir_.path());
  }

  const testutil::TempDir dir_;
};

// The words of a case's command as CTest's JSON shows them, folded.
std::string command_text(const std::vector<std::string>& words) {
  std::string text;
  for (const std::string& word : words) text.append(text.empty() ? "" : ", ").append("\"" + word + "\"");
  return text + " ";
}

// Each case once as it is and once per dispatch tier below the best, under
// the tier's name and with TALLY_DISPATCH set; in a cross build the
// emulator runs the suite.
TEST_F(SuiteCases, EachTestAndTheBenchmarkIsACaseRunFromTheModuleDirectory) {
  const RunResult r = ctest({"--show-only=json-v1"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The JSON with its white space folded, one object per case.
  const std::string json = std::regex_replace(r.out, std::regex(R"(\s+)"), " ");
  const std::regex one_case(
      R"re(\{ "command" : \[ ([^\]]*)\], "name" : "([^"]*)", "properties" : \[ (?:\{ "name" : "ENVIRONMENT", "value" : \[ "([^"]*)" \] \}, )?\{ "name" : "WORKING_DIRECTORY", "value" : "([^"]*)" \} \] \})re");
  const Lines tests = {"TestOperations", "TestCSV2Float", "TestRun", "BenchmarkRun"};
  Lines names;
  for (auto it = std::sregex_iterator(json.begin(), json.end(), one_case); it != std::sregex_iterator(); ++it) {
    const std::smatch& m = *it;
    names.push_back(m[2].str());
    std::string name = m[2].str();
    std::string environment;
    if (name.starts_with("dispatch.")) {
      const std::size_t slash = name.find('/');
      environment = "TALLY_DISPATCH=" + name.substr(std::string("dispatch.").size(), slash - 9);
      name.erase(0, slash + 1);
    }
    EXPECT_EQ(m[3].str(), environment) << m[2];
    EXPECT_EQ(m[4].str(), kModuleDir) << m[2];
    name.erase(0, std::string("tally.test/").size());
    std::vector<std::string> words = testutil::program_command(kSuite);
    if (name.starts_with("Benchmark")) {
      words.insert(words.end(), {"-test.run=^$", "-test.bench=^" + name + "$", "-test.benchtime=1x"});
    } else {
      words.push_back("-test.run=^" + name + "$");
    }
    EXPECT_EQ(m[1].str(), command_text(words)) << m[2];
  }
  Lines want;
  for (const std::string& test : tests) want.push_back("tally.test/" + test);
  for (const std::string tier : {TALLY_DISPATCH_TIERS}) {
    if (tier.empty()) continue;  // none below the best
    for (const std::string& test : tests)
      want.push_back(std::string("dispatch.").append(tier).append("/tally.test/").append(test));
  }
  EXPECT_EQ(names, want) << json;
}

TEST_F(SuiteCases, OneCaseRunsItsTestAlone) {
  const RunResult r = ctest({"-R", "^tally\\.test/TestRun$"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(std::regex_search(r.out, std::regex(R"(Test +#[0-9]+: tally\.test/TestRun \.+ +Passed)"))) << r.out;
  EXPECT_NE(r.out.find("100% tests passed, 0 tests failed out of 1\n"), std::string::npos) << r.out;
  // What the case runs, made verbose: TestRun and nothing else.
  const RunResult v = run_suite({"-test.run=^TestRun$", "-test.v"});
  EXPECT_EQ(testutil::matching(v.out, R"(^=== RUN   ([^/]+)$)"), (Lines{"TestRun"}));
}

}  // namespace
