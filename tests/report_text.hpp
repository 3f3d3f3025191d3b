// What the CLI tests need to compare testkit reports with the texts they
// expect: locations of marked fixture lines, durations that do not vary,
// patterns around literal text, and what the report says of the machine.
//
// The fixture suites (tests/fixtures/*.cpp) mark each line that reports a
// message with a comment "// @name", each name used once across them;
// expected texts write "{name}" for "<file>:<line>" of it:
//
//   EXPECT_EQ(testutil::zero_durations(r.out), testutil::expand("    {inner}: Expected 1\n"));
#pragma once

#include <sched.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <map>
#include <regex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testutil {

namespace detail {

// The marked lines of the fixture suites, by marker name: "<file>:<line>".
// A name marked twice stands for no line, so that texts using it fail.
inline const std::map<std::string, std::string, std::less<>>& fixture_markers() {
  static const std::map<std::string, std::string, std::less<>> kMarkers = [] {
    std::map<std::string, std::string, std::less<>> m;
    for (const char* file : {"fixture_suite.cpp", "crash_suite.cpp", "report_suite.cpp", "misbehave_suite.cpp"}) {
      std::ifstream in(std::string(TALLY_SOURCE_DIR) + "/tests/fixtures/" + file);
      std::string line;
      for (int n = 1; std::getline(in, line); ++n) {
        const std::size_t at = line.find("// @");
        if (at == std::string::npos) continue;
        const std::string name = line.substr(at + 4);
        const auto [it, added] = m.emplace(name, std::string(file) + ":" + std::to_string(n));
        if (!added) it->second = "{" + name + " marked twice}";
      }
    }
    return m;
  }();
  return kMarkers;
}

}  // namespace detail

// "<file>:<line>" of the fixture line marked "// @name", or null.
inline const std::string* find_marker(std::string_view name) {
  const auto& markers = detail::fixture_markers();
  const auto it = markers.find(name);
  return it == markers.end() ? nullptr : &it->second;
}

// `text` with each "{name}" of a marker replaced by its location; braces
// around anything else (a regex repetition, a placeholder) stay.
inline std::string expand(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t open = text.find('{', i);
    const std::size_t close = open == std::string_view::npos ? open : text.find('}', open);
    if (close == std::string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    out.append(text.substr(i, open - i));
    const std::string* at = find_marker(text.substr(open + 1, close - open - 1));
    out.append(at ? std::string_view(*at) : text.substr(open, close + 1 - open));
    i = close + 1;
  }
  return out;
}

// The report with the duration of each result line read as "(0.00s)"; a
// duration of another format stays and makes a comparison fail.
inline std::string zero_durations(std::string_view report) {
  static const std::regex kResultLine(R"(^( *--- (PASS|FAIL|SKIP): .*) \([0-9]+\.[0-9]{2}s\)$)");
  std::string out;
  for (std::size_t start = 0; start < report.size();) {
    std::size_t end = report.find('\n', start);
    const bool has_newline = end != std::string_view::npos;
    if (!has_newline) end = report.size();
    const std::string line(report.substr(start, end - start));
    std::smatch m;
    out += std::regex_match(line, m, kResultLine) ? m[1].str() + " (0.00s)" : line;
    if (has_newline) out += '\n';
    start = end + 1;
  }
  return out;
}

// `s` with every regular-expression metacharacter escaped.
inline std::string regex_escape(std::string_view s) {
  std::string out;
  for (const char c : s) {
    if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

// A pattern that matches `text` literally, but for each "{hole}" of
// `holes`, which matches the regular expression given with it.
inline std::string pattern(std::string_view text,
                           std::initializer_list<std::pair<std::string_view, std::string_view>> holes) {
  std::string p = regex_escape(text);
  for (const auto& [hole, re] : holes) {
    std::string braced(1, '{');
    braced.append(hole).push_back('}');
    const std::string escaped = regex_escape(braced);
    for (std::size_t at = 0; (at = p.find(escaped, at)) != std::string::npos; at += re.size()) {
      p.replace(at, escaped.size(), re);
    }
  }
  return p;
}

// The matches of `re` in `text` (line by line: ^ and $ match at line
// ends), or of its first group when it has one.
inline std::vector<std::string> matching(const std::string& text, const std::string& re) {
  std::vector<std::string> found;
  const std::regex r(re, std::regex::multiline);
  for (auto it = std::sregex_iterator(text.begin(), text.end(), r); it != std::sregex_iterator(); ++it) {
    found.push_back((*it)[it->size() > 1 ? 1 : 0].str());
  }
  return found;
}

// The names under "running tests:" in a crash report, outermost first.
inline std::vector<std::string> running_tests(const std::string& err) {
  std::vector<std::string> names;
  const std::size_t at = err.find("running tests:\n");
  if (at == std::string::npos) return names;
  static const std::regex kLine(R"(\t(\S+) \([0-9a-zµ.]+\)\n)");
  std::string rest = err.substr(at + 15);
  std::smatch m;
  while (std::regex_search(rest, m, kLine, std::regex_constants::match_continuous)) {
    names.push_back(m[1]);
    rest = m.suffix();
  }
  return names;
}

// How many processors this process may run on: a benchmark's "-N" suffix.
inline int usable_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  return sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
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

// The processor architecture as the benchmark header names it; empty
// where this file does not know the name.
inline std::string_view goarch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__s390x__)
  return "s390x";
#else
  return "";
#endif
}

// The four header lines before the first benchmark result of the package
// `pkg`, as a pattern.
inline std::string bench_header_pattern(std::string_view pkg) {
  const std::string arch = goarch().empty() ? std::string("[a-z0-9]+") : regex_escape(goarch());
  std::string h = "goos: linux\ngoarch: " + arch + regex_escape("\npkg: " + std::string(pkg) + "\n");
  if (const std::string cpu = cpu_model(); !cpu.empty()) h += regex_escape("cpu: " + cpu + "\n");
  return h;
}

// The lines of `text` that do not start with a space: what a reader of a
// TAP stream's top level only (Perl's TAP::Parser) sees of a summary.
inline std::string top_level(const std::string& text) {
  std::string out;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    if (text[at] != ' ') out.append(text, at, end - at).push_back('\n');
    at = end + 1;
  }
  return out;
}

}  // namespace testutil
