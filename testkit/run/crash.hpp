// How a run ends when it cannot go on.
//
// Under a supervisor (supervisor.hpp) the tests' process keeps only the
// crash capture below: its report goes to the supervisor (set_child_mode),
// which keeps the time limit and the interruptions and writes the rest.
// What follows is the whole of it for a run in one process
// (-test.inprocess, or under a debugger).
//
// Four things end a run at once, each with a report on standard error and
// exit status 2, or for an interruption death by the same signal (the
// process ends with _exit: no destructors, no atexit handlers, no further
// test):
//   - an exception other than testkit's own escapes a test, subtest,
//     benchmark or example function: the runner catches it and calls
//     crash_on_exception;
//   - a fatal signal (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT) on any
//     thread; on the thread that runs the tests the handler has a stack of
//     its own, so that a stack overflow there is reported too;
//   - the -test.timeout limit, a hard deadline fixed when the guard is set
//     up (a limit beyond the clock's range is none): a watchdog thread
//     reports and ends the run without the test's cooperation, also when
//     it is stuck in a blocking call. Nothing starts after the deadline
//     (the runner asks check_time_limit before each test, subtest, example,
//     benchmark and benchmark round), and a run that lasts longer than the
//     limit always ends so, however short the limit: also when its last
//     test ends before the watchdog gets to run;
//   - an interruption: SIGINT, SIGTERM or SIGHUP. The watchdog ends the run
//     as for the time limit, then the process ends by the same signal, so
//     that its parent sees the usual status (130, 143, 129); a second one
//     ends it at once. One that comes between two tests or after the last
//     ends it the same way, with no test running; one that comes once the
//     run has ended (run_ended) waits until the reports are written.
// First the listeners write, on standard output, the result lines of the
// tests still running (all "FAIL") with the output they have buffered, so
// that nothing the run has said is lost; the result lines of finished tests
// are there already. Then the report says what happened, in which test,
// and where (stacks as stack.hpp writes them):
//
//   crash: exception of type std::runtime_error, what(): boom
//   	running test: TestX/sub                     the innermost running test
//   thrown at:                                    when the throw was seen on this thread
//   	#0 thrower() at /src/x_test.cpp:12
//   	...
//   FAIL	<import path>	0.004s                   time since the guard was set up
//
// An exception that std::rethrow_exception let out (made by
// std::make_exception_ptr, or carried from another thread) has the stack of
// that call under "rethrown at (std::rethrow_exception):"; one whose throw
// was not seen reads "thrown at: unknown (...)" instead of a stack. A
// throwing example's result line comes first, with what it had printed.
//
//   crash: signal SIGSEGV (11, segmentation fault): address not mapped, at address 0x0
//   	running test: TestX/sub
//   stack of the thread that received the signal:
//   	#0 writes_through_null() at /src/x_test.cpp:20
//   	...
//   FAIL	<import path>	0.004s
//
// A signal that a process sent (kill, raise, abort) says so instead of
// naming an address: "crash: signal SIGABRT (6, aborted), sent by this
// process (abort, raise or kill)". An exception that is not a
// std::exception is named by its type alone ("crash: exception of type
// int").
//
//   timeout: test timed out after 2s              or: interrupted: signal SIGTERM
//   running tests:                                when tests are running (the listeners' list)
//   	TestX (2s)                                  each, outermost first, with how long it has run
//   	TestX/sub (2s)
//   stack of the test thread:                     when it answers
//   	#0 ...
//   FAIL	<import path>	2.001s
//
// Last, the listeners end their reports (listener.hpp: run_abandoned), with
// a copy of the crash report at hand.
//
// Everything that a signal handler does is async-signal-safe: it reads the
// state recorded here and the listeners', names frames as stack.hpp does,
// and writes with write(2).
#pragma once

#include <csignal>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "testkit/shared/listener.hpp"

namespace testkit::detail {

class Listeners;

// Marks a test, subtest, benchmark or example as running for the lifetime of
// the scope, on the thread that runs the tests. Scopes nest. A throw seen
// before the scope began is no longer taken for the one that escapes.
// The thread's signal mask as the scope began is its mask again when the
// scope ends: a test that blocks signals leaves the rest of the run able to
// be interrupted and asked for its stack, and a signal it left pending
// comes at the scope's end (after the test's end has been reported when the
// scope is made after its start).
class RunningScope {
 public:
  explicit RunningScope(std::string_view name) noexcept;
  ~RunningScope();
  RunningScope(const RunningScope&) = delete;
  RunningScope& operator=(const RunningScope&) = delete;

 private:
  sigset_t mask_;
};

// For the lifetime of the guard (one M::run, on the thread that runs the
// tests): the fatal-signal and interruption handlers, the record of where
// each exception on that thread was thrown, and the watchdog, whose limit
// (when `timeout` is positive) counts from the guard's construction. At
// most one guard exists at a time; `listeners` must outlive it, and get
// their last words from it when the run ends in a crash, by the time limit
// or by an interruption.
class CrashGuard {
 public:
  CrashGuard(std::string_view import_path, Listeners& listeners, std::chrono::nanoseconds timeout);
  // Ends by the signal when an interruption came after run_ended().
  ~CrashGuard();

  // The run has done its last test, example and benchmark, and is about to
  // report its outcome: the watchdog stops. When the run has lasted longer
  // than the limit, it ends here with the timeout report instead, however
  // short the limit, and this does not return.
  void run_ended();
  CrashGuard(const CrashGuard&) = delete;
  CrashGuard& operator=(const CrashGuard&) = delete;
};

// Blocks the interruption signals on the calling thread until a guard is
// set up: one that comes while the run is being set up (its report files
// made) is handled by the guard, instead of leaving them half made.
void hold_interruptions() noexcept;

// Before anything starts: when the time limit has passed, the run ends
// here by it, and this does not return.
void check_time_limit() noexcept;

// Reports the exception being handled (call it in a catch block) as the
// crash of the innermost running test, and ends the process.
[[noreturn]] void crash_on_exception() noexcept;

// Whether the calling thread may use a test's handle: it runs the tests
// (any thread, outside a guard).
bool on_tests_thread() noexcept;

// Reports a handle's use on another thread (`call`: what was done, where)
// as a crash, with that thread's stack, and ends the process: the handle
// may be gone by then, and its test reported passed, and a failure counted
// into whatever test runs now would be a lie. (Common::message, fail,
// skip_now, T::run.)
//
//   crash: a test's handle was used on a thread other than the tests': x_test.cpp:12: text
//   	running test: TestY                      whatever runs when it comes
//   stack of that thread:
//   	#0 ...
[[noreturn]] void crash_off_tests_thread(std::string_view call) noexcept;

// Where the listener's last words go: standard output, or the saved copy
// of it while an example's output is captured.
void set_report_fd(int fd) noexcept;

class EventPipe;

// In the tests' process under a supervisor (supervisor.hpp), before the
// guard is made: the crash report goes down `last_words_fd` instead of to
// standard error and the listeners, without the trailer, which the
// supervisor writes; the time limit is the supervisor's `deadline_ns`
// (steady clock), at which this process tells `events` and stands still;
// the guard starts no watchdog and leaves interruptions to the supervisor,
// which asks for the test thread's stack with the dump signal
// (dump_signal(), wire.hpp).
void set_child_mode(int last_words_fd, EventPipe* events, std::int64_t deadline_ns) noexcept;

// In the tests' process: a temporary folder to remove if the run is cut
// short before its maker can. Nothing without a supervisor.
void tell_supervisor_temp_dir(const std::string& path);
int dump_signal() noexcept;

}  // namespace testkit::detail
