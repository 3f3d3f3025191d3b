// The fixture suites whose reports for tools the report tests read, and
// the readers they hand the reports to.
//
// The readers are Debian's: /usr/bin/python3 with its json module and
// python3-junitparser, and xmllint (libxml2-utils); scripts/bootstrap
// installs them. A test that needs one checks for it first and fails,
// saying so, when it is missing.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/process.hpp"

namespace reports {

// Each test is given only the suites it runs (tally_gtest's EXES).
#ifdef FIXTURE_SUITE_EXE
inline const std::string kFixture = FIXTURE_SUITE_EXE;
#endif
#ifdef CRASH_SUITE_EXE
inline const std::string kCrash = CRASH_SUITE_EXE;
#endif
inline const std::string kReport = REPORT_SUITE_EXE;
inline const std::string kPython = SYSTEM_PYTHON3;
inline const std::string kXmllint = XMLLINT_EXE;
inline const std::string kData = std::string(TALLY_SOURCE_DIR) + "/tests/data/";

// Whether the readers are installed; the message says what is missing.
inline ::testing::AssertionResult readers_installed() {
  if (testutil::run_process(kPython, {"-c", "import json, junitparser"}).status != 0) {
    return ::testing::AssertionFailure()
           << kPython << " cannot import junitparser: install python3-junitparser (scripts/bootstrap)";
  }
  if (testutil::run_process(kXmllint, {"--version"}).status != 0) {
    return ::testing::AssertionFailure() << "cannot run " << kXmllint << ": install libxml2-utils (scripts/bootstrap)";
  }
  return ::testing::AssertionSuccess();
}

// Runs one of the readers in tests/data on `args`.
inline testutil::RunResult read_with(const std::string& script, const std::vector<std::string>& args) {
  std::vector<std::string> all = {kData + script};
  all.insert(all.end(), args.begin(), args.end());
  return testutil::run_process(kPython, all);
}

}  // namespace reports
