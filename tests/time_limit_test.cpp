// The time limit holds however short it is: a run that lasts longer than
// -test.timeout always ends with the timeout report and status 2, also when
// its last test ends before the watchdog gets to look, and the reports for
// tools are finished all the same. Each case runs many times, because what
// it rules out is a race; no case depends on how fast the machine is (the
// runs last longer than their limits by far).
#include <gtest/gtest.h>

#include <filesystem>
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

}  // namespace
