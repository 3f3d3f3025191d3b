// The -test.junit report as CI tools read it: python3-junitparser gives the
// counts, names, classnames and messages, and the texts of the outcomes and
// of system-out and system-err; xmllint validates every file against the Ant
// JUnit schema in tests/data/junit.xsd. Runs of the fixture suites that
// pass, fail, crash and time out.
//
// In expected texts "{name}" stands for "<file>:<line>" of the fixture line
// marked "// @name", and "{report}" for the crash report of the run (its
// standard error): in a summary its first line, as a JSON string.
#include <gtest/gtest.h>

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

// A run with -test.junit, and what the readers make of its file.
struct Reported {
  RunResult run;
  std::string path;
  std::string schema_check;  // xmllint's complaint; empty when the file is valid
};

// Runs the suite, then xmllint on the file it wrote. The directory comes from the caller, since
// the report is read again after the return. Nothing is asserted here: the suite's status and the
// schema check are handed back for each test to judge.
Reported run_with_report(const TempDir& dir, const std::string& exe, std::vector<std::string> args) {
  Reported r;
  r.path = dir.file("report.xml");
  args.push_back("-test.junit=" + r.path);
  r.run = testutil::run_process(exe, args);
  // Done whatever the suite's status was, as a crash or a timeout must leave a valid file too. If
  // no file was written, xmllint fails and its complaint lands in schema_check.
  const RunResult lint =
      testutil::run_process(reports::kXmllint, {"--noout", "--schema", reports::kData + "junit.xsd", r.path});
  if (lint.status != 0) r.schema_check = lint.err + lint.out;
  return r;
}

// What junitparser reads; its complaints are part of the text.
std::string read_report(const std::string& path, const std::vector<std::string>& what = {}) {
  // The path comes first, then what is asked for: nothing gives the summary of the whole report,
  // "body" with a test's name the text of its outcome, "system-out" or "system-err" that stream.
  std::vector<std::string> args = {path};
  args.insert(args.end(), what.begin(), what.end());
  const RunResult r = reports::read_with("junit_summary.py", args);
  // A failed reader adds its words to the result, which then differs from the expected text, so
  // callers compare one string and need no status.
  return r.out + (r.status == 0 ? "" : "reader failed: " + r.err);
}

// The JSON string of an ASCII line.
std::string json_quoted(std::string_view line) {
  // Only the quote and the backslash are escaped, so the line must hold no control characters. For
  // example, a "b" becomes "a \"b\"", the form in which the summary prints messages.
  std::string out = "\"";
  for (const char c : line) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Builds the lines a summary starts with; `counts` goes in as it stands. For goos and goarch only
// the names are expected, not the values, so the text does not depend on the platform.
std::string suite_head(const std::string& pkg, const std::string& counts) {
  std::string s = "suite name=" + pkg + " package=" + pkg + " id=0 " + counts + "\n";
  s += "property goos\nproperty goarch\nproperty pkg=" + pkg + "\n";
  // The cpu line is expected only on machines whose processor model can be found.
  if (!testutil::cpu_model().empty()) s += "property cpu\n";
  return s;
}

// In the rows the status is 0 when nothing failed, 1 when a test, example or benchmark failed, and
// 2 when the run crashed or timed out.
struct SummaryCase {
  std::string what;
  std::string exe;
  std::vector<std::string> args;
  int status;
  std::string pkg;
  std::string counts;
  std::string cases;  // after the suite's lines; "{report}" as said above
};

// The counts take in each testcase, parents too. In the row of the crash, TestFails, TestThrow and
// TestThrow/Before are the 3 failures, and TestThrow/Throws, the innermost running test, is the 1
// error: 4 tests in all. A parent of the crashed test is thus a failure, not a second error.
TEST(JUnitReport, ReadersSeeTheCountsNamesAndMessagesOfEveryKindOfRun) {
  ASSERT_TRUE(reports::readers_installed());
  const std::string fixture = "example.com/fixture";
  const std::string crash = "example.com/crash";
  const std::string report = "example.com/report";
  // Repeats count differently by kind: two processor counts still give 3 testcases for 3
  // benchmarks, while -test.count=2 turns 2 testcases into 4.
  const SummaryCase cases[] = {
      {"a passing run: a skip counts apart, known by its reason",
       reports::kFixture,
       {"-test.run=TestPass|TestSkip", "-test.short"},
       0,
       fixture,
       "tests=4 failures=0 errors=0 skipped=1",
       "case TestPass classname=example.com/fixture passed\n"
       "case TestPass/First classname=TestPass passed\n"
       "case TestPass/Second classname=TestPass passed\n"
       "case TestSkip classname=example.com/fixture skipped message=\"not in short mode\"\n"},
      {"a failing run: subtests in run order under their parents' names; a parent failed by its subtests has no "
       "message",
       reports::kFixture,
       {"-test.run=TestNested"},
       1,
       fixture,
       "tests=5 failures=4 errors=0 skipped=0",
       "case TestNested classname=example.com/fixture failure type=failure\n"
       "case TestNested/Ok classname=TestNested passed\n"
       "case TestNested/Outer classname=TestNested failure message=\"after the subtests: Ok 1, Inner 0\" "
       "type=failure\n"
       "case TestNested/Outer/Inner classname=TestNested/Outer failure message=\"Expected 1, got 2 instead\" "
       "type=failure\n"
       "case TestNested/Outer/Fatal classname=TestNested/Outer failure message=\"stopped after 1\" type=failure\n"},
      {"a timed-out run: the test that was running has the error, the one around it failed",
       reports::kCrash,
       {"-test.run=TestPasses|TestHang", "-test.timeout=300ms"},
       2,
       crash,
       "tests=4 failures=1 errors=1 skipped=0",
       "case TestPasses classname=example.com/crash passed\n"
       "case TestPasses/Ok classname=TestPasses passed\n"
       "case TestHang classname=example.com/crash failure type=failure\n"
       "case TestHang/Sleep classname=TestHang error message={report} type=timeout\n"},
      {"a crash: finished tests keep their results, the one never started is absent",
       reports::kCrash,
       {"-test.run=TestFails|TestThrow"},
       2,
       crash,
       "tests=4 failures=3 errors=1 skipped=0",
       "case TestFails classname=example.com/crash failure message=\"this one fails\" type=failure\n"
       "case TestThrow classname=example.com/crash failure type=failure\n"
       "case TestThrow/Before classname=TestThrow failure message=\"failed before the throw\" type=failure\n"
       "case TestThrow/Throws classname=TestThrow error message={report} type=crash\n"},
      {"a fatal signal",
       reports::kCrash,
       {"-test.run=TestSegv"},
       2,
       crash,
       "tests=2 failures=1 errors=1 skipped=0",
       "case TestSegv classname=example.com/crash failure type=failure\n"
       "case TestSegv/NullWrite classname=TestSegv error message={report} type=crash\n"},
      {"examples are testcases",
       reports::kFixture,
       {"-test.run=Example"},
       1,
       fixture,
       "tests=2 failures=1 errors=0 skipped=0",
       "case ExampleHello classname=example.com/fixture passed\n"
       "case ExampleWrong classname=example.com/fixture failure type=failure\n"},
      {"benchmarks are testcases, once each whatever the processor counts",
       reports::kFixture,
       {"-test.run=^$", "-test.bench=Spin|FailFirst|FailLater", "-test.benchtime=2x", "-test.cpu=1,2"},
       1,
       fixture,
       "tests=3 failures=2 errors=0 skipped=0",
       "case BenchmarkSpin classname=example.com/fixture passed\n"
       "case BenchmarkFailFirst classname=example.com/fixture failure message=\"No input files\" type=failure\n"
       "case BenchmarkFailLater classname=example.com/fixture failure message=\"too many iterations: 2\" "
       "type=failure\n"},
      {"the message: the first failure line, a skip's reason, else the first line of any message, else none; "
       "a failure that then skips stays a failure",
       reports::kReport,
       {"-test.run=TestChoice"},
       1,
       report,
       "tests=6 failures=5 errors=0 skipped=1",
       "case TestChoice classname=example.com/report failure type=failure\n"
       "case TestChoice/LogThenFail classname=TestChoice failure message=\"the failure\" type=failure\n"
       "case TestChoice/LogThenSkip classname=TestChoice skipped message=\"not today\"\n"
       "case TestChoice/FailThenSkip classname=TestChoice failure message=\"failed first\" type=failure\n"
       "case TestChoice/FailNow classname=TestChoice failure type=failure\n"
       "case TestChoice/LogThenFailNow classname=TestChoice failure message=\"only context\" type=failure\n"},
      {"nothing ran",
       reports::kFixture,
       {"-test.run=Nothing"},
       0,
       fixture,
       "tests=0 failures=0 errors=0 skipped=0",
       ""},
      {"-test.count repeats the testcases under the same names",
       reports::kFixture,
       {"-test.run=TestPass/First", "-test.count=2"},
       0,
       fixture,
       "tests=4 failures=0 errors=0 skipped=0",
       "case TestPass classname=example.com/fixture passed\ncase TestPass/First classname=TestPass passed\n"
       "case TestPass classname=example.com/fixture passed\ncase TestPass/First classname=TestPass passed\n"},
  };
  for (const SummaryCase& c : cases) {
    SCOPED_TRACE(c.what);
    const TempDir dir;
    const Reported r = run_with_report(dir, c.exe, c.args);
    EXPECT_EQ(r.run.status, c.status) << r.run.err;
    EXPECT_EQ(r.schema_check, "");
    std::string want = suite_head(c.pkg, c.counts) + c.cases;
    // Only the first "{report}" is replaced, which is enough while a row expects at most one
    // error.
    if (const std::size_t at = want.find("{report}"); at != std::string::npos) {
      // 8 is the length of "{report}". The message is this run's first line of standard error
      // without its line feed, so it can be filled in only after the run. If there is no line
      // feed, the whole text is taken.
      want.replace(at, 8, json_quoted(r.run.err.substr(0, r.run.err.find('\n'))));
    }
    EXPECT_EQ(read_report(r.path), want);
  }
}

// Checks the full text of one outcome, where SummaryCase checks its one-line message. With an
// empty testcase only the two output streams are compared.
struct TextCase {
  std::string what;
  std::string exe;
  std::vector<std::string> args;
  std::string testcase;  // whose outcome's text is checked; empty: none
  std::string body;      // "{report}": the run's standard error
};

TEST(JUnitReport, OutcomesHoldTheMessagesOrTheCrashReportAndSystemOutAndErrTheRunsOwnOutput) {
  ASSERT_TRUE(reports::readers_installed());
  // In a body the test's own messages are indented by four spaces however deep the test lies, as
  // for TestNested/Outer/Inner, and the further lines of a message by eight.
  const TextCase cases[] = {
      {"a failure: its messages as the text report prints them, not those of its subtests",
       reports::kFixture,
       {"-test.run=TestNested"},
       "TestNested/Outer/Inner",
       "    {inner}: Expected 1, got 2 instead\n    {multi}: first line\n        second line\n"},
      {"a parent's failure: only its own message",
       reports::kFixture,
       {"-test.run=TestNested", "-test.v"},
       "TestNested/Outer",
       "    {outer}: after the subtests: Ok 1, Inner 0\n"},
      {"a skip: its reason",
       reports::kFixture,
       {"-test.run=TestSkip", "-test.short", "-test.v"},
       "TestSkip",
       "    {skip}: not in short mode\n"},
      {"a skip after a log: both",
       reports::kReport,
       {"-test.run=TestChoice/LogThenSkip"},
       "TestChoice/LogThenSkip",
       "    {beforeskip}: before skipping\n    {today}: not today\n"},
      {"an example: what it printed and what was wanted",
       reports::kFixture,
       {"-test.run=ExampleWrong"},
       "ExampleWrong",
       "got:\ngot this\nwant:\nwant that\n"},
      {"benchmark lines and their logs are in system-out",
       reports::kReport,
       {"-test.run=^$", "-test.bench=Logs", "-test.benchtime=3x", "-test.cpu=1,2", "-test.benchmem"},
       "",
       ""},
      {"an exception", reports::kCrash, {"-test.run=TestFails|TestThrow"}, "TestThrow/Throws", "{report}"},
      {"an example that throws: the crash is its error, what it printed is in system-out",
       reports::kCrash,
       {"-test.run=ExampleThrows"},
       "ExampleThrows",
       "{report}"},
      {"a fatal signal: the report with its stack",
       reports::kCrash,
       {"-test.run=TestSegv"},
       "TestSegv/NullWrite",
       "{report}"},
      {"a timeout", reports::kCrash, {"-test.run=TestHang", "-test.timeout=300ms"}, "TestHang/Sleep", "{report}"},
      {"a timeout whose test does not answer: no lines on standard output, the file all the same",
       reports::kCrash,
       {"-test.run=TestHangDeaf", "-test.timeout=100ms"},
       "TestHangDeaf",
       "{report}"},
      {"a warning goes to system-err", reports::kFixture, {"-test.run=Nothing"}, "", ""},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.what);
    const TempDir dir;
    const Reported r = run_with_report(dir, c.exe, c.args);
    EXPECT_EQ(r.schema_check, "");
    if (!c.testcase.empty()) {
      // For "{report}" the run's standard error is taken as it is; only the other bodies, which
      // may name fixture lines, go through expand.
      const std::string want = c.body == "{report}" ? r.run.err : testutil::expand(c.body);
      EXPECT_EQ(read_report(r.path, {"body", c.testcase}), want);
    }
    // Compared byte for byte, durations included: the file and the streams come from the same run,
    // so nothing needs normalizing as it does between two runs.
    EXPECT_EQ(read_report(r.path, {"system-out"}), r.run.out);
    // A crash report is therefore in the file twice, as the text of the error and again in
    // system-err.
    EXPECT_EQ(read_report(r.path, {"system-err"}), r.run.err);
  }
}

// The same message is looked at in three ways: as an attribute in the summary, as the text of the
// outcome, and in the raw XML, the only place where the references used for tab and carriage
// return can be seen.
TEST(JUnitReport, TextsAreEscapedAndWhatXmlCannotCarryIsWrittenAsPercentQWouldWriteIt) {
  ASSERT_TRUE(reports::readers_installed());
  const TempDir dir;
  const Reported r = run_with_report(dir, reports::kReport, {"-test.run=TestEscapes"});
  ASSERT_EQ(r.run.status, 1) << r.run.err;
  EXPECT_EQ(r.schema_check, "");
  // Markup, quotes, tab and carriage return come back as they were; the
  // control character, the stray byte and U+FFFE as their %q forms; DEL and
  // UTF-8 as they are.
  EXPECT_EQ(read_report(r.path),
            suite_head("example.com/report", "tests=2 failures=2 errors=0 skipped=0") +
                "case TestEscapes classname=example.com/report failure type=failure\n"
                R"(case TestEscapes/a<b>&"c" classname=TestEscapes failure )"
                R"(message="<a href=\"x\">&amp; 'q' ]]> \ttab\r \\x01 \u007f \\xff \u00e9 \\ufffe \ud83d\ude00" )"
                "type=failure\n");
  const std::string carried = "<a href=\"x\">&amp; 'q' ]]> \ttab\r \\x01 \x7f \\xff \xc3\xa9 \\ufffe \xf0\x9f\x98\x80";
  EXPECT_EQ(read_report(r.path, {"body", "TestEscapes/a<b>&\"c\""}),
            testutil::expand("    {awkward}: ") + carried + "\n        second line\n");
  // The carriage return is a reference in text too, where a reader would
  // otherwise turn it into a line feed.
  const std::string xml = testutil::read_file(r.path);
  // This is the element's text, where a tab may stay as it is. XML does not allow a bare "]]>"
  // there, so its last character is escaped.
  EXPECT_NE(xml.find("]]&gt; \ttab&#13; \\x01"), std::string::npos) << xml;
  // This is the attribute. An XML reader turns a bare tab in an attribute into a space, so here
  // the tab must be a reference as well.
  EXPECT_NE(xml.find("]]&gt; &#9;tab&#13; \\x01"), std::string::npos) << xml;
}

TEST(JUnitReport, IsWrittenWholeOrNotAtAll) {
  struct Case {
    std::string what;
    std::string exe;
    std::vector<std::string> args;
    std::string report;  // the file asked for, in the test's directory; "in the way" is made a directory first
    bool existing;       // a report.xml is there before the run
    // The exact names in the directory after the run, so a temporary file left beside the report
    // fails the row.
    std::vector<std::string> files;
    int status;
    std::string err;  // a pattern of the whole, or when it ends in a space the first words
  };
  // The message expected for "missing/report.xml" shows the name first opened: the report's own
  // path with a number and ".tmp" added. The dots are escaped because the text is a pattern.
  const Case cases[] = {
      {"a run replaces the file that was there, and leaves nothing else",
       reports::kFixture,
       {"-test.run=TestPass"},
       "report.xml",
       true,
       {"report.xml"},
       0,
       ""},
      {"a crash leaves nothing else either",
       reports::kCrash,
       {"-test.run=TestThrow"},
       "report.xml",
       false,
       {"report.xml"},
       2,
       "crash: "},
      {"a run that does not start writes none",
       reports::kFixture,
       {"-test.run=("},
       "report.xml",
       true,
       {"report.xml"},
       1,
       "testing: invalid regexp "},
      {"a file that cannot be created: a message, and nothing runs",
       reports::kFixture,
       {"-test.run=TestPass"},
       "missing/report.xml",
       false,
       {},
       2,
       "testing: cannot write the -test\\.junit report: open .*/missing/report\\.xml\\.[0-9]+\\.tmp: No such file "
       "or directory\n"},
      {"a directory in the way: a message, and nothing runs, as for any path that cannot be written",
       reports::kFixture,
       {"-test.run=TestPass"},
       "in the way",
       false,
       {"in the way"},
       2,
       "testing: cannot write the -test\\.junit report: open .*/in the way: Is a directory\n"},
  };
  // No report begins like this, so the text tells a file left alone from one that was replaced.
  const std::string old_text = "<old/>";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const TempDir dir;
    if (c.existing) testutil::write_file(dir.file("report.xml"), old_text);
    if (c.report == "in the way") std::filesystem::create_directory(dir.file(c.report));
    std::vector<std::string> args = c.args;
    args.push_back("-test.junit=" + dir.file(c.report));
    const RunResult r = testutil::run_process(c.exe, args);
    EXPECT_EQ(r.status, c.status);
    // A long report is matched by its start: the library's regular
    // expressions recurse once a character.
    if (c.err.ends_with(' ')) {
      EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
    } else {
      // The pattern must match the whole text, so the empty one of the passing row demands that
      // standard error is empty.
      EXPECT_TRUE(std::regex_match(r.err, std::regex(c.err))) << r.err;
    }
    // Picks the rows that end before a test starts. The crash row has status 2 as well, but its
    // message begins with "crash: ", so its report is expected to be written.
    const bool refused = c.status != 0 && c.err.starts_with("testing: ");
    if (refused) {
      EXPECT_EQ(r.out, "") << "nothing ran";
    }
    EXPECT_EQ(dir.names(), c.files);
    // Looked at only in rows that expect report.xml to be there; in the others neither branch
    // below is taken.
    const std::string left = testutil::read_file(dir.file("report.xml"));
    if (c.existing && refused) {
      // An invalid -test.run pattern stops the run before the report is replaced, so the earlier
      // file must keep its text.
      EXPECT_EQ(left, old_text);
    } else if (c.files == std::vector<std::string>{"report.xml"}) {
      // Both ends are checked, as a file cut short would lack the closing tag. In the row with an
      // earlier file the first check also shows that it was replaced.
      EXPECT_TRUE(left.starts_with("<?xml ") && left.ends_with("</testsuites>\n")) << left;
    }
  }
}

TEST(JUnitReport, HelpListsTheOptionsOfTheReportsForTools) {
  const RunResult r = testutil::run_process(reports::kFixture, {"-h"});
  EXPECT_EQ(r.status, 0);
  for (const char* option : {"test.junit path", "test.json"}) {
    // The help is looked for on standard error. An option must begin its own line after two spaces
    // and a dash, with its description on the next line after four spaces and a tab, so a mere
    // mention in another option's text does not count.
    EXPECT_NE(r.err.find(std::string("\n  -") + option + "\n    \t"), std::string::npos) << option << "\n" << r.err;
  }
}

}  // namespace
