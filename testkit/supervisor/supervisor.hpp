// The supervisor: the process the user started, which runs the tests in a
// child and alone writes the reports and decides the exit status.
//
// The child runs the tests as a process of its own would (one thread, the
// crash guard, the profiles) and sends every event of the run down a pipe
// (wire.hpp); its standard output and standard error are pipes too. The
// supervisor delivers the events to the run's listeners, what the tests
// print among them (standard output as the tests' output in every report,
// standard error on its own standard error and in the reports that keep
// it), and keeps the time limit and the interruptions. So every way the
// child ends is recorded:
//
//   - it ends as a run ends: the reports are finished with the outcome it
//     sent, and the status is the one it exited with;
//   - it reports its own crash (crash.hpp): that report, and the running
//     tests failed;
//   - it ends otherwise (exit or _exit in a test, a signal its handlers
//     could not take, SIGKILL, its pipe closed): "crash: the test process
//     exited with status 0 while TestX was running" (or "was killed by
//     signal SIGKILL (9, killed)", "closed its pipe to the supervisor"),
//     the running tests failed, status 2;
//   - the time limit: at the deadline the report's first lines at once,
//     then the test thread's stack if the child gives it within a short
//     grace, and the child's process group is killed; status 2;
//   - an interruption of the supervisor (kSupervisedSignals): the same,
//     then the supervisor ends by that signal; a second one ends
//     everything at once, the report files removed.
// Once the child has sent the run's end, the outcome is decided: a signal
// then only hurries the child's exit, and the status is the reports'.
// The child's whole process group (the fuzzing engine's processes among
// them) ends with the run, and so does every process the tests started
// that left it (the supervisor is their subreaper, and at the end kills
// and reaps every child it has); folders the engine made and profiles
// that were not finished are removed, and a message says so.
#pragma once

#include <chrono>
#include <csignal>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "testkit/shared/listener.hpp"
#include "testkit/shared/options.hpp"

namespace testkit::detail {

class EventPipe;
class TextTee;
class Reports;

// The signals by which the supervisor is asked to end a run.
inline constexpr int kSupervisedSignals[] = {SIGINT,  SIGTERM, SIGHUP,  SIGQUIT, SIGUSR1,
                                             SIGUSR2, SIGALRM, SIGXFSZ, SIGPIPE};

// Whether the tests run in this process instead: -test.inprocess, or a
// debugger (a tracer) is attached.
bool run_in_process(const Options& options);

// Blocks the supervised signals until the supervisor takes them, so that
// one that comes while the reports are being made waits for it.
void hold_supervised_signals() noexcept;

// Whether this process is the tests' process of a supervised run that a
// test replaced with this program (exec keeps the process id, which the
// tests' process leaves in its environment): it must not run as a run of
// its own, whose reports would be the user's files and whose end would
// leave their temporary files behind.
bool replaced_tests_process() noexcept;

struct SupervisorSetup {
  Listeners& listeners;
  TextTee& tee;      // standard error, and the reports that keep it
  Reports& reports;  // for their end errors
  std::string_view import_path;
  std::chrono::nanoseconds timeout{0};                        // 0: none
  std::vector<std::pair<std::string, std::string>> profiles;  // what, path
};

// What the child is given: the pipe its events go down, the pipe of its
// last words (its crash report, or its stack when asked) and the deadline
// of the time limit (steady clock, ns; the largest value: none), which
// the crash guard takes (crash.hpp: set_child_mode).
struct ChildSide {
  EventPipe& events;
  int last_words_fd;
  std::int64_t deadline_ns;
};

// Runs `tests` in a child process and supervises it. Returns the run's status; for an
// interruption it ends the process by the signal instead. `tests` runs
// only in the child, which exits with its status and never returns here.
int supervise(const SupervisorSetup& setup, const std::function<int(const ChildSide&)>& tests);

}  // namespace testkit::detail
