// The -test.json event stream as a tool reads it: Python's json module
// reads every line (tests/data/json_events.py checks the fields, their
// types and the shape of the stream), and the "output" texts, concatenated,
// are compared with the text report of the same run without -test.json.
// Standard error and the exit status stay those of the text report.
#include <gtest/gtest.h>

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

// What may differ between two runs of the same thing: durations, benchmark
// timings, and on standard error the stack frames and the run's time.
std::string normalize(const std::string& text) {
  // Turns a timing column into its unit alone: "\t  12.5 ns/op" becomes "\t{ns/op}". Iteration
  // counts and the memory columns do not match here and are left to be compared.
  static const std::regex kTimings(R"(\t *[0-9.]+ (ns/op|MB/s))");
  // The group of lines is lazy, so the match ends at the first line that begins with "FAIL" and a
  // tab. That start is captured and put back as $2. Without such a line nothing is replaced.
  static const std::regex kFrames(R"(stack trace:\n([^\n]*\n)*?(FAIL\t))");
  static const std::regex kRunTime(R"(\t[0-9]+\.[0-9]{3}s\n)");
  std::string out = testutil::zero_durations(text);
  out = std::regex_replace(out, kTimings, "\t{$1}");
  out = std::regex_replace(out, kFrames, "stack trace:\n{frames}\n$2");
  return std::regex_replace(out, kRunTime, "\t{time}\n");
}

// The stream of a run with -test.json, read by json_events.py with `what`.
struct Stream {
  RunResult run;
  RunResult read;  // the reader's output; its complaints on standard error
};

// Runs the suite, then the reader on what it wrote. An empty `what` makes the reader print the
// "output" texts joined together, "events" makes it print one line per event. No status is checked
// here; that is left to the callers.
Stream run_json(const std::string& exe, std::vector<std::string> args, const std::vector<std::string>& what = {},
                const std::string& cwd = {}) {
  // Needed only until the reader has ended: the result holds the texts themselves and no path.
  const TempDir dir;
  Stream s;
  args.emplace_back("-test.json");
  s.run = testutil::run_process(exe, args, cwd);
  // The stream is stored even when the suite failed or crashed, as those streams are tested too.
  testutil::write_file(dir.file("events.jsonl"), s.run.out);
  std::vector<std::string> reader_args = {dir.file("events.jsonl")};
  reader_args.insert(reader_args.end(), what.begin(), what.end());
  s.read = reports::read_with("json_events.py", reader_args);
  return s;
}

struct Case {
  std::string what;
  std::string exe;
  std::vector<std::string> args;
  std::string cwd = {};
};

// Every row is run twice, so the rows pin down what normalize does not cover, for instance by 2x
// iterations or the shuffle seed 3. A new row must do the same, or its two runs may differ with no
// fault in the stream.
TEST(JsonReport, OutputEventsConcatenatedAreTheTextReportAndStandardErrorIsUnchanged) {
  ASSERT_TRUE(reports::readers_installed());
  const Case cases[] = {
      {"a quiet failure: subtests' lines come with their top-level test's",
       reports::kFixture,
       {"-test.run=TestNested"}},
      {"a verbose failure: messages at once", reports::kFixture, {"-test.run=TestNested", "-test.v"}},
      {"a verbose pass with a skip", reports::kFixture, {"-test.run=TestPass|TestSkip", "-test.short", "-test.v"}},
      {"examples", reports::kFixture, {"-test.run=Example", "-test.v"}},
      {"benchmarks: the name before the measurement, a failure after it, memory columns",
       reports::kFixture,
       {"-test.run=^$", "-test.bench=Spin|Copy|FailFirst|FailLater", "-test.benchtime=2x", "-test.cpu=1,2",
        "-test.benchmem"}},
      {"benchmarks, verbose, with their logs",
       reports::kReport,
       {"-test.run=^$", "-test.bench=.", "-test.benchtime=2x", "-test.cpu=1,2", "-test.v"}},
      {"the shuffle seed and repeated passes",
       reports::kFixture,
       {"-test.shuffle=3", "-test.count=2", "-test.run=TestPass|TestNames", "-test.v"}},
      {"nothing ran: the warning stays on standard error", reports::kFixture, {"-test.run=Nothing"}},
      {"an exception: the running tests' last lines", reports::kCrash, {"-test.run=TestFails|TestThrow"}},
      {"an exception in verbose mode", reports::kCrash, {"-test.run=TestThrow", "-test.v"}},
      {"a fatal signal", reports::kCrash, {"-test.run=TestSegv"}},
      {"a timeout", reports::kCrash, {"-test.run=TestFails|TestHang", "-test.timeout=300ms"}},
      {"a timeout during a benchmark",
       reports::kCrash,
       {"-test.run=^$", "-test.bench=Slow", "-test.benchtime=1m", "-test.cpu=1", "-test.timeout=300ms"}},
      {"texts keep their bytes: markup, controls, a byte that is not UTF-8",
       reports::kReport,
       {"-test.run=TestEscapes", "-test.v"}},
      {"the suite itself, verbose, with its benchmark",
       TALLY_TEST_EXE,
       {"-test.v", "-test.bench=.", "-test.benchtime=1x"},
       std::string(TALLY_SOURCE_DIR) + "/tally"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const RunResult text = testutil::run_process(c.exe, c.args, c.cwd);
    const Stream json = run_json(c.exe, c.args, {}, c.cwd);
    EXPECT_EQ(json.read.status, 0) << json.read.err << "stream:\n" << json.run.out;
    // The reader's joined texts stand against the plain standard output, so a line that the stream
    // lacks, repeats or moves shows here. Both sides go through normalize, so a placeholder meets
    // a placeholder.
    EXPECT_EQ(normalize(json.read.out), normalize(text.out));
    EXPECT_EQ(normalize(json.run.err), normalize(text.err));
    EXPECT_EQ(json.run.status, text.status);
  }
}

// The events are compared as one text, so an extra, missing or moved one fails the row. In the
// first row the fail events go from TestNested/Outer/Fatal out to TestNested, after the last
// output line of all three; the "output", "fail" and "end" without a name belong to the whole run.
TEST(JsonReport, EveryLineIsOneEventAndATestEndsAfterAllThatIsSaidAboutIt) {
  ASSERT_TRUE(reports::readers_installed());
  // The benchmark header gives one output event without a test name per line: four where a
  // processor model is known, else three. It is expected once, after the first benchmark's run
  // event.
  const std::string header =
      testutil::cpu_model().empty() ? "output\noutput\noutput\n" : "output\noutput\noutput\noutput\n";
  // In the benchmark row, -test.cpu=1,2 gives BenchmarkSpin two bench events, procs=1 and procs=2,
  // each with the 2 iterations of 2x, but only one run and one pass event.
  const struct {
    std::string what;
    std::string exe;
    std::vector<std::string> args;
    std::string events;
  } cases[] = {
      {"subtests end after their top-level test's lines, in the order they ended",
       reports::kFixture,
       {"-test.run=TestNested/Outer/Fatal"},
       "start\nrun TestNested\nrun TestNested/Outer\nrun TestNested/Outer/Fatal\n"
       "output TestNested\noutput TestNested/Outer\noutput TestNested/Outer/Fatal\noutput TestNested/Outer/Fatal\n"
       "output TestNested/Outer\n"
       "fail TestNested/Outer/Fatal\nfail TestNested/Outer\nfail TestNested\n"
       "output\nfail\nend\n"},
      {"verbose: a test's lines as they come; examples like tests",
       reports::kFixture,
       {"-test.run=TestSkip|ExampleHello", "-test.short", "-test.v"},
       "start\nrun TestSkip\noutput TestSkip\noutput TestSkip\noutput TestSkip\nskip TestSkip\n"
       "run ExampleHello\noutput ExampleHello\noutput ExampleHello\npass ExampleHello\n"
       "output\npass\nend\n"},
      {"a benchmark: one bench event per measurement with its processors; one name in every event",
       reports::kFixture,
       {"-test.run=^$", "-test.bench=Spin|FailFirst", "-test.benchtime=2x", "-test.cpu=1,2"},
       "start\nrun BenchmarkSpin\n" + header +
           "output BenchmarkSpin\noutput BenchmarkSpin\nbench BenchmarkSpin procs=1 2\n"
           "output BenchmarkSpin\noutput BenchmarkSpin\nbench BenchmarkSpin procs=2 2\npass BenchmarkSpin\n"
           "run BenchmarkFailFirst\noutput BenchmarkFailFirst\noutput BenchmarkFailFirst\nfail BenchmarkFailFirst\n"
           "output\nfail\nend\n"},
      {"a crash: the last lines, the subtest that had ended, then the running tests, innermost first",
       reports::kCrash,
       {"-test.run=TestThrow"},
       "start\nrun TestThrow\nrun TestThrow/Before\nrun TestThrow/Throws\n"
       "output TestThrow\noutput TestThrow/Before\noutput TestThrow/Before\noutput TestThrow/Throws\n"
       "output TestThrow/Throws\n"
       "fail TestThrow/Before\nfail TestThrow/Throws\nfail TestThrow\nfail\nend\n"},
      {"a timeout whose test does not answer: its result line from the supervisor, then the end events",
       reports::kCrash,
       {"-test.run=TestHangDeaf", "-test.timeout=100ms"},
       "start\nrun TestHangDeaf\noutput TestHangDeaf\nfail TestHangDeaf\nfail\nend\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Stream s = run_json(c.exe, c.args, {"events"});
    EXPECT_EQ(s.read.status, 0) << s.read.err;
    EXPECT_EQ(s.read.out, c.events) << "stream:\n" << s.run.out;
  }
}

TEST(JsonReport, BytesThatAreNotUtf8BecomeLoneSurrogatesAndControlsEscapes) {
  const Stream s = run_json(reports::kReport, {"-test.run=TestEscapes"});
  // The message's line, as the stream carries it.
  const std::string line = testutil::expand("        {awkward}: ");
  const std::string want = R"(<a href=\"x\">&amp; 'q' ]]> \ttab\r \u0001 )" + std::string("\x7f") + R"( \udcff )" +
                           "\xc3\xa9 \xef\xbf\xbe \xf0\x9f\x98\x80";
  // Searched in the raw stream, since a JSON reader would undo the escapes under test. The tail is
  // the escaped line feed, the closing quote and brace and the real line end, so the text must be
  // the event's last field.
  EXPECT_NE(s.run.out.find(line + want + "\\n\"}\n"), std::string::npos) << s.run.out;
}

}  // namespace
