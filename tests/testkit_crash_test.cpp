// How a run ends when a test throws, dies of a signal or runs out of time,
// and how -test.cpu limits the processors: the crash fixture suite's
// standard output, standard error and exit status.
//
// In expected texts "{name}" stands for "crash_suite.cpp:<line>" of the
// fixture line marked "// @name". Crash reports hold stacks, addresses and
// times, so standard error is matched against patterns in which "{time}"
// is the run's time on the last line, "{stack}" the frame lines, "{secs}"
// a duration rounded to seconds ("0s") and "{addr}" an address.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "tests/process.hpp"
#include "tests/report_text.hpp"

namespace {

using testutil::expand;
using testutil::RunResult;

// Runs the fixture executable as a separate process with various -test flags and checks how each
// run ends. Table tests hand their CrashCase rows to expect_crash(), which takes the result of
// run_suite(), compares standard output with the expanded text and matches standard error against
// a regular expression from pattern(). Source positions come from the fixture's markers, so lines
// can move there without a change here. The {stack} pattern accepts any frames, so has_frame()
// checks separately that a frame names the right function and line.
const std::string kSuite = CRASH_SUITE_EXE;

// Whether the processor's integer division traps on a zero divisor; where it
// does not (AArch64), the fixture raises SIGFPE itself.
#if defined(__x86_64__) || defined(__s390x__)
constexpr bool kDivisionTraps = true;
#else
// This picks the SIGFPE text expected of TestDivZero, and whether the dividing function must be
// the stack's first frame.
constexpr bool kDivisionTraps = false;
#endif

// "crash_suite.cpp:<line>" of a marker.
std::string marker(std::string_view name) {
  // A null pointer means that the marker was not found. The failure is recorded without ending the
  // test, because a fatal assertion cannot be used in a function that returns a value, and the
  // caller goes on with an empty string.
  const std::string* at = testutil::find_marker(name);
  if (!at) ADD_FAILURE() << "no marker " << name;
  return at ? *at : std::string();
}

// The result is regular expression source, so it can be joined with hand-written pieces, as the
// stack overflow test does. Markers are expanded first, and the four placeholders below have to
// come through that step untouched.
std::string pattern(std::string_view text) {
  // {time} needs exactly three decimals, as in "0.012s". {stack} needs at least one frame line and
  // takes in the line break after the last, which is why the expected texts go on directly with
  // "{stack}FAIL".
  return testutil::pattern(expand(text), {{"time", R"([0-9]+\.[0-9]{3}s)"},
                                          {"stack", R"((\t#[0-9]+ .+\n)+)"},
                                          {"secs", R"([0-9]+s)"},
                                          {"addr", "0x[0-9a-f]+"}});
}

// Durations are set to zero in standard output alone, so that it can be compared exactly. Standard
// error keeps its real times for {time} and {secs} to match.
RunResult run_suite(const std::vector<std::string>& args) {
  RunResult r = testutil::run_process(kSuite, args);
  r.out = testutil::zero_durations(r.out);
  return r;
}

// One run of the fixture and what it must leave behind. The exit status has no field, because
// expect_crash() demands the same one of each row.
struct CrashCase {
  std::string what;
  std::vector<std::string> args;
  std::string out;  // exact, after expand() and zero_durations()
  std::string err;  // a pattern()
};

void expect_crash(const CrashCase& c) {
  SCOPED_TRACE(c.what);
  const RunResult r = run_suite(c.args);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, expand(c.out));
  const std::string p = pattern(c.err);
  // regex_match() has to cover the whole of standard error, so a stray line before or after the
  // expected ones fails the row.
  EXPECT_TRUE(std::regex_match(r.err, std::regex(p))) << "stderr:\n" << r.err << "pattern:\n" << p;
}

// Whether a frame line of the stack in `err`, "\t#N <function> at
// <dir>/crash_suite.cpp:<line>", names `function` at the line of the
// fixture's marker; with `first`, as the stack's first frame.
// The function may be named as GCC's line tables name it (`TestThrowInt`)
// or as clang's do, with its scopes and parameters
// (`(anonymous namespace)::TestThrowInt(testkit::T&)`).
bool has_frame(const std::string& err, std::string_view function, std::string_view marker_name, bool first = false) {
  const std::string line = (first ? ":\n\t#0 " : "\t#[0-9]+ ") + std::string("(?:[^\n]*::)?") +
                           testutil::regex_escape(function) + "(?:\\([^\n]*\\)(?: const)?)? at [^\n]*/" +
                           testutil::regex_escape(marker(marker_name)) + "\n";
  return std::regex_search(err, std::regex(line));
}

// The marker stays unexpanded here; expect_crash() expands it with the rest of the row's output.
// Rows that run TestFails first use it to show that a result from before the crash is not lost.
const std::string kEarlierFailure = "--- FAIL: TestFails (0.00s)\n    {fails}: this one fails\n";

TEST(Crash, ExceptionsEndTheRunWithTheTestsRunningMarkedFailed) {
  // Selection is unanchored, so "TestThrow" picks TestThrowInt as well; its absence from the first
  // two outputs shows that the run stops at the first uncaught exception. In quiet mode a message
  // stands below its test's result line, in verbose mode it comes before, where it was logged.
  const CrashCase cases[] = {
      {"a std::exception in a subtest: its type and what(); earlier results and buffered messages stay",
       {"-test.run=TestFails|TestThrow"},
       kEarlierFailure + "--- FAIL: TestThrow (0.00s)\n"
                         "    --- FAIL: TestThrow/Before (0.00s)\n"
                         "        {before}: failed before the throw\n"
                         "    --- FAIL: TestThrow/Throws (0.00s)\n"
                         "        {throws}: about to throw\n",
       "crash: exception of type std::runtime_error, what(): boom\n\trunning test: TestThrow/Throws\n"
       "thrown at:\n{stack}FAIL\texample.com/crash\t{time}\n"},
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
       "crash: exception of type std::runtime_error, what(): boom\n\trunning test: TestThrow/Throws\n"
       "thrown at:\n{stack}FAIL\texample.com/crash\t{time}\n"},
      {"an exception of another type is named by its type alone",
       {"-test.run=TestThrowInt"},
       "--- FAIL: TestThrowInt (0.00s)\n",
       "crash: exception of type int\n\trunning test: TestThrowInt\nthrown at:\n{stack}"
       "FAIL\texample.com/crash\t{time}\n"},
      {"one the C++ runtime throws",
       {"-test.run=TestOutOfRange"},
       "--- FAIL: TestOutOfRange (0.00s)\n",
       "crash: exception of type std::out_of_range, what(): vector::_M_range_check: __n (which is 1) >= "
       "this->size() (which is 0)\n\trunning test: TestOutOfRange\nthrown at:\n{stack}"
       "FAIL\texample.com/crash\t{time}\n"},
      {"one made without a throw, after a throw of its type that was caught: the stack of its rethrow, not that "
       "throw's",
       {"-test.run=TestRethrowElsewhere"},
       "--- FAIL: TestRethrowElsewhere (0.00s)\n",
       "crash: exception of type std::runtime_error, what(): from a pointer\n\trunning test: TestRethrowElsewhere\n"
       "rethrown at (std::rethrow_exception):\n{stack}FAIL\texample.com/crash\t{time}\n"},
      {"one whose throw could not be recorded, beyond the exceptions alive at once that are followed: a note",
       {"-test.run=TestManyLive"},
       "--- FAIL: TestManyLive (0.00s)\n",
       "crash: exception of type std::runtime_error, what(): too deep to follow\n\trunning test: TestManyLive\n"
       "thrown at: unknown (no throw or rethrow of it was seen on this thread while the test ran)\n"
       "FAIL\texample.com/crash\t{time}\n"},
      {"an example that throws: what it printed comes with its result",
       {"-test.run=ExampleThrows"},
       "--- FAIL: ExampleThrows (0.00s)\ngot:\nprinted before the throw\n",
       "crash: exception of type std::runtime_error, what(): example gave up\n\trunning test: ExampleThrows\n"
       "thrown at:\n{stack}FAIL\texample.com/crash\t{time}\n"},
  };
  for (const CrashCase& c : cases) expect_crash(c);
}

TEST(Crash, ABenchmarkThatThrowsFailsAfterItsName) {
  // No test has an empty name, so ^$ leaves only benchmarks to run. With one processor the name
  // carries no "-N" suffix, which the expected text relies on.
  const RunResult r = run_suite({"-test.run=^$", "-test.bench=Throw", "-test.cpu=1"});
  EXPECT_EQ(r.status, 2);
  // After the machine's header lines.
  EXPECT_TRUE(r.out.ends_with("\nBenchmarkThrow\t--- FAIL: BenchmarkThrow\n")) << r.out;
  const std::string p = pattern(
      "crash: exception of type std::logic_error, what(): benchmark gave up\n\trunning test: BenchmarkThrow\n"
      "thrown at:\n{stack}FAIL\texample.com/crash\t{time}\n");
  EXPECT_TRUE(std::regex_match(r.err, std::regex(p))) << r.err;
}

TEST(Crash, FatalSignalsAreReportedWithTheirNameNumberCauseAndAStack) {
  // Appended before pattern() sees the text, so its placeholders are replaced like the others.
  const std::string trailer = "stack of the thread that received the signal:\n{stack}FAIL\texample.com/crash\t{time}\n";
  // Real faults and signals the process sends itself are told apart: a fault gives its cause with
  // an address or instruction, a raised signal the words "sent by this process".
  const CrashCase cases[] = {
      {"a null write in a subtest, after a failed test: the cause and the faulting address",
       {"-test.run=TestFails|TestSegv"},
       kEarlierFailure + "--- FAIL: TestSegv (0.00s)\n"
                         "    --- FAIL: TestSegv/NullWrite (0.00s)\n"
                         "        {segv}: writing through a null pointer\n",
       "crash: signal SIGSEGV (11, segmentation fault): address not mapped, at address 0x0\n"
       "\trunning test: TestSegv/NullWrite\n" +
           trailer},
      {"an integer division by zero: the faulting instruction",
       {"-test.run=TestDivZero"},
       "--- FAIL: TestDivZero (0.00s)\n",
       std::string(kDivisionTraps ? "crash: signal SIGFPE (8, arithmetic exception): integer division by zero, at "
                                    "instruction {addr}\n"
                                  : "crash: signal SIGFPE (8, arithmetic exception), sent by this process (abort, "
                                    "raise or kill)\n") +
           "\trunning test: TestDivZero\n" + trailer},
      {"abort(): sent, not a fault",
       {"-test.run=TestAbort"},
       "--- FAIL: TestAbort (0.00s)\n",
       "crash: signal SIGABRT (6, aborted), sent by this process (abort, raise or kill)\n\trunning test: TestAbort\n" +
           trailer},
      {"SIGFPE raised",
       {"-test.run=TestFPE"},
       "--- FAIL: TestFPE (0.00s)\n",
       "crash: signal SIGFPE (8, arithmetic exception), sent by this process (abort, raise or kill)\n"
       "\trunning test: TestFPE\n" +
           trailer},
      {"SIGILL raised",
       {"-test.run=TestIll"},
       "--- FAIL: TestIll (0.00s)\n",
       "crash: signal SIGILL (4, illegal instruction), sent by this process (abort, raise or kill)\n"
       "\trunning test: TestIll\n" +
           trailer},
      {"SIGBUS raised",
       {"-test.run=TestBus"},
       "--- FAIL: TestBus (0.00s)\n",
       "crash: signal SIGBUS (7, bus error), sent by this process (abort, raise or kill)\n\trunning test: TestBus\n" +
           trailer},
  };
  for (const CrashCase& c : cases) expect_crash(c);
}

TEST(Crash, TheStackNamesTheFunctionAndTheLineWhereItHappened) {
  const struct {
    const char* test;
    const char* function;
    const char* marker;
    bool first;  // the stack's first frame
  } cases[] = {
      // The first frame is the line of the throw, also when the compiler
      // put the throw apart from the rest of its function.
      {"TestThrow", "operator()", "boom", true},
      {"TestThrowInt", "TestThrowInt", "throwint", true},
      {"TestRethrowElsewhere", "TestRethrowElsewhere", "rethrow", true},
      {"ExampleThrows", "ExampleThrows", "examplethrow", true},
      // Thrown inside the C++ runtime: the caller in the test is found.
      {"TestOutOfRange", "TestOutOfRange", "outofrange", false},
      {"TestSegv", "crash_fixture::write_through_null()", "nullwrite", true},
      // Raised where the division does not trap: the raise comes first.
      {"TestDivZero", "crash_fixture::divide(int, int)", "divzero", kDivisionTraps},
  };
  for (const auto& c : cases) {
    // Anchored, unlike the tables above, because "TestThrow" alone would select TestThrowInt too.
    // A subtest such as TestSegv/NullWrite still runs, as a pattern of one level leaves deeper
    // levels free.
    const RunResult r = run_suite({std::string("-test.run=^") + c.test + "$"});
    EXPECT_TRUE(has_frame(r.err, c.function, c.marker, c.first)) << c.test << "\n" << r.err;
  }
}

// A handler cannot run on a stack that is used up, so a report here depends on the signal being
// handled on another one, which POSIX offers through sigaltstack().
TEST(Crash, StackOverflowIsReportedToo) {
  const RunResult r = run_suite({"-test.run=TestOverflow"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "--- FAIL: TestOverflow (0.00s)\n");
  // The frames, and the notes on repeated frames, then the note that the
  // stack goes on. The guard page below the stack is no mapping on Linux;
  // an emulator maps it without permissions.
  const std::string cause =
      testutil::kEmulated ? "(address not mapped|no permission for the mapped address)" : "address not mapped";
  // The cause and the frame lines are plain regular expressions, so they are joined outside the
  // pattern() calls. {stack} would not do for the frames: it takes numbered frame lines and not
  // the notes on repeated frames between them.
  const std::string p = pattern("crash: signal SIGSEGV (11, segmentation fault): ") + cause +
                        pattern(
                            ", at address {addr}\n"
                            "\trunning test: TestOverflow\nstack of the thread that received the signal:\n") +
                        R"((\t.+\n)+)" + pattern("\t... outer frames not shown\nFAIL\texample.com/crash\t{time}\n");
  EXPECT_TRUE(std::regex_match(r.err, std::regex(p))) << r.err;
  // The recursion shows as one frame repeated.
  EXPECT_TRUE(std::regex_search(
      r.err, std::regex(R"(recurse_forever\(int\) at .*\n\t\.\.\. the frame above [0-9]+ more times\n)")))
      << r.err;
}

TEST(Timeout, EndsTheRunWithTheRunningTestsAndHowLongTheyRan) {
  // TestPasses leaves no line in quiet mode, so the first output starts with the failure of
  // TestFails. The pattern "TestHang" selects TestHangDeaf too, but the time runs out in TestHang.
  // The last two rows differ by -test.inprocess alone: the result line is then missing from
  // standard output, while standard error stays the same.
  const CrashCase cases[] = {
      {"a subtest stuck in a blocking call: its stack is shown",
       {"-test.run=TestPasses|TestFails|TestHang", "-test.timeout=300ms"},
       kEarlierFailure + "--- FAIL: TestHang (0.00s)\n"
                         "    --- FAIL: TestHang/Sleep (0.00s)\n"
                         "        {hang}: going to sleep\n",
       "timeout: test timed out after 300ms\n"
       "running tests:\n"
       "\tTestHang ({secs})\n"
       "\tTestHang/Sleep ({secs})\n"
       "stack of the test thread:\n{stack}FAIL\texample.com/crash\t{time}\n"},
      {"a test that blocks every signal cannot show its stack; the supervisor still gives its result",
       {"-test.run=TestHangDeaf", "-test.timeout=100ms"},
       "--- FAIL: TestHangDeaf (0.00s)\n",
       "timeout: test timed out after 100ms\n"
       "running tests:\n"
       "\tTestHangDeaf ({secs})\n"
       "stack of the test thread: unavailable (it did not answer)\n"
       "FAIL\texample.com/crash\t{time}\n"},
      {"in one process, such a test leaves no last lines, and still the run ends",
       {"-test.run=TestHangDeaf", "-test.timeout=100ms", "-test.inprocess"},
       "",
       "timeout: test timed out after 100ms\n"
       "running tests:\n"
       "\tTestHangDeaf ({secs})\n"
       "stack of the test thread: unavailable (it did not answer)\n"
       "FAIL\texample.com/crash\t{time}\n"},
  };
  for (const CrashCase& c : cases) expect_crash(c);

  const RunResult r = run_suite({"-test.run=TestHang", "-test.timeout=300ms"});
  // The search is for a lower-case word in a frame. The test's own name has "Sleep" with a
  // capital, and the message "going to sleep" goes to standard output, so neither satisfies it.
  EXPECT_NE(r.err.find("sleep"), std::string::npos) << "the stack shows the blocking call\n" << r.err;
}

TEST(Timeout, CoversBenchmarks) {
  // The benchmark is asked to run for a minute, far beyond the limit of 300ms, so the timeout
  // comes while it is still running.
  const RunResult r =
      run_suite({"-test.run=^$", "-test.bench=Slow", "-test.benchtime=1m", "-test.cpu=1", "-test.timeout=300ms"});
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(r.out.ends_with("\nBenchmarkSlow\t--- FAIL: BenchmarkSlow\n")) << r.out;
  const std::string p = pattern(
      "timeout: test timed out after 300ms\nrunning tests:\n\tBenchmarkSlow ({secs})\nstack of the test "
      "thread:\n{stack}"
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

TEST(Cpu, EachPassRunsOnAsManyProcessorsAsListedAndTheSetIsRestoredAfterwards) {
  const int all = testutil::usable_cpus();
  // On a machine with one processor the entry 2 can give no more than 1.
  const int two = std::min(2, all);
  // 100000 is more than the machine has and must be cut down to what it allows: with 4 usable
  // processors the passes see 1, 2 and 4.
  const RunResult r = run_suite({"-test.v", "-test.cpu=1,2,100000", "-test.run=TestAffinity|ExampleAffinityRestored"});
  const std::string line = marker("affinity") + ": cpus ";
  // A pass logs its count twice, as the test sees it and as a new thread does. On Linux a thread
  // inherits the affinity of its creator, so a limit set on the test's thread reaches both.
  const auto pass = [&](int n) {
    return "=== RUN   TestAffinity\n    " + line + std::to_string(n) + ", in a new thread " + std::to_string(n) +
           "\n--- PASS: TestAffinity (0.00s)\n";
  };
  EXPECT_EQ(r.status, 0);
  // The list has three counts but the example appears once, after the last pass, when the full set
  // must be back.
  EXPECT_EQ(r.out, pass(1) + pass(two) + pass(all) +
                       "=== RUN   ExampleAffinityRestored\n--- PASS: ExampleAffinityRestored (0.00s)\nPASS\n");
}

TEST(Cpu, BenchmarksAreLimitedPerMeasurementAndNamedByTheCount) {
  const int two = std::min(2, testutil::usable_cpus());
  const RunResult r = run_suite({"-test.cpu=1,2", "-test.run=^$", "-test.bench=Affinity", "-test.benchtime=1x"});
  EXPECT_EQ(r.status, 0);
  const std::string logged = "    " + marker("benchaffinity") + ": cpus ";
  // The suffix shows the count asked for, the logged line the count obtained: on one processor
  // BenchmarkAffinity-2 still logs "cpus 1". The two spaces after the first name fill it up to the
  // length of the one with "-2".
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
