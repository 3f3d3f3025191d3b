// Nothing a test does makes the reports lie: the misbehaving tests of
// tests/fixtures/misbehave_suite.cpp, one per run, each run with every
// report and each report read by its real consumer (the JSON checker
// tests/data/json_events.py, xmllint with the JUnit schema and junitparser
// through tests/data/junit_summary.py, npm's tap-parser through
// tests/data/tap_summary.cjs). Per run: the status, or the signal that
// ended the process; the running test named on standard error; every
// report whole; nothing left behind (no temporary file beside the JUnit
// report, no process of the tests alive after the run).
//
// The runs that signals interrupt are started here with their standard
// output and error in files and in a process group of their own, so that a
// signal goes exactly to the process the user started (or to its group, as
// a terminal's Ctrl-C does) at a moment the fixture makes known: its tests
// that wait write their process ids to a file.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/process.hpp"
#include "tests/report_readers.hpp"
#include "tests/report_text.hpp"
#include "tests/temp_dir.hpp"

extern char** environ;

namespace {

using testutil::RunResult;
using testutil::TempDir;
using namespace std::chrono_literals;

const std::string kSuite = MISBEHAVE_SUITE_EXE;
const std::string kPkg = "example.com/misbehave";
const std::string kTrailer = "FAIL\t" + kPkg + "\t";

// ---------------------------------------------------------------------------
// Reading the reports.

// The JSON stream as the checker reads it.
struct JsonRead {
  std::string problems;  // the checker's complaints; empty when the stream is sound
  std::string events;    // one line per event, "output" events left out
  std::string outputs;   // the "output" texts put together
};

JsonRead read_json(const std::string& stream) {
  const TempDir dir;
  testutil::write_file(dir.file("events.jsonl"), stream);
  const RunResult events = reports::read_with("json_events.py", {dir.file("events.jsonl"), "events"});
  const RunResult text = reports::read_with("json_events.py", {dir.file("events.jsonl")});
  JsonRead r;
  r.problems = events.status == 0 ? "" : "json_events.py: " + events.err;
  std::istringstream lines(events.out);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("output")) r.events += line + "\n";
  }
  r.outputs = text.out;
  return r;
}

// The JUnit file as a CI tool reads it.
struct JUnitRead {
  std::string problems;  // xmllint's and junitparser's complaints, or that the file is missing
  std::string summary;   // junit_summary.py's lines
};

JUnitRead read_junit(const std::string& path) {
  JUnitRead r;
  if (!std::filesystem::exists(path)) {
    r.problems = "no file " + path;
    return r;
  }
  const RunResult lint =
      testutil::run_process(reports::kXmllint, {"--noout", "--schema", reports::kData + "junit.xsd", path});
  const RunResult summary = reports::read_with("junit_summary.py", {path});
  if (lint.status != 0) r.problems += "xmllint: " + lint.err;
  if (summary.status != 0 || !summary.err.empty()) r.problems += "junit_summary.py: " + summary.err;
  if (summary.out.find("bad:") != std::string::npos) r.problems += summary.out;
  r.summary = summary.out;
  return r;
}

// The suite's system-out or system-err.
std::string junit_stream(const std::string& path, const std::string& which) {
  return reports::read_with("junit_summary.py", {path, which}).out;
}

// The TAP stream as tap-parser reads it (its summary, and its
// complaints), and as Perl's TAP::Parser reads its top level.
struct TapRead {
  RunResult node;
  RunResult perl;
};

TapRead read_tap(const std::string& stream) {
  const TempDir dir;
  testutil::write_file(dir.file("out.tap"), stream);
  return {
      testutil::run_process(NODE_EXE, {reports::kData + "tap_summary.cjs", TAP_PARSER_MODULES, dir.file("out.tap")}),
      testutil::run_process(PERL_EXE, {reports::kData + "tap_summary.pl", dir.file("out.tap")})};
}

// Whether both TAP readers read the stream as `summary`, tap-parser's
// summary.
::testing::AssertionResult tap_reads_as(const TapRead& tap, const std::string& summary) {
  if (tap.node.status != 0 || tap.node.out != summary) {
    return ::testing::AssertionFailure() << "tap-parser read:\n"
                                         << tap.node.out << tap.node.err << "expected:\n"
                                         << summary;
  }
  if (tap.perl.status != 0 || tap.perl.out != testutil::top_level(summary)) {
    return ::testing::AssertionFailure() << "TAP::Parser read:\n"
                                         << tap.perl.out << tap.perl.err << "expected:\n"
                                         << testutil::top_level(summary);
  }
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult tap_parser_installed() {
  const RunResult probe =
      testutil::run_process(NODE_EXE, {"-e", std::string("require('") + TAP_PARSER_MODULES + "/tap-parser')"});
  if (probe.status == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "npm's tap-parser is missing from " << TAP_PARSER_MODULES
                                       << ": run scripts/bootstrap\n"
                                       << probe.err;
}

// `s` as a JSON string, as junit_summary.py prints a message (the texts
// here are ASCII without control characters).
std::string json_quoted(const std::string& s) {
  std::string out = "\"";
  for (const char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// junit_summary.py's line for a testcase with an error.
std::string junit_error(const std::string& test, const std::string& classname, const std::string& message,
                        const std::string& type) {
  return "case " + test + " classname=" + classname + " error message=" + json_quoted(message) + " type=" + type + "\n";
}

// The JSON events of a run of one test that fails, "output" events left
// out.
std::string one_failed_test(const std::string& test) {
  return "start\nrun " + test + "\nfail " + test + "\nfail\nend\n";
}

// Standard error without the emulator's own note on a signal that ended a
// program it ran ("qemu: uncaught target signal 11 ..."), which the test
// process's emulator writes where the process's standard error goes.
std::string program_err(const std::string& err) {
  if (!testutil::kEmulated) return err;
  return std::regex_replace(err, std::regex("(^|\n)qemu: uncaught target signal [^\n]*\n"), "$1");
}

// The JSON line of an output event of `test` whose text, in its JSON form,
// matches the regular expression `text`.
std::regex output_event(const std::string& test, const std::string& text) {
  return std::regex("\"event\":\"output\",\"test\":\"" + test + "\",\"output\":\"" + text + "\"}\n");
}

std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

// The first line with its addresses read as "0x?", which vary from run to
// run.
std::string without_addresses(const std::string& line) {
  return std::regex_replace(line, std::regex("0x[0-9a-f]+"), "0x?");
}

// The names under "running tests:" on standard error.
std::set<std::string> running_tests(const std::string& err) {
  const std::vector<std::string> names = testutil::running_tests(err);
  return {names.begin(), names.end()};
}

// The names of the tests that a line of `text` shows matching `re`'s group 1.
std::set<std::string> matching(const std::string& text, const std::string& re) {
  const std::vector<std::string> found = testutil::matching(text, re);
  return {found.begin(), found.end()};
}

// The seconds of the FAIL trailer that ends standard error, or -1.
double trailer_seconds(const std::string& err) {
  std::smatch m;
  static const std::regex kTrailerLine("(?:^|\n)FAIL\t[^\t\n]+\t([0-9]+\\.[0-9]+)s\n$");
  return std::regex_search(err, m, kTrailerLine) ? std::stod(m[1]) : -1;
}

// The seconds from the JSON stream's first event to its last, by their
// "time" stamps: how long after its start the stream was finished.
double json_span(const std::string& stream) {
  static const std::regex kTime(R"re(^\{"time":"\d{4}-\d\d-\d\dT(\d\d):(\d\d):(\d\d\.\d{6})Z")re");
  std::vector<double> times;
  std::istringstream lines(stream);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (std::regex_search(line, m, kTime))
      times.push_back(std::stod(m[1]) * 3600 + std::stod(m[2]) * 60 + std::stod(m[3]));
  }
  if (times.size() < 2) return -1;
  const double span = times.back() - times.front();
  return span < 0 ? span + 86400 : span;  // past midnight
}

// ---------------------------------------------------------------------------
// Processes that outlive the run.

// A process the fixture noted: its id, and whether it left the tests'
// process group.
struct Noted {
  pid_t pid;
  bool left_group;
};

// The processes in the file the fixture writes them to, a line each:
// "<pid>", or "<pid> left".
std::vector<Noted> noted(const std::string& path) {
  std::vector<Noted> found;
  std::istringstream in(testutil::read_file(path));
  for (std::string line; std::getline(in, line);) {
    const long pid = std::strtol(line.c_str(), nullptr, 10);
    if (pid > 0) found.push_back({static_cast<pid_t>(pid), line.ends_with(" left")});
  }
  return found;
}

// Whether a process may be made the subreaper of its descendants here, as
// the supervisor makes itself; qemu-user refuses it, and then a process
// that left the tests' process group is out of the supervisor's reach.
bool subreaper_available() {
  int on = 0;
  return ::prctl(PR_GET_CHILD_SUBREAPER, &on) == 0;
}

// Whether `pid` still runs: it exists and is not a zombie (a dead process
// whose parent has not reaped it yet runs nothing).
bool alive(pid_t pid) {
  if (::kill(pid, 0) != 0) return false;
  const std::string stat = testutil::read_file("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t paren = stat.rfind(')');
  return paren == std::string::npos || paren + 2 >= stat.size() || (stat[paren + 2] != 'Z' && stat[paren + 2] != 'X');
}

// The noted processes still alive a moment after the run ended (each is
// given up to 2 s to go); those found are killed, so that no test leaves
// them behind. Those that left the tests' process group are counted only
// where the supervisor can be their subreaper (elsewhere they are killed
// at once).
std::vector<pid_t> survivors(const std::string& pid_file) {
  std::vector<pid_t> left;
  const bool reaped = subreaper_available();
  for (const Noted& n : noted(pid_file)) {
    const bool counted = reaped || !n.left_group;
    const auto until = std::chrono::steady_clock::now() + 2s;
    while (counted && alive(n.pid) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    if (alive(n.pid)) {
      if (counted) left.push_back(n.pid);
      ::kill(n.pid, SIGKILL);
    }
  }
  return left;
}

// ---------------------------------------------------------------------------
// A run started in a process group of its own, with its standard output
// and error in files (or standard output another way), that the test can
// signal while it runs.

enum class Stdout { kFile, kDevFull, kClosed, kPipe };

class Started {
 public:
  Started(const std::vector<std::string>& args, const std::string& out, const std::string& err, Stdout how,
          const testutil::EnvVars& env = {})
      : out_(out), err_(err) {
    std::vector<std::string> words = testutil::program_command(kSuite);
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv = testutil::detail::pointers(words);
    std::vector<std::string> env_strings = testutil::detail::environment(env);
    std::vector<char*> envp = testutil::detail::pointers(env_strings);
    int pipe_fds[2] = {-1, -1};
    if (how == Stdout::kPipe && ::pipe2(pipe_fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    switch (how) {
      case Stdout::kFile:
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        break;
      case Stdout::kDevFull: posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/full", O_WRONLY, 0); break;
      case Stdout::kClosed: posix_spawn_file_actions_addclose(&actions, STDOUT_FILENO); break;
      case Stdout::kPipe: posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO); break;
    }
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    if (::posix_spawn(&pid_, argv[0], &actions, &attr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (pipe_fds[1] >= 0) ::close(pipe_fds[1]);
    pipe_ = pipe_fds[0];
  }
  Started(const Started&) = delete;
  Started& operator=(const Started&) = delete;
  ~Started() {
    if (pipe_ >= 0) ::close(pipe_);
    if (pid_ > 0 && !reaped_) {
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  bool started() const { return pid_ > 0; }
  // Whether the process has ended (it is reaped then).
  bool ended() {
    if (!reaped_ && pid_ > 0 && ::waitpid(pid_, &wstatus_, WNOHANG) == pid_) reaped_ = true;
    return reaped_;
  }
  void signal(int sig) const { ::kill(pid_, sig); }
  void signal_group(int sig) const { ::kill(-pid_, sig); }

  // Reads standard output (a pipe) up to its first line feed, then closes
  // it, as `| head -1` does.
  std::string read_line_and_close() {
    std::string line;
    const auto until = std::chrono::steady_clock::now() + 10s;
    char c = 0;
    while (pipe_ >= 0 && std::chrono::steady_clock::now() < until) {
      pollfd p{pipe_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      if (::read(pipe_, &c, 1) != 1) break;
      line += c;
      if (c == '\n') break;
    }
    if (pipe_ >= 0) ::close(pipe_);
    pipe_ = -1;
    return line;
  }

  // Waits for the end of the process (killing its group after `limit`);
  // what it wrote is read from the files.
  RunResult wait(std::chrono::milliseconds limit = 10s) {
    RunResult r;
    if (pid_ <= 0) {
      r.err = "cannot run " + kSuite;
      return r;
    }
    const auto until = std::chrono::steady_clock::now() + limit;
    bool killed = false;
    while (!reaped_) {
      const pid_t got = ::waitpid(pid_, &wstatus_, WNOHANG);
      if (got == pid_ || (got < 0 && errno != EINTR)) break;
      if (!killed && std::chrono::steady_clock::now() >= until) {
        ::kill(-pid_, SIGKILL);
        killed = true;
      }
      std::this_thread::sleep_for(2ms);
    }
    reaped_ = true;
    testutil::set_wait_status(r, wstatus_);
    r.out = testutil::read_file(out_);
    r.err = testutil::read_file(err_);
    if (killed) r.err += "\n[killed after " + std::to_string(limit.count()) + "ms]\n";
    return r;
  }

 private:
  std::string out_;
  std::string err_;
  pid_t pid_ = -1;
  int pipe_ = -1;
  bool reaped_ = false;
  int wstatus_ = 0;
};

// Waits up to 10 s for `ready`, while `run` has not ended.
template <typename F>
bool wait_for(Started& run, F ready) {
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!ready()) {
    if (run.ended() || std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// ---------------------------------------------------------------------------
// Every end of the tests' process is recorded.

struct EndCase {
  std::string what;
  std::string test;        // the innermost running test when the process ended
  std::string first_line;  // standard error's first line, a regular expression
  std::string out;         // the text report, exact (durations read "(0.00s)")
  std::string events;      // the JSON events, "output" events left out
  std::string tap;         // tap-parser's summary, "{bailout}" for standard error's first line
};

std::string supervisor_line(const std::string& how, const std::string& test) {
  return testutil::regex_escape("crash: the test process " + how + " while " + test + " was running");
}

TEST(SupervisedEnd, IsRecordedInEveryReportWithTheRunningTestNamed) {
  ASSERT_TRUE(reports::readers_installed());
  ASSERT_TRUE(tap_parser_installed());
  // Each run has a test that passes first, which keeps its result.
  const auto events = [](const std::string& test) {
    return "start\nrun TestQuick\npass TestQuick\nrun " + test + "\nfail " + test + "\nfail\nend\n";
  };
  const auto tap = [](const std::string& test) {
    return "ok 1 TestQuick\nnot ok 2 " + test +
           " --- duration_ms\ncomplete ok=false count=2 pass=1 fail=1 skip=0 bailout={bailout}\n";
  };
  const std::string killed = "was killed by signal ";
  const EndCase cases[] = {
      {"exit(0): no green run", "TestExit0", supervisor_line("exited with status 0", "TestExit0"),
       "--- FAIL: TestExit0 (0.00s)\n", events("TestExit0"), tap("TestExit0")},
      {"_exit(0), which runs no exit handlers", "TestExitNow", supervisor_line("exited with status 0", "TestExitNow"),
       "--- FAIL: TestExitNow (0.00s)\n", events("TestExitNow"), tap("TestExitNow")},
      {"exit(3): not the run's status", "TestExit3", supervisor_line("exited with status 3", "TestExit3"),
       "--- FAIL: TestExit3 (0.00s)\n", events("TestExit3"), tap("TestExit3")},
      {"exit in a subtest: the innermost test is named, its parent fails too", "TestExitInSubtest/Sub",
       supervisor_line("exited with status 0", "TestExitInSubtest/Sub"),
       "--- FAIL: TestExitInSubtest (0.00s)\n    --- FAIL: TestExitInSubtest/Sub (0.00s)\n",
       "start\nrun TestQuick\npass TestQuick\nrun TestExitInSubtest\nrun TestExitInSubtest/Sub\n"
       "fail TestExitInSubtest/Sub\nfail TestExitInSubtest\nfail\nend\n",
       "ok 1 TestQuick\n  not ok 1 TestExitInSubtest/Sub --- duration_ms\nnot ok 2 TestExitInSubtest --- duration_ms\n"
       "complete ok=false count=2 pass=1 fail=1 skip=0 bailout={bailout}\n"},
      {"a stack overflow in a thread of the test's own: the process's handler or the supervisor reports it",
       "TestThreadOverflow",
       "(crash: signal SIGSEGV \\(11, segmentation fault\\).*|" +
           supervisor_line(killed + "SIGSEGV (11, segmentation fault)", "TestThreadOverflow") + ")",
       "--- FAIL: TestThreadOverflow (0.00s)\n", events("TestThreadOverflow"), tap("TestThreadOverflow")},
      {"SIGKILL, as the out-of-memory killer sends it", "TestKill",
       supervisor_line(killed + "SIGKILL (9, killed)", "TestKill"), "--- FAIL: TestKill (0.00s)\n", events("TestKill"),
       tap("TestKill")},
      {"SIGALRM of alarm(1)", "TestAlarm",
       "crash: the test process was killed by signal SIGALRM \\(14, [a-z ]+\\) while TestAlarm was running",
       "--- FAIL: TestAlarm (0.00s)\n", events("TestAlarm"), tap("TestAlarm")},
      {"SIGXFSZ of a file written past the size limit", "TestFileSizeLimit",
       "crash: the test process was killed by signal SIGXFSZ \\(25, [a-z ]+\\) while TestFileSizeLimit was running",
       "--- FAIL: TestFileSizeLimit (0.00s)\n", events("TestFileSizeLimit"), tap("TestFileSizeLimit")},
      {"the pipe of the framework's events closed by the test, which goes on", "TestClosesDescriptors",
       "crash: the test process [^\\n]+ while TestClosesDescriptors was running",
       "--- FAIL: TestClosesDescriptors (0.00s)\n", events("TestClosesDescriptors"), tap("TestClosesDescriptors")},
      {"a null write after a printed line: the process's own report, and the line kept", "TestPrintThenCrash",
       testutil::regex_escape("crash: signal SIGSEGV (11, segmentation fault): address not mapped, at address 0x0"),
       "context\n--- FAIL: TestPrintThenCrash (0.00s)\n", events("TestPrintThenCrash"),
       "ok 1 TestQuick\n# context\nnot ok 2 TestPrintThenCrash --- duration_ms\n"
       "complete ok=false count=2 pass=1 fail=1 skip=0 bailout={bailout}\n"},
  };
  for (const EndCase& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string run = "-test.run=^TestQuick$|^" + c.test.substr(0, c.test.find('/')) + "$";

    // The text report, with standard output a pipe.
    RunResult text = testutil::run_process(kSuite, {run});
    text.err = program_err(text.err);
    EXPECT_EQ(text.status, 2) << text.err;
    EXPECT_EQ(text.signal, 0);
    EXPECT_EQ(testutil::zero_durations(text.out), c.out);
    // The supervisor's own report of an end is three lines; the process's
    // own crash report has a stack.
    const std::string stack = text.err.starts_with("crash: the test process ") ? "" : "(.*\n)*";
    const std::string err_pattern = c.first_line + "\n\trunning test: " + testutil::regex_escape(c.test) + "\n" +
                                    stack + testutil::regex_escape(kTrailer) + "[0-9]+\\.[0-9]{3}s\n";
    EXPECT_TRUE(std::regex_match(text.err, std::regex(err_pattern))) << text.err << "pattern:\n" << err_pattern;
    const std::string reported = first_line(text.err);

    // JSON and JUnit.
    const TempDir dir;
    RunResult both = testutil::run_process(kSuite, {run, "-test.json", "-test.junit=" + dir.file("report.xml")});
    both.err = program_err(both.err);
    EXPECT_EQ(both.status, 2) << both.err;
    EXPECT_EQ(both.signal, 0);
    const std::string reported_both = first_line(both.err);
    EXPECT_EQ(without_addresses(reported_both), without_addresses(reported));
    const JsonRead json = read_json(both.out);
    EXPECT_EQ(json.problems, "") << both.out;
    EXPECT_EQ(json.events, c.events) << both.out;
    EXPECT_EQ(testutil::zero_durations(json.outputs), c.out) << "the output texts are the text report";
    const JUnitRead junit = read_junit(dir.file("report.xml"));
    EXPECT_EQ(junit.problems, "");
    const std::string classname = c.test.find('/') == std::string::npos ? kPkg : c.test.substr(0, c.test.rfind('/'));
    EXPECT_NE(junit.summary.find(junit_error(c.test, classname, reported_both, "crash")), std::string::npos)
        << junit.summary;
    EXPECT_NE(junit.summary.find(" errors=1 "), std::string::npos) << junit.summary;
    EXPECT_NE(junit.summary.find("case TestQuick classname=" + kPkg + " passed\n"), std::string::npos) << junit.summary;
    EXPECT_EQ(dir.names(), std::vector<std::string>{"report.xml"}) << "no temporary file stays";

    // TAP.
    RunResult tap_run = testutil::run_process(kSuite, {run, "-test.tap"});
    tap_run.err = program_err(tap_run.err);
    EXPECT_EQ(tap_run.status, 2) << tap_run.err;
    std::string want_tap = c.tap;
    EXPECT_EQ(without_addresses(first_line(tap_run.err)), without_addresses(reported));
    want_tap.replace(want_tap.find("{bailout}"), 9, json_quoted(first_line(tap_run.err)));
    EXPECT_TRUE(tap_reads_as(read_tap(tap_run.out), want_tap)) << "stream:\n" << tap_run.out;
  }
}

// An exit handler that ends the process with another status than the run's,
// once every test has passed: the run is failed with the report of that
// end, no test is named, and the JUnit error is the run's own.
TEST(SupervisedEnd, AnEndOtherThanTheRunsAfterItEndedFailsTheRun) {
  ASSERT_TRUE(reports::readers_installed());
  ASSERT_TRUE(tap_parser_installed());
  const std::string run = "-test.run=^TestExitHandler$";
  const std::string line = "crash: the test process exited with status 3 after the run ended";
  const RunResult text = testutil::run_process(kSuite, {run});
  EXPECT_EQ(text.status, 2) << text.err;
  EXPECT_EQ(text.out, "") << "no PASS line";
  EXPECT_TRUE(
      std::regex_match(text.err, std::regex(testutil::regex_escape(line + "\n" + kTrailer) + "[0-9]+\\.[0-9]{3}s\n")))
      << text.err;

  const TempDir dir;
  const RunResult both = testutil::run_process(kSuite, {run, "-test.json", "-test.junit=" + dir.file("report.xml")});
  EXPECT_EQ(both.status, 2) << both.err;
  const JsonRead json = read_json(both.out);
  EXPECT_EQ(json.problems, "") << both.out;
  EXPECT_EQ(json.events, "start\nrun TestExitHandler\npass TestExitHandler\nfail\nend\n") << both.out;
  const JUnitRead junit = read_junit(dir.file("report.xml"));
  EXPECT_EQ(junit.problems, "");
  EXPECT_NE(junit.summary.find("case TestExitHandler classname=" + kPkg + " passed\n"), std::string::npos)
      << junit.summary;
  EXPECT_NE(junit.summary.find(junit_error(kPkg, kPkg, line, "crash")), std::string::npos) << junit.summary;
  EXPECT_EQ(dir.names(), std::vector<std::string>{"report.xml"});

  const RunResult tap_run = testutil::run_process(kSuite, {run, "-test.tap"});
  EXPECT_EQ(tap_run.status, 2) << tap_run.err;
  EXPECT_TRUE(tap_reads_as(read_tap(tap_run.out),
                           "ok 1 TestExitHandler\ncomplete ok=false count=1 pass=1 fail=0 skip=0 "
                           "bailout=" +
                               json_quoted(line) + "\n"))
      << "stream:\n"
      << tap_run.out;
}

// A test that replaces its process's image (exec): with a program that
// prints and exits, or with the suite's own program, given the same
// arguments (which would run the test that execs again, and again) or a
// selection of a test that passes. The program cannot pose as the tests'
// process: the end is that process's crash, what the program printed is
// the test's output, and a copy of the suite runs nothing (it would write
// the user's report files, and leave their temporary files behind when the
// run's end kills it). Under an emulator a program for this build's
// processor cannot be exec'd, and the copies are left out.
TEST(SupervisedEnd, AProgramATestExecsInItsPlaceCannotPoseAsTheTestsProcess) {
  ASSERT_TRUE(reports::readers_installed());
  ASSERT_TRUE(tap_parser_installed());
  const struct {
    std::string what;
    std::string test;
    std::string end;      // how the test process ended
    std::string printed;  // what the program printed, a line
    bool copy;            // the suite's own program
  } cases[] = {
      {"a program that prints and exits", "TestExecEcho", "exited with status 0", "from echo\n", false},
      {"the suite with the same arguments", "TestExecSelf", "exited with status 2", "", true},
      {"the suite with a passing test selected", "TestExecSelfPassing", "exited with status 2", "", true},
  };
  for (const auto& c : cases) {
    if (c.copy && testutil::kEmulated) continue;
    SCOPED_TRACE(c.what);
    const std::string run = "-test.run=^TestQuick$|^" + c.test + "$";
    const std::string line = "crash: the test process " + c.end + " while " + c.test + " was running";
    const std::string out = c.printed + "--- FAIL: " + c.test + " (0.00s)\n";

    const RunResult text = testutil::run_process(kSuite, {run});
    EXPECT_EQ(text.status, 2) << text.err;
    EXPECT_EQ(text.signal, 0);
    EXPECT_EQ(testutil::zero_durations(text.out), out);
    std::string end = line;
    end += "\n\trunning test: " + c.test + "\n" + kTrailer;
    EXPECT_TRUE(
        std::regex_search(text.err, std::regex("(^|\n)" + testutil::regex_escape(end) + "[0-9]+\\.[0-9]{3}s\n$")))
        << text.err;

    const TempDir dir;
    const RunResult both = testutil::run_process(kSuite, {run, "-test.json", "-test.junit=" + dir.file("report.xml")});
    EXPECT_EQ(both.status, 2) << both.err;
    const JsonRead json = read_json(both.out);
    EXPECT_EQ(json.problems, "") << both.out;
    EXPECT_EQ(json.events, "start\nrun TestQuick\npass TestQuick\nrun " + c.test + "\nfail " + c.test + "\nfail\nend\n")
        << both.out;
    EXPECT_EQ(testutil::zero_durations(json.outputs), out) << "the output texts are the text report";
    const JUnitRead junit = read_junit(dir.file("report.xml"));
    EXPECT_EQ(junit.problems, "");
    EXPECT_NE(junit.summary.find(junit_error(c.test, kPkg, line, "crash")), std::string::npos) << junit.summary;
    EXPECT_NE(junit.summary.find("case TestQuick classname=" + kPkg + " passed\n"), std::string::npos) << junit.summary;
    EXPECT_EQ(dir.names(), std::vector<std::string>{"report.xml"}) << "no temporary file stays";

    const RunResult tap_run = testutil::run_process(kSuite, {run, "-test.tap"});
    EXPECT_EQ(tap_run.status, 2) << tap_run.err;
    const std::string comment = c.printed.empty() ? "" : "# " + c.printed;
    EXPECT_TRUE(tap_reads_as(read_tap(tap_run.out), "ok 1 TestQuick\n" + comment + "not ok 2 " + c.test +
                                                        " --- duration_ms\ncomplete ok=false count=2 pass=1 fail=1 "
                                                        "skip=0 bailout=" +
                                                        json_quoted(line) + "\n"))
        << "stream:\n"
        << tap_run.out;
  }
}

// A test leaves a thread that reports a failure, or starts a subtest,
// through the test's handle once the test has returned (and passed), while
// the next test runs: the failure is neither lost nor counted into the test
// that runs then, which did not fail, and no subtest runs inside it; the
// run ends as a crash that names the call and shows the thread's stack.
TEST(SupervisedEnd, AHandleUsedOnAnotherThreadEndsTheRunAsACrash) {
  ASSERT_TRUE(reports::readers_installed());
  ASSERT_TRUE(tap_parser_installed());
  const struct {
    std::string test;
    std::string call;  // what the report names
  } cases[] = {
      {"TestErrorfFromThread", testutil::expand("{fromthread}") + ": from another thread"},
      {"TestRunFromThread", "run()"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.test);
    const std::string run = "-test.run=^TestQuick$|^" + c.test + "$|^TestPause$";
    const std::string line = "crash: a test's handle was used on a thread other than the tests': " + c.call;

    const RunResult text = testutil::run_process(kSuite, {run});
    EXPECT_EQ(text.status, 2) << text.err;
    EXPECT_EQ(testutil::zero_durations(text.out), "--- FAIL: TestPause (0.00s)\n");
    EXPECT_TRUE(text.err.starts_with(line + "\n\trunning test: TestPause\nstack of that thread:\n\t#0 ")) << text.err;
    EXPECT_NE(text.err.find(c.test), std::string::npos) << "the stack shows whose thread it is\n" << text.err;
    EXPECT_GE(trailer_seconds(text.err), 0) << text.err;

    const TempDir dir;
    const RunResult both = testutil::run_process(kSuite, {run, "-test.json", "-test.junit=" + dir.file("report.xml")});
    EXPECT_EQ(both.status, 2) << both.err;
    const JsonRead json = read_json(both.out);
    EXPECT_EQ(json.problems, "") << both.out;
    EXPECT_EQ(json.events, "start\nrun TestQuick\npass TestQuick\nrun " + c.test + "\npass " + c.test +
                               "\nrun TestPause\nfail TestPause\nfail\nend\n")
        << both.out;
    const JUnitRead junit = read_junit(dir.file("report.xml"));
    EXPECT_EQ(junit.problems, "");
    EXPECT_NE(junit.summary.find(junit_error("TestPause", kPkg, line, "crash")), std::string::npos) << junit.summary;
    EXPECT_EQ(dir.names(), std::vector<std::string>{"report.xml"});

    const RunResult tap_run = testutil::run_process(kSuite, {run, "-test.tap"});
    EXPECT_EQ(tap_run.status, 2) << tap_run.err;
    EXPECT_TRUE(tap_reads_as(read_tap(tap_run.out), "ok 1 TestQuick\nok 2 " + c.test +
                                                        "\nnot ok 3 TestPause --- duration_ms\n"
                                                        "complete ok=false count=3 pass=2 fail=1 skip=0 bailout=" +
                                                        json_quoted(line) + "\n"))
        << "stream:\n"
        << tap_run.out;
  }
}

// ---------------------------------------------------------------------------
// What a test does to processes and descriptors beyond its own.

// The run's end ends what the tests left, and nothing of the program's
// own: a process the program started before the run (the fixture's main
// wants it back alive and unreaped) outlives a run whose test leaves a
// daemon behind.
TEST(SupervisedReach, TheProgramsOwnChildrenOutliveTheRun) {
  const TempDir scratch;
  const std::string pid_file = scratch.file("pids");
  const RunResult r = testutil::run_process(kSuite, {"-test.run=^TestLeavesDaemon$"}, {},
                                            {{"MISBEHAVE_PIDS", pid_file}, {"MISBEHAVE_OWN_CHILD", "1"}}, 20s);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(survivors(pid_file), std::vector<pid_t>{}) << "the test's daemon outlived the run";
}

// A test that forks without exec (the copy goes on with the run, fails, or
// exits), leaves a process of its own holding the output pipes (also one
// that left the tests' process group, as a daemon does), or writes
// into or replaces every descriptor it has: the reports are those of the
// tests' own process, whole and well formed (bytes that are no frame end
// the run as the test process's crash), the run ends when that
// process ends, and nothing of it is left behind. Each run repeats its
// tests once (-test.count=2), so that a copy has tests to go on with.
TEST(SupervisedReach, NothingATestDoesBeyondItsProcessMakesAReportLie) {
  ASSERT_TRUE(reports::readers_installed());
  const auto passed_twice = [](const std::string& test) {
    const std::string once = "run TestPrintLine\npass TestPrintLine\nrun " + test + "\npass " + test + "\n";
    return "start\n" + once + once + "pass\nend\n";
  };
  const auto crashed = [](const std::string& test) {
    return "start\nrun TestPrintLine\npass TestPrintLine\nrun " + test + "\nfail " + test + "\nfail\nend\n";
  };
  const struct {
    std::string what;
    std::string test;
    int status;
    std::string first_line;  // standard error's, a regular expression; empty: standard error is empty
    std::string events;      // the JSON events, "output" events left out
  } cases[] = {
      {"a fork whose copy returns from the test and goes on with the run", "TestForks", 0, "",
       passed_twice("TestForks")},
      {"a fork whose copy prints and fails where the test passes", "TestForksAndFails", 0, "",
       passed_twice("TestForksAndFails")},
      {"a fork whose copy exits through the exit handlers", "TestForksAndExits", 0, "",
       passed_twice("TestForksAndExits")},
      {"a passing test that leaves a process of its own holding standard output and error", "TestLeavesChild", 0, "",
       passed_twice("TestLeavesChild")},
      {"a passing test that leaves a daemon (a session of its own, reparented): it ends with the run",
       "TestLeavesDaemon", 0, "", passed_twice("TestLeavesDaemon")},
      {"a passing test that leaves a process of its own in another process group", "TestLeavesGroup", 0, "",
       passed_twice("TestLeavesGroup")},
      {"a passing test that makes itself the subreaper of the daemon it leaves, which is reparented to it",
       "TestSubreaperLeaves", 0, "", passed_twice("TestSubreaperLeaves")},
      {"a test that leaves a daemon and crashes", "TestDaemonThenCrash", 2,
       "crash: signal SIGSEGV \\(11, segmentation fault\\).*", crashed("TestDaemonThenCrash")},
      {"bytes that are no frame written into every descriptor: the supervisor's report files are out of reach",
       "TestWritesDescriptors", 2, supervisor_line("closed its pipe to the supervisor", "TestWritesDescriptors"),
       crashed("TestWritesDescriptors")},
      {"bytes that are no frame, then the frames of a passed run's end: nothing after the bytes is heard",
       "TestForgesTheEnd", 2, supervisor_line("closed its pipe to the supervisor", "TestForgesTheEnd"),
       crashed("TestForgesTheEnd")},
      {"a frame of no length written into every descriptor: the supervisor does not trip over it",
       "TestWritesEmptyFrame", 2, supervisor_line("closed its pipe to the supervisor", "TestWritesEmptyFrame"),
       crashed("TestWritesEmptyFrame")},
      {"every descriptor pointed at the null device", "TestReplacesDescriptors", 2,
       "crash: the test process [^\\n]+ while TestReplacesDescriptors was running", crashed("TestReplacesDescriptors")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const TempDir dir;
    const TempDir scratch;
    const std::string pid_file = scratch.file("pids");
    const RunResult r = testutil::run_process(kSuite,
                                              {"-test.run=^TestPrintLine$|^" + c.test + "$", "-test.count=2",
                                               "-test.json", "-test.junit=" + dir.file("report.xml")},
                                              {}, {{"MISBEHAVE_PIDS", pid_file}}, 20s);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.signal, 0);
    if (c.first_line.empty()) {
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_TRUE(std::regex_match(first_line(r.err), std::regex(c.first_line))) << r.err;
    }
    const JsonRead json = read_json(r.out);
    EXPECT_EQ(json.problems, "") << r.out;
    EXPECT_EQ(json.events, c.events) << r.out;
    // The run ended with the tests' process, not with a process that
    // still held its pipes (it would have taken 30 s).
    const double span = json_span(r.out);
    EXPECT_GE(span, 0) << r.out;
    EXPECT_LT(span, testutil::kEmulated ? 10.0 : 5.0) << "the stream's first and last time stamps\n" << r.out;
    const JUnitRead junit = read_junit(dir.file("report.xml"));
    EXPECT_EQ(junit.problems, "");
    if (c.status == 0) {
      EXPECT_NE(junit.summary.find(" failures=0 errors=0 "), std::string::npos) << junit.summary;
    } else {
      EXPECT_NE(junit.summary.find(" errors=1 "), std::string::npos) << junit.summary;
    }
    EXPECT_EQ(dir.names(), std::vector<std::string>{"report.xml"}) << "no temporary file stays";
    EXPECT_EQ(survivors(pid_file), std::vector<pid_t>{}) << "processes of the tests outlived the run";
  }
}

// ---------------------------------------------------------------------------
// A test's own output is part of the report.

TEST(SupervisedOutput, LandsInEveryReportInOrderWithTheFrameworksLines) {
  ASSERT_TRUE(reports::readers_installed());
  ASSERT_TRUE(tap_parser_installed());
  const struct {
    std::string what;
    std::string test;
    std::string out;       // the text report under -test.v, a pattern() with "{nl}" for an optional line feed
    std::string quiet;     // the same without -test.v
    std::string err;       // standard error, exact
    std::string event;     // the test's own output event's text, a regular expression over its JSON form
    std::string comments;  // the TAP stream's comments before the test's point
  } cases[] = {
      {"a full line", "TestPrintLine", "=== RUN   TestPrintLine\na full line\n--- PASS: TestPrintLine (0.00s)\nPASS\n",
       "a full line\nPASS\n", "", R"(a full line\\n)", "# a full line\n"},
      {"a partial line: an event of its own when the test ends, never glued to the next", "TestPrintPartial",
       "=== RUN   TestPrintPartial\npartial{nl}--- PASS: TestPrintPartial (0.00s)\nPASS\n", "partial{nl}PASS\n", "",
       R"(partial(\\n)?)", "# partial\n"},
      {"printed lines around a message of the framework, in their order", "TestPrintAndLog",
       "=== RUN   TestPrintAndLog\nprinted first\n    {loggedsecond}: logged second\nprinted third\n"
       "--- PASS: TestPrintAndLog (0.00s)\nPASS\n",
       "printed first\nprinted third\nPASS\n", "", R"(printed third\\n)", "# printed first\n# printed third\n"},
      {"standard error stays standard error", "TestStderr",
       "=== RUN   TestStderr\n--- PASS: TestStderr (0.00s)\nPASS\n", "PASS\n", "to standard error\n", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<std::string> args = {"-test.run=^" + c.test + "$", "-test.v"};
    const std::string want = testutil::pattern(testutil::expand(c.out), {{"nl", "\n?"}});

    // Standard output a pipe, then a file.
    const RunResult text = testutil::run_process(kSuite, args);
    EXPECT_EQ(text.status, 0) << text.err;
    EXPECT_TRUE(std::regex_match(testutil::zero_durations(text.out), std::regex(want))) << text.out;
    EXPECT_EQ(text.err, c.err);
    {
      const TempDir dir;
      Started in_file(args, dir.file("out"), dir.file("err"), Stdout::kFile);
      const RunResult r = in_file.wait();
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(testutil::zero_durations(r.out), testutil::zero_durations(text.out)) << "standard output a file";
    }
    const RunResult quiet = testutil::run_process(kSuite, {args[0]});
    EXPECT_EQ(quiet.status, 0) << quiet.err;
    EXPECT_TRUE(std::regex_match(quiet.out, std::regex(testutil::pattern(c.quiet, {{"nl", "\n?"}}))))
        << "without -test.v:\n"
        << quiet.out;
    EXPECT_EQ(quiet.err, c.err);

    // JSON and JUnit.
    const TempDir dir;
    std::vector<std::string> with_reports = args;
    with_reports.insert(with_reports.end(), {"-test.json", "-test.junit=" + dir.file("report.xml")});
    const RunResult both = testutil::run_process(kSuite, with_reports);
    EXPECT_EQ(both.status, 0) << both.err;
    EXPECT_EQ(both.err, c.err);
    const JsonRead json = read_json(both.out);
    EXPECT_EQ(json.problems, "") << both.out;
    EXPECT_EQ(testutil::zero_durations(json.outputs), testutil::zero_durations(text.out))
        << "the output texts are the text report of the same run";
    if (!c.event.empty()) {
      EXPECT_TRUE(std::regex_search(both.out, output_event(c.test, c.event))) << both.out;
    }
    EXPECT_EQ(read_junit(dir.file("report.xml")).problems, "");
    const std::string system_out = junit_stream(dir.file("report.xml"), "system-out");
    EXPECT_EQ(testutil::zero_durations(system_out), testutil::zero_durations(text.out)) << "JUnit system-out";
    const std::string system_err = junit_stream(dir.file("report.xml"), "system-err");
    EXPECT_NE(system_err.find(c.err), std::string::npos) << "JUnit system-err:\n" << system_err;

    // TAP: the test's lines as comments, and a stream the parser accepts.
    const RunResult tap_run = testutil::run_process(kSuite, {"-test.run=^" + c.test + "$", "-test.tap"});
    EXPECT_EQ(tap_run.status, 0) << tap_run.err;
    EXPECT_TRUE(tap_reads_as(read_tap(tap_run.out), c.comments + "ok 1 " + c.test +
                                                        "\ncomplete ok=true count=1 pass=1 fail=0 skip=0 "
                                                        "plan=1..1 bailout=no\n"))
        << "stream:\n"
        << tap_run.out;
    EXPECT_EQ(tap_run.out.find("to standard error"), std::string::npos) << tap_run.out;
  }
}

// Far more than a pipe holds, on both streams at once: nothing waits on
// anything, and every line arrives once and in order, also in JSON.
TEST(SupervisedOutput, AFloodOnBothStreamsArrivesWholeAndInOrder) {
  ASSERT_TRUE(reports::readers_installed());
  std::string out;
  std::string err;
  for (int i = 0; i < 20000; ++i) {
    out += "out " + std::to_string(i) + "\n";
    err += "err " + std::to_string(i) + "\n";
  }
  const RunResult text = testutil::run_process(kSuite, {"-test.run=^TestFloods$"});
  EXPECT_EQ(text.status, 0) << text.err.substr(0, 2000);
  EXPECT_TRUE(text.out == out + "PASS\n") << "standard output: " << text.out.size() << " bytes";
  EXPECT_TRUE(text.err == err) << "standard error: " << text.err.size() << " bytes";
  const RunResult both = testutil::run_process(kSuite, {"-test.run=^TestFloods$", "-test.json"});
  EXPECT_EQ(both.status, 0);
  const JsonRead json = read_json(both.out);
  EXPECT_EQ(json.problems, "");
  EXPECT_TRUE(json.outputs == out + "PASS\n") << "the output texts: " << json.outputs.size() << " bytes";
}

// What a test printed before it crashed or hung is kept, a partial line
// too, whatever standard output is: in the text report before its result
// line, and under -test.json as an output event of the test.
TEST(SupervisedOutput, PrintedBeforeACrashOrAHangIsKeptWhateverStandardOutputIs) {
  ASSERT_TRUE(reports::readers_installed());
  const struct {
    std::string what;
    std::vector<std::string> args;
    std::string printed;
  } cases[] = {
      {"a line, then a null write", {"-test.run=^TestPrintThenCrash$"}, "context\n"},
      {"a partial line, then a null write", {"-test.run=^TestPartialThenCrash$"}, "about to crash"},
      {"a partial line, then a hang to the time limit",
       {"-test.run=^TestPartialThenHang$", "-test.timeout=100ms"},
       "waiting"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string test = c.args[0].substr(11, c.args[0].size() - 12);
    const std::regex want(testutil::regex_escape(c.printed) + "\n?--- FAIL: " + test + " \\([0-9.]+s\\)\n");
    const RunResult in_pipe = testutil::run_process(kSuite, c.args);
    EXPECT_EQ(in_pipe.status, 2) << in_pipe.err;
    EXPECT_TRUE(std::regex_match(in_pipe.out, want)) << "standard output a pipe:\n" << in_pipe.out;
    const TempDir dir;
    {
      Started in_file(c.args, dir.file("out"), dir.file("err"), Stdout::kFile);
      const RunResult r = in_file.wait();
      EXPECT_EQ(r.status, 2) << r.err;
      EXPECT_TRUE(std::regex_match(r.out, want)) << "standard output a file:\n" << r.out;
    }
    std::vector<std::string> args = c.args;
    args.emplace_back("-test.json");
    const RunResult json_run = testutil::run_process(kSuite, args);
    const JsonRead json = read_json(json_run.out);
    EXPECT_EQ(json.problems, "") << json_run.out;
    EXPECT_TRUE(std::regex_match(json.outputs, want)) << json_run.out;
    std::string escaped = testutil::regex_escape(c.printed);
    if (escaped.ends_with("\n")) escaped.replace(escaped.size() - 1, 1, "\\\\n");
    EXPECT_TRUE(std::regex_search(json_run.out, output_event(test, escaped.append("(\\\\n)?")))) << json_run.out;
  }
}

// ---------------------------------------------------------------------------
// Every end of the supervisor is recorded.

struct Moment {
  std::string what;
  std::vector<std::string> args;
  std::size_t pids;               // the noted processes once the moment has come
  std::string marker;             // or the JSON text that says it has come
  std::set<std::string> running;  // the tests named as running
  bool running_may_be_empty;      // the signal may come between two tests
  std::string passed;             // a test that passed before the signal
  bool to_group;                  // sent to the process group, as a terminal's Ctrl-C is
};

// A signal sent at `m`, with -test.json and -test.junit.
void expect_interrupted(const Moment& m, int sig) {
  const std::string name = std::string("SIG") + sigabbrev_np(sig);
  SCOPED_TRACE(name + " " + m.what);
  const TempDir dir;
  const TempDir scratch;
  const std::string pid_file = scratch.file("pids");
  std::vector<std::string> args = m.args;
  args.insert(args.end(), {"-test.json", "-test.junit=" + dir.file("report.xml")});
  Started run(args, scratch.file("out"), scratch.file("err"), Stdout::kFile, {{"MISBEHAVE_PIDS", pid_file}});
  ASSERT_TRUE(run.started());
  const bool came = wait_for(run, [&] {
    return m.marker.empty() ? noted(pid_file).size() >= m.pids
                            : testutil::read_file(scratch.file("out")).find(m.marker) != std::string::npos;
  });
  EXPECT_TRUE(came) << "the moment never came";
  if (m.to_group) {
    run.signal_group(sig);
  } else {
    run.signal(sig);
  }
  const RunResult r = run.wait();
  EXPECT_EQ(r.signal, sig) << "status " << r.status << "\n" << r.err;
  EXPECT_EQ(first_line(r.err), "interrupted: signal " + name) << r.err;
  const std::set<std::string> running = running_tests(r.err);
  if (m.running_may_be_empty && running.empty()) {
    EXPECT_EQ(r.err.find("running tests:"), std::string::npos) << r.err;
  } else {
    EXPECT_EQ(running, m.running) << r.err;
  }

  const JsonRead json = read_json(r.out);
  EXPECT_EQ(json.problems, "") << r.out;
  EXPECT_TRUE(json.events.ends_with("fail\nend\n")) << json.events;
  EXPECT_EQ(matching(json.events, "^fail (\\S+)$"), running) << json.events;
  const JUnitRead junit = read_junit(dir.file("report.xml"));
  EXPECT_EQ(junit.problems, "");
  EXPECT_NE(junit.summary.find(" errors=1 "), std::string::npos) << junit.summary;
  const std::set<std::string> errors =
      matching(junit.summary,
               "^case (\\S+) classname=\\S+ error message=\"interrupted: signal " + name + "\" type=interrupted$");
  EXPECT_EQ(errors, running.empty() ? std::set<std::string>{kPkg} : running) << junit.summary;
  if (!m.passed.empty()) {
    EXPECT_NE(json.events.find("pass " + m.passed + "\n"), std::string::npos) << json.events;
    EXPECT_NE(junit.summary.find("case " + m.passed + " classname=" + kPkg + " passed\n"), std::string::npos)
        << junit.summary;
  }
  EXPECT_EQ(dir.names(), std::vector<std::string>{"report.xml"}) << "no temporary file stays";
  EXPECT_EQ(survivors(pid_file), std::vector<pid_t>{}) << "processes of the tests outlived the run";
}

const Moment kDuringATest = {"during a test", {"-test.run=^TestHang$"}, 1, "", {"TestHang"}, false, "", false};

TEST(SupervisorSignal, EndsTheRunWithEveryReportThenTheProcessByTheSameSignal) {
  ASSERT_TRUE(reports::readers_installed());
  const Moment moments[] = {
      {"between two tests: the one before has passed",
       {"-test.run=^TestQuick$|^TestHang$"},
       0,
       "\"event\":\"pass\",\"test\":\"TestQuick\"",
       {"TestHang"},
       true,
       "TestQuick",
       false},
      {"during a test that ignores the signal",
       {"-test.run=^TestIgnoresSignals$"},
       1,
       "",
       {"TestIgnoresSignals"},
       false,
       "",
       false},
      {"during a test that blocks every signal",
       {"-test.run=^TestBlocksSignals$"},
       1,
       "",
       {"TestBlocksSignals"},
       false,
       "",
       false},
  };
  for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGXFSZ, SIGPIPE}) {
    expect_interrupted(kDuringATest, sig);
  }
  for (const int sig : {SIGINT, SIGTERM, SIGQUIT, SIGUSR1, SIGPIPE}) {
    for (const Moment& m : moments) expect_interrupted(m, sig);
  }
}

TEST(SupervisorSignal, EndsTheTestsProcessesAndWhatTheyStarted) {
  ASSERT_TRUE(reports::readers_installed());
  const Moment with_child = {"during a test that started a process of its own",
                             {"-test.run=^TestHangWithChild$"},
                             2,
                             "",
                             {"TestHangWithChild"},
                             false,
                             "",
                             false};
  const Moment ctrl_c = {"to the whole process group, as a terminal's Ctrl-C",
                         {"-test.run=^TestHang$"},
                         1,
                         "",
                         {"TestHang"},
                         false,
                         "",
                         true};
  const Moment with_daemon = {"during a test that started a daemon, which left the tests' process group",
                              {"-test.run=^TestHangWithDaemon$"},
                              2,
                              "",
                              {"TestHangWithDaemon"},
                              false,
                              "",
                              false};
  for (const int sig : {SIGINT, SIGTERM}) {
    expect_interrupted(with_child, sig);
    expect_interrupted(with_daemon, sig);
  }
  expect_interrupted(ctrl_c, SIGINT);
}

// A second signal while the first is being handled (the test blocks every
// signal, so the supervisor waits ~100 ms for a stack that never comes, and
// the second comes 10 ms after the first) ends the run at once: by that
// signal, the report dropped with no temporary file left, and no process of
// the tests left. (Under an emulator the first may be handled in full
// before the second comes: then the JUnit file is whole.)
TEST(SupervisorSignal, ASecondSignalEndsEverythingAtOnce) {
  ASSERT_TRUE(reports::readers_installed());
  const TempDir dir;
  const TempDir scratch;
  const std::string pid_file = scratch.file("pids");
  Started run({"-test.run=^TestBlocksSignals$", "-test.json", "-test.junit=" + dir.file("report.xml")},
              scratch.file("out"), scratch.file("err"), Stdout::kFile, {{"MISBEHAVE_PIDS", pid_file}});
  ASSERT_TRUE(run.started());
  EXPECT_TRUE(wait_for(run, [&] { return !noted(pid_file).empty(); })) << "the test never started";
  run.signal(SIGTERM);
  std::this_thread::sleep_for(10ms);
  run.signal(SIGINT);
  const RunResult r = run.wait();
  EXPECT_EQ(first_line(r.err), "interrupted: signal SIGTERM") << r.err;
  if (testutil::kEmulated && r.signal == SIGTERM) {
    EXPECT_EQ(dir.names(), std::vector<std::string>{"report.xml"}) << "no temporary file stays";
    EXPECT_EQ(read_junit(dir.file("report.xml")).problems, "");
  } else {
    EXPECT_EQ(r.signal, SIGINT) << "status " << r.status << "\n" << r.err;
    EXPECT_EQ(dir.names(), std::vector<std::string>{}) << "the report dropped, no temporary file stays";
  }
  EXPECT_EQ(survivors(pid_file), std::vector<pid_t>{}) << "processes of the tests outlived the run";
}

// SIGKILL to the supervisor, which can then do nothing: the report is not
// written, and its temporary file, which has no name until the report is
// committed, leaves nothing behind; the tests' process ends with its
// supervisor. (Where the file system cannot make a file without a name, the
// temporary file has its name from the start and stays.)
TEST(SupervisorSignal, AKilledSupervisorLeavesNoTemporaryFile) {
  const TempDir dir;
  const TempDir scratch;
  const std::string pid_file = scratch.file("pids");
  Started run({"-test.run=^TestHang$", "-test.junit=" + dir.file("report.xml")}, scratch.file("out"),
              scratch.file("err"), Stdout::kFile, {{"MISBEHAVE_PIDS", pid_file}});
  ASSERT_TRUE(run.started());
  EXPECT_TRUE(wait_for(run, [&] { return !noted(pid_file).empty(); })) << "the test never started";
  run.signal(SIGKILL);
  const RunResult r = run.wait();
  EXPECT_EQ(r.signal, SIGKILL) << "status " << r.status << "\n" << r.err;
  EXPECT_EQ(dir.names(), std::vector<std::string>{}) << "no temporary file stays";
  EXPECT_EQ(survivors(pid_file), std::vector<pid_t>{}) << "the tests' process outlived its supervisor";
}

// The run's standard output a pipe that its reader closes after one line
// (`tally.test -test.junit=F | head -1`): the run ends by SIGPIPE, and the
// report that does not need the broken stream is finished.
TEST(SupervisorSignal, AClosedPipeOnStandardOutputEndsTheRunBySigpipe) {
  ASSERT_TRUE(reports::readers_installed());
  const TempDir dir;
  const TempDir scratch;
  const std::string pid_file = scratch.file("pids");
  Started run({"-test.run=^TestChatty$", "-test.junit=" + dir.file("report.xml")}, "", scratch.file("err"),
              Stdout::kPipe, {{"MISBEHAVE_PIDS", pid_file}});
  ASSERT_TRUE(run.started());
  EXPECT_EQ(run.read_line_and_close(), "tick 0\n");
  const RunResult r = run.wait();
  EXPECT_EQ(r.signal, SIGPIPE) << "status " << r.status << "\n" << r.err;
  EXPECT_EQ(first_line(r.err), "interrupted: signal SIGPIPE") << r.err;
  EXPECT_EQ(running_tests(r.err), std::set<std::string>{"TestChatty"}) << r.err;
  const JUnitRead junit = read_junit(dir.file("report.xml"));
  EXPECT_EQ(junit.problems, "");
  EXPECT_NE(junit.summary.find("case TestChatty classname=" + kPkg +
                               " error message=\"interrupted: signal SIGPIPE\" type=interrupted\n"),
            std::string::npos)
      << junit.summary;
  EXPECT_EQ(dir.names(), std::vector<std::string>{"report.xml"}) << "no temporary file stays";
  EXPECT_EQ(survivors(pid_file), std::vector<pid_t>{}) << "processes of the tests outlived the run";
}

// Under -test.tap the running test is a failed point and the stream bails
// out with the interruption, whole for both readers.
TEST(SupervisorSignal, EndsTheTapStreamWithABailOut) {
  ASSERT_TRUE(tap_parser_installed());
  for (const int sig : {SIGTERM, SIGQUIT}) {
    const std::string name = std::string("SIG") + sigabbrev_np(sig);
    SCOPED_TRACE(name);
    const TempDir scratch;
    const std::string pid_file = scratch.file("pids");
    Started run({"-test.run=^TestHang$", "-test.tap"}, scratch.file("out"), scratch.file("err"), Stdout::kFile,
                {{"MISBEHAVE_PIDS", pid_file}});
    ASSERT_TRUE(run.started());
    EXPECT_TRUE(wait_for(run, [&] { return !noted(pid_file).empty(); })) << "the test never started";
    run.signal(sig);
    const RunResult r = run.wait();
    EXPECT_EQ(r.signal, sig) << "status " << r.status << "\n" << r.err;
    EXPECT_TRUE(tap_reads_as(read_tap(r.out),
                             "not ok 1 TestHang --- duration_ms\ncomplete ok=false count=1 pass=0 "
                             "fail=1 skip=0 bailout=\"interrupted: signal " +
                                 name + "\"\n"))
        << "stream:\n"
        << r.out;
    EXPECT_EQ(survivors(pid_file), std::vector<pid_t>{});
  }
}

// A test that signals its parent, the supervisor, with SIGTERM or SIGINT
// and returns: the run is interrupted, with every report whole, and the
// process ends by that signal, however soon after the kill the test's
// process reports the test's and the run's end (the signal came before
// them). The test is either still running or passed when it is heard.
TEST(SupervisorSignal, SentByATestToTheSupervisorInterruptsTheRun) {
  ASSERT_TRUE(reports::readers_installed());
  ASSERT_TRUE(tap_parser_installed());
  for (const auto& [test, sig] :
       {std::pair{std::string("TestTermsParent"), SIGTERM}, std::pair{std::string("TestIntsParent"), SIGINT}}) {
    const std::string name = std::string("SIG") + sigabbrev_np(sig);
    SCOPED_TRACE(test);
    const std::string run = "-test.run=^TestQuick$|^" + test + "$";
    const std::string head = "interrupted: signal " + name;

    const RunResult text = testutil::run_process(kSuite, {run});
    EXPECT_EQ(text.signal, sig) << "status " << text.status << "\n" << text.err;
    EXPECT_EQ(first_line(text.err), head) << text.err;
    EXPECT_TRUE(
        std::regex_match(testutil::zero_durations(text.out), std::regex("(--- FAIL: " + test + " \\(0\\.00s\\)\n)?")))
        << text.out;

    const TempDir dir;
    const RunResult both = testutil::run_process(kSuite, {run, "-test.json", "-test.junit=" + dir.file("report.xml")});
    EXPECT_EQ(both.signal, sig) << "status " << both.status << "\n" << both.err;
    const JsonRead json = read_json(both.out);
    EXPECT_EQ(json.problems, "") << both.out;
    std::string events = "start\nrun TestQuick\npass TestQuick\nrun " + test;
    events += "\n(pass|fail) " + test + "\nfail\nend\n";
    EXPECT_TRUE(std::regex_match(json.events, std::regex(events))) << json.events;
    const JUnitRead junit = read_junit(dir.file("report.xml"));
    EXPECT_EQ(junit.problems, "");
    EXPECT_NE(junit.summary.find(" errors=1 "), std::string::npos) << junit.summary;
    EXPECT_NE(junit.summary.find(" error message=" + json_quoted(head) + " type=interrupted\n"), std::string::npos)
        << junit.summary;
    EXPECT_EQ(dir.names(), std::vector<std::string>{"report.xml"}) << "no temporary file stays";

    const RunResult tap_run = testutil::run_process(kSuite, {run, "-test.tap"});
    EXPECT_EQ(tap_run.signal, sig) << "status " << tap_run.status << "\n" << tap_run.err;
    const TapRead tap = read_tap(tap_run.out);
    const std::string bailout = " skip=0 bailout=" + json_quoted(head) + "\n";
    std::string running = "ok 1 TestQuick\nnot ok 2 " + test;
    running += " --- duration_ms\ncomplete ok=false count=2 pass=1 fail=1" + bailout;
    std::string passed = "ok 1 TestQuick\nok 2 " + test;
    passed += "\ncomplete ok=false count=2 pass=2 fail=0" + bailout;
    EXPECT_TRUE(tap_reads_as(tap, running) || tap_reads_as(tap, passed)) << "stream:\n" << tap_run.out;
  }
}

// SIGTERM ends the process by SIGTERM itself, not by an exit with 143 that
// a shell would show alike; in the one process too.
TEST(SupervisorSignal, SigtermEndsTheProcessBySigtermItself) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{"-test.run=^TestHang$"},
                                               std::vector<std::string>{"-test.run=^TestHang$", "-test.inprocess"}}) {
    SCOPED_TRACE(args.back());
    const TempDir scratch;
    const std::string pid_file = scratch.file("pids");
    Started run(args, scratch.file("out"), scratch.file("err"), Stdout::kFile, {{"MISBEHAVE_PIDS", pid_file}});
    ASSERT_TRUE(run.started());
    EXPECT_TRUE(wait_for(run, [&] { return !noted(pid_file).empty(); })) << "the test never started";
    run.signal(SIGTERM);
    const RunResult r = run.wait();
    EXPECT_EQ(r.signal, SIGTERM) << "status " << r.status << "\n" << r.err;
    EXPECT_EQ(r.status, 128 + SIGTERM);
    EXPECT_EQ(first_line(r.err), "interrupted: signal SIGTERM") << r.err;
    EXPECT_EQ(survivors(pid_file), std::vector<pid_t>{});
  }
}

// Once the reports are committed, the outcome is decided: a SIGTERM that
// comes just after the JUnit file is renamed into place changes nothing,
// and the process ends with the status the reports give.
TEST(SupervisorSignal, AfterTheReportsAreCommittedChangesNothing) {
  ASSERT_TRUE(reports::readers_installed());
  const struct {
    std::string test;
    int status;
    std::string outcome;  // the run's, in JSON
  } cases[] = {{"TestQuick", 0, "pass"}, {"TestExit0", 2, "fail"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.test);
    const TempDir dir;
    const RunResult r = testutil::run_process(
        MISBEHAVE_TERM_SUITE_EXE, {"-test.run=^" + c.test + "$", "-test.json", "-test.junit=" + dir.file("report.xml")},
        {}, {{"MISBEHAVE_TERM_AFTER_RENAME", dir.file("report.xml")}});
    EXPECT_EQ(r.signal, 0) << r.err;
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.err.find("interrupted"), std::string::npos) << r.err;
    const JsonRead json = read_json(r.out);
    EXPECT_EQ(json.problems, "") << r.out;
    EXPECT_TRUE(json.events.ends_with("\n" + c.outcome + "\nend\n")) << json.events;
    const JUnitRead junit = read_junit(dir.file("report.xml"));
    EXPECT_EQ(junit.problems, "");
    EXPECT_EQ(junit.summary.find("interrupted"), std::string::npos) << junit.summary;
    EXPECT_EQ(dir.names(), std::vector<std::string>{"report.xml"});
  }
}

// ---------------------------------------------------------------------------
// The time limit.

// The limit passes before the run can end: it ends by the limit, every
// time, also when no test starts.
TEST(SupervisedTimeLimit, OfOneNanosecondEndsEveryRunThatRunsNoTest) {
  const std::string module_dir = std::string(TALLY_SOURCE_DIR) + "/tally";
  for (const auto& [exe, cwd] :
       {std::pair{kSuite, std::string()}, std::pair{std::string(TALLY_TEST_EXE), module_dir}}) {
    SCOPED_TRACE(exe);
    int held = 0;
    std::string first_miss;
    constexpr int kRuns = 20;
    for (int i = 0; i < kRuns; ++i) {
      const RunResult r = testutil::run_process(exe, {"-test.run=^$", "-test.timeout=1ns"}, cwd);
      if (r.status == 2 && r.signal == 0 && r.err.starts_with("timeout: test timed out after 1ns\n")) {
        ++held;
      } else if (first_miss.empty()) {
        first_miss = "status " + std::to_string(r.status) + "\nstdout:\n" + r.out + "stderr:\n" + r.err;
      }
    }
    EXPECT_EQ(held, kRuns) << "the first run that missed it:\n" << first_miss;
  }
}

// A test that hangs under a limit of 100ms is stopped at once: its line
// reads "(0s)" and the run's time is a fraction of a second, also when the
// test ignores or blocks signals or stops itself; neither it nor a process it started
// outlives the run. (What is read is the report's own text, not a clock of
// this test.)
TEST(SupervisedTimeLimit, StopsAHangingTestAtTheDeadline) {
  for (const std::string test : {"TestHang", "TestHangWithChild", "TestHangWithDaemon", "TestIgnoresSignals",
                                 "TestBlocksSignals", "TestStopsItself"}) {
    SCOPED_TRACE(test);
    const TempDir scratch;
    const std::string pid_file = scratch.file("pids");
    const RunResult r = testutil::run_process(kSuite, {"-test.run=^" + test + "$", "-test.timeout=100ms"}, {},
                                              {{"MISBEHAVE_PIDS", pid_file}}, 20s);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_EQ(r.signal, 0);
    EXPECT_TRUE(r.err.starts_with("timeout: test timed out after 100ms\nrunning tests:\n\t" + test + " (0s)\n"))
        << r.err;
    const double trailer = trailer_seconds(r.err);
    EXPECT_GE(trailer, 0) << "no trailer\n" << r.err;
    EXPECT_LT(trailer, 1.0) << r.err;
    std::smatch line;
    ASSERT_TRUE(std::regex_match(r.out, line, std::regex("--- FAIL: " + test + " \\(([0-9.]+)s\\)\n"))) << r.out;
    EXPECT_LT(std::stod(line[1]), 1.0) << r.out;
    EXPECT_EQ(survivors(pid_file), std::vector<pid_t>{}) << "the test's process outlived the run";
  }
}

// A copy that the test forked crashes, and the test then hangs to the limit:
// the copy's crash is not the run's (no crash report), and the stack shown
// is the test's own, which the copy's report must not take the place of.
TEST(SupervisedTimeLimit, ACrashOfAForkedCopyLeavesTheTestsOwnStack) {
  const TempDir scratch;
  const std::string pid_file = scratch.file("pids");
  const RunResult r = testutil::run_process(kSuite, {"-test.run=^TestForksCrashThenHang$", "-test.timeout=300ms"}, {},
                                            {{"MISBEHAVE_PIDS", pid_file}}, 20s);
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_TRUE(r.err.starts_with("timeout: test timed out after 300ms\nrunning tests:\n\tTestForksCrashThenHang (0s)\n"))
      << r.err;
  EXPECT_EQ(r.err.find("crash:"), std::string::npos) << r.err;
  // A frame of the test's own function in the stack that follows (its name
  // qualified or not, as the compiler gives it).
  const std::size_t stack = r.err.find("\nstack of the test thread:\n");
  ASSERT_NE(stack, std::string::npos) << r.err;
  const std::size_t frame = r.err.find("TestForksCrashThenHang", stack + 1);
  ASSERT_NE(frame, std::string::npos) << r.err;
  const std::size_t line = r.err.rfind('\n', frame) + 1;
  EXPECT_TRUE(r.err.compare(line, 2, "\t#") == 0 && r.err.find(" at ", frame) < r.err.find('\n', frame)) << r.err;
  EXPECT_EQ(survivors(pid_file), std::vector<pid_t>{}) << "the test's process outlived the run";
}

// JSON's run `fail` elapsed, JUnit's testsuite time and the FAIL trailer's
// seconds are one duration of one clock, each to its own rounding; and the
// stream is finished a fraction of a second after it started, as its own
// time stamps say (a limit seen late gives the same durations, since they
// end at the deadline, but a stream that ends late).
TEST(SupervisedTimeLimit, EveryReportGivesTheRunOneDuration) {
  ASSERT_TRUE(reports::readers_installed());
  for (const std::string test : {"TestHang", "TestBlocksSignals"}) {
    SCOPED_TRACE(test);
    const TempDir dir;
    const RunResult r = testutil::run_process(
        kSuite, {"-test.run=^" + test + "$", "-test.timeout=100ms", "-test.json", "-test.junit=" + dir.file("r.xml")},
        {}, {}, 20s);
    EXPECT_EQ(r.status, 2) << r.err;
    const double trailer = trailer_seconds(r.err);
    const JsonRead json = read_json(r.out);
    EXPECT_EQ(json.problems, "") << r.out;
    EXPECT_EQ(json.events, one_failed_test(test));
    const double span = json_span(r.out);
    EXPECT_GE(span, 0) << r.out;
    // Under an emulator the stack takes longer to name.
    EXPECT_LT(span, testutil::kEmulated ? 5.0 : 1.0) << "the stream's first and last time stamps\n" << r.out;
    std::smatch run_fail;
    ASSERT_TRUE(std::regex_search(r.out, run_fail, std::regex(R"("event":"fail","elapsed":([0-9.e-]+)\})"))) << r.out;
    const double json_elapsed = std::stod(run_fail[1]);
    const std::string xml = testutil::read_file(dir.file("r.xml"));
    std::smatch suite_time;
    ASSERT_TRUE(std::regex_search(xml, suite_time, std::regex(R"re(<testsuite [^>]*time="([0-9.]+)")re"))) << xml;
    EXPECT_NEAR(std::stod(suite_time[1]), json_elapsed, 1e-6) << "JUnit's testsuite time and JSON's run elapsed";
    EXPECT_NEAR(trailer, json_elapsed, 0.0005 + 1e-9) << "the FAIL trailer and JSON's run elapsed\n" << r.err;
    const JUnitRead junit = read_junit(dir.file("r.xml"));
    EXPECT_EQ(junit.problems, "");
    EXPECT_NE(junit.summary.find(junit_error(test, kPkg, "timeout: test timed out after 100ms", "timeout")),
              std::string::npos)
        << junit.summary;
    EXPECT_EQ(dir.names(), std::vector<std::string>{"r.xml"}) << "no temporary file stays";
  }
}

// ---------------------------------------------------------------------------
// Reports that cannot be finished.

TEST(SupervisedReportEnd, AReportThatCannotBeWrittenIsNamedAndTheRunEndsWithStatus2) {
  ASSERT_TRUE(reports::readers_installed());
  const struct {
    std::string what;
    Stdout how;
    std::vector<std::string> args;
    std::string reason;
  } cases[] = {
      {"the text report on the full-device node", Stdout::kDevFull, {}, "No space left on device"},
      {"JSON on the full-device node", Stdout::kDevFull, {"-test.json"}, "No space left on device"},
      {"the text report with standard output closed", Stdout::kClosed, {}, "Bad file descriptor"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const TempDir dir;
    const TempDir scratch;
    std::vector<std::string> args = {"-test.run=^TestPrintLine$", "-test.v", "-test.junit=" + dir.file("report.xml")};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Started run(args, scratch.file("out"), scratch.file("err"), c.how);
    ASSERT_TRUE(run.started());
    const RunResult r = run.wait();
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_EQ(r.signal, 0);
    EXPECT_NE(r.err.find("standard output"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
    EXPECT_EQ(read_junit(dir.file("report.xml")).problems, "") << "the other reports are finished";
    EXPECT_EQ(dir.names(), std::vector<std::string>{"report.xml"}) << "no temporary file stays";
  }
}

TEST(SupervisedReportEnd, AProfileThatCannotBeFinishedIsRemovedAndTheMessageSaysSo) {
  const struct {
    std::string what;
    std::vector<std::string> args;
    std::string option;
  } cases[] = {
      {"a CPU profile when the test process is killed", {"-test.run=^TestKill$"}, "-test.cpuprofile"},
      {"a heap profile when the test process exits", {"-test.run=^TestExit0$"}, "-test.memprofile"},
      {"a CPU profile at the time limit", {"-test.run=^TestHang$", "-test.timeout=100ms"}, "-test.cpuprofile"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const TempDir dir;
    std::vector<std::string> args = c.args;
    args.push_back(c.option + "=" + dir.file("run.prof"));
    const RunResult r = testutil::run_process(kSuite, args);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find(dir.file("run.prof")), std::string::npos) << r.err;
    EXPECT_EQ(dir.names(), std::vector<std::string>{}) << "no empty or partial profile, no temporary file";
  }
}

// A profile whose file opens but cannot be written (here a link to the
// full-device node, so that nothing but the link could ever be removed) is
// named on standard error with its path and the reason, status 2.
TEST(SupervisedReportEnd, AProfileThatCannotBeWrittenIsNamedWithTheReason) {
  for (const std::string option : {"-test.cpuprofile", "-test.memprofile"}) {
    SCOPED_TRACE(option);
    const TempDir dir;
    std::filesystem::create_symlink("/dev/full", dir.file("run.prof"));
    const RunResult r =
        testutil::run_process(kSuite, {"-test.run=^TestPrintLine$", option + "=" + dir.file("run.prof")});
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_EQ(r.signal, 0);
    EXPECT_NE(r.err.find(dir.file("run.prof")), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("No space left on device"), std::string::npos) << r.err;
    EXPECT_EQ(dir.names(), std::vector<std::string>{"run.prof"}) << "nothing beside it";
  }
}

// A test that moves to another folder: the reports and profiles given by
// relative paths are where the user asked, in the folder the run started
// in, whole; nothing lands in the other folder.
TEST(SupervisedReportEnd, RelativePathsStayInTheFolderTheRunStartedIn) {
  ASSERT_TRUE(reports::readers_installed());
  const TempDir dir;
  const TempDir elsewhere;
  const RunResult r =
      testutil::run_process(kSuite,
                            {"-test.run=^TestQuick$|^TestChdirAndPass$", "-test.json", "-test.junit=report.xml",
                             "-test.cpuprofile=cpu.prof", "-test.memprofile=mem.prof"},
                            dir.file(""), {{"MISBEHAVE_CHDIR", elsewhere.file("")}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(read_json(r.out).problems, "") << r.out;
  EXPECT_EQ(dir.names(), (std::vector<std::string>{"cpu.prof", "mem.prof", "report.xml"}));
  EXPECT_EQ(elsewhere.names(), std::vector<std::string>{});
  for (const std::string name : {"cpu.prof", "mem.prof"}) {
    EXPECT_NE(testutil::read_file(dir.file(name)), "") << name << " is empty";
  }
  EXPECT_EQ(read_junit(dir.file("report.xml")).problems, "");
}

TEST(SupervisedReportEnd, TwoReportsOnOnePathAreRefusedBeforeAnyTestRuns) {
  const struct {
    std::string first;
    std::string second;
    std::string second_name;  // the second option's file name in the directory
  } cases[] = {
      {"-test.junit", "-test.cpuprofile", "r"},
      {"-test.junit", "-test.memprofile", "r"},
      {"-test.cpuprofile", "-test.memprofile", "r"},
      {"-test.junit", "-test.cpuprofile", "./r"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first + "=r " + c.second + "=" + c.second_name);
    const TempDir dir;
    const RunResult r = testutil::run_process(
        kSuite, {"-test.run=^TestPrintLine$", c.first + "=" + dir.file("r"), c.second + "=" + dir.file(c.second_name)});
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.out, "") << "no test ran";
    EXPECT_NE(r.err.find(c.first), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.second), std::string::npos) << r.err;
    EXPECT_EQ(dir.names(), std::vector<std::string>{}) << "nothing is written";
  }
}

}  // namespace
