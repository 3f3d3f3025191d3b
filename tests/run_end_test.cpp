// Every way a run ends, recorded alike in every report: an interruption by
// SIGINT, SIGTERM or SIGHUP at several moments (while the run is set up,
// between two tests, after the last one, inside a test and inside a
// benchmark), a report path that cannot be written, a crashed test's
// duration, and -test.list under -test.json. Each run gives its JSON stream
// (read by tests/data/json_events.py) and its JUnit file (validated by
// xmllint against the Ant schema and read by junitparser); what they say
// must agree with standard error and with the exit status.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "tests/process.hpp"
#include "tests/report_readers.hpp"
#include "tests/report_text.hpp"
#include "tests/temp_dir.hpp"

namespace {

using testutil::RunResult;
using testutil::TempDir;

// A run with -test.json and -test.junit, and what the readers make of it.
struct Reported {
  RunResult run;
  std::string events;              // json_events.py's event list, or its complaints
  std::string junit;               // junit_summary.py's summary, or xmllint's complaints
  std::vector<std::string> files;  // what the run left in its directory
};

void read_reports(const TempDir& dir, Reported& r) {
  testutil::write_file(dir.file("events.jsonl"), r.run.out);
  const RunResult events = reports::read_with("json_events.py", {dir.file("events.jsonl"), "events"});
  r.events = events.out + (events.status == 0 ? "" : "json_events.py: " + events.err);
  std::remove(dir.file("events.jsonl").c_str());
  r.files = dir.names();
  if (testutil::read_file(dir.file("report.xml")).empty()) return;
  const RunResult lint = testutil::run_process(
      reports::kXmllint, {"--noout", "--schema", reports::kData + "junit.xsd", dir.file("report.xml")});
  const RunResult summary = reports::read_with("junit_summary.py", {dir.file("report.xml")});
  r.junit = (lint.status == 0 ? "" : "xmllint: " + lint.err) + summary.out + summary.err;
}

// Runs `exe` with the reports in `dir`; `signals` (given) are sent once
// standard output holds `marker`, 0.2 s apart.
Reported run_interrupted(const TempDir& dir, const std::string& exe, const std::vector<std::string>& args,
                         const std::string& marker, const std::vector<std::string>& signals,
                         const testutil::EnvVars& env = {}) {
  // The program's words (under the emulator in a cross build) and its
  // arguments are the shell's $0, $1, ...
  std::vector<std::string> words = testutil::program_command(exe);
  words.insert(words.end(), args.begin(), args.end());
  std::string command = "\"$0\"";
  for (std::size_t i = 1; i < words.size(); ++i) command += " \"$" + std::to_string(i) + "\"";
  command += " -test.json -test.junit=" + dir.file("report.xml") + " >" + dir.file("out") + " 2>" + dir.file("err") +
             " & pid=$!\n";
  if (!marker.empty()) {
    command += "n=0; until grep -q -F '" + marker + "' " + dir.file("out") +
               " || [ $n -gt 2000 ]; do sleep 0.005; n=$((n+1)); done\n";
  }
  for (std::size_t i = 0; i < signals.size(); ++i)
    command += (i ? "sleep 0.2; " : "") + ("kill -" + signals[i]) + " $pid\n";
  command += "wait $pid; echo $? >" + dir.file("status") + "\n";
  std::vector<std::string> sh_args = {"-c", command};
  sh_args.insert(sh_args.end(), words.begin(), words.end());
  const RunResult sh = testutil::run_process("/bin/sh", sh_args, {}, env);
  Reported r;
  r.run.out = testutil::read_file(dir.file("out"));
  r.run.err = testutil::read_file(dir.file("err")) + sh.err;
  const std::string status = testutil::read_file(dir.file("status"));
  r.run.status = status.empty() ? -1 : std::stoi(status);
  for (const char* name : {"out", "err", "status"}) std::remove(dir.file(name).c_str());
  read_reports(dir, r);
  return r;
}

TEST(Interruption, EndsTheRunLikeATimeoutThenTheProcessByTheSameSignal) {
  ASSERT_TRUE(reports::readers_installed());
  const std::string crash = "example.com/crash";
  const struct {
    std::string what;
    std::vector<std::string> args;
    std::string marker;
    std::vector<std::string> signals;
    testutil::EnvVars env;
    int status;
    std::string first_line;
    std::vector<std::string> running;
    std::string events_tail;  // the JSON stream's last events
    std::string error_case;   // the JUnit testcase with the error
  } cases[] = {
      {"SIGTERM while the reports are being made: the run itself has the error",
       {"-test.run=TestPasses"},
       "",
       {},
       {{"CRASH_SUITE_EARLY_SIGTERM", "1"}},
       143,
       "interrupted: signal SIGTERM",
       {},
       "start\nfail\nend\n",
       "case " + crash + " classname=" + crash + " error message=\"interrupted: signal SIGTERM\" type=interrupted\n"},
      // A signal the test leaves pending reaches the runner's own thread
      // only when the tests run in the process that reports them.
      {"SIGTERM between two tests: the one before has passed, the next never starts, the run has the error",
       {"-test.run=TestTermOnReturn|TestAffinity", "-test.inprocess"},
       "",
       {},
       {},
       143,
       "interrupted: signal SIGTERM",
       {},
       "run TestTermOnReturn\npass TestTermOnReturn\nfail\nend\n",
       "case " + crash + " classname=" + crash + " error message=\"interrupted: signal SIGTERM\" type=interrupted\n"},
      {"SIGTERM after the last test: the reports are finished with the error on the run",
       {"-test.run=TestPasses|TestTermOnReturn", "-test.inprocess"},
       "",
       {},
       {},
       143,
       "interrupted: signal SIGTERM",
       {},
       "pass TestPasses\nrun TestTermOnReturn\npass TestTermOnReturn\nfail\nend\n",
       "case " + crash + " classname=" + crash + " error message=\"interrupted: signal SIGTERM\" type=interrupted\n"},
      {"SIGTERM inside a subtest that sleeps: it and its parent were running",
       {"-test.run=TestPasses|TestHang$", "-test.v"},
       "RUN   TestHang/Sleep",
       {"TERM"},
       {},
       143,
       "interrupted: signal SIGTERM",
       {"TestHang", "TestHang/Sleep"},
       "fail TestHang/Sleep\nfail TestHang\nfail\nend\n",
       "case TestHang/Sleep classname=TestHang error message=\"interrupted: signal SIGTERM\" type=interrupted\n"},
      {"SIGINT inside a benchmark",
       {"-test.run=^$", "-test.bench=Slow", "-test.benchtime=1m", "-test.cpu=1"},
       "\"run\",\"test\":\"BenchmarkSlow\"",
       {"INT"},
       {},
       130,
       "interrupted: signal SIGINT",
       {"BenchmarkSlow"},
       "fail BenchmarkSlow\nfail\nend\n",
       "case BenchmarkSlow classname=" + crash + " error message=\"interrupted: signal SIGINT\" type=interrupted\n"},
      {"SIGHUP to a test that blocks every signal: the watchdog ends the run without its stack",
       {"-test.run=TestHangDeaf"},
       "\"run\",\"test\":\"TestHangDeaf\"",
       {"HUP"},
       {},
       129,
       "interrupted: signal SIGHUP",
       {"TestHangDeaf"},
       "fail TestHangDeaf\nfail\nend\n",
       "case TestHangDeaf classname=" + crash + " error message=\"interrupted: signal SIGHUP\" type=interrupted\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const TempDir dir;
    const Reported r = run_interrupted(dir, reports::kCrash, c.args, c.marker, c.signals, c.env);
    EXPECT_EQ(r.run.status, c.status) << r.run.err;
    EXPECT_EQ(r.run.err.substr(0, r.run.err.find('\n')), c.first_line) << r.run.err;
    EXPECT_EQ(testutil::running_tests(r.run.err), c.running) << r.run.err;
    EXPECT_TRUE(r.events.ends_with(c.events_tail)) << r.events << "stream:\n" << r.run.out;
    EXPECT_EQ(r.events.find("json_events.py"), std::string::npos) << r.events;
    EXPECT_NE(r.junit.find(c.error_case), std::string::npos) << r.junit;
    EXPECT_NE(r.junit.find(" errors=1 "), std::string::npos) << r.junit;
    EXPECT_EQ(r.junit.find("xmllint"), std::string::npos) << r.junit;
    EXPECT_EQ(r.files, std::vector<std::string>{"report.xml"}) << "no temporary file stays";
  }
}

TEST(Interruption, ASecondSignalEndsTheProcessAtOnceAndLeavesNoTemporaryFile) {
  const TempDir dir;
  // In one process, the test blocks every signal, so the first interruption
  // waits a second for its stack; the second comes meanwhile.
  const Reported r = run_interrupted(dir, reports::kCrash, {"-test.run=TestHangDeaf", "-test.inprocess"},
                                     "\"run\",\"test\":\"TestHangDeaf\"", {"TERM", "INT"});
  EXPECT_EQ(r.run.status, 130) << r.run.err;
  EXPECT_TRUE(r.run.err.starts_with("interrupted: signal SIGTERM\n")) << r.run.err;
  EXPECT_EQ(r.files, std::vector<std::string>{}) << "the report was not finished, and nothing of it stays";
}

TEST(ReportPaths, APathThatCannotBeWrittenStopsTheRunBeforeAnyTest) {
  const TempDir dir;
  std::filesystem::create_directory(dir.file("a dir"));
  const struct {
    std::string option;
    std::string path;
    std::string reason;
  } cases[] = {
      {"-test.junit", "missing/r.xml", "No such file or directory"},
      {"-test.junit", "a dir", "Is a directory"},
      {"-test.cpuprofile", "missing/cpu.prof", "No such file or directory"},
      {"-test.cpuprofile", "a dir", "Is a directory"},
      {"-test.memprofile", "missing/mem.prof", "No such file or directory"},
      {"-test.memprofile", "a dir", "Is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.option + "=" + c.path);
    const RunResult r =
        testutil::run_process(reports::kFixture, {"-test.run=TestPass", c.option + "=" + dir.file(c.path)});
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_EQ(r.out, "") << "no test ran";
    EXPECT_NE(r.err.find(dir.file(c.path)), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(": " + c.reason + "\n"), std::string::npos) << r.err;
    EXPECT_EQ(dir.names(), std::vector<std::string>{"a dir"}) << "nothing is left behind";
  }
}

// "(0.30s)" in the text report, "elapsed":0.301234 in JSON, time="0.301234" in JUnit.
TEST(CrashedTest, HasTheSameDurationInEveryReport) {
  const TempDir dir;
  Reported r;
  r.run = testutil::run_process(reports::kCrash, {"-test.run=TestHang$", "-test.timeout=300ms", "-test.json",
                                                  "-test.junit=" + dir.file("report.xml")});
  ASSERT_EQ(r.run.status, 2) << r.run.err;
  std::smatch text;
  ASSERT_TRUE(std::regex_search(r.run.out, text, std::regex(R"(--- FAIL: TestHang/Sleep \(([0-9.]+)s\))")))
      << r.run.out;
  std::smatch json;
  ASSERT_TRUE(
      std::regex_search(r.run.out, json, std::regex(R"("event":"fail","test":"TestHang/Sleep","elapsed":([0-9.]+))")))
      << r.run.out;
  const std::string xml = testutil::read_file(dir.file("report.xml"));
  std::smatch junit;
  ASSERT_TRUE(std::regex_search(
      xml, junit, std::regex(R"re(<testcase name="TestHang/Sleep" classname="TestHang" time="([0-9.]+)")re")))
      << xml;
  EXPECT_EQ(junit[1], json[1]);
  // Two decimals of the same value, rounded half up as every report rounds.
  const long micros = std::lround(std::stod(json[1]) * 1e6);
  char two[32];
  std::snprintf(two, sizeof two, "%ld.%02ld", (micros + 5000) / 1000000, (micros + 5000) % 1000000 / 10000);
  EXPECT_EQ(text[1], two);
}

TEST(List, UnderJsonIsAStreamOfOutputEvents) {
  ASSERT_TRUE(reports::readers_installed());
  const RunResult plain = testutil::run_process(reports::kFixture, {"-test.list=Test"});
  const TempDir dir;
  Reported r;
  r.run = testutil::run_process(reports::kFixture, {"-test.list=Test", "-test.json"});
  EXPECT_EQ(r.run.status, 0);
  testutil::write_file(dir.file("events.jsonl"), r.run.out);
  const RunResult text = reports::read_with("json_events.py", {dir.file("events.jsonl")});
  EXPECT_EQ(text.status, 0) << text.err;
  EXPECT_EQ(text.out, plain.out);
  const RunResult events = reports::read_with("json_events.py", {dir.file("events.jsonl"), "events"});
  EXPECT_TRUE(events.out.starts_with("start\noutput\n") && events.out.ends_with("output\npass\nend\n")) << events.out;
}

}  // namespace
