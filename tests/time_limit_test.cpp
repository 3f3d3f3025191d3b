// The time limit holds however short it is: a run that lasts longer than
// -test.timeout always ends with the timeout report and status 2, also when
// its last test ends before the watchdog gets to look, and the reports for
// tools are finished all the same. Each case runs many times, because what
// it rules out is a race; no case depends on how fast the machine is (the
// runs last longer than their limits by far).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "tests/process.hpp"
#include "tests/report_readers.hpp"
#include "tests/temp_dir.hpp"

namespace {

using testutil::RunResult;
using testutil::TempDir;

constexpr int kRuns = 50;
const std::string kTimedOut = "timeout: test timed out after ";

struct Case {
  std::string what;
  std::string exe;
  std::string cwd;
  std::vector<std::string> args;
  std::string limit;  // as the report says it
  bool reports;       // also -test.json and -test.junit
};

TEST(TimeLimit, AlwaysHoldsHoweverShort) {
  const std::string module_dir = std::string(TALLY_SOURCE_DIR) + "/tally";
  const Case cases[] = {
      {"the suite, whose run takes a few milliseconds, under 1ns",
       TALLY_TEST_EXE,
       module_dir,
       {"-test.timeout=1ns"},
       "1ns",
       false},
      {"the same with both reports for tools",
       TALLY_TEST_EXE,
       module_dir,
       {"-test.timeout=1ns", "-test.v"},
       "1ns",
       true},
      {"a test of 20ms under 5ms", reports::kReport, "", {"-test.run=TestSleep", "-test.timeout=5ms"}, "5ms", false},
      {"the same with both reports for tools",
       reports::kReport,
       "",
       {"-test.run=TestSleep", "-test.timeout=5ms"},
       "5ms",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const TempDir dir;
    std::vector<std::string> args = c.args;
    if (c.reports) {
      args.emplace_back("-test.json");
      args.push_back("-test.junit=" + dir.file("report.xml"));
    }
    int held = 0;
    std::string first_miss;
    for (int i = 0; i < kRuns; ++i) {
      std::error_code ignored;
      std::filesystem::remove(dir.file("report.xml"), ignored);
      const RunResult r = testutil::run_process(c.exe, args, c.cwd);
      bool ok = r.status == 2 && r.err.starts_with(kTimedOut + c.limit + "\n");
      // The run never got to say how it ended.
      ok = ok && !r.out.ends_with("PASS\n") && !r.out.ends_with("FAIL\n");
      if (c.reports) {
        ok = ok && r.out.find("\"event\":\"end\"") != std::string::npos && r.out.ends_with("}\n");
        const std::string xml = testutil::read_file(dir.file("report.xml"));
        ok = ok && xml.ends_with("</testsuites>\n") && xml.find(kTimedOut + c.limit) != std::string::npos;
      }
      if (ok) {
        ++held;
      } else if (first_miss.empty()) {
        first_miss = "status " + std::to_string(r.status) + "\nstdout:\n" + r.out + "stderr:\n" + r.err;
      }
    }
    EXPECT_EQ(held, kRuns) << "the first run that missed it:\n" << first_miss;
  }
}

// The names of the tests that a line of `text` shows matching `re`'s group 1.
std::set<std::string> matching(const std::string& text, const std::regex& re) {
  std::set<std::string> names;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it) {
    names.insert((*it)[1]);
  }
  return names;
}

// A grid of limits on a suite of many short tests and on one that sleeps,
// each with both reports for tools. The suites pass when given the time,
// so every failure in a report is the limit's: the tests that the timeout
// report names as running are exactly those that JSON ends with "fail" and
// JUnit records as failed or with the error, and a limit that passes
// before any test starts leaves no test started and the error on the run.
TEST(TimeLimit, EveryReportNamesTheSameRunningTestsAcrossAGridOfLimits) {
  ASSERT_TRUE(reports::readers_installed());
  constexpr int kRepeats = 6;
  const std::string module_dir = std::string(TALLY_SOURCE_DIR) + "/tally";
  const struct {
    std::string exe;
    std::string cwd;
    std::vector<std::string> args;
    std::string suite;
  } suites[] = {{TALLY_TEST_EXE, module_dir, {"-test.v"}, "tally"},
                {reports::kReport, "", {"-test.run=TestSleep|TestPasses"}, "example.com/report"}};
  const std::vector<std::string> limits = {"1ns", "50µs", "1ms", "5ms", "20ms"};
  static const std::regex kRunning(R"(\n\t(\S+) \([^)]*\))");
  static const std::regex kJsonFail(R"(^fail (\S+)$)", std::regex::multiline);
  static const std::regex kJUnitBad(R"(^case (\S+) classname=\S+ (?:failure|error))", std::regex::multiline);
  for (const auto& suite : suites) {
    for (const std::string& limit : limits) {
      for (int i = 0; i < kRepeats; ++i) {
        SCOPED_TRACE(suite.suite + " under " + limit + ", run " + std::to_string(i));
        const TempDir dir;
        std::vector<std::string> args = suite.args;
        args.insert(args.end(), {"-test.timeout=" + limit, "-test.json", "-test.junit=" + dir.file("r.xml")});
        const RunResult r = testutil::run_process(suite.exe, args, suite.cwd);
        testutil::write_file(dir.file("e.jsonl"), r.out);
        const RunResult events = reports::read_with("json_events.py", {dir.file("e.jsonl"), "events"});
        const RunResult lint = testutil::run_process(
            reports::kXmllint, {"--noout", "--schema", reports::kData + "junit.xsd", dir.file("r.xml")});
        const RunResult junit = reports::read_with("junit_summary.py", {dir.file("r.xml")});
        ASSERT_EQ(events.status, 0) << events.err << r.out;
        ASSERT_EQ(lint.status, 0) << lint.err;
        ASSERT_EQ(junit.err, "");
        ASSERT_EQ(junit.out.find("bad:"), std::string::npos) << junit.out;
        if (r.status == 0) {
          EXPECT_NE(limit, "1ns");
          EXPECT_TRUE(events.out.ends_with("\npass\nend\n")) << events.out;
          EXPECT_NE(junit.out.find(" errors=0 "), std::string::npos) << junit.out;
          continue;
        }
        ASSERT_EQ(r.status, 2) << r.err;
        ASSERT_TRUE(r.err.starts_with(kTimedOut + limit + "\n")) << r.err;
        const std::string head = r.err.substr(0, r.err.find("stack of the test thread"));
        const std::set<std::string> running = matching(head, kRunning);
        EXPECT_EQ(matching(events.out, kJsonFail), running) << head << events.out;
        EXPECT_EQ(matching(junit.out, kJUnitBad), running.empty() ? std::set<std::string>{suite.suite} : running)
            << head << junit.out;
        EXPECT_NE(junit.out.find(" errors=1 "), std::string::npos) << junit.out;
        if (limit == "1ns") {
          EXPECT_EQ(events.out.find("\nrun "), std::string::npos) << "nothing started\n" << events.out;
        }
      }
    }
  }
}

// While an example runs, its standard output goes to a file and the reports
// to a copy of the real one, opened after the watchdog started: the
// watchdog, which finishes the reports, must write them to that copy too.
TEST(TimeLimit, ReportsEndWholeWhenTheLimitPassesInAnExample) {
  ASSERT_TRUE(reports::readers_installed());
  const TempDir dir;
  const RunResult r = testutil::run_process(
      reports::kCrash,
      {"-test.run=ExampleSleeps", "-test.timeout=100ms", "-test.json", "-test.junit=" + dir.file("r.xml")}, "");
  ASSERT_EQ(r.status, 2) << r.err;
  EXPECT_TRUE(r.err.starts_with(kTimedOut + "100ms\nrunning tests:\n\tExampleSleeps (")) << r.err;
  testutil::write_file(dir.file("e.jsonl"), r.out);
  const RunResult events = reports::read_with("json_events.py", {dir.file("e.jsonl"), "events"});
  ASSERT_EQ(events.status, 0) << events.err << r.out;
  EXPECT_TRUE(events.out.ends_with("fail ExampleSleeps\nfail\nend\n")) << events.out;
  const RunResult junit = reports::read_with("junit_summary.py", {dir.file("r.xml")});
  EXPECT_NE(junit.out.find("case ExampleSleeps classname=example.com/crash error message=\"" + kTimedOut + "100ms\""),
            std::string::npos)
      << junit.out << junit.err;
}

TEST(TimeLimit, ALimitBeyondTheClocksRangeIsNoLimit) {
  const std::string module_dir = std::string(TALLY_SOURCE_DIR) + "/tally";
  for (const std::string limit : {"2562047h40m", "2562047h47m16.854775807s"}) {
    SCOPED_TRACE(limit);
    const RunResult r = testutil::run_process(TALLY_TEST_EXE, {"-test.timeout=" + limit}, module_dir);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "PASS\n");
  }
}

}  // namespace
