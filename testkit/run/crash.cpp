#include "testkit/run/crash.hpp"

#include <cxxabi.h>
#include <dlfcn.h>
#include <pthread.h>
#include <semaphore.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <limits>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <typeinfo>

#include "testkit/run/coverage.hpp"
#include "testkit/run/stack.hpp"
#include "testkit/shared/duration.hpp"
#include "testkit/shared/end_report.hpp"
#include "testkit/shared/fdwrite.hpp"
#include "testkit/shared/listener.hpp"
#include "testkit/shared/wire.hpp"

namespace testkit::detail {

namespace {

// The report's own texts.
constexpr std::string_view kException = "exception of type ";
constexpr std::string_view kWhat = ", what(): ";
constexpr std::string_view kThrownAt = "thrown at:\n";
constexpr std::string_view kRethrownAt = "rethrown at (std::rethrow_exception):\n";
constexpr std::string_view kNoThrowSeen =
    "thrown at: unknown (no throw or rethrow of it was seen on this thread while the test ran)\n";
constexpr std::string_view kSignalStack = "stack of the thread that received the signal:\n";
constexpr std::string_view kOtherThread = "a test's handle was used on a thread other than the tests': ";
constexpr std::string_view kOtherThreadStack = "stack of that thread:\n";
constexpr std::string_view kSentByThisProcess = ", sent by this process (abort, raise or kill)";
constexpr std::string_view kSentByProcess = ", sent by process ";

constexpr int kMaxFrames = 64;
// How long the watchdog waits for the test thread's stack before it reports
// without it.
constexpr std::chrono::seconds kDumpWait{1};

// Frames of a stack, innermost first; `cut`: the stack went on.
struct Stack {
  std::uintptr_t pcs[kMaxFrames];
  int n = 0;
  bool cut = false;
};

std::int64_t now_ns() noexcept {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// --- the running tests --------------------------------------------------------

// Fixed storage, so that a signal handler can read it. Names longer than a
// slot are cut (for the report only); levels beyond the last slot are
// counted but not recorded.
struct Slot {
  char name[480];
  std::size_t len;
  std::int64_t start_ns;
};
constexpr std::size_t kMaxDepth = 64;

struct Running {
  std::mutex mu;  // the runner's thread and the watchdog; never a handler
  Slot slots[kMaxDepth];
  std::atomic<std::size_t> depth{0};
};
Running g_running;

// Where the last exception thrown on the thread that runs the tests was
// thrown, since the innermost test began, while its object lives.
struct Thrown {
  std::mutex mu;                         // the runner's thread and whichever frees an exception
  const std::type_info* type = nullptr;  // null: none recorded
  const void* object = nullptr;          // the exception object
  bool rethrown = false;                 // the stack is that of std::rethrow_exception
  Stack stack;
  // The exceptions thrown there that are still alive, with the destructor
  // the runtime was given for each: it calls forget_thrown instead.
  struct Live {
    void* object = nullptr;
    void (*destroy)(void*) = nullptr;
  };
  Live live[32];
};
Thrown g_thrown;

// An exception object's end: the record of its throw goes with it, before
// its own destructor runs.
void forget_thrown(void* object) {
  void (*destroy)(void*) = nullptr;
  {
    const std::lock_guard lock(g_thrown.mu);
    for (Thrown::Live& l : g_thrown.live) {
      if (l.object == object) {
        destroy = l.destroy;
        l = {};
        break;
      }
    }
    if (g_thrown.object == object) g_thrown.type = nullptr;
  }
  if (destroy) destroy(object);
}

void forget_throws() noexcept {
  const std::lock_guard lock(g_thrown.mu);
  g_thrown.type = nullptr;
}

// The innermost recorded test, or null.
const Slot* innermost() noexcept {
  const std::size_t d = std::min(g_running.depth.load(std::memory_order_acquire), kMaxDepth);
  return d == 0 ? nullptr : &g_running.slots[d - 1];
}

// --- the guard's state --------------------------------------------------------

enum Ending : int { kNone = 0, kCrash = 1, kTimeout = 2, kInterrupt = 3 };

// Who ends the run; the first to claim it does, the other keeps out of the way.
constinit std::atomic<int> g_ending{kNone};
constinit std::atomic<Listeners*> g_listener{nullptr};
constinit std::atomic<int> g_report_fd{STDOUT_FILENO};
constinit std::atomic<std::int64_t> g_start_ns{0};
constinit std::atomic<bool> g_guarded{false};
// When the run was taken to end (steady clock, ns): every report gives the
// tests still running their duration up to it.
constinit std::atomic<std::int64_t> g_end_at_ns{0};
// The signal that asked the run to end; 0: none yet.
constinit std::atomic<int> g_interrupt{0};
pthread_t g_runner_thread{};
std::string g_import_path;  // set before the handlers are installed, read by them

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
struct sigaction g_saved_actions[std::size(kFatalSignals)];
// The signals by which a user or a CI system stops a run.
constexpr int kInterruptSignals[] = {SIGINT, SIGTERM, SIGHUP};
constexpr std::string_view kInterruptNames[] = {"SIGINT", "SIGTERM", "SIGHUP"};
struct sigaction g_saved_interrupt_actions[std::size(kInterruptSignals)];
struct sigaction g_saved_dump_action;
stack_t g_saved_stack;
alignas(16) char g_alt_stack[256 * 1024];

// The watchdog: a thread that ends the run when its time limit passes or
// an interruption comes. It lives in static storage, so that a signal
// handler may post to it at any time.
constexpr std::int64_t kNoDeadline = std::numeric_limits<std::int64_t>::max();
struct Watchdog {
  sem_t wake;  // posted by the run's end, a late start and an interruption
  std::atomic<bool> active{false};
  std::atomic<bool> stop{false};
  std::atomic<std::int64_t> stopped_at{0};
  std::int64_t deadline_ns = kNoDeadline;
  std::chrono::nanoseconds limit{0};
  std::thread thread;
  pthread_t runner{};
  sem_t dumped;
  // Posted once the thread is up; until then its start may hold locks
  // (the allocator's among them) that a fork in a test would copy held.
  sem_t started;
  Stack stack;

  // A process that exits while the guard stands (a forked child that ends
  // by exit(), such as the fuzzing engine's) has no watchdog thread of its
  // own to join or detach: the handle is parked where nothing destroys it,
  // instead of ending the process in std::terminate.
  Watchdog() = default;
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;
  ~Watchdog() {
    if (!thread.joinable()) return;
    alignas(std::thread) static unsigned char parked[sizeof(std::thread)];
    new (parked) std::thread(std::move(thread));
  }
};
Watchdog g_watchdog;
bool g_watchdog_sems = false;

bool claim(Ending who) noexcept {
  int expected = kNone;
  return g_ending.compare_exchange_strong(expected, who) || expected == who;
}

// For a thread that stands aside while another ends the run: that one
// exits within a second or two; should it fail to, this one does.
[[noreturn]] void wait_for_the_end() noexcept {
  timespec pause_for{5, 0};
  while (nanosleep(&pause_for, &pause_for) != 0 && errno == EINTR) {}
  _exit(2);
}

// --- the listeners' last words -------------------------------------------------
//
// The listeners first write what the tests still running have to say, on
// standard output, before the crash report; after it they end their
// reports. The report goes to standard error and to a copy in memory, from
// which they may read it.

int g_report_copy = -1;  // a memfd; -1: no copy

// Under a supervisor (set_child_mode): the report goes down the pipe of
// last words, after a byte that says what follows ('C': a crash report,
// 'S': the test thread's stack, asked for at the time limit or an
// interruption); the supervisor writes it, the running tests and the
// trailer, and ends the reports.
int g_last_words_fd = -1;  // -1: no supervisor
EventPipe* g_events = nullptr;
std::int64_t g_child_deadline_ns = kNoDeadline;
bool child_mode() noexcept { return g_last_words_fd >= 0; }
// A copy of the tests' process that a test forked without exec (or the
// fuzzing engine's): its crash is not the run's, and its report would take
// the place of the stack the supervisor may still ask the original for. It
// ends with the status a crash gives, without the report.
bool forked_copy() noexcept { return g_events && !g_events->in_owner(); }
[[noreturn]] void end_copy() noexcept {
  // Exit handlers do not run, and the coverage profile is one of them.
  write_coverage_profile();
  _exit(2);
}

// Past the supervisor's deadline: it is told, and this thread waits for it
// to ask for the stack and end the process. A forked copy (the fuzzing
// engine's) only waits: the supervisor, past the same deadline, ends its
// whole group.
[[noreturn]] void stand_at_deadline() noexcept {
  if (g_events && !forked_copy()) g_events->send(WireEvent::deadline, std::string_view());
  for (;;) pause();
}

// The writer of the crash report.
FdWriter report_writer() noexcept {
  return child_mode() ? FdWriter(g_last_words_fd) : FdWriter(STDERR_FILENO, g_report_copy);
}

std::chrono::steady_clock::time_point end_at() noexcept {
  return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(g_end_at_ns.load()));
}

// The listener's result lines of the running tests, on standard output.
void write_unfinished() noexcept {
  if (child_mode()) return;
  if (const Listeners* l = g_listener.load()) l->unfinished(g_report_fd.load(), end_at());
}

std::string_view interrupt_name(int sig) noexcept {
  for (std::size_t i = 0; i < std::size(kInterruptSignals); ++i) {
    if (kInterruptSignals[i] == sig) return kInterruptNames[i];
  }
  return "unknown";
}

// After the crash report: the listeners end their reports, and the process.
[[noreturn]] void end_listeners_and_exit(Ending why) noexcept {
  if (Listeners* l = g_listener.load(); l && !child_mode()) {
    Abandonment how;
    how.cause = why == kTimeout     ? Abandonment::Cause::kTimeout
                : why == kInterrupt ? Abandonment::Cause::kInterrupt
                                    : Abandonment::Cause::kCrash;
    how.out_fd = g_report_fd.load();
    how.report_fd = g_report_copy;
    how.at = end_at();
    l->run_abandoned(how);
  }
  // Exit handlers do not run, and the coverage profile is one of them.
  write_coverage_profile();
  if (why == kInterrupt) die_by(g_interrupt.load());
  _exit(2);
}

void mark_end() noexcept { g_end_at_ns.store(now_ns()); }

void write_running_test(FdWriter& w) noexcept {
  if (const Slot* s = innermost()) w.put(kRunningTest).put(std::string_view(s->name, s->len)).put('\n');
}

void write_trailer(FdWriter& w) noexcept {
  if (child_mode()) return;
  w.put("FAIL\t").put(g_import_path).put('\t').seconds(now_ns() - g_start_ns.load(), 3).put('\n');
}

void put_to_fd(void* to, std::string_view piece) noexcept { static_cast<FdWriter*>(to)->put(piece); }

void write_frames(FdWriter& w, const Stack& stack) noexcept {
  write_stack({put_to_fd, &w}, stack.pcs, stack.n, stack.cut);
}

// The instruction a signal interrupted, or 0 when unknown here.
std::uintptr_t interrupted_pc(const void* context) noexcept {
  if (!context) return 0;
  const auto* uc = static_cast<const ucontext_t*>(context);
#if defined(__x86_64__)
  return static_cast<std::uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
  return static_cast<std::uintptr_t>(uc->uc_mcontext.pc);
#elif defined(__s390x__)
  // For an access fault the faulting instruction; for SIGFPE, SIGILL and
  // SIGTRAP the one after it, which the unwinder takes for a return
  // address (signal_stack).
  return static_cast<std::uintptr_t>(uc->uc_mcontext.psw.addr);
#else
  (void)uc;
  return 0;
#endif
}

// The stack of the thread a signal handler runs on, from the interrupted
// frame out: the handler's own frames and the kernel's trampoline are left
// out.
void signal_stack(Stack& stack, const void* context) noexcept {
  std::uintptr_t* pcs = stack.pcs;
  const int n = capture_stack(pcs, kMaxFrames, 0);
  const std::uintptr_t at = interrupted_pc(context);
  int first = n;
  // The unwinder gives the interrupted frame's pc as it is, or, where it
  // takes the pc for a return address, one byte back, inside the instruction
  // before it (s390x after SIGFPE).
  for (int i = 0; i < n && first == n; ++i) {
    if (pcs[i] == at || pcs[i] + 1 == at) first = i;
  }
  // Not found: keep everything but the handler.
  if (first == n) first = n > 0 ? 1 : 0;
  std::memmove(pcs, pcs + first, sizeof pcs[0] * static_cast<std::size_t>(n - first));
  stack.n = n - first;
  stack.cut = n == kMaxFrames;
}

struct SignalName {
  int sig;
  std::string_view name;
  std::string_view meaning;
  bool data_address;  // si_addr is the address accessed, not the instruction
};
constexpr SignalName kSignalNames[] = {
    {SIGSEGV, "SIGSEGV", "segmentation fault", true},
    {SIGBUS, "SIGBUS", "bus error", true},
    {SIGFPE, "SIGFPE", "arithmetic exception", false},
    {SIGILL, "SIGILL", "illegal instruction", false},
    {SIGABRT, "SIGABRT", "aborted", false},
};

// What the processor says about a fault, by signal and si_code.
struct FaultCode {
  int sig;
  int code;
  std::string_view meaning;
};
constexpr FaultCode kFaultCodes[] = {
    {SIGSEGV, SEGV_MAPERR, "address not mapped"},
    {SIGSEGV, SEGV_ACCERR, "no permission for the mapped address"},
    {SIGBUS, BUS_ADRALN, "misaligned address"},
    {SIGBUS, BUS_ADRERR, "address beyond the end of its object"},
    {SIGBUS, BUS_OBJERR, "hardware error"},
    {SIGFPE, FPE_INTDIV, "integer division by zero"},
    {SIGFPE, FPE_INTOVF, "integer overflow"},
    {SIGFPE, FPE_FLTDIV, "floating-point division by zero"},
    {SIGFPE, FPE_FLTOVF, "floating-point overflow"},
    {SIGFPE, FPE_FLTUND, "floating-point underflow"},
    {SIGFPE, FPE_FLTRES, "inexact floating-point result"},
    {SIGFPE, FPE_FLTINV, "invalid floating-point operation"},
    {SIGFPE, FPE_FLTSUB, "subscript out of range"},
    {SIGILL, ILL_ILLOPC, "illegal opcode"},
    {SIGILL, ILL_ILLOPN, "illegal operand"},
    {SIGILL, ILL_ILLADR, "illegal addressing mode"},
    {SIGILL, ILL_ILLTRP, "illegal trap"},
    {SIGILL, ILL_PRVOPC, "privileged opcode"},
    {SIGILL, ILL_PRVREG, "privileged register"},
    {SIGILL, ILL_COPROC, "coprocessor error"},
    {SIGILL, ILL_BADSTK, "internal stack error"},
};

// "signal SIGSEGV (11, segmentation fault): address not mapped, at address
// 0x0", or ", sent by ..." for a signal that a process sent.
void write_signal(FdWriter& w, int sig, const siginfo_t* info) noexcept {
  SignalName what{sig, "signal", "unknown", false};
  for (const SignalName& s : kSignalNames) {
    if (s.sig == sig) what = s;
  }
  w.put("signal ").put(what.name).put(" (").decimal(static_cast<unsigned>(sig)).put(", ").put(what.meaning).put(')');
  if (!info) return;
  // A positive code means the kernel raised it for a fault, and the
  // address is the faulting one.
  if (info->si_code > 0) {
    bool named = false;
    for (const FaultCode& c : kFaultCodes) {
      if (c.sig == sig && c.code == info->si_code) {
        w.put(": ").put(c.meaning);
        named = true;
      }
    }
    if (!named) w.put(": code ").decimal(static_cast<unsigned>(info->si_code));
    w.put(what.data_address ? ", at address " : ", at instruction ");
    w.hex(reinterpret_cast<std::uintptr_t>(info->si_addr));
  } else if (info->si_pid == getpid()) {
    w.put(kSentByThisProcess);
  } else {
    w.put(kSentByProcess).decimal(static_cast<std::uint64_t>(info->si_pid));
  }
}

void on_fatal_signal(int sig, siginfo_t* info, void* context) {
  if (forked_copy()) end_copy();
  if (!claim(kCrash)) wait_for_the_end();  // the watchdog is ending the run
  static volatile std::sig_atomic_t reporting = 0;
  if (reporting) {
    // A fault while reporting one: what has been written stays.
    FdWriter(STDERR_FILENO).put("\ncrash: a fault while reporting a crash\n");
    _exit(2);
  }
  reporting = 1;

  mark_end();
  write_unfinished();
  Stack stack;
  signal_stack(stack, context);

  FdWriter w = report_writer();
  if (child_mode()) w.put('C');
  w.put(kCrashed);
  write_signal(w, sig, info);
  w.put('\n');
  write_running_test(w);
  w.put(kSignalStack);
  write_frames(w, stack);
  write_trailer(w);
  w.flush();
  end_listeners_and_exit(kCrash);
}

// On the runner's thread, at the watchdog's request: the unfinished report
// and this thread's stack; then it stands still while the watchdog ends the
// process.
void on_dump_signal(int sig, siginfo_t*, void* context) {
  if (child_mode()) {
    // A crash being reported goes on; the supervisor takes it instead.
    if (!claim(kTimeout)) return;
    // Said at once: the supervisor then waits for the frames, which take
    // longer to name.
    const char answer = 'S';
    (void)!::write(g_last_words_fd, &answer, 1);
    Stack stack;
    signal_stack(stack, context);
    {
      FdWriter w(g_last_words_fd);
      write_frames(w, stack);
    }
    // The process is killed next, before any exit handler could run.
    write_coverage_profile();
    ::close(g_last_words_fd);
    for (;;) pause();
  }
  Watchdog* wd = &g_watchdog;
  const int ending = g_ending.load();
  if (ending != kTimeout && ending != kInterrupt) return;
  // Interrupting a listener would leave its report half changed.
  if (Listeners* l = g_listener.load(); l && l->postpone(sig)) return;
  write_unfinished();
  signal_stack(wd->stack, context);
  sem_post(&wd->dumped);
  wait_for_the_end();
}

// The tests running, outermost first, each with how long it has run:
// the listeners' own list, taken under their guard, so that it is the list
// they report; the runner's record when they cannot be taken.
void add_running_tests(std::string& report, std::int64_t at) {
  std::string list;
  if (const Listeners* l = g_listener.load(); l && l->take()) {
    for (const RunningTest& t : l->running()) {
      const auto ran = std::chrono::duration_cast<std::chrono::nanoseconds>(t.start.time_since_epoch()).count();
      list += '\t' + t.name + " (" + rounded_seconds(at - ran) + ")\n";
    }
  } else {
    const std::lock_guard lock(g_running.mu);
    const std::size_t depth = std::min(g_running.depth.load(), kMaxDepth);
    for (std::size_t i = 0; i < depth; ++i) {
      const Slot& s = g_running.slots[i];
      list += '\t' + std::string(s.name, s.len) + " (" + rounded_seconds(at - s.start_ns) + ")\n";
    }
  }
  if (!list.empty()) report += std::string(kRunningTests) + list;
}

// Ends the run by its time limit or by an interruption, unless a crash is
// being reported; then returns.
void end_run(Watchdog& wd, Ending why) {
  if (!claim(why)) return;
  mark_end();
  const std::int64_t at = g_end_at_ns.load();
  // Everything is put together while the runner's thread still runs, so
  // nothing it might hold (a lock, the allocator) is needed afterwards.
  std::string report = why == kTimeout ? std::string(kTimedOut) + format_duration(wd.limit) + "\n"
                                       : std::string(kInterrupted) + std::string(interrupt_name(g_interrupt)) + "\n";
  add_running_tests(report, at);
  // Said at once; the stack follows when the runner's thread answers.
  FdWriter w = report_writer();
  w.put(report);
  w.flush();

  bool answered = false;
  if (pthread_kill(wd.runner, dump_signal()) == 0) {
    timespec until{};
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += kDumpWait.count();
    int r = 0;
    while ((r = sem_timedwait(&wd.dumped, &until)) != 0 && errno == EINTR) {}
    answered = r == 0;
  }

  if (answered) {
    w.put(kTestStack);
    write_frames(w, wd.stack);
  } else {
    w.put(kTestStackMissing);
  }
  write_trailer(w);
  w.flush();
  end_listeners_and_exit(why);
}

// Until the deadline, or until something posts.
void wait_for_wake(Watchdog& wd) {
  if (wd.deadline_ns == kNoDeadline) {
    while (sem_wait(&wd.wake) != 0 && errno == EINTR) {}
    return;
  }
  const timespec until{static_cast<time_t>(wd.deadline_ns / 1'000'000'000),
                       static_cast<long>(wd.deadline_ns % 1'000'000'000)};
  while (sem_clockwait(&wd.wake, CLOCK_MONOTONIC, &until) != 0 && errno == EINTR) {}
}

// Until the run ends, or this thread ends it.
void watch_run(Watchdog& wd) {
  for (;;) {
    wait_for_wake(wd);
    // An interruption is looked at before the run's end: its handler may
    // have taken the listeners just before the run ended, and then no event
    // reaches them any more, so only this thread can finish them. The
    // handler sets the signal before it looks whether the run has ended,
    // so one that this thread misses here came after the end, and waits
    // for the reports (~CrashGuard).
    if (g_interrupt.load() != 0) return end_run(wd, kInterrupt);
    // Whoever wakes first, the limit is judged by the clock: a run that
    // ended after the deadline did not hold it, however late this thread
    // got to see the deadline pass.
    if (wd.stop.load()) {
      if (wd.stopped_at.load() < wd.deadline_ns) return;
      return end_run(wd, kTimeout);
    }
    if (now_ns() >= wd.deadline_ns) return end_run(wd, kTimeout);
  }
}

void watch(Watchdog& wd) {
  // Interruptions may come to this thread too, also while the runner's
  // thread has them blocked.
  sigset_t set;
  sigemptyset(&set);
  for (const int sig : kInterruptSignals) sigaddset(&set, sig);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  sem_post(&wd.started);
  watch_run(wd);
}

void on_interrupt(int sig) {
  int none = 0;
  // A second signal: the user does not want to wait.
  if (!g_interrupt.compare_exchange_strong(none, sig)) {
    if (const Listeners* l = g_listener.load()) l->dropped();
    die_by(sig);
  }
  // No event after this one: a test whose blocking call the signal cut
  // short must not be reported as having ended by itself. (When an event
  // is being delivered, the watchdog takes the listeners once it ends.)
  if (const Listeners* l = g_listener.load(); l && g_watchdog.active.load() && !g_watchdog.stop.load()) {
    l->try_take();
  }
  if (g_watchdog.active.load() && !g_watchdog.stop.load()) sem_post(&g_watchdog.wake);
}

// "exception of type T, what(): text" for the exception being handled.
std::string describe_current_exception() {
  std::string type = "unknown type";
  if (const std::type_info* ti = abi::__cxa_current_exception_type()) {
    int status = 0;
    char* demangled = abi::__cxa_demangle(ti->name(), nullptr, nullptr, &status);
    type = status == 0 && demangled ? demangled : ti->name();
    std::free(demangled);
  }
  std::string text = std::string(kException) + type;
  try {
    throw;
  } catch (const std::exception& e) {
    text += kWhat;
    if (e.what()) text += e.what();
  } catch (...) {}
  return text;
}

// The address of the object of the exception being handled, where the
// language tells it: for a std::exception, that of the most derived object
// around it, which is the object its throw handed to __cxa_throw; null for
// an exception of any other type.
const void* current_exception_object() noexcept {
  try {
    throw;
  } catch (const std::exception& e) {
    return dynamic_cast<const void*>(&e);
  } catch (...) {
    return nullptr;
  }
}

// Whether the exception being handled is the last one recorded by the
// throw or rethrow hooks: a caught and forgotten throw of the same type is
// not (its record ended with its object), told apart by its address for a
// std::exception; of other types, one that is of the recorded type while
// the recorded object lives is taken for it.
bool thrown_here() noexcept {
  const std::type_info* type = abi::__cxa_current_exception_type();
  if (!type) return false;
  const void* object = current_exception_object();
  const std::lock_guard lock(g_thrown.mu);
  if (!g_thrown.type || *type != *g_thrown.type) return false;
  return !object || object == g_thrown.object;
}

// The real __cxa_throw, behind the one below.
using ThrowFn = void (*)(void*, std::type_info*, void (*)(void*));
ThrowFn real_throw() {
  static const auto kReal = reinterpret_cast<ThrowFn>(dlsym(RTLD_NEXT, "__cxa_throw"));
  return kReal;
}

// std::rethrow_exception's symbol, and the C++ runtime's function behind
// the one below.
#define TESTKIT_RETHROW_SYMBOL "_ZSt17rethrow_exceptionNSt15__exception_ptr13exception_ptrE"
using RethrowFn = void (*)(std::exception_ptr);
RethrowFn real_rethrow() {
  static const auto kReal = reinterpret_cast<RethrowFn>(dlsym(RTLD_NEXT, TESTKIT_RETHROW_SYMBOL));
  return kReal;
}

// The address of the object that `p` holds, as current_exception_object
// would give it while that exception is handled: null for one that is not
// a std::exception. `rethrow` is the runtime's own, which no hook sees.
const void* object_of(const std::exception_ptr& p, RethrowFn rethrow) noexcept {
  try {
    rethrow(p);
  } catch (const std::exception& e) {
    return dynamic_cast<const void*>(&e);
  } catch (...) {}
  return nullptr;
}

// Whether throws are recorded here: on the thread that runs the tests,
// under a guard.
bool on_runner_thread() noexcept {
  return g_guarded.load(std::memory_order_relaxed) && pthread_equal(pthread_self(), g_runner_thread);
}

// With g_thrown.mu held, from a hook: the stack from the hook's caller on,
// as the record of where `object` of `type` was thrown (or rethrown). Kept
// apart from the hooks, so that it is always one frame of its own.
[[gnu::noinline]] void record_throw(const void* object, const std::type_info* type, bool rethrown) noexcept {
  Stack& stack = g_thrown.stack;
  stack.n = capture_stack(stack.pcs, kMaxFrames, 2);  // from the hook's caller on
  stack.cut = stack.n == kMaxFrames;
  g_thrown.type = type;
  g_thrown.object = object;
  g_thrown.rethrown = rethrown;
}

}  // namespace

// --- the running tests --------------------------------------------------------

RunningScope::RunningScope(std::string_view name) noexcept {
  pthread_sigmask(SIG_SETMASK, nullptr, &mask_);
  const std::lock_guard lock(g_running.mu);
  const std::size_t d = g_running.depth.load(std::memory_order_relaxed);
  if (d < kMaxDepth) {
    Slot& s = g_running.slots[d];
    s.len = std::min(name.size(), sizeof s.name);
    std::memcpy(s.name, name.data(), s.len);
    s.start_ns = now_ns();
  }
  g_running.depth.store(d + 1, std::memory_order_release);
  forget_throws();
}

RunningScope::~RunningScope() {
  {
    const std::lock_guard lock(g_running.mu);
    g_running.depth.store(g_running.depth.load(std::memory_order_relaxed) - 1, std::memory_order_release);
  }
  // Outside the lock: a signal left pending comes here.
  pthread_sigmask(SIG_SETMASK, &mask_, nullptr);
}

// --- the guard ----------------------------------------------------------------

void hold_interruptions() noexcept {
  sigset_t set;
  sigemptyset(&set);
  for (const int sig : kInterruptSignals) sigaddset(&set, sig);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

CrashGuard::CrashGuard(std::string_view import_path, Listeners& listeners, std::chrono::nanoseconds timeout) {
  g_import_path = std::string(import_path);
  const std::int64_t start = now_ns();
  g_start_ns.store(start);
  g_ending.store(kNone);
  g_interrupt.store(0);
  g_listener.store(&listeners);
  g_report_copy = memfd_create("testkit-crash-report", MFD_CLOEXEC);
  forget_throws();
  g_runner_thread = pthread_self();
  (void)real_throw();
  (void)real_rethrow();
  g_guarded.store(true);

  // Loading the unwinder is for now, not for a signal handler.
  prepare_stacks();

  stack_t alt{};
  alt.ss_sp = g_alt_stack;
  alt.ss_size = sizeof g_alt_stack;
  sigaltstack(&alt, &g_saved_stack);

  struct sigaction action {};
  action.sa_sigaction = on_fatal_signal;
  // SA_NODEFER: a fault inside the handler enters it again, which then
  // gives up, instead of killing the process without a word.
  action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
  sigemptyset(&action.sa_mask);
  for (std::size_t i = 0; i < std::size(kFatalSignals); ++i) {
    sigaction(kFatalSignals[i], &action, &g_saved_actions[i]);
  }

  if (child_mode()) {
    // The supervisor keeps the time and takes the interruptions; it asks
    // for this thread's stack with the dump signal.
    struct sigaction dump {};
    dump.sa_sigaction = on_dump_signal;
    dump.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&dump.sa_mask);
    sigaction(dump_signal(), &dump, &g_saved_dump_action);
    return;
  }
  Watchdog& wd = g_watchdog;
  if (!g_watchdog_sems) {
    sem_init(&wd.wake, 0, 0);
    sem_init(&wd.dumped, 0, 0);
    sem_init(&wd.started, 0, 0);
    g_watchdog_sems = true;
  }
  while (sem_trywait(&wd.wake) == 0) {}
  while (sem_trywait(&wd.dumped) == 0) {}
  wd.runner = pthread_self();
  wd.stop.store(false);
  wd.limit = timeout;
  // The deadline counts from here, not from when the watchdog first runs;
  // a limit beyond the clock's range is no limit.
  wd.deadline_ns =
      timeout.count() <= 0 || timeout.count() > kNoDeadline - start ? kNoDeadline : start + timeout.count();
  struct sigaction dump {};
  dump.sa_sigaction = on_dump_signal;
  dump.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&dump.sa_mask);
  sigaction(dump_signal(), &dump, &g_saved_dump_action);
  wd.active.store(true);
  // The handlers come first: the watchdog takes interruptions as soon as
  // it runs.
  struct sigaction interrupt {};
  interrupt.sa_handler = on_interrupt;
  sigemptyset(&interrupt.sa_mask);
  for (std::size_t i = 0; i < std::size(kInterruptSignals); ++i) {
    sigaction(kInterruptSignals[i], &interrupt, &g_saved_interrupt_actions[i]);
  }
  wd.thread = std::thread(watch, std::ref(wd));
  while (sem_wait(&wd.started) != 0 && errno == EINTR) {}
  // What came while the run was set up is handled from here on.
  sigset_t set;
  sigemptyset(&set);
  for (const int sig : kInterruptSignals) sigaddset(&set, sig);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

void CrashGuard::run_ended() {
  if (child_mode()) {
    // Judged once, when the run ends: its end has been sent after that.
    if (g_child_deadline_ns != kNoDeadline && now_ns() >= g_child_deadline_ns) stand_at_deadline();
    g_child_deadline_ns = kNoDeadline;
    return;
  }
  Watchdog& wd = g_watchdog;
  if (!wd.active.load()) return;
  wd.stopped_at.store(now_ns());
  wd.stop.store(true);
  sem_post(&wd.wake);
  // Past the deadline the watchdog ends the run meanwhile, and this never returns.
  wd.thread.join();
  sigaction(dump_signal(), &g_saved_dump_action, nullptr);
  wd.active.store(false);
}

CrashGuard::~CrashGuard() {
  run_ended();
  if (child_mode()) {
    // The run has ended and said so: a late request for the stack must not
    // cut into the process's exit (its exit handlers write files).
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(dump_signal(), &ignore, nullptr);
  }
  for (std::size_t i = 0; i < std::size(kFatalSignals); ++i) {
    sigaction(kFatalSignals[i], &g_saved_actions[i], nullptr);
  }
  for (std::size_t i = 0; i < std::size(kInterruptSignals); ++i) {
    sigaction(kInterruptSignals[i], &g_saved_interrupt_actions[i], nullptr);
  }
  sigaltstack(&g_saved_stack, nullptr);
  g_guarded.store(false);
  g_listener.store(nullptr);
  if (g_report_copy >= 0) close(g_report_copy);
  g_report_copy = -1;
  // An interruption after the last test changes nothing: the outcome was
  // decided when the run ended, and the reports give it.
  g_interrupt.store(0);
}

void check_time_limit() noexcept {
  if (child_mode()) {
    if (now_ns() >= g_child_deadline_ns) stand_at_deadline();
    return;
  }
  Watchdog& wd = g_watchdog;
  if (!wd.active.load(std::memory_order_relaxed) || now_ns() < wd.deadline_ns) return;
  // The watchdog ends the run now, and asks this thread for its stack.
  sem_post(&wd.wake);
  wait_for_the_end();
}

void crash_on_exception() noexcept {
  if (forked_copy()) end_copy();
  std::string what;
  try {
    what = describe_current_exception();
  } catch (...) {
    what = "exception (its type and message could not be read)";
  }
  const bool seen = thrown_here();
  if (!claim(kCrash)) wait_for_the_end();  // the watchdog is ending the run
  mark_end();
  std::fflush(stdout);
  write_unfinished();
  FdWriter w = report_writer();
  if (child_mode()) w.put('C');
  w.put(kCrashed).put(what).put('\n');
  write_running_test(w);
  if (seen) {
    w.put(g_thrown.rethrown ? kRethrownAt : kThrownAt);
    write_frames(w, g_thrown.stack);
  } else {
    w.put(kNoThrowSeen);
  }
  write_trailer(w);
  w.flush();
  end_listeners_and_exit(kCrash);
}

bool on_tests_thread() noexcept { return !g_guarded.load(std::memory_order_relaxed) || on_runner_thread(); }

void crash_off_tests_thread(std::string_view call) noexcept {
  if (forked_copy()) end_copy();
  Stack stack;
  stack.n = capture_stack(stack.pcs, kMaxFrames, 1);  // from the caller on
  stack.cut = stack.n == kMaxFrames;
  if (!claim(kCrash)) wait_for_the_end();  // the watchdog is ending the run
  mark_end();
  write_unfinished();
  FdWriter w = report_writer();
  if (child_mode()) w.put('C');
  w.put(kCrashed).put(kOtherThread).put(call).put('\n');
  write_running_test(w);
  w.put(kOtherThreadStack);
  write_frames(w, stack);
  write_trailer(w);
  w.flush();
  end_listeners_and_exit(kCrash);
}

void set_report_fd(int fd) noexcept { g_report_fd.store(fd); }

void tell_supervisor_temp_dir(const std::string& path) {
  if (g_events) g_events->send(WireEvent::temp_dir, path);
}

void set_child_mode(int last_words_fd, EventPipe* events, std::int64_t deadline_ns) noexcept {
  g_last_words_fd = last_words_fd;
  g_events = events;
  g_child_deadline_ns = deadline_ns;
}

// Every throw expression of the program passes here (the executable's
// definition of __cxa_throw comes before the C++ runtime's, also for the
// runtime's own throws); on the thread that runs the tests, under a guard,
// it records the stack of the throw for the report of an exception that
// escapes. The symbol is given by its assembler name, so that the function
// is declared apart from the runtime's declarations of __cxa_throw, which
// differ by compiler (GCC's own gives the type as void*, <cxxabi.h> as
// std::type_info*).
[[noreturn]] void throw_hook(void* object, void* type, void (*destroy)(void*)) __asm__("__cxa_throw");
void throw_hook(void* object, void* type, void (*destroy)(void*)) {
  if (on_runner_thread()) {
    const std::lock_guard lock(g_thrown.mu);
    Thrown::Live* slot = nullptr;
    for (Thrown::Live& l : g_thrown.live) {
      if (!slot && !l.object) slot = &l;
    }
    if (slot) {
      *slot = {object, destroy};
      destroy = forget_thrown;
      record_throw(object, static_cast<const std::type_info*>(type), false);
    } else {
      // Its end could not be seen: better no stack than a stale one.
      g_thrown.type = nullptr;
    }
  }
  if (const ThrowFn real = real_throw()) real(object, static_cast<std::type_info*>(type), destroy);
  std::abort();  // no C++ runtime to throw with
}

// Every std::rethrow_exception of the program passes here, as every throw
// passes through the hook above: an exception made without a throw
// (std::make_exception_ptr) or carried from another thread gets the stack
// of its rethrow. Its object's end is not seen here (it may never have been
// thrown), so a later throw, rethrow or test ends the record instead.
[[noreturn]] void rethrow_hook(std::exception_ptr p) __asm__(TESTKIT_RETHROW_SYMBOL);
void rethrow_hook(std::exception_ptr p) {
  const RethrowFn real = real_rethrow();
  if (real && p && on_runner_thread()) {
    const void* object = object_of(p, real);
    const std::lock_guard lock(g_thrown.mu);
    record_throw(object, p.__cxa_exception_type(), true);
  }
  if (real) real(std::move(p));
  std::abort();  // no C++ runtime to rethrow with
}

}  // namespace testkit::detail
