/*
 * Builds the closing texts of a run that crashed, timed out or was interrupted, and can end the
 * process by a signal. The EndReport functions keep no state: each returns one finished piece, and
 * the caller chooses which to join. The string functions allocate, so only die_by suits a signal
 * handler.
 */
#include "testkit/shared/end_report.hpp"

#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <cstring>

#include "testkit/shared/duration.hpp"
#include "testkit/shared/encode.hpp"

namespace testkit::detail {

[[noreturn]] void die_by(int sig) noexcept {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  // A handler left installed would run again instead of ending the process, and a blocked signal
  // would stay pending, so both are undone before raise.
  sigaction(sig, &dfl, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  raise(sig);
  // Reached only if the default action of the signal does not end the process.
  _exit(128 + sig);
}

std::string rounded_seconds(std::int64_t ns) {
  constexpr std::int64_t kSecond = 1'000'000'000;
  // Half a second is added before the truncating division: 1.5 s gives "2s", 0.4 s gives "0s".
  return format_duration(std::chrono::nanoseconds((ns + kSecond / 2) / kSecond * kSecond));
}

std::string EndReport::timed_out(std::chrono::nanoseconds limit) {
  return std::string(kTimedOut) + format_duration(limit) + "\n";
}

std::string EndReport::interrupted(int sig) { return std::string(kInterrupted) + signal_name(sig) + "\n"; }

std::string EndReport::running_tests(const std::vector<RunningTest>& tests, Clock::time_point at) {
  std::string list;
  const std::int64_t at_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
  for (const RunningTest& t : tests) {
    // This is the start time on the same clock as at_ns; the subtraction below gives the time run.
    const auto ran = std::chrono::duration_cast<std::chrono::nanoseconds>(t.start.time_since_epoch()).count();
    list += '\t' + t.name + " (" + rounded_seconds(at_ns - ran) + ")\n";
  }
  return list.empty() ? list : std::string(kRunningTests) + list;
}

std::string EndReport::test_stack(std::string_view frames, bool answered) {
  return answered ? std::string(kTestStack) + std::string(frames) : std::string(kTestStackMissing);
}

std::string EndReport::crashed(std::string_view what, std::string_view running_test) {
  std::string text = std::string(kCrashed) + std::string(what) + "\n";
  if (!running_test.empty()) text += std::string(kRunningTest) + std::string(running_test) + "\n";
  return text;
}

std::string EndReport::trailer(std::string_view import_path, std::chrono::nanoseconds ran) {
  char secs[kEncodeBuffer];
  return "FAIL\t" + std::string(import_path) + "\t" + std::string(secs, format_seconds(secs, ran.count(), 3)) + "s\n";
}

std::string signal_name(int sig) {
  const char* abbrev = sigabbrev_np(sig);
  return abbrev ? std::string("SIG") + abbrev : "signal " + std::to_string(sig);
}

std::string signal_description(int sig) {
  std::string meaning = sigdescr_np(sig) ? sigdescr_np(sig) : "unknown";
  // Only a capital not followed by another is lowered, so "Killed" becomes "killed" but "CPU time
  // limit exceeded" stays.
  if (!meaning.empty() && meaning[0] >= 'A' && meaning[0] <= 'Z' &&
      (meaning.size() < 2 || meaning[1] < 'A' || meaning[1] > 'Z')) {
    meaning[0] = static_cast<char>(meaning[0] - 'A' + 'a');
  }
  return signal_name(sig) + " (" + std::to_string(sig) + ", " + meaning + ")";
}

}  // namespace testkit::detail
