// The test framework seen from the command line: the fixture suite's report,
// selection, options, benchmarks and exit statuses, checked on standard
// output, standard error and the status separately.
//
// Message locations are written "{name}" and stand for the line of the
// fixture source that carries the marker "// @name". Durations in result
// lines are compared as "(0.00s)" once their format has been checked.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tests/process.hpp"
#include "tests/report_text.hpp"
#include "tests/temp_dir.hpp"

namespace {

using testutil::expand;
using testutil::RunResult;
using testutil::TempDir;

// Runs the fixture program as a child process for each command line and compares what it printed
// and how it exited with hand-written expectations. Exact reports go through expect_case, with
// durations zeroed and source locations expanded; benchmark output goes through expect_bench_case
// and a regular expression. The profile tests then read the file that the run left in a temporary
// directory, partly with google-pprof. Tests share constants and no changing state, so their order
// does not matter. The expected texts follow the fixture's tests, their order and their markers,
// so a change there must be matched here.
const std::string kSuite = FIXTURE_SUITE_EXE;

// Zeroed durations let a whole report be compared as plain text. Standard error is left as the
// program wrote it. Tests that set environment variables or start another program call run_process
// themselves.
RunResult run_suite(const std::vector<std::string>& args) {
  RunResult r = testutil::run_process(kSuite, args);
  r.out = testutil::zero_durations(r.out);
  return r;
}

// ---------------------------------------------------------------------------
// Exact reports.

struct Case {
  // Shown with a failed check, which is how the row is found in its table.
  std::string what;
  std::vector<std::string> args;
  // May hold {name} locations; expect_case expands them before it compares.
  std::string out;
  // Compared as it stands, without expansion, so a {name} here would be taken literally.
  std::string err;
  int status;
};

// Without -test.v the passing subtest Ok leaves no line. A message stands four spaces deeper than
// the result line of the test that logged it, and its second line four deeper again; Outer's own
// message follows the blocks of its subtests. The Benchmarks table uses this text too, escaped as
// a pattern, so an edit here changes both tests.
const std::string kQuietNestedFailure = R"(--- FAIL: TestNested (0.00s)
    --- FAIL: TestNested/Outer (0.00s)
        --- FAIL: TestNested/Outer/Inner (0.00s)
            {inner}: Expected 1, got 2 instead
            {multi}: first line
                second line
        --- FAIL: TestNested/Outer/Fatal (0.00s)
            {fatal}: stopped after 1
        {outer}: after the subtests: Ok 1, Inner 0
FAIL
)";

// With -test.v a message appears while its test runs, at four spaces whatever the depth of the
// test. The result lines come as a tree once the top-level test has ended, parent before child,
// and here Ok has a PASS line, which the quiet form leaves out.
const std::string kVerboseNestedFailure = R"(=== RUN   TestNested
=== RUN   TestNested/Ok
=== RUN   TestNested/Outer
=== RUN   TestNested/Outer/Inner
    {inner}: Expected 1, got 2 instead
    {multi}: first line
        second line
=== RUN   TestNested/Outer/Fatal
    {fatal}: stopped after 1
    {outer}: after the subtests: Ok 1, Inner 0
--- FAIL: TestNested (0.00s)
    --- PASS: TestNested/Ok (0.00s)
    --- FAIL: TestNested/Outer (0.00s)
        --- FAIL: TestNested/Outer/Inner (0.00s)
        --- FAIL: TestNested/Outer/Fatal (0.00s)
FAIL
)";

const std::string kVerbosePass = R"(=== RUN   TestPass
=== RUN   TestPass/First
=== RUN   TestPass/Second
    {log}: shown with -test.v
--- PASS: TestPass (0.00s)
    --- PASS: TestPass/First (0.00s)
    --- PASS: TestPass/Second (0.00s)
PASS
)";

// The first x keeps its name and the counter starts with the second, whereas an empty name is
// numbered at once, from #00. Rows that select TestNames/x get x, x#01 and x#02 together.
const std::string kVerboseNames = R"(=== RUN   TestNames
=== RUN   TestNames/x
=== RUN   TestNames/x#01
=== RUN   TestNames/x#02
=== RUN   TestNames/with_space
=== RUN   TestNames/#00
--- PASS: TestNames (0.00s)
    --- PASS: TestNames/x (0.00s)
    --- PASS: TestNames/x#01 (0.00s)
    --- PASS: TestNames/x#02 (0.00s)
    --- PASS: TestNames/with_space (0.00s)
    --- PASS: TestNames/#00 (0.00s)
PASS
)";

// The outcome when Outer is left out, either because -test.run does not select it or because
// -test.skip drops it. TestNested passes here although it fails in a full run, since that failure
// comes up from Outer.
const std::string kVerboseNestedOk = R"(=== RUN   TestNested
=== RUN   TestNested/Ok
--- PASS: TestNested (0.00s)
    --- PASS: TestNested/Ok (0.00s)
PASS
)";

// Goes to standard error, so the PASS on standard output and the exit status of 0 stay as they
// are.
const std::string kNoTests = "testing: warning: no tests to run\n";

// The checks are EXPECTs, so a failing row shows its output, its error text and its status
// together, and the caller's loop goes on to the next row. Since locations stand for marked lines
// of the fixture, the tables hold no line numbers.
void expect_case(const Case& c) {
  SCOPED_TRACE(c.what);
  const RunResult r = run_suite(c.args);
  EXPECT_EQ(r.out, expand(c.out));
  EXPECT_EQ(r.err, c.err);
  EXPECT_EQ(r.status, c.status);
}

// The figures in Outer's message are the results that subtests gave. A subtest left out by
// -test.run gives 1, as a passing one does, so selecting Fatal alone turns Inner 0 into Inner 1.
// With -test.failfast the order counts: Inner fails first, so neither Fatal nor TestNames is
// started.
TEST(TestkitCli, TestReports) {
  // The row for -test.shuffle=1 expects TestSkip ahead of TestPass, the reverse of the order in
  // which -test.list prints them. It therefore depends on the shuffling algorithm itself, and
  // another generator or another way of drawing from it can change the expected text.
  const Case cases[] = {
      {"a quiet failure nests subtests, with their messages, under the parent's result line",
       {"-test.run=TestNested"},
       kQuietNestedFailure,
       "",
       1},
      {"a verbose failure prints messages at once and the result lines after the parent's",
       {"-test.v", "-test.run=TestNested"},
       kVerboseNestedFailure,
       "",
       1},
      {"a verbose pass reports every subtest and shows messages",
       {"-test.v", "-test.run=TestPass"},
       kVerbosePass,
       "",
       0},
      {"a quiet pass prints PASS alone", {"-test.run=TestPass"}, "PASS\n", "", 0},
      {"subtest names: spaces become _, repeats get #01, #02, an empty name #00",
       {"-test.v", "-test.run=TestNames"},
       kVerboseNames,
       "",
       0},
      {"verbose skip: the message at once, then SKIP",
       {"-test.v", "-test.short", "-test.run=TestSkip"},
       "=== RUN   TestSkip\n    {skip}: not in short mode\n--- SKIP: TestSkip (0.00s)\nPASS\n",
       "",
       0},
      {"a quiet skip prints nothing of the test", {"-test.short", "-test.run=TestSkip"}, "PASS\n", "", 0},
      {"without -test.short the same test passes",
       {"-test.v", "-test.run=TestSkip"},
       "=== RUN   TestSkip\n--- PASS: TestSkip (0.00s)\nPASS\n",
       "",
       0},
      {"a passing example",
       {"-test.v", "-test.run=ExampleHello"},
       "=== RUN   ExampleHello\n--- PASS: ExampleHello (0.00s)\nPASS\n",
       "",
       0},
      {"a failing example shows its output, trimmed, and the one wanted",
       {"-test.run=ExampleWrong"},
       "--- FAIL: ExampleWrong (0.00s)\ngot:\ngot this\nwant:\nwant that\nFAIL\n",
       "",
       1},
      {"-test.count runs every test again, under the same names",
       {"-test.v", "-test.count=2", "-test.run=TestPass/First"},
       "=== RUN   TestPass\n=== RUN   TestPass/First\n--- PASS: TestPass (0.00s)\n    --- PASS: TestPass/First "
       "(0.00s)\n"
       "=== RUN   TestPass\n=== RUN   TestPass/First\n--- PASS: TestPass (0.00s)\n    --- PASS: TestPass/First "
       "(0.00s)\n"
       "PASS\n",
       "",
       0},
      {"-test.count with subtests: each pass numbers repeated names from #01 again",
       {"-test.count=2", "-test.v", "-test.run=TestNames/x"},
       R"(=== RUN   TestNames
=== RUN   TestNames/x
=== RUN   TestNames/x#01
=== RUN   TestNames/x#02
--- PASS: TestNames (0.00s)
    --- PASS: TestNames/x (0.00s)
    --- PASS: TestNames/x#01 (0.00s)
    --- PASS: TestNames/x#02 (0.00s)
=== RUN   TestNames
=== RUN   TestNames/x
=== RUN   TestNames/x#01
=== RUN   TestNames/x#02
--- PASS: TestNames (0.00s)
    --- PASS: TestNames/x (0.00s)
    --- PASS: TestNames/x#01 (0.00s)
    --- PASS: TestNames/x#02 (0.00s)
PASS
)",
       "",
       0},
      {"-test.count with a failure reports it in every pass",
       {"-test.count=2", "-test.run=TestNested/Outer/Fatal"},
       R"(--- FAIL: TestNested (0.00s)
    --- FAIL: TestNested/Outer (0.00s)
        --- FAIL: TestNested/Outer/Fatal (0.00s)
            {fatal}: stopped after 1
        {outer}: after the subtests: Ok 1, Inner 1
--- FAIL: TestNested (0.00s)
    --- FAIL: TestNested/Outer (0.00s)
        --- FAIL: TestNested/Outer/Fatal (0.00s)
            {fatal}: stopped after 1
        {outer}: after the subtests: Ok 1, Inner 1
FAIL
)",
       "",
       1},
      {"-test.failfast with -test.count starts no second pass",
       {"-test.failfast", "-test.count=2", "-test.run=TestNested/Outer/Fatal"},
       R"(--- FAIL: TestNested (0.00s)
    --- FAIL: TestNested/Outer (0.00s)
        --- FAIL: TestNested/Outer/Fatal (0.00s)
            {fatal}: stopped after 1
        {outer}: after the subtests: Ok 1, Inner 1
FAIL
)",
       "",
       1},
      {"-test.failfast starts no example after a failed test",
       {"-test.failfast", "-test.v", "-test.run=TestNested/Outer/Fatal|ExampleHello"},
       R"(=== RUN   TestNested
=== RUN   TestNested/Outer
=== RUN   TestNested/Outer/Fatal
    {fatal}: stopped after 1
    {outer}: after the subtests: Ok 1, Inner 1
--- FAIL: TestNested (0.00s)
    --- FAIL: TestNested/Outer (0.00s)
        --- FAIL: TestNested/Outer/Fatal (0.00s)
FAIL
)",
       "",
       1},
      {"-test.failfast starts no subtest or test after the first failure",
       {"-test.v", "-test.failfast", "-test.run=TestNested|TestNames"},
       R"(=== RUN   TestNested
=== RUN   TestNested/Ok
=== RUN   TestNested/Outer
=== RUN   TestNested/Outer/Inner
    {inner}: Expected 1, got 2 instead
    {multi}: first line
        second line
    {outer}: after the subtests: Ok 1, Inner 0
--- FAIL: TestNested (0.00s)
    --- PASS: TestNested/Ok (0.00s)
    --- FAIL: TestNested/Outer (0.00s)
        --- FAIL: TestNested/Outer/Inner (0.00s)
FAIL
)",
       "",
       1},
      {"-test.shuffle prints its seed and reorders the tests",
       {"-test.v", "-test.shuffle=1", "-test.run=TestSkip|TestPass/First"},
       "-test.shuffle 1\n=== RUN   TestSkip\n--- PASS: TestSkip (0.00s)\n=== RUN   TestPass\n=== RUN   TestPass/First\n"
       "--- PASS: TestPass (0.00s)\n    --- PASS: TestPass/First (0.00s)\nPASS\n",
       "",
       0},
      {"-test.list prints the matching names of all four tables in order",
       {"-test.list=."},
       "TestPass\nTestNested\nTestNames\nTestSkip\nBenchmarkSpin\nBenchmarkAlloc\nBenchmarkCopy\nBenchmarkFailFirst\n"
       "BenchmarkFailLater\nFuzzNoInputs\nExampleHello\nExampleWrong\n",
       "",
       0},
      {"-test.list matches anywhere in the name",
       {"-test.list=Fail|Hello"},
       "BenchmarkFailFirst\nBenchmarkFailLater\nExampleHello\n",
       "",
       0},
  };
  for (const Case& c : cases) expect_case(c);
}

// A pattern is split into levels before each level is read as a regular expression. The error text
// shows it: for a/[ the message quotes [ alone, the second level. Bad patterns and processor lists
// end the run with nothing on standard output, even where they concern benchmarks, whose turn
// would come after the tests.
TEST(TestkitCli, Selection) {
  // In -test.skip=/Outer the first level is empty and the second names the subtest. TestNested
  // itself is therefore not skipped: it runs its own code and Ok, and passes. A skip pattern of
  // one level, such as TestNested, drops the whole test, and then the warning about no tests
  // appears.
  const Case cases[] = {
      {"each level of -test.run selects at its depth; a selected parent still runs its own code",
       {"-test.v", "-test.run=TestNested/Outer/Inner"},
       R"(=== RUN   TestNested
=== RUN   TestNested/Outer
=== RUN   TestNested/Outer/Inner
    {inner}: Expected 1, got 2 instead
    {multi}: first line
        second line
    {outer}: after the subtests: Ok 1, Inner 0
--- FAIL: TestNested (0.00s)
    --- FAIL: TestNested/Outer (0.00s)
        --- FAIL: TestNested/Outer/Inner (0.00s)
FAIL
)",
       "",
       1},
      {"a level matches anywhere in the name; unselected subtests count as passed",
       {"-test.v", "-test.run=Nest/^Ok$"},
       kVerboseNestedOk,
       "",
       0},
      {"-test.skip with levels skips the subtest, not its parent",
       {"-test.v", "-test.run=TestNested", "-test.skip=/Outer"},
       kVerboseNestedOk,
       "",
       0},
      {"-test.skip of a whole test", {"-test.run=TestNested", "-test.skip=TestNested"}, "PASS\n", kNoTests, 0},
      {"| separates alternatives, each with its own levels",
       {"-test.v", "-test.run=TestPass/First|TestNames/with"},
       R"(=== RUN   TestPass
=== RUN   TestPass/First
--- PASS: TestPass (0.00s)
    --- PASS: TestPass/First (0.00s)
=== RUN   TestNames
=== RUN   TestNames/with_space
--- PASS: TestNames (0.00s)
    --- PASS: TestNames/with_space (0.00s)
PASS
)",
       "",
       0},
      {"a / inside brackets does not split levels",
       {"-test.v", "-test.run=TestNames/[x/]"},
       R"(=== RUN   TestNames
=== RUN   TestNames/x
=== RUN   TestNames/x#01
=== RUN   TestNames/x#02
--- PASS: TestNames (0.00s)
    --- PASS: TestNames/x (0.00s)
    --- PASS: TestNames/x#01 (0.00s)
    --- PASS: TestNames/x#02 (0.00s)
PASS
)",
       "",
       0},
      {"an invalid -test.run runs nothing",
       {"-test.run=Test("},
       "",
       "testing: invalid regexp for -test.run: missing ): Test(\n",
       1},
      {"an invalid -test.skip", {"-test.skip=a/["}, "", "testing: invalid regexp for -test.skip: missing ]: [\n", 1},
      {"an invalid -test.bench is found before any test runs",
       {"-test.bench=*"},
       "",
       "testing: invalid regexp for -test.bench: no argument for repetition operator: *\n",
       1},
      {"an invalid -test.list", {"-test.list=("}, "", "testing: invalid regexp for -test.list: missing ): (\n", 1},
      {"an invalid -test.cpu entry",
       {"-test.cpu=1,x"},
       "",
       "testing: invalid -test.cpu list \"1,x\": \"x\" is not a positive integer\n",
       1},
      {"a -test.cpu count of 0",
       {"-test.cpu=0"},
       "",
       "testing: invalid -test.cpu list \"0\": \"0\" is not a positive integer\n",
       1},
      {"an empty -test.cpu element",
       {"-test.cpu=1,,2"},
       "",
       "testing: invalid -test.cpu list \"1,,2\": empty element\n",
       1},
      {"nothing selected: a warning, and still PASS", {"-test.run=Nothing"}, "PASS\n", kNoTests, 0},
      {"nothing selected, but benchmarks asked for: no warning",
       {"-test.run=Nothing", "-test.bench=Nothing"},
       "PASS\n",
       "",
       0},
  };
  for (const Case& c : cases) expect_case(c);
}

// Most rows are decided by whether the report is verbose. In the row with a loose false, that word
// ends the options, so the -test.v=false after it is never read and the report stays verbose. In
// the row with -test.run followed by -test.v, the second argument becomes the pattern; it matches
// no test, hence the warning.
TEST(TestkitCli, OptionSyntax) {
  const std::string verbose_pass = kVerbosePass;
  // The row with four -test.benchtime values checks that each form is accepted, since a malformed
  // one would end the run with status 2. No benchmark is selected there, so a target such as 1h30m
  // costs no time.
  const Case cases[] = {
      {"two dashes", {"--test.v", "--test.run=TestPass"}, verbose_pass, "", 0},
      {"the value as the next argument", {"-test.run", "TestPass", "-test.v"}, verbose_pass, "", 0},
      {"-test.v=false", {"-test.v=false", "-test.run=TestPass"}, "PASS\n", "", 0},
      {"-test.v=1", {"-test.v=1", "-test.run=TestPass"}, verbose_pass, "", 0},
      {"an on/off option takes no value as the next argument: it stops parsing",
       {"-test.run=TestPass", "-test.v", "false", "-test.v=false"},
       verbose_pass,
       "",
       0},
      {"-- ends the options", {"-test.run=TestPass", "--", "-test.v"}, "PASS\n", "", 0},
      {"a stray argument ends the options", {"-test.run=TestPass", "stray", "-test.v"}, "PASS\n", "", 0},
      {"a lone - ends the options", {"-test.run=TestPass", "-", "-test.v"}, "PASS\n", "", 0},
      {"a later value wins", {"-test.run=Nothing", "-test.run=TestPass"}, "PASS\n", "", 0},
      {"a non-boolean option in the space form, with two dashes",
       {"--test.count", "2", "--test.run", "TestPass/First", "-test.v"},
       "=== RUN   TestPass\n=== RUN   TestPass/First\n--- PASS: TestPass (0.00s)\n    --- PASS: TestPass/First "
       "(0.00s)\n=== RUN   TestPass\n=== RUN   TestPass/First\n--- PASS: TestPass (0.00s)\n    --- PASS: "
       "TestPass/First (0.00s)\nPASS\n",
       "",
       0},
      {"a value that looks like an option is taken as the value", {"-test.run", "-test.v"}, "PASS\n", kNoTests, 0},
      {"-test.timeout and -test.parallel are accepted",
       {"-test.timeout=1m30s", "-test.parallel=2", "-test.run=TestPass"},
       "PASS\n",
       "",
       0},
      {"-test.timeout=0 sets no limit", {"-test.timeout=0", "-test.run=TestPass"}, "PASS\n", "", 0},
      {"-test.benchtime takes durations in several units",
       {"-test.benchtime=1h30m", "-test.benchtime=1.5s", "-test.benchtime=500ms", "-test.benchtime=2m",
        "-test.run=TestPass", "-test.bench=Nothing"},
       "PASS\n",
       "",
       0},
      {"-test.benchtime takes a count", {"-test.benchtime", "100x", "-test.run=TestPass"}, "PASS\n", "", 0},
  };
  for (const Case& c : cases) expect_case(c);
}

// The usage text is taken from a run with -h and not written out here, so rewording an option's
// description leaves this test alone. The ASSERTs stop the test when help itself is wrong;
// otherwise the rows would fail for that same reason.
TEST(TestkitCli, BadOptionsPrintTheOptionListAndExitWithTwo) {
  const RunResult help = run_suite({"-h"});
  ASSERT_EQ(help.status, 0);
  ASSERT_EQ(help.out, "");
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. The
  // heading names the program by the path it was started with.
  ASSERT_EQ(help.err.rfind("Usage of " + kSuite + ":\n", 0), 0u) << help.err;

  // The rows tell kinds of error apart. Text that is no number is a parse error, while the long
  // row of nines is a number, but above what 64 bits hold, so it is out of range. In 0x the x
  // marks a count, so the complaint is about the count and not about a duration. The -1 after
  // -test.count is taken as its value first and refused afterwards, not read as an option.
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"-test.nope"}, "flag provided but not defined: -test.nope"},
      {{"-test.run=TestPass", "-v"}, "flag provided but not defined: -v"},
      {{"-test.count=abc"}, "invalid value \"abc\" for flag -test.count: parse error"},
      {{"-test.count", "-1"}, "invalid value \"-1\" for flag -test.count: parse error"},
      {{"-test.count=99999999999999999999"},
       "invalid value \"99999999999999999999\" for flag -test.count: value out of range"},
      {{"-test.v=maybe"}, "invalid boolean value \"maybe\" for -test.v: parse error"},
      {{"-test.benchtime=3y"}, "invalid value \"3y\" for flag -test.benchtime: invalid duration"},
      {{"-test.benchtime=-1s"}, "invalid value \"-1s\" for flag -test.benchtime: invalid duration"},
      {{"-test.benchtime=0x"}, "invalid value \"0x\" for flag -test.benchtime: invalid count"},
      {{"-test.timeout=soon"}, "invalid value \"soon\" for flag -test.timeout: parse error"},
      {{"-test.timeout=-1s"}, "invalid value \"-1s\" for flag -test.timeout: must not be negative"},
      {{"-test.parallel", "x"}, "invalid value \"x\" for flag -test.parallel: parse error"},
      {{"-test.benchtime"}, "flag needs an argument: -test.benchtime"},
      {{"-test.parallel=0"}, "invalid value \"0\" for flag -test.parallel: must be a positive integer"},
      {{"-test.shuffle=sometimes"},
       "invalid value \"sometimes\" for flag -test.shuffle: must be \"off\", \"on\" or an integer"},
      {{"-test.run"}, "flag needs an argument: -test.run"},
      {{"---test.v"}, "bad flag syntax: ---test.v"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const RunResult r = run_suite(c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    // The whole of standard error is compared: the message must come first and once, with the
    // complete usage text after it.
    EXPECT_EQ(r.err, c.message + "\n" + help.err);
  }
}

// The unknown option after the help flag shows that help ends the parsing: were -test.nope looked
// at, the status would be 2.
TEST(TestkitCli, HelpListsEveryOption) {
  for (const std::string flag : {"-h", "-help", "--help"}) {
    SCOPED_TRACE(flag);
    const RunResult r = run_suite({flag, "-test.nope"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    for (const char* option : {"test.bench regexp",      "test.benchmem",
                               "test.benchtime d",       "test.count n",
                               "test.cpu list",          "test.failfast",
                               "test.list regexp",       "test.parallel n",
                               "test.run regexp",        "test.short",
                               "test.shuffle string",    "test.skip regexp",
                               "test.timeout d",         "test.v",
                               "test.cpuprofile file",   "test.memprofile file",
                               "test.memprofilerate n",  "test.outputdir dir",
                               "test.blockprofile file", "test.blockprofilerate rate",
                               "test.mutexprofile file", "test.mutexprofilefraction n",
                               "test.trace file",        "test.coverprofile file"}) {
      // The search takes in the line break and dash before the entry and the line break and
      // indentation after it. So test.cpu list is not satisfied by the entry for test.cpuprofile,
      // and an option whose placeholder is missing or differs fails as well.
      EXPECT_NE(r.err.find(std::string("\n  -") + option + "\n    \t"), std::string::npos) << option << "\n" << r.err;
    }
    EXPECT_NE(r.err.find("(default 1s)\n"), std::string::npos) << r.err;
    // An option that this build cannot carry out keeps its entry, with the reason in the
    // description. Using it is refused, as the profiling test below checks.
    EXPECT_NE(r.err.find("write an execution trace to file (not in this build: no execution tracer)\n"),
              std::string::npos)
        << r.err;
  }
}

// ---------------------------------------------------------------------------
// Benchmarks: timings vary, so lines are matched against a pattern in which
// "{ns}" is the ns/op column and "{header}" the four header lines.

struct BenchCase {
  std::string what;
  std::vector<std::string> args;
  // A regular expression once the placeholders are filled in, so a dot or bracket meant literally
  // has to be escaped, as in the MB/s row. Line breaks and tabs stand for themselves.
  std::string pattern;
  int status;
};

void expect_bench_case(const BenchCase& c) {
  SCOPED_TRACE(c.what);
  // expand comes first and has to leave {ns}, {header} and repetition counts such as {2} alone,
  // because the first two are filled in below and the last belongs to the regular expression.
  std::string pattern = expand(c.pattern);
  // A pattern may hold several {ns}, one for each result line. The loop ends because the inserted
  // text contains no {ns} of its own. It accepts whole and fractional figures, such as 12 ns/op
  // and 12.5 ns/op, with any number of spaces in front.
  for (std::size_t at; (at = pattern.find("{ns}")) != std::string::npos;) {
    pattern.replace(at, 4, R"( *[0-9]+(\.[0-9]+)? ns/op)");
  }
  // One replacement is enough, as the header is printed at most once in a run. The row that stops
  // at a failing test has none, so a pattern without {header} is left as it is.
  if (const std::size_t at = pattern.find("{header}"); at != std::string::npos) {
    pattern.replace(at, 8, testutil::bench_header_pattern("example.com/fixture"));
  }
  const RunResult r = run_suite(c.args);
  // regex_match has to cover the whole output, so a surplus line fails the row just as a missing
  // one does.
  EXPECT_TRUE(std::regex_match(r.out, std::regex(pattern))) << "output:\n" << r.out << "pattern:\n" << pattern;
  // Expected empty for each row, failing benchmarks included, which is why BenchCase has no field
  // for it.
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, c.status);
}

// Rows that reach a benchmark give -test.benchtime as a count and name the processor counts, so N
// and the suffix of the name are known in advance. Names are padded to the longest one with its
// suffix: BenchmarkAlloc-2 has 16 characters, so BenchmarkSpin, with 13, gets three spaces. In the
// row with FailFirst the width is 20, from BenchmarkFailFirst-2, although that name is never
// printed with its suffix.
TEST(TestkitCli, Benchmarks) {
  // A benchmark is first called with N = 1 and then, if the count is higher, with the count. With
  // 1x the first call is the measured one, so FailLater passes. With 3x the first call succeeds,
  // the name and a tab are printed, and the call with N = 3 fails, which is why its FAIL text
  // stands on the same line as the name.
  const BenchCase cases[] = {
      {"header, then name with processor count, N and ns/op",
       {"-test.run=Nothing", "-test.bench=Spin", "-test.benchtime=3x", "-test.cpu=2"},
       "{header}BenchmarkSpin-2\t       3\t{ns}\nPASS\n",
       0},
      {"tests run before benchmarks",
       {"-test.run=TestPass", "-test.bench=Spin", "-test.benchtime=1x", "-test.cpu=2"},
       "{header}BenchmarkSpin-2\t       1\t{ns}\nPASS\n",
       0},
      {"verbose: the bare name when a benchmark starts",
       {"-test.v", "-test.run=Nothing", "-test.bench=Spin", "-test.benchtime=3x", "-test.cpu=2"},
       "{header}BenchmarkSpin\nBenchmarkSpin-2\t       3\t{ns}\nPASS\n",
       0},
      {"names padded to the longest, one line per -test.cpu entry, no suffix for 1",
       {"-test.run=Nothing", "-test.bench=Spin|Alloc", "-test.benchtime=1x", "-test.cpu=1,2"},
       "{header}BenchmarkSpin   \t       1\t{ns}\nBenchmarkSpin-2 \t       1\t{ns}\n"
       "BenchmarkAlloc  \t       1\t{ns}\nBenchmarkAlloc-2\t       1\t{ns}\nPASS\n",
       0},
      {"-test.count measures again",
       {"-test.run=Nothing", "-test.bench=Spin", "-test.benchtime=2x", "-test.count=2", "-test.cpu=1"},
       "{header}BenchmarkSpin\t       2\t{ns}\nBenchmarkSpin\t       2\t{ns}\nPASS\n",
       0},
      {"-test.skip applies to benchmarks",
       {"-test.run=Nothing", "-test.bench=Spin|Alloc", "-test.skip=Spin", "-test.benchtime=1x", "-test.cpu=1"},
       "{header}BenchmarkAlloc\t       1\t{ns}\nPASS\n",
       0},
      {"-test.benchmem counts only what the timed part allocates",
       {"-test.run=Nothing", "-test.bench=Alloc", "-test.benchmem", "-test.benchtime=3x", "-test.cpu=1"},
       "{header}BenchmarkAlloc\t       3\t{ns}\t      64 B/op\t       1 allocs/op\nPASS\n",
       0},
      {"set_bytes adds MB/s",
       {"-test.run=Nothing", "-test.bench=Copy", "-test.benchtime=3x", "-test.cpu=1"},
       "{header}BenchmarkCopy\t       3\t{ns}\t *[0-9]+\\.[0-9]{2} MB/s\nPASS\n",
       0},
      {"1x measures only the first run, with N = 1",
       {"-test.run=Nothing", "-test.bench=FailLater", "-test.benchtime=1x", "-test.cpu=1"},
       "{header}BenchmarkFailLater\t       1\t{ns}\nPASS\n",
       0},
      {"a failure on the first run: FAIL with the bare name; the other benchmarks still run",
       {"-test.run=Nothing", "-test.bench=FailFirst|Spin", "-test.benchtime=1x", "-test.cpu=2"},
       "{header}BenchmarkSpin-2     \t       1\t{ns}\n--- FAIL: BenchmarkFailFirst\n    {benchfirst}: No input "
       "files\nFAIL\n",
       1},
      {"a failure on a later run follows the printed name",
       {"-test.run=Nothing", "-test.bench=FailLater", "-test.benchtime=3x", "-test.cpu=2"},
       "{header}BenchmarkFailLater-2\t--- FAIL: BenchmarkFailLater-2\n    {benchlater}: too many iterations: 3\nFAIL\n",
       1},
      {"benchmarks do not run after a failing test",
       {"-test.run=TestNested", "-test.bench=."},
       testutil::regex_escape(expand(kQuietNestedFailure)),
       1},
  };
  for (const BenchCase& c : cases) expect_bench_case(c);
}

// The header comes with the first benchmark that gets past its first call. In the mixed row above
// Spin brought it; here the only benchmark fails at once, so none is printed. With no timing in
// the output, an exact comparison is possible, and the bare name keeps it independent of the
// machine's processor count.
TEST(TestkitCli, FirstBenchmarkFailureComesWithoutHeader) {
  const RunResult r = run_suite({"-test.run=Nothing", "-test.bench=FailFirst"});
  EXPECT_EQ(r.out, expand("--- FAIL: BenchmarkFailFirst\n    {benchfirst}: No input files\nFAIL\n"));
  EXPECT_EQ(r.status, 1);
}

TEST(TestkitCli, DefaultProcessorCountIsTheAffinityMask) {
  // This count has to agree with the framework's own default, which follows the processors the
  // process may use and not those the machine has.
  const int procs = testutil::usable_cpus();
  // The suffix appears for counts above 1: with 8 usable processors the name is BenchmarkSpin-8,
  // with one it is plain BenchmarkSpin.
  const std::string name = procs > 1 ? "BenchmarkSpin-" + std::to_string(procs) : "BenchmarkSpin";
  expect_bench_case({"no -test.cpu",
                     {"-test.run=Nothing", "-test.bench=Spin", "-test.benchtime=1x"},
                     "{header}" + name + "\t       1\t{ns}\nPASS\n",
                     0});
}

TEST(TestkitCli, DurationTargetGrowsNUntilTheRunLastsLongEnough) {
  const RunResult r = run_suite({"-test.run=Nothing", "-test.bench=Spin", "-test.benchtime=20ms", "-test.cpu=1"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The match points into r.out and copies nothing, so r must stay alive and unchanged while m is
  // read.
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.out, m, std::regex(R"(\nBenchmarkSpin\t *([0-9]+)\t *([0-9.]+) ns/op\n)"))) << r.out;
  const double n = std::stod(m[1].str());
  // N times this figure gives back the length of the measured run in nanoseconds. For instance,
  // 4000000 calls at 5.2 ns/op make 20.8 ms, which is over the 20 ms asked for; the bound below is
  // 19.8 ms.
  const double ns_per_op = std::stod(m[2].str());
  // Shows that the target was reached by raising N and not by a single slow call.
  EXPECT_GT(n, 1);
  // The last run lasted at least the target (the printed ns/op is rounded).
  EXPECT_GE(n * ns_per_op, 20e6 * 0.99) << r.out;
}

// ---------------------------------------------------------------------------
// Profiles: each option works or is refused, before anything runs.

TEST(TestkitCli, ProfilingOptionsThatCannotWorkAreRefusedBeforeAnythingRuns) {
  // Each expected text is the complete standard error. Two refused options are both reported, so
  // the check does not stop at the first, and -test.list does not get round it. The last row shows
  // that a relative profile name is joined to -test.outputdir before the file is created:
  // /nonexistent and m.prof give /nonexistent/m.prof.
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"-test.blockprofile=b.out"},
       "testing: -test.blockprofile: this build has no profiler of blocking on synchronization\n"},
      {{"-test.blockprofilerate", "1"},
       "testing: -test.blockprofilerate: this build has no profiler of blocking on synchronization\n"},
      {{"-test.mutexprofile=m.out"}, "testing: -test.mutexprofile: this build has no profiler of mutex contention\n"},
      {{"-test.mutexprofilefraction=1"},
       "testing: -test.mutexprofilefraction: this build has no profiler of mutex contention\n"},
      {{"-test.trace=t.out"}, "testing: -test.trace: this build has no execution tracer\n"},
      {{"-test.coverprofile=c.out"}, "testing: -test.coverprofile: this build has no coverage instrumentation\n"},
      {{"-test.trace=t.out", "-test.list=."}, "testing: -test.trace: this build has no execution tracer\n"},
      {{"-test.trace=t.out", "-test.coverprofile=c.out"},
       "testing: -test.trace: this build has no execution tracer\n"
       "testing: -test.coverprofile: this build has no coverage instrumentation\n"},
      {{"-test.memprofilerate=1"}, "testing: -test.memprofilerate needs -test.memprofile\n"},
      {{"-test.outputdir=/tmp"}, "testing: -test.outputdir needs -test.cpuprofile or -test.memprofile\n"},
      {{"-test.memprofile=/nonexistent/m.prof"},
       "testing: cannot create the memory profile /nonexistent/m.prof: No such file or directory\n"},
      {{"-test.cpuprofile=/nonexistent/c.prof"},
       "testing: cannot create the CPU profile /nonexistent/c.prof: No such file or directory\n"},
      {{"-test.outputdir=/nonexistent", "-test.memprofile=m.prof"},
       "testing: cannot create the memory profile /nonexistent/m.prof: No such file or directory\n"},
  };
  for (const auto& c : cases) {
    // A coverage build carries out -test.coverprofile (coverage_profile_test).
    if (TALLY_COVERAGE_BUILD &&
        (c.err.find("coverprofile") != std::string::npos || c.err.find("-test.outputdir needs") != std::string::npos)) {
      // The row about -test.outputdir is left out as well, since its expected text names just the
      // CPU and memory profiles. The row that combines -test.trace with -test.coverprofile goes
      // too, because its text mentions both.
      continue;
    }
    std::vector<std::string> args = c.args;
    // TestPass would print PASS if it ran, so the empty output checked below proves that nothing
    // was started.
    args.emplace_back("-test.run=TestPass");
    const RunResult r = run_suite(args);
    EXPECT_EQ(r.status, 2) << c.err;
    EXPECT_EQ(r.out, "") << c.err;
    EXPECT_EQ(r.err, c.err);
  }
  // Kept out of the table because this value is refused while the options are parsed, and such a
  // message is followed by the usage text; hence the comparison of the beginning alone.
  EXPECT_EQ(run_suite({"-test.memprofilerate=0", "-test.memprofile=m.prof"})
                .err.rfind("invalid value \"0\" for flag -test.memprofilerate: must be a positive integer\n", 0),
            0u);
}

// The figures of a heap profile's header, or of one of its sites:
// "in-use objects: in-use bytes [objects: bytes] @".
struct HeapFigures {
  // The in-use pair counts what was still allocated when the profile was written, the other pair
  // what was allocated over the run. Starting from zero lets sums be built up in place.
  long inuse_allocs = 0, inuse_bytes = 0, allocs = 0, bytes = 0;
  // Compares all four figures, so a header that agrees with its sites in bytes but not in objects
  // is still unequal.
  bool operator==(const HeapFigures&) const = default;
};

// The header's figures and the sum of the sites' figures of a heap profile.
std::pair<HeapFigures, HeapFigures> header_and_sites(const std::string& profile) {
  // Group 2, the words at the head of the profile, is present for the header and absent for a
  // site. A line beginning heap profile: 3: 96 [5: 160] @ gives 3 objects and 96 bytes in use, out
  // of 5 objects and 160 bytes allocated.
  static const std::regex kFigures(R"((^|\n)(heap profile: )? *([0-9]+): +([0-9]+) \[ *([0-9]+): +([0-9]+)\] @)");
  std::pair<HeapFigures, HeapFigures> out;
  for (auto it = std::sregex_iterator(profile.begin(), profile.end(), kFigures); it != std::sregex_iterator(); ++it) {
    // The header occurs once, so adding to zeros merely stores its figures, while the sites pile
    // up in the second result. A text without a match leaves both at zero and therefore equal,
    // which is why the tests that compare the two also check how the profile begins.
    HeapFigures& f = (*it)[2].matched ? out.first : out.second;
    f.inuse_allocs += std::stol((*it)[3].str());
    f.inuse_bytes += std::stol((*it)[4].str());
    f.allocs += std::stol((*it)[5].str());
    f.bytes += std::stol((*it)[6].str());
  }
  return out;
}

// google-pprof's "--text --lines" figures of the lines of BenchmarkAlloc in
// the fixture, sorted.
std::vector<long> pprof_alloc_lines(const std::string& pprof, const std::string& profile, const char* figure) {
  // The figure argument picks what pprof reports, such as --alloc_space or --inuse_space. With
  // --show_bytes sizes come as whole bytes, which the pattern below relies on. The program is
  // passed along with the profile because pprof needs it to turn addresses into names and lines.
  const RunResult text = testutil::run_process(pprof, {"--text", "--lines", "--show_bytes", figure, kSuite, profile});
  EXPECT_EQ(text.status, 0) << text.err;
  // Takes the first number of a line, the amount charged to that source line itself. Asking for
  // both the function and the fixture's file name leaves out frames of the allocator and of the
  // framework.
  static const std::regex kLine(R"(\n *([0-9]+) +[0-9.]+% [^\n]*BenchmarkAlloc [^\n]*/fixture_suite\.cpp:[0-9]+)");
  std::vector<long> figures;
  for (auto it = std::sregex_iterator(text.out.begin(), text.out.end(), kLine); it != std::sregex_iterator(); ++it) {
    figures.push_back(std::stol((*it)[1].str()));
  }
  // Makes the result independent of the order pprof prints in. A figure is then no longer tied to
  // its source line, so callers list the expected values in ascending order.
  std::sort(figures.begin(), figures.end());
  return figures;
}

// A profile at rate 1 of BenchmarkAlloc: per call 1 MiB and 4096 bytes
// once, and 64 bytes N times, each freed at once; called with N = 1, then
// N = 3. Empty when the run failed.
std::string alloc_profile_at_rate_one(const TempDir& dir) {
  // The pattern ^$ matches no test name, so no test adds its allocations to the profile. Since a
  // benchmark is asked for, the warning about no tests does not appear either, and standard error
  // stays empty.
  const RunResult r = run_suite({"-test.run=^$", "-test.bench=Alloc", "-test.benchtime=3x", "-test.cpu=1",
                                 "-test.memprofile=" + dir.file("mem.prof"), "-test.memprofilerate=1"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // A failed EXPECT in a helper does not stop its caller. The empty text makes the caller's own
  // checks fail too, in place of reading a profile that may be missing or incomplete.
  return r.status == 0 ? testutil::read_file(dir.file("mem.prof")) : std::string();
}

TEST(TestkitCli, MemProfileIsAHeapProfileWhoseHeaderIsTheSumOfItsSites) {
  const TempDir dir;
  const std::string profile = alloc_profile_at_rate_one(dir);
  EXPECT_TRUE(profile.starts_with("heap profile: ")) << profile;
  // pprof uses this section to relate the addresses in the profile to the program and its
  // libraries.
  EXPECT_NE(profile.find("\n\nMAPPED_LIBRARIES:\n"), std::string::npos) << profile;
  const auto [header, sites] = header_and_sites(profile);
  EXPECT_EQ(header, sites) << profile;
  // Two calls make 2 x 1 MiB = 2097152 and 2 x 4096 = 8192 bytes, and the small blocks (1 + 3) x
  // 64 = 256. This is a lower bound, as the rest of the program may allocate while the profile is
  // being taken.
  EXPECT_GE(header.bytes, 2097152 + 8192 + 256) << profile;
}

TEST(TestkitCli, MemProfileAtRateOneIsReadByPprofWithExactFigures) {
  const std::string pprof = GOOGLE_PPROF_EXE;
  // Without the tool the test counts as skipped, not failed. The heap profile's own format is
  // still checked by the test above, which does not need pprof.
  if (pprof.empty()) GTEST_SKIP() << "google-pprof is not installed";
  const TempDir dir;
  const std::string profile = alloc_profile_at_rate_one(dir);
  const std::string path = dir.file("mem.prof");
  // Each line is reached by two stacks (the first run, and the measured
  // one); pprof adds them up by line.
  EXPECT_EQ(pprof_alloc_lines(pprof, path, "--alloc_space"), (std::vector<long>{256, 8192, 2097152}));
  // Each large block was allocated once in each of the two calls, and the 64-byte block 1 + 3 = 4
  // times. After sorting, the 4 stands last although it belongs to the smallest size.
  EXPECT_EQ(pprof_alloc_lines(pprof, path, "--alloc_objects"), (std::vector<long>{2, 2, 4}));
  // All of it was freed again.
  EXPECT_EQ(pprof_alloc_lines(pprof, path, "--inuse_space"), std::vector<long>{});
  // The total has to equal the header's allocated bytes, which may include allocations made
  // outside BenchmarkAlloc; so it is compared with the header and not with the three figures
  // above.
  const RunResult total = testutil::run_process(pprof, {"--text", "--show_bytes", "--alloc_space", kSuite, path});
  EXPECT_NE(total.out.find("Total: " + std::to_string(header_and_sites(profile).first.bytes) + " B\n"),
            std::string::npos)
      << total.out;
}

TEST(TestkitCli, MemProfileSamplesAtTheDefaultRateAndGoesToTheOutputDirectory) {
  const TempDir dir;
  // The profile is named without a directory. If -test.outputdir were ignored, the file would land
  // in the working directory, read_file would return an empty text, and the check of the heading
  // would fail.
  const RunResult r = run_suite({"-test.run=^$", "-test.bench=Alloc", "-test.benchtime=3x", "-test.cpu=1",
                                 "-test.outputdir=" + dir.file(""), "-test.memprofile=mem.prof"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string profile = testutil::read_file(dir.file("mem.prof"));
  EXPECT_TRUE(profile.starts_with("heap profile: ")) << profile;
  // No known amounts are expected here: at the default rate, which allocations are recorded
  // depends on sampling. What must hold for any sample is that the header is the sum of the sites.
  const auto [header, sites] = header_and_sites(profile);
  EXPECT_EQ(header, sites) << profile;
}

TEST(TestkitCli, CpuProfileIsReadByPprof) {
  const std::string pprof = GOOGLE_PPROF_EXE;
  if (pprof.empty()) GTEST_SKIP() << "google-pprof is not installed";
  const TempDir dir;
  // A thousand samples a second, so that a short run has many.
  const RunResult r = testutil::run_process(kSuite,
                                            {"-test.run=^$", "-test.bench=Spin", "-test.benchtime=300ms", "-test.cpu=1",
                                             "-test.cpuprofile=" + dir.file("cpu.prof")},
                                            {}, {{"CPUPROFILE_FREQUENCY", "1000"}});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "") << "the profiler's own chatter stays off standard error";
  const RunResult text = testutil::run_process(pprof, {"--text", kSuite, dir.file("cpu.prof")});
  EXPECT_EQ(text.status, 0) << text.err;
  // At a thousand samples a second, 300 ms gives about 300 of them. Their exact number varies, so
  // the pattern merely asks that BenchmarkSpin is listed with some count and share.
  EXPECT_TRUE(std::regex_search(text.out, std::regex(R"(\n *[0-9]+ +[0-9.]+% .*BenchmarkSpin)"))) << text.out;
}

// ---------------------------------------------------------------------------
// Shuffling.

// The top-level tests in the order they ran, from a verbose report.
std::vector<std::string> test_order(const std::string& out) {
  // The pattern admits no slash in the name, so the line for TestPass is kept and the one for
  // TestPass/First passed over. The report must come from a run with -test.v, as a quiet one has
  // no RUN lines.
  return testutil::matching(out, R"(^=== RUN   ([^/\n]+)$)");
}

TEST(TestkitCli, ShuffleSeedFromTheClockIsPrintedAndReplaysTheOrder) {
  const std::vector<std::string> args = {"-test.v", "-test.run=TestPass|TestNames|TestSkip"};
  std::vector<std::string> on = args;
  on.emplace_back("-test.shuffle=on");
  const RunResult first = run_suite(on);
  ASSERT_EQ(first.status, 0) << first.err;
  std::smatch m;
  // The seed has to be on the very first line, ahead of the first test, and may be negative.
  ASSERT_TRUE(std::regex_search(first.out, m, std::regex(R"(^-test\.shuffle (-?[0-9]+)\n)"))) << first.out;
  const std::string seed = m[1].str();

  // Starts again from args and not from the list with -test.shuffle=on, so the option is given
  // once, with the number just read.
  std::vector<std::string> replay = args;
  replay.push_back("-test.shuffle=" + seed);
  const RunResult again = run_suite(replay);
  EXPECT_EQ(again.status, 0);
  EXPECT_TRUE(again.out.starts_with("-test.shuffle " + seed + "\n")) << again.out;
  EXPECT_EQ(test_order(again.out), test_order(first.out));
  // Two empty lists would also compare equal above. This shows that each of the three tests ran
  // exactly once, sorted because the order drawn from the clock is not known in advance.
  std::vector<std::string> sorted = test_order(first.out);
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, (std::vector<std::string>{"TestNames", "TestPass", "TestSkip"}));
}

TEST(TestkitCli, ShuffleSeedsGiveOrdersOtherThanTheTables) {
  const std::vector<std::string> table = {"TestPass", "TestNested", "TestNames", "TestSkip"};
  // Equal orders collapse into one entry, so the size of the set is the number of different orders
  // seen.
  std::set<std::vector<std::string>> orders;
  // Fixed seeds keep the test repeatable. Four tests have 24 possible orders; with more than two
  // different ones among six runs, at least two differ from the table's own order.
  for (int seed = 1; seed <= 6; ++seed) {
    const RunResult r = run_suite({"-test.v", "-test.shuffle=" + std::to_string(seed), "-test.run=^Test/^$"});
    // Status 0 depends on the subtests being left out: with Outer selected, TestNested would fail
    // and the run would end with 1.
    ASSERT_EQ(r.status, 0) << r.out;
    orders.insert(test_order(r.out));
  }
  // With the pattern "^Test/^$" every test runs, none of its subtests.
  EXPECT_GT(orders.size(), 2u);
  // Each order has to be a permutation of the table, with no test lost and none run twice.
  for (const auto& order : orders) {
    std::vector<std::string> sorted = order;
    std::sort(sorted.begin(), sorted.end());
    std::vector<std::string> want = table;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(sorted, want);
  }
}

TEST(TestkitCli, ShuffleReordersBenchmarksToo) {
  std::set<std::vector<std::string>> orders;
  for (int seed = 1; seed <= 6; ++seed) {
    const RunResult r = run_suite({"-test.shuffle=" + std::to_string(seed), "-test.run=Nothing",
                                   "-test.bench=Spin|Alloc|Copy", "-test.benchtime=1x", "-test.cpu=1"});
    ASSERT_EQ(r.status, 0) << r.out;
    // Takes the name from the start of a result line, up to its padding and tab. The pattern
    // allows letters alone, so it relies on -test.cpu=1, which keeps a suffix such as -2 off the
    // name.
    const std::vector<std::string> order = testutil::matching(r.out, R"(^(Benchmark[A-Za-z]+) *\t)");
    // Without this check, a run that lost a benchmark would count as one more order and help the
    // test to pass.
    EXPECT_EQ(order.size(), 3u) << r.out;
    orders.insert(order);
  }
  // Three benchmarks have six possible orders. Two different ones are enough to show that the seed
  // reaches the benchmarks, without tying the test to a particular sequence.
  EXPECT_GT(orders.size(), 1u);
}

// ---------------------------------------------------------------------------
// The exit statuses, one row per situation.

TEST(TestkitCli, ExitStatuses) {
  // A separate program, because the tests selected from it end the whole run and would take the
  // fixture's other tests with them.
  const std::string crash = CRASH_SUITE_EXE;
  // The line between 1 and 2 is not where one might expect it. A malformed pattern or processor
  // list gives 1, the same as a failed test, example or benchmark, so 1 alone does not prove that
  // anything ran. Refused options, unwritable profiles, crashes and the time limit give 2.
  const struct {
    const char* situation;
    std::string exe;
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {"everything selected passed", kSuite, {"-test.run=TestPass|TestNames|TestSkip"}, 0},
      {"nothing was selected", kSuite, {"-test.run=Nothing"}, 0},
      {"benchmarks passed", kSuite, {"-test.run=Nothing", "-test.bench=Spin", "-test.benchtime=1x"}, 0},
      {"a test failed", kSuite, {"-test.run=TestNested"}, 1},
      {"an example failed", kSuite, {"-test.run=ExampleWrong"}, 1},
      {"a benchmark failed", kSuite, {"-test.run=Nothing", "-test.bench=FailFirst"}, 1},
      {"an invalid selection pattern", kSuite, {"-test.run=("}, 1},
      {"an invalid processor list", kSuite, {"-test.cpu=two"}, 1},
      {"an option that does not exist", kSuite, {"-test.nope"}, 2},
      {"an option this build cannot carry out", kSuite, {"-test.trace=t.out"}, 2},
      {"a profile that cannot be written", kSuite, {"-test.memprofile=/nonexistent/m.prof"}, 2},
      {"a bad option value", kSuite, {"-test.count=x"}, 2},
      {"a test threw", crash, {"-test.run=TestThrow"}, 2},
      {"a test died of a signal", crash, {"-test.run=TestSegv"}, 2},
      {"the time limit", crash, {"-test.run=TestHang", "-test.timeout=100ms"}, 2},
  };
  for (const auto& c : cases) {
    // Called directly because the program varies from row to row. The output is shown only when a
    // row fails, so its durations need no zeroing.
    const RunResult r = testutil::run_process(c.exe, c.args);
    EXPECT_EQ(r.status, c.status) << c.situation << "\n" << r.out << r.err;
  }
}

}  // namespace
