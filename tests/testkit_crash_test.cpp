// How a run ends when a test throws, dies of a signal or runs out of time,
// and how -test.cpu limits the processors: the crash fixture suite's
// standard output, standard error and exit status.
//
// In expected texts "{name}" stands for "crash_suite.cpp:<line>" of the
// fixture line marked "// @name". Crash reports hold stack traces and
// times, so standard error is matched against patterns in which "{time}"
// is the run's time on the last line, and "{trace}" the frames.
#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "tests/process.hpp"

namespace {

using testutil::RunResult;

const std::string kSuite = CRASH_SUITE_EXE;

// "crash_suite.cpp:<line>" of the fixture line with the marker "// @name".
std::string marker(std::string_view name) {
  std::ifstream in(std::string(TALLY_SOURCE_DIR) + "/tests/fixtures/crash_suite.cpp");
  std::string line;
  for (int n = 1; std::getline(in, line); ++n) {
    if (line.ends_with("// @" + std::string(name))) return "crash_suite.cpp:" + std::to_string(n);
  }
  ADD_FAILURE() << "no marker " << name;
  return {};
}

// `text` with each "{name}" replaced by the marker's location, except the
// names given in `keep`.
std::string expand(std::string text, const std::vector<std::string>& keep = {}) {
  for (std::size_t open = 0; (open = text.find('{', open)) != std::string::npos;) {
    const std::size_t close = text.find('}', open);
    const std::string name = text.substr(open + 1, close - open - 1);
    if (std::find(keep.begin(), keep.end(), name) != keep.end()) {
      open = close;
      continue;
    }
    text.replace(open, close + 1 - open, marker(name));
  }
  return text;
}

// A pattern from literal text with the placeholders {time}, {trace} and
// {secs} (a duration rounded to seconds, as "0s").
std::string pattern(std::string_view text) {
  std::string p = testutil::regex_escape(text);
  const std::pair<std::string, std::string> holes[] = {
      {testutil::regex_escape("{time}"), R"([0-9]+\.[0-9]{3}s)"},
      {testutil::regex_escape("{trace}"), R"((.+\n)+)"},
      {testutil::regex_escape("{secs}"), R"([0-9]+s)"},
  };
  for (const auto& [hole, re] : holes) {
    for (std::size_t at; (at = p.find(hole)) != std::string::npos;) p.replace(at, hole.size(), re);
  }
  return p;
}

// Result lines read "(0.00s)" whatever their duration.
std::string normalize(const std::string& out) {
  static const std::regex duration(R"(\(([0-9]+)\.[0-9]{2}s\)$)", std::regex::multiline);
  return std::regex_replace(out, duration, "(0.00s)");
}

RunResult run_suite(const std::vector<std::string>& args) {
  RunResult r = testutil::run_process(kSuite, args);
  r.out = normalize(r.out);
  return r;
}

struct CrashCase {
  std::string what;
  std::vector<std::string> args;
  std::string out;  // exact, after expand() and normalize()
  std::string err;  // a pattern()
};

void expect_crash(const CrashCase& c) {
  SCOPED_TRACE(c.what);
  const RunResult r = run_suite(c.args);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, expand(c.out));
  const std::string p = pattern(expand(c.err, {"time", "trace", "secs"}));
  EXPECT_TRUE(std::regex_match(r.err, std::regex(p))) << "stderr:\n" << r.err << "pattern:\n" << p;
}

const std::string kEarlierFailure = "--- FAIL: TestFails (0.00s)\n    {fails}: this one fails\n";

TEST(Crash, ExceptionsEndTheRunWithTheTestsRunningMarkedFailed) {
  const CrashCase cases[] = {
      {"a std::exception in a subtest: its message; earlier results and buffered messages stay",
       {"-test.run=TestFails|TestThrow"},
       kEarlierFailure + "--- FAIL: TestThrow (0.00s)\n"
                         "    --- FAIL: TestThrow/Before (0.00s)\n"
                         "        {before}: failed before the throw\n"
                         "    --- FAIL: TestThrow/Throws (0.00s)\n"
                         "        {throws}: about to throw\n",
       "panic: boom [recovered]\n\trunning test: TestThrow/Throws\nFAIL\texample.com/crash\t{time}\n"},
      {"verbose: the messages went out at once; the subtest after the throw never starts",
       {"-test.v", "-test.run=TestThrow"},
       "=== RUN   TestThrow\n"
       "=== RUN   TestThrow/Before\n"
       "    {before}: failed before the throw\n"
       "=== RUN   TestThrow/Throws\n"
       "    {throws}: about to throw\n"
       "--- FAIL: TestThrow (0.00s)\n"
       "    --- FAIL: TestThrow/Before (0.00s)\n"
       "    --- FAIL: TestThrow/Throws (0.00s)\n",
       "panic: boom [recovered]\n\trunning test: TestThrow/Throws\nFAIL\texample.com/crash\t{time}\n"},
      {"an exception of another type is named by its type",
       {"-test.run=TestThrowInt"},
       "--- FAIL: TestThrowInt (0.00s)\n",
       "panic: exception of type int [recovered]\n\trunning test: TestThrowInt\nFAIL\texample.com/crash\t{time}\n"},
      {"an example that throws",
       {"-test.run=ExampleThrows"},
       "--- FAIL: ExampleThrows (0.00s)\n",
       "panic: example gave up [recovered]\n\trunning test: ExampleThrows\nFAIL\texample.com/crash\t{time}\n"},
  };
  for (const CrashCase& c : cases) expect_crash(c);
}

TEST(Crash, ABenchmarkThatThrowsFailsAfterItsName) {
  const RunResult r = run_suite({"-test.run=^$", "-test.bench=Throw", "-test.cpu=1"});
  EXPECT_EQ(r.status, 2);
  // After the machine's header lines.
  EXPECT_TRUE(r.out.ends_with("\nBenchmarkThrow\t--- FAIL: BenchmarkThrow\n")) << r.out;
  const std::string p = pattern(
      "panic: benchmark gave up [recovered]\n\trunning test: BenchmarkThrow\nFAIL\texample.com/crash\t{time}\n");
  EXPECT_TRUE(std::regex_match(r.err, std::regex(p))) << r.err;
}

TEST(Crash, FatalSignalsAreReportedWithTheirNameAndAStackTrace) {
  const std::string trailer = "stack trace:\n{trace}FAIL\texample.com/crash\t{time}\n";
  const CrashCase cases[] = {
      {"a null write in a subtest, after a failed test: the fault's address, the faulting function",
       {"-test.run=TestFails|TestSegv"},
       kEarlierFailure + "--- FAIL: TestSegv (0.00s)\n"
                         "    --- FAIL: TestSegv/NullWrite (0.00s)\n"
                         "        {segv}: writing through a null pointer\n",
       "panic: runtime error: signal SIGSEGV (segmentation fault) [recovered]\n"
       "[signal SIGSEGV: code=0x1 addr=0x0]\n"
       "\trunning test: TestSegv/NullWrite\n" +
           trailer},
      {"abort()",
       {"-test.run=TestAbort"},
       "--- FAIL: TestAbort (0.00s)\n",
       "panic: runtime error: signal SIGABRT (aborted) [recovered]\n\trunning test: TestAbort\n" + trailer},
      {"SIGFPE raised",
       {"-test.run=TestFPE"},
       "--- FAIL: TestFPE (0.00s)\n",
       "panic: runtime error: signal SIGFPE (arithmetic exception) [recovered]\n\trunning test: TestFPE\n" + trailer},
      {"SIGILL raised",
       {"-test.run=TestIll"},
       "--- FAIL: TestIll (0.00s)\n",
       "panic: runtime error: signal SIGILL (illegal instruction) [recovered]\n\trunning test: TestIll\n" + trailer},
      {"SIGBUS raised",
       {"-test.run=TestBus"},
       "--- FAIL: TestBus (0.00s)\n",
       "panic: runtime error: signal SIGBUS (bus error) [recovered]\n\trunning test: TestBus\n" + trailer},
  };
  for (const CrashCase& c : cases) expect_crash(c);

  // The trace names the function that faulted.
  const RunResult r = run_suite({"-test.run=TestSegv"});
  EXPECT_NE(r.err.find("write_through_null"), std::string::npos) << r.err;
}

TEST(Crash, StackOverflowIsReportedToo) {
  const RunResult r = run_suite({"-test.run=TestOverflow"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "--- FAIL: TestOverflow (0.00s)\n");
  const std::string p = pattern(
      "panic: runtime error: signal SIGSEGV (segmentation fault) [recovered]\n"
      "[signal SIGSEGV: code=0x1 addr={addr}]\n\trunning test: TestOverflow\nstack trace:\n{trace}"
      "FAIL\texample.com/crash\t{time}\n");
  const std::string addr = testutil::regex_escape("{addr}");
  EXPECT_TRUE(std::regex_match(r.err, std::regex(std::string(p).replace(p.find(addr), addr.size(), "0x[0-9a-f]+"))))
      << r.err;
  // The recursion shows as one frame repeated, and the trace as cut.
  EXPECT_TRUE(
      std::regex_search(r.err, std::regex(R"(recurse_forever.*\n\t\.\.\. the frame above [0-9]+ more times\n)")))
      << r.err;
  EXPECT_NE(r.err.find("\t... outer frames not shown\n"), std::string::npos) << r.err;
}

TEST(Timeout, EndsTheRunWithTheRunningTestsAndHowLongTheyRan) {
  const CrashCase cases[] = {
      {"a subtest stuck in a blocking call: its stack is shown",
       {"-test.run=TestPasses|TestFails|TestHang", "-test.timeout=300ms"},
       kEarlierFailure + "--- FAIL: TestHang (0.00s)\n"
                         "    --- FAIL: TestHang/Sleep (0.00s)\n"
                         "        {hang}: going to sleep\n",
       "panic: test timed out after 300ms\n"
       "running tests:\n"
       "\tTestHang ({secs})\n"
       "\tTestHang/Sleep ({secs})\n"
       "stack trace:\n{trace}FAIL\texample.com/crash\t{time}\n"},
      {"a test that blocks every signal cannot show its stack, and still the run ends",
       {"-test.run=TestHangDeaf", "-test.timeout=100ms"},
       "",
       "panic: test timed out after 100ms\n"
       "running tests:\n"
       "\tTestHangDeaf ({secs})\n"
       "stack trace: unavailable (the test thread did not answer)\n"
       "FAIL\texample.com/crash\t{time}\n"},
  };
  for (const CrashCase& c : cases) expect_crash(c);

  const RunResult r = run_suite({"-test.run=TestHang", "-test.timeout=300ms"});
  EXPECT_NE(r.err.find("sleep"), std::string::npos) << "the trace shows the blocking call\n" << r.err;
}

TEST(Timeout, CoversBenchmarks) {
  const RunResult r =
      run_suite({"-test.run=^$", "-test.bench=Slow", "-test.benchtime=1m", "-test.cpu=1", "-test.timeout=300ms"});
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(r.out.ends_with("\nBenchmarkSlow\t--- FAIL: BenchmarkSlow\n")) << r.out;
  const std::string p = pattern(
      "panic: test timed out after 300ms\nrunning tests:\n\tBenchmarkSlow ({secs})\nstack trace:\n{trace}"
      "FAIL\texample.com/crash\t{time}\n");
  EXPECT_TRUE(std::regex_match(r.err, std::regex(p))) << r.err;
}

TEST(Timeout, ThatDoesNotFireLeavesTheRunAlone) {
  const RunResult r = run_suite({"-test.run=TestPasses", "-test.timeout=1m", "-test.v"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "=== RUN   TestPasses\n=== RUN   TestPasses/Ok\n--- PASS: TestPasses (0.00s)\n"
            "    --- PASS: TestPasses/Ok (0.00s)\nPASS\n");
  EXPECT_EQ(r.err, "");
}

// ---------------------------------------------------------------------------
// -test.cpu limits the processors.

int usable_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  return sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
}

TEST(Cpu, EachPassRunsOnAsManyProcessorsAsListedAndTheSetIsRestoredAfterwards) {
  const int all = usable_cpus();
  const int two = std::min(2, all);
  const RunResult r = run_suite({"-test.v", "-test.cpu=1,2,100000", "-test.run=TestAffinity|ExampleAffinityRestored"});
  const std::string line = marker("affinity") + ": cpus ";
  const auto pass = [&](int n) {
    return "=== RUN   TestAffinity\n    " + line + std::to_string(n) + ", in a new thread " + std::to_string(n) +
           "\n--- PASS: TestAffinity (0.00s)\n";
  };
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, pass(1) + pass(two) + pass(all) +
                       "=== RUN   ExampleAffinityRestored\n--- PASS: ExampleAffinityRestored (0.00s)\nPASS\n");
}

TEST(Cpu, BenchmarksAreLimitedPerMeasurementAndNamedByTheCount) {
  const int two = std::min(2, usable_cpus());
  const RunResult r = run_suite({"-test.cpu=1,2", "-test.run=^$", "-test.bench=Affinity", "-test.benchtime=1x"});
  EXPECT_EQ(r.status, 0);
  const std::string logged = "    " + marker("benchaffinity") + ": cpus ";
  const std::string p = R"((.+\n){3,4})"  // the header
                        "BenchmarkAffinity  \t       1\t +[0-9.]+ ns/op\n"
                        "--- BENCH: BenchmarkAffinity\n" +
                        testutil::regex_escape(logged) + "1\n" +
                        "BenchmarkAffinity-2\t       1\t +[0-9.]+ ns/op\n"
                        "--- BENCH: BenchmarkAffinity-2\n" +
                        testutil::regex_escape(logged) + std::to_string(two) + "\nPASS\n";
  EXPECT_TRUE(std::regex_match(r.out, std::regex(p))) << r.out << "pattern:\n" << p;
}

}  // namespace
