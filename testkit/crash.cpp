#include "testkit/crash.hpp"

#include <cxxabi.h>
#include <execinfo.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <mutex>
#include <string>
#include <thread>

#include "testkit/duration.hpp"
#include "testkit/fdwrite.hpp"
#include "testkit/listener.hpp"

namespace testkit::detail {
namespace {

// The report's own texts.
constexpr std::string_view kPanic = "panic: ";
constexpr std::string_view kRecovered = " [recovered]\n";
constexpr std::string_view kRunningTest = "\trunning test: ";
constexpr std::string_view kRunningTests = "running tests:\n";
constexpr std::string_view kTimedOut = "panic: test timed out after ";
constexpr std::string_view kStackTrace = "stack trace:\n";
constexpr std::string_view kTraceMissing = "stack trace: unavailable (the test thread did not answer)\n";

constexpr int kMaxFrames = 64;
// How long the watchdog waits for the test thread's stack before it reports
// without it.
constexpr std::chrono::seconds kDumpWait{1};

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

// The innermost recorded test, or null.
const Slot* innermost() noexcept {
  const std::size_t d = std::min(g_running.depth.load(std::memory_order_acquire), kMaxDepth);
  return d == 0 ? nullptr : &g_running.slots[d - 1];
}

// --- the guard's state --------------------------------------------------------

enum Ending : int { kNone = 0, kCrash = 1, kTimeout = 2 };

// Who ends the run; the first to claim it does, the other keeps out of the way.
constinit std::atomic<int> g_ending{kNone};
constinit std::atomic<Listeners*> g_listener{nullptr};
constinit std::atomic<int> g_report_fd{STDOUT_FILENO};
constinit std::atomic<std::int64_t> g_start_ns{0};
std::string g_import_path;  // set before the handlers are installed, read by them

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
struct sigaction g_saved_actions[std::size(kFatalSignals)];
struct sigaction g_saved_dump_action;
stack_t g_saved_stack;
alignas(16) char g_alt_stack[256 * 1024];

// The watchdog.
struct Watchdog {
  std::mutex mu;
  std::condition_variable cv;
  // The run's end: the limit holds when it came before the deadline.
  bool stop = false;
  std::chrono::steady_clock::time_point stopped_at{};
  std::thread thread;
  pthread_t runner{};
  sem_t dumped;
  void* frames[kMaxFrames];
  int frame_count = 0;
};
Watchdog* g_watchdog = nullptr;

int dump_signal() { return SIGRTMIN; }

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

// The writer of the crash report.
FdWriter report_writer() noexcept { return FdWriter(STDERR_FILENO, g_report_copy); }

// The listener's result lines of the running tests, on standard output.
void write_unfinished() noexcept {
  if (const Listeners* l = g_listener.load()) l->unfinished(g_report_fd.load());
}

// After the crash report: the listeners end their reports, and the process.
[[noreturn]] void end_listeners_and_exit(Ending why) noexcept {
  if (Listeners* l = g_listener.load()) {
    Abandonment how;
    how.cause = why == kTimeout ? Abandonment::Cause::kTimeout : Abandonment::Cause::kCrash;
    how.out_fd = g_report_fd.load();
    how.report_fd = g_report_copy;
    l->run_abandoned(how);
  }
  _exit(2);
}

void write_running_test(FdWriter& w) noexcept {
  if (const Slot* s = innermost()) w.put(kRunningTest).put(std::string_view(s->name, s->len)).put('\n');
}

void write_trailer(FdWriter& w) noexcept {
  w.put("FAIL\t").put(g_import_path).put('\t').seconds(now_ns() - g_start_ns.load(), 3).put('\n');
}

// One line per frame, a run of the same frame (a deep recursion) as one;
// `cut`: the stack went on beyond the last frame.
void write_trace(void* const* frames, int n, bool cut) noexcept {
  for (int i = 0; i < n;) {
    int same = 1;
    while (i + same < n && frames[i + same] == frames[i]) ++same;
    backtrace_symbols_fd(frames + i, 1, STDERR_FILENO);
    if (g_report_copy >= 0) backtrace_symbols_fd(frames + i, 1, g_report_copy);
    if (same > 1)
      report_writer().put("\t... the frame above ").decimal(static_cast<unsigned>(same - 1)).put(" more times\n");
    i += same;
  }
  if (cut) report_writer().put("\t... outer frames not shown\n");
}

struct SignalName {
  int sig;
  std::string_view name;
  std::string_view meaning;
};
constexpr SignalName kSignalNames[] = {
    {SIGSEGV, "SIGSEGV", "segmentation fault"},
    {SIGBUS, "SIGBUS", "bus error"},
    {SIGFPE, "SIGFPE", "arithmetic exception"},
    {SIGILL, "SIGILL", "illegal instruction"},
    {SIGABRT, "SIGABRT", "aborted"},
};

void on_fatal_signal(int sig, siginfo_t* info, void*) {
  if (!claim(kCrash)) {
    if (g_ending.load() == kTimeout) wait_for_the_end();  // the watchdog is ending the run
  }
  static volatile std::sig_atomic_t reporting = 0;
  if (reporting) {
    // A fault while reporting one: what has been written stays.
    FdWriter(STDERR_FILENO).put("\npanic: fault while reporting a crash\n");
    _exit(2);
  }
  reporting = 1;

  write_unfinished();
  void* frames[kMaxFrames];
  const int n = backtrace(frames, kMaxFrames);

  SignalName what{sig, "signal", "unknown"};
  for (const SignalName& s : kSignalNames) {
    if (s.sig == sig) what = s;
  }
  FdWriter w = report_writer();
  w.put(kPanic).put("runtime error: signal ").put(what.name).put(" (").put(what.meaning).put(')').put(kRecovered);
  // A positive code means the processor raised it, and the address is the
  // faulting one; raise() and kill() give none.
  if (info && info->si_code > 0 && sig != SIGABRT) {
    w.put("[signal ").put(what.name).put(": code=").hex(static_cast<std::uint64_t>(info->si_code));
    w.put(" addr=").hex(reinterpret_cast<std::uintptr_t>(info->si_addr)).put("]\n");
  }
  write_running_test(w);
  w.put(kStackTrace);
  w.flush();
  // Frame 0 is this handler.
  if (n > 1) write_trace(frames + 1, n - 1, n == kMaxFrames);
  write_trailer(w);
  w.flush();
  end_listeners_and_exit(kCrash);
}

// On the runner's thread, at the watchdog's request: the unfinished report
// and this thread's stack; then it stands still while the watchdog ends the
// process.
void on_dump_signal(int sig, siginfo_t*, void*) {
  Watchdog* wd = g_watchdog;
  if (g_ending.load() != kTimeout || !wd) return;
  // Interrupting a listener would leave its report half changed.
  if (Listeners* l = g_listener.load(); l && l->postpone(sig)) return;
  write_unfinished();
  wd->frame_count = backtrace(wd->frames, kMaxFrames);
  sem_post(&wd->dumped);
  wait_for_the_end();
}

std::string rounded(std::int64_t ns) {
  constexpr std::int64_t kSecond = 1'000'000'000;
  return format_duration(std::chrono::nanoseconds((ns + kSecond / 2) / kSecond * kSecond));
}

void watch(Watchdog& wd, std::chrono::steady_clock::time_point deadline, std::chrono::nanoseconds limit) {
  {
    // Whoever wakes first, the limit is judged by the clock: a run that
    // ended after the deadline did not hold it, however late this thread
    // got to see the deadline pass.
    std::unique_lock lock(wd.mu);
    wd.cv.wait_until(lock, deadline, [&] { return wd.stop; });
    if (wd.stop && wd.stopped_at < deadline) return;
  }
  if (!claim(kTimeout)) return;  // a crash is being reported

  // Everything is put together while the runner's thread still runs, so
  // nothing it might hold (a lock, the allocator) is needed afterwards.
  std::string report = std::string(kTimedOut) + format_duration(limit) + "\n";
  {
    const std::lock_guard lock(g_running.mu);
    const std::size_t depth = std::min(g_running.depth.load(), kMaxDepth);
    const std::int64_t now = now_ns();
    if (depth > 0) report += kRunningTests;
    for (std::size_t i = 0; i < depth; ++i) {
      const Slot& s = g_running.slots[i];
      report += '\t';
      report.append(s.name, s.len);
      report += " (" + rounded(now - s.start_ns) + ")\n";
    }
  }

  bool answered = false;
  if (pthread_kill(wd.runner, dump_signal()) == 0) {
    timespec until{};
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += kDumpWait.count();
    int r = 0;
    while ((r = sem_timedwait(&wd.dumped, &until)) != 0 && errno == EINTR) {}
    answered = r == 0;
  }

  FdWriter w = report_writer();
  w.put(report);
  if (answered) {
    w.put(kStackTrace);
    w.flush();
    // Frame 0 is the handler.
    if (wd.frame_count > 1) write_trace(wd.frames + 1, wd.frame_count - 1, wd.frame_count == kMaxFrames);
  } else {
    w.put(kTraceMissing);
  }
  write_trailer(w);
  w.flush();
  end_listeners_and_exit(kTimeout);
}

// The message of the exception being handled, or its type.
std::string describe_current_exception() {
  try {
    throw;
  } catch (const std::exception& e) {
    if (e.what() && *e.what()) return e.what();
  } catch (...) {}
  std::string type = "unknown type";
  if (const std::type_info* ti = abi::__cxa_current_exception_type()) {
    int status = 0;
    char* demangled = abi::__cxa_demangle(ti->name(), nullptr, nullptr, &status);
    type = status == 0 && demangled ? demangled : ti->name();
    std::free(demangled);
  }
  return "exception of type " + type;
}

}  // namespace

// --- the running tests --------------------------------------------------------

RunningScope::RunningScope(std::string_view name) noexcept {
  const std::lock_guard lock(g_running.mu);
  const std::size_t d = g_running.depth.load(std::memory_order_relaxed);
  if (d < kMaxDepth) {
    Slot& s = g_running.slots[d];
    s.len = std::min(name.size(), sizeof s.name);
    std::memcpy(s.name, name.data(), s.len);
    s.start_ns = now_ns();
  }
  g_running.depth.store(d + 1, std::memory_order_release);
}

RunningScope::~RunningScope() {
  const std::lock_guard lock(g_running.mu);
  g_running.depth.store(g_running.depth.load(std::memory_order_relaxed) - 1, std::memory_order_release);
}

// --- the guard ----------------------------------------------------------------

CrashGuard::CrashGuard(std::string_view import_path, Listeners& listeners, std::chrono::nanoseconds timeout) {
  const auto start = std::chrono::steady_clock::now();
  g_import_path = std::string(import_path);
  g_start_ns.store(now_ns());
  g_ending.store(kNone);
  g_listener.store(&listeners);
  g_report_copy = memfd_create("testkit-crash-report", MFD_CLOEXEC);

  // backtrace() loads the unwinder on its first call, which a signal
  // handler must not be the one to do.
  void* warm[1];
  backtrace(warm, 1);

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

  if (timeout.count() > 0) {
    auto* wd = new Watchdog;
    wd->runner = pthread_self();
    sem_init(&wd->dumped, 0, 0);
    g_watchdog = wd;
    struct sigaction dump {};
    dump.sa_sigaction = on_dump_signal;
    dump.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&dump.sa_mask);
    sigaction(dump_signal(), &dump, &g_saved_dump_action);
    // The deadline counts from here, not from when the watchdog first runs.
    wd->thread = std::thread(watch, std::ref(*wd), start + timeout, timeout);
  }
}

void CrashGuard::run_ended() {
  Watchdog* wd = g_watchdog;
  if (!wd) return;
  {
    const std::lock_guard lock(wd->mu);
    wd->stop = true;
    wd->stopped_at = std::chrono::steady_clock::now();
  }
  wd->cv.notify_all();
  // Past the deadline the watchdog ends the run meanwhile, and this never returns.
  wd->thread.join();
  sigaction(dump_signal(), &g_saved_dump_action, nullptr);
  g_watchdog = nullptr;
  sem_destroy(&wd->dumped);
  delete wd;
}

CrashGuard::~CrashGuard() {
  run_ended();
  for (std::size_t i = 0; i < std::size(kFatalSignals); ++i) {
    sigaction(kFatalSignals[i], &g_saved_actions[i], nullptr);
  }
  sigaltstack(&g_saved_stack, nullptr);
  g_listener.store(nullptr);
  if (g_report_copy >= 0) close(g_report_copy);
  g_report_copy = -1;
}

void crash_on_exception() noexcept {
  std::string what;
  try {
    what = describe_current_exception();
  } catch (...) {
    what = "exception (its message could not be read)";
  }
  if (!claim(kCrash)) wait_for_the_end();  // the watchdog is ending the run
  std::fflush(stdout);
  write_unfinished();
  FdWriter w = report_writer();
  w.put(kPanic).put(what).put(kRecovered);
  write_running_test(w);
  write_trailer(w);
  w.flush();
  end_listeners_and_exit(kCrash);
}

void set_report_fd(int fd) noexcept { g_report_fd.store(fd); }

}  // namespace testkit::detail
