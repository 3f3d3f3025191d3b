// The texts of the report of a run that could not end normally, as crash.hpp
// shows them: said by the tests' process itself when the run is in one
// process (async-signal-safe, as constants written with FdWriter), and put
// together by the supervisor otherwise (EndReport).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "testkit/shared/listener.hpp"

namespace testkit::detail {

inline constexpr std::string_view kCrashed = "crash: ";
inline constexpr std::string_view kRunningTest = "\trunning test: ";
inline constexpr std::string_view kRunningTests = "running tests:\n";
inline constexpr std::string_view kTimedOut = "timeout: test timed out after ";
inline constexpr std::string_view kTestStack = "stack of the test thread:\n";
inline constexpr std::string_view kTestStackMissing = "stack of the test thread: unavailable (it did not answer)\n";
inline constexpr std::string_view kInterrupted = "interrupted: signal ";

// How long a running test has run, to the whole second ("2s").
std::string rounded_seconds(std::int64_t ns);

// The pieces of the report, for the supervisor: each a line or lines
// ending in a line feed.
struct EndReport {
  // "timeout: test timed out after 2s"
  static std::string timed_out(std::chrono::nanoseconds limit);
  // "interrupted: signal SIGTERM"
  static std::string interrupted(int sig);
  // "running tests:" and each test with how long it ran up to `at`; empty
  // when none is running.
  static std::string running_tests(const std::vector<RunningTest>& tests, Clock::time_point at);
  // "stack of the test thread:" and `frames`, or that it did not answer.
  static std::string test_stack(std::string_view frames, bool answered);
  // "crash: <what>" and, when a test runs, "\trunning test: <name>".
  static std::string crashed(std::string_view what, std::string_view running_test);
  // "FAIL\t<import path>\t0.004s"
  static std::string trailer(std::string_view import_path, std::chrono::nanoseconds ran);
};

// Ends the process by `sig` itself, so that its parent sees the usual
// status of that signal (not an exit with 128 + its number).
// Async-signal-safe.
[[noreturn]] void die_by(int sig) noexcept;

// "SIGTERM"; and with its number and meaning, "SIGKILL (9, killed)".
std::string signal_name(int sig);
std::string signal_description(int sig);

}  // namespace testkit::detail
