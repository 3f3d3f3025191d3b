// What the tests of the machine-readable reports share: the fixture
// suites, message locations, the readers they hand the reports to, files.
//
// The readers are Debian's: /usr/bin/python3 with its json module and
// python3-junitparser, and xmllint (libxml2-utils); scripts/bootstrap
// installs them. A test that needs one checks for it first and fails,
// saying so, when it is missing.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "tests/process.hpp"

namespace reports {

inline const std::string kFixture = FIXTURE_SUITE_EXE;
inline const std::string kCrash = CRASH_SUITE_EXE;
inline const std::string kReport = REPORT_SUITE_EXE;
inline const std::string kPython = SYSTEM_PYTHON3;
inline const std::string kXmllint = XMLLINT_EXE;
inline const std::string kData = std::string(TALLY_SOURCE_DIR) + "/tests/data/";

// `text` with every "{name}" that names a marker "// @name" of one of the
// fixture sources replaced by "<file>:<line>"; other braces stay.
inline std::string expand(std::string_view text) {
  static const std::map<std::string, std::string> markers = [] {
    std::map<std::string, std::string> m;
    for (const char* file : {"fixture_suite.cpp", "crash_suite.cpp", "report_suite.cpp"}) {
      std::ifstream in(std::string(TALLY_SOURCE_DIR) + "/tests/fixtures/" + file);
      std::string line;
      for (int n = 1; std::getline(in, line); ++n) {
        const std::size_t at = line.find("// @");
        if (at != std::string::npos) m[line.substr(at + 4)] = std::string(file) + ":" + std::to_string(n);
      }
    }
    return m;
  }();
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t open = text.find('{', i);
    const std::size_t close = open == std::string_view::npos ? open : text.find('}', open);
    if (close == std::string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    out.append(text.substr(i, open - i));
    const auto it = markers.find(std::string(text.substr(open + 1, close - open - 1)));
    out += it == markers.end() ? std::string(text.substr(open, close + 1 - open)) : it->second;
    i = close + 1;
  }
  return out;
}

// A directory of its own for one test, removed afterwards.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tally-reports-XXXXXX").string();
    if (mkdtemp(pattern.data())) path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }
  // The names of the files in it, sorted.
  std::vector<std::string> names() const {
    std::vector<std::string> found;
    for (const auto& e : std::filesystem::directory_iterator(path_)) found.push_back(e.path().filename().string());
    std::sort(found.begin(), found.end());
    return found;
  }

 private:
  std::string path_;
};

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

inline void write_file(const std::string& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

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

// The processor model as /proc/cpuinfo names it, or empty: whether the
// reports name the processor.
inline std::string cpu_model() {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("model name", 0) != 0) continue;
    const std::size_t colon = line.find(':');
    const std::size_t start = line.find_first_not_of(" \t", colon + 1);
    if (colon == std::string::npos || start == std::string::npos) return {};
    return line.substr(start, line.find_last_not_of(" \t") + 1 - start);
  }
  return {};
}

// Result lines read "(0.00s)" whatever their duration.
inline std::string normalize_durations(const std::string& text) {
  static const std::regex duration(R"(\(([0-9]+)\.[0-9]{2}s\)\n)");
  return std::regex_replace(text, duration, "(0.00s)\n");
}

}  // namespace reports
