// The -test.tap report as TAP consumers read it: npm's tap-parser in
// strict mode (tests/data/tap_summary.cjs) gives every test point with its
// subtest level and YAML block, the comments, and its verdict on the
// stream; Perl's TAP::Parser (tests/data/tap_summary.pl) gives the same of
// the top level, which is all it reads; `prove` says PASS or FAIL and names
// the failed points. Runs that pass, fail, skip, crash and time out; and
// the one rule for standard output: two reports that take it are refused.
//
// In expected texts "{name}" stands for "<file>:<line>" of the fixture line
// marked "// @name" (tests/report_text.hpp).
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "tests/process.hpp"
#include "tests/report_readers.hpp"
#include "tests/report_text.hpp"
#include "tests/temp_dir.hpp"

namespace {

using testutil::RunResult;
using testutil::TempDir;

// One fixture run and what three independent consumers made of the same bytes. The fields are
// filled together by run_tap, which judges nothing: a nonzero status in `run` is a normal outcome,
// and the caller compares it with what its case expects.
struct Read {
  RunResult run;
  RunResult node;  // each parser's summary; its complaints on standard error
  RunResult perl;
  RunResult prove;  // prove's own report
};

// Takes `args` by value because the report option is appended to them. The fixture runs once, its
// standard output is saved, and each consumer then reads that one file, so a difference between
// their summaries can't come from a second run with other timings. `dir` has to outlive the last
// of the three consumers.
Read run_tap(const std::string& exe, std::vector<std::string> args) {
  const TempDir dir;
  Read r;
  args.emplace_back("-test.tap");
  r.run = testutil::run_process(exe, args);
  const std::string file = dir.file("out.tap");
  // Only standard output is the report. What the fixture wrote to standard error stays in
  // r.run.err and never reaches a parser.
  testutil::write_file(file, r.run.out);
  r.node = testutil::run_process(NODE_EXE, {reports::kData + "tap_summary.cjs", TAP_PARSER_MODULES, file});
  r.perl = testutil::run_process(PERL_EXE, {reports::kData + "tap_summary.pl", file});
  // With --exec cat, prove runs `cat out.tap` as if it were the test program. The exit status it
  // sees is therefore cat's, not the fixture's, and its result rests on the stream alone, even for
  // a fixture that crashed.
  r.prove = testutil::run_process(PROVE_EXE, {"--exec", "cat", file});
  return r;
}

// prove's verdict: its lines that name the failed points, parse errors and
// the result.
std::string verdict(const std::string& report) {
  std::istringstream in(report);
  std::string out;
  for (std::string line; std::getline(in, line);) {
    // On a blank line, or one of spaces only, find_first_not_of returns npos, and substr(npos)
    // would throw. The min turns that into the line's size, which gives an empty view. The view
    // points into `line`, so it is good only until the next getline.
    const std::string_view l = std::string_view(line).substr(std::min(line.find_first_not_of(' '), line.size()));
    // "Failed test" matches both the singular "Failed test:  1" and the plural "Failed tests:  2,
    // 7". No case expects a "Parse errors" line, so keeping those lines makes a stream that prove
    // can't parse fail the comparison.
    if (l.starts_with("Failed test") || l.starts_with("Parse errors") || l.starts_with("Result:")) {
      out += std::string(l) + "\n";
    }
  }
  return out;
}

// The benchmark header of the package `pkg`, as comments.
std::string header_comments(const std::string& pkg) {
  // An unknown architecture still has its line, with the word "unknown", whereas an unknown CPU
  // model has no line at all.
  const std::string_view arch = testutil::goarch().empty() ? std::string_view("unknown") : testutil::goarch();
  std::string h = "# goos: linux\n# goarch: " + std::string(arch) + "\n# pkg: " + pkg + "\n";
  if (const std::string cpu = testutil::cpu_model(); !cpu.empty()) h += "# cpu: " + cpu + "\n";
  return h;
}

TEST(TapReport, ConsumersReadEveryTestPointItsDiagnosticsAndTheVerdict) {
  // Loading the module is all this command does, so a nonzero status means the parser can't be
  // loaded. The two ASSERTs stop here with a hint on what to install, instead of letting every
  // case below fail for the same reason.
  const RunResult probe =
      testutil::run_process(NODE_EXE, {"-e", std::string("require('") + TAP_PARSER_MODULES + "/tap-parser')"});
  ASSERT_EQ(probe.status, 0) << "npm's tap-parser is missing from " << TAP_PARSER_MODULES << ": run scripts/bootstrap\n"
                             << probe.err;
  ASSERT_EQ(testutil::run_process(PERL_EXE, {"-MTAP::Parser", "-MJSON::PP", "-e", "1"}).status, 0)
      << PERL_EXE << " cannot load TAP::Parser and JSON::PP: install perl (scripts/bootstrap)";
  // In a summary, two spaces of indent stand for one subtest level, and duration_ms is named
  // without its value, which differs from run to run. The counts cover top-level points only, and
  // a skip counts as a pass too: the -test.short case has points 1, 3, 4, 5 and 6 ok, so pass=5
  // with skip=1, and 2 and 7 failed, so fail=2.
  const struct {
    std::string what;
    std::string exe;
    std::vector<std::string> args;
    // The fixture's own exit status: 0 for a pass or nothing selected, 1 for failed tests, 2 for a
    // crash or a timeout.
    int status;
    std::string summary;  // "{name}" as said above
    std::string prove;
  } cases[] = {
      {"a passing run: the seed and the benchmark header as comments, a benchmark as a test point",
       reports::kReport,
       {"-test.run=TestPasses", "-test.bench=.", "-test.benchtime=1x", "-test.shuffle=3"},
       0,
       "# -test.shuffle 3\n  ok 1 TestPasses/Quietly\nok 1 TestPasses\n" + header_comments("example.com/report") +
           "ok 2 BenchmarkLogs\ncomplete ok=true count=2 pass=2 fail=0 skip=0 plan=1..2 bailout=no\n",
       "Result: PASS\n"},
      {"failures two levels deep with their messages, a skip with its reason, a fuzz target, examples, '#' escaped",
       reports::kFixture,
       {"-test.short"},
       1,
       "  ok 1 TestPass/First\n  ok 2 TestPass/Second\nok 1 TestPass\n"
       "  ok 1 TestNested/Ok\n"
       "    not ok 1 TestNested/Outer/Inner --- duration_ms failure {inner} \"Expected 1, got 2 instead\" "
       "failure {multi} \"first line\\nsecond line\"\n"
       "    not ok 2 TestNested/Outer/Fatal --- duration_ms failure {fatal} \"stopped after 1\"\n"
       "  not ok 2 TestNested/Outer --- duration_ms failure {outer} \"after the subtests: Ok 1, Inner 0\"\n"
       "not ok 2 TestNested --- duration_ms\n"
       "  ok 1 TestNames/x\n  ok 2 TestNames/x#01\n  ok 3 TestNames/x#02\n  ok 4 TestNames/with_space\n"
       "  ok 5 TestNames/#00\nok 3 TestNames\n"
       "ok 4 TestSkip # SKIP not in short mode\nok 5 FuzzNoInputs\nok 6 ExampleHello\n"
       "not ok 7 ExampleWrong --- duration_ms got=\"got this\" want=\"want that\"\n"
       "complete ok=false count=7 pass=5 fail=2 skip=1 plan=1..7 bailout=no\n",
       "Failed tests:  2, 7\nResult: FAIL\n"},
      {"a skip's reason is its own message, not a log line before it; every message in order, with its kind; "
       "texts that need escaping",
       reports::kReport,
       {"-test.run=TestChoice|TestEscapes"},
       1,
       "  not ok 1 TestEscapes/a<b>&\"c\" --- duration_ms failure {awkward} "
       "\"<a href=\\\"x\\\">&amp; 'q' ]]> \\ttab\\r \\u0001 \x7f \\\\xff \xc3\xa9 \\\\ufffe \xf0\x9f\x98\x80"
       "\\nsecond line\"\n"
       "not ok 1 TestEscapes --- duration_ms\n"
       "  not ok 1 TestChoice/LogThenFail --- duration_ms log {context} \"context\" failure {failure} \"the failure\" "
       "failure {second} \"a second one\"\n"
       "  ok 2 TestChoice/LogThenSkip # SKIP not today\n"
       "  not ok 3 TestChoice/FailThenSkip --- duration_ms failure {failedfirst} \"failed first\" "
       "skip {thenskipped} \"then skipped\"\n"
       "  not ok 4 TestChoice/FailNow --- duration_ms\n"
       "  not ok 5 TestChoice/LogThenFailNow --- duration_ms log {onlycontext} \"only context\\nover two lines\"\n"
       "not ok 2 TestChoice --- duration_ms\n"
       "complete ok=false count=2 pass=0 fail=2 skip=0 plan=1..2 bailout=no\n",
       "Failed tests:  1-2\nResult: FAIL\n"},
      {"failing benchmarks: messages at the top level",
       reports::kFixture,
       {"-test.run=^$", "-test.bench=Fail", "-test.benchtime=2x"},
       1,
       header_comments("example.com/fixture") +
           "not ok 1 BenchmarkFailFirst --- duration_ms failure {benchfirst} \"No input files\"\n"
           "not ok 2 BenchmarkFailLater --- duration_ms failure {benchlater} \"too many iterations: 2\"\n"
           "complete ok=false count=2 pass=0 fail=2 skip=0 plan=1..2 bailout=no\n",
       "Failed tests:  1-2\nResult: FAIL\n"},
      {"nothing selected: an empty plan",
       reports::kFixture,
       {"-test.run=Nothing"},
       0,
       "complete ok=true count=0 pass=0 fail=0 skip=0 plan=1..0 bailout=no\n",
       "Result: NOTESTS\n"},
      {"a crash: the running tests fail, innermost first, with what they said; the run bails out "
       "with the crash's first line, and the plan comes last",
       reports::kCrash,
       {"-test.run=TestThrow"},
       2,
       "  not ok 1 TestThrow/Before --- duration_ms failure {before} \"failed before the throw\"\n"
       "  not ok 2 TestThrow/Throws --- duration_ms log {throws} \"about to throw\"\n"
       "not ok 1 TestThrow --- duration_ms\n"
       "complete ok=false count=1 pass=0 fail=1 skip=0 "
       "bailout=\"crash: exception of type std::runtime_error, what(): boom\"\n",
       "Failed test:  1\nResult: FAIL\n"},
      {"a timeout",
       reports::kCrash,
       {"-test.run=TestPasses|TestHang", "-test.timeout=200ms"},
       2,
       "  ok 1 TestPasses/Ok\nok 1 TestPasses\n  not ok 1 TestHang/Sleep --- duration_ms log {hang} \"going to "
       "sleep\"\n"
       "not ok 2 TestHang --- duration_ms\n"
       "complete ok=false count=2 pass=1 fail=1 skip=0 "
       "bailout=\"timeout: test timed out after 200ms\"\n",
       "Failed test:  2\nResult: FAIL\n"},
  };
  // The checks are EXPECTs, so one case shows every consumer that disagrees, and the cases after
  // it still run.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Read r = run_tap(c.exe, c.args);
    // Expanded once, before both comparisons, so that the text cut down for Perl holds real
    // positions as well.
    const std::string summary = testutil::expand(c.summary);
    EXPECT_EQ(r.run.status, c.status) << r.run.err;
    // Zero is wanted even where the report tells of failures: this is the status of the summary
    // script, not the verdict on the tests, which is the ok= field in its output.
    EXPECT_EQ(r.node.status, 0) << r.node.err << "stream:\n" << r.run.out;
    EXPECT_EQ(r.node.out, summary) << "stream:\n" << r.run.out;
    EXPECT_EQ(r.perl.status, 0) << r.perl.err << "stream:\n" << r.run.out;
    EXPECT_EQ(r.perl.out, testutil::top_level(summary)) << "stream:\n" << r.run.out;
    // Both of prove's streams are searched, standard output first. Its exit status is not
    // compared, as the "Result:" line carries the outcome.
    EXPECT_EQ(verdict(r.prove.out + r.prove.err), c.prove) << r.prove.out << r.prove.err;
  }
}

TEST(TapReport, TwoReportsOnStandardOutputAreRefusedBeforeAnythingRuns) {
  // The second list swaps the two options and adds -test.list, so the refusal must depend neither
  // on their order nor on whether tests would run or only be listed.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"-test.tap", "-test.json"},
                                               std::vector<std::string>{"-test.json", "-test.tap", "-test.list=."}}) {
    const RunResult r = testutil::run_process(reports::kFixture, args);
    EXPECT_EQ(r.status, 2);
    // Empty output shows that neither report had begun and no test name was listed.
    EXPECT_EQ(r.out, "");
    // Without a colon, find gives npos and substr returns the whole text, so the comparison fails
    // with the message shown and nothing throws.
    EXPECT_EQ(r.err.substr(0, r.err.find(':')), "testing") << r.err;
    EXPECT_NE(r.err.find("standard output"), std::string::npos) << r.err;
  }
  // Given as false, an option takes its report back.
  const RunResult r =
      testutil::run_process(reports::kFixture, {"-test.tap", "-test.json", "-test.tap=false", "-test.run=TestPass"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The start of a JSON object shows which of the two reports was left on standard output.
  EXPECT_TRUE(r.out.starts_with("{\"time\":")) << r.out;
}

}  // namespace
