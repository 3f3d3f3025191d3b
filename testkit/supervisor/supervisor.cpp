#include "testkit/supervisor/supervisor.hpp"

#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/fmt.hpp"
#include "testkit/shared/end_report.hpp"
#include "testkit/shared/report.hpp"
#include "testkit/shared/wire.hpp"
#include "testkit/supervisor/report_file.hpp"
#include "testkit/supervisor/reports.hpp"

namespace testkit::detail {
namespace {

// How long the child has to answer when asked for its stack, at the time
// limit or an interruption, before it is killed without; and, once it has
// begun to answer, how long it has to name the frames.
constexpr std::chrono::milliseconds kStackGrace{100};
constexpr std::chrono::milliseconds kStackWait{1000};
// How long a child whose event pipe closed has to be seen exiting before
// it is taken to have closed the pipe itself.
constexpr std::chrono::milliseconds kExitGrace{1000};
// How many times the processes left behind are killed at the end: each
// round reaps the children of this process and makes theirs its own.
constexpr int kStrayRounds = 16;
// The tests' process's id, in its environment.
constexpr const char* kTestsProcessVariable = "TESTKIT_TESTS_PROCESS";

int g_signal_pipe = -1;  // the writing end of the self-pipe of signals

// The event stream's offset up to which the child had spoken when the
// last signal came: what it sent before an interruption counts, what it
// sent after does not.
int g_events_fd = -1;
std::atomic<std::uint64_t> g_events_read{0};
std::atomic<std::uint64_t> g_said_before_signal{std::numeric_limits<std::uint64_t>::max()};
// The tests' process, and the last signal that it (or a process of its
// group) sent to this one: a test that signals the supervisor interrupts
// the run it is part of, whatever the child says after the kill.
std::atomic<pid_t> g_tests_pid{-1};
std::atomic<int> g_sent_by_tests{0};

void on_signal(int sig, siginfo_t* info, void*) {
  const int saved = errno;
  if (sig != SIGCHLD) {
    int waiting = 0;
    if (g_events_fd < 0 || ::ioctl(g_events_fd, FIONREAD, &waiting) != 0) waiting = 0;
    g_said_before_signal.store(g_events_read.load() + static_cast<std::uint64_t>(waiting));
    const pid_t tests = g_tests_pid.load();
    if (info && info->si_code <= 0 && tests > 0 && info->si_pid > 0 &&
        (info->si_pid == tests || ::getpgid(info->si_pid) == tests)) {
      g_sent_by_tests.store(sig);
    }
  }
  const auto byte = static_cast<unsigned char>(sig);
  if (g_signal_pipe >= 0) (void)!::write(g_signal_pipe, &byte, 1);
  errno = saved;
}

bool traced() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("TracerPid:", 0) == 0) return std::strtol(line.c_str() + 10, nullptr, 10) != 0;
  }
  return false;
}

// Ends the supervisor by `sig` once what it wrote is out.
[[noreturn]] void end_by(int sig) {
  std::fflush(stdout);
  std::fflush(stderr);
  die_by(sig);
}

void set_nonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Reads what `fd` has now into `out`; false at its end (or an error).
bool read_some(int fd, std::string& out) {
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
      if (static_cast<std::size_t>(n) < sizeof buf) return true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && errno == EAGAIN;
  }
}

// Whether a frame of `len` bytes whose event byte is `event` can be one the
// child sent: one without its event byte, or of an event there is none
// of, is what a test wrote into the pipe, which is not waited for.
bool believable_frame(std::uint32_t len, unsigned char event) {
  return len > 0 && event < static_cast<unsigned char>(WireEvent::kEnd);
}

int remove_entry(const char* path, const struct stat*, int, FTW*) { return ::remove(path); }

// The children of this process, alive or not, into `pids`; false when
// there are some but the list of them cannot be read. This process runs
// on one thread, whose children are all of its own (orphans are
// reparented to a living thread of it). A pid in the list stays this
// process's until it is reaped, so it names no other.
bool children(std::vector<pid_t>& pids) {
  pids.clear();
  // None at all, as after most runs: nothing to read.
  siginfo_t info{};
  if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 && errno == ECHILD) return true;
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/task/%ld/children", static_cast<long>(::gettid()));
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::string text;
  (void)read_some(fd, text);
  ::close(fd);
  for (const char* p = text.c_str(); *p != '\0';) {
    char* end = nullptr;
    const long pid = std::strtol(p, &end, 10);
    if (end == p) break;
    if (pid > 0) pids.push_back(static_cast<pid_t>(pid));
    p = end;
  }
  return true;
}

// The child's end as a phrase: "exited with status 0", "was killed by
// signal SIGKILL (9, killed)".
std::string child_end(int wstatus) {
  if (WIFSIGNALED(wstatus)) return "was killed by signal " + signal_description(WTERMSIG(wstatus));
  return base::format("exited with status %d", static_cast<std::int64_t>(WEXITSTATUS(wstatus)));
}

// The parts of one supervised run.
class Supervisor {
 public:
  explicit Supervisor(const SupervisorSetup& setup) : s_(setup) {}
  int run(const std::function<int(const ChildSide&)>& tests);

 private:
  enum class Phase { kRunning, kFinished, kEnding };
  struct Pipe {
    int fd = -1;
    bool open = false;
  };

  [[noreturn]] void child(const std::function<int(const ChildSide&)>& tests, int events, int last_words, int out,
                          int err);
  void loop();
  bool done();
  void on_last_words();
  std::string crash_text(bool ended_itself) const;
  int poll_timeout() const;
  // Takes in what the child has sent, and delivers it: the frames that
  // begin before `until` in the event stream.
  void pump(std::uint64_t until = std::numeric_limits<std::uint64_t>::max());
  void deliver_held(bool all);
  // Reads what standard output and the event pipe have now.
  void read_pipes();
  // Delivers a whole frame (from its event byte on); false when it does
  // not decode.
  bool take_frame(std::string_view frame);
  // What comes down the event pipe is no longer the child's: it is closed.
  void disbelieve();
  bool on_frame(WireEvent event, wire::Reader& r, std::string_view text);
  template <WireEvent E, auto Fn>
  bool on_event(wire::Reader& r);
  void emit_output(bool all);
  void on_stderr();
  void on_signals();
  // A supervised signal, taken from the self-pipe.
  void on_interruption(int sig);
  void reap(bool wait);
  // What the child said up to `said_before` (the event stream's offset)
  // is heard first. A signal that the tests sent (`by_tests`) interrupts
  // the run even when the child has reported its end since.
  void begin_ending(Abandonment::Cause cause, int sig,
                    std::uint64_t said_before = std::numeric_limits<std::uint64_t>::max(), bool by_tests = false);
  // The run's end that the child reported is not its outcome after all.
  void reopen();
  int finish_ending();
  int finish_normally();
  void kill_group();
  // Ends what is left of the run: the tests' process if it has not been
  // reaped, then every other child of this process (what the tests
  // started that left their process group, a daemon's double fork, is
  // reparented here once its parent ends), killed and reaped.
  void end_strays();
  void clean_up(bool normal);
  void say(const std::string& text);

  const SupervisorSetup& s_;
  pid_t pid_ = -1;
  // The program's children from before the run (end_strays spares them),
  // and their number, or 1 when the list of them could not be read.
  std::vector<pid_t> earlier_children_;
  std::size_t own_children_ = 0;
  Phase phase_ = Phase::kRunning;
  Pipe events_, last_words_, out_, err_, signals_;
  std::string event_buf_, last_words_buf_;
  // What the tests printed, in the order of the events: each piece read
  // from standard output waits until every frame that was in the event
  // pipe when it was read has been delivered (the child sends a frame only
  // once the output before it has been read, so those came first and the
  // rest after). `out_buf_` is what was delivered short of a line's end.
  struct HeldOutput {
    std::uint64_t after;  // the event stream's offset it waits for
    std::string text;
  };
  std::vector<HeldOutput> held_;
  bool disbelieved_ = false;       // the event stream held what the child did not send
  std::uint64_t events_read_ = 0;  // bytes read from the event pipe
  std::uint64_t events_done_ = 0;  // bytes of the frames delivered
  std::string out_buf_;
  std::int64_t deadline_ns_ = std::numeric_limits<std::int64_t>::max();
  Clock::time_point run_start_ = Clock::now();
  bool run_started_ = false;

  // What the child has said.
  bool finished_ = false;
  bool passed_ = false;
  bool set_up_failed_ = false;
  bool profiles_done_ = false;
  int said_status_ = -1;
  std::vector<std::string> temp_dirs_;

  // How it ended.
  bool exited_ = false;
  int wstatus_ = 0;
  Clock::time_point events_closed_at_{};
  bool events_closed_ = false;

  // The ending, once begun.
  Abandonment::Cause cause_ = Abandonment::Cause::kCrash;
  int sig_ = 0;
  Clock::time_point at_{};
  Clock::time_point grace_start_{};
  Clock::time_point grace_end_{};
  bool stack_asked_ = false;
  bool pumping_ = false;
  bool ended_late_ = false;
  bool signalled_after_end_ = false;  // the child reported the run's end after the deadline
  bool last_words_whole_ = false;     // the child closed that pipe itself
  std::string report_;                // what has been said of it on standard error
};

void Supervisor::say(const std::string& text) {
  report_ += text;
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

[[noreturn]] void Supervisor::child(const std::function<int(const ChildSide&)>& tests, int events, int last_words,
                                    int out, int err) {
  ::setpgid(0, 0);
  // Nothing outlives the supervisor's death unreported.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigset_t set;
  sigemptyset(&set);
  for (const int sig : kSupervisedSignals) {
    sigaction(sig, &dfl, nullptr);
    sigaddset(&set, sig);
  }
  sigaction(SIGCHLD, &dfl, nullptr);
  sigaddset(&set, SIGCHLD);
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
  ::close(g_signal_pipe);
  g_signal_pipe = -1;
  ReportFile::close_in_child();
  ::setenv(kTestsProcessVariable, std::to_string(::getpid()).c_str(), 1);
  // In a process group of its own the child may not read a terminal (it
  // would be stopped); it reads nothing instead. A pipe or a file it reads
  // as the run would.
  if (::isatty(STDIN_FILENO)) {
    const int null = ::open("/dev/null", O_RDONLY);
    if (null >= 0 && null != STDIN_FILENO) {
      ::dup2(null, STDIN_FILENO);
      ::close(null);
    }
  }
  ::dup2(out, STDOUT_FILENO);
  ::dup2(err, STDERR_FILENO);
  // What a test prints is in the pipe at once, also when it crashes next.
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  // The output pipe as it is now, which the tests may point standard
  // output away from: the events wait for it to be read.
  EventPipe pipe(events, ::fcntl(out, F_DUPFD_CLOEXEC, 3));
  ::close(out);
  ::close(err);
  const int status = tests({pipe, last_words, deadline_ns_});
  pipe.send(WireEvent::exit_status, std::to_string(status));
  std::exit(status);
}

int Supervisor::run(const std::function<int(const ChildSide&)>& tests) {
  int ev[2], lw[2], out[2], err[2], sp[2];
  if (::pipe2(ev, O_CLOEXEC) != 0 || ::pipe2(lw, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 ||
      ::pipe2(err, O_CLOEXEC) != 0 || ::pipe2(sp, O_CLOEXEC | O_NONBLOCK) != 0) {
    std::fputs(base::format("testing: cannot make the pipes to the test process: %s\n", std::strerror(errno)).c_str(),
               stderr);
    return 2;
  }
  g_signal_pipe = sp[1];
  // What the tests start and leave is this process's once its parent
  // ends, not init's, so that the run's end can end it too.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  struct sigaction action {};
  action.sa_sigaction = on_signal;
  action.sa_flags = SA_RESTART | SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  for (const int sig : kSupervisedSignals) sigaction(sig, &action, nullptr);
  sigaction(SIGCHLD, &action, nullptr);

  // The run starts now for the time limit and for every report.
  run_start_ = Clock::now();
  if (s_.timeout.count() > 0) {
    const std::int64_t now =
        std::chrono::duration_cast<std::chrono::nanoseconds>(run_start_.time_since_epoch()).count();
    if (s_.timeout.count() < std::numeric_limits<std::int64_t>::max() - now) deadline_ns_ = now + s_.timeout.count();
  }
  std::fflush(stdout);
  std::fflush(stderr);
  // A signal that came while the run was set up is taken now, before
  // there is a child that could have said anything; those that come from
  // here on are held until the child's own handlers stand.
  sigset_t held;
  sigemptyset(&held);
  for (const int sig : kSupervisedSignals) sigaddset(&held, sig);
  sigaddset(&held, SIGCHLD);
  sigprocmask(SIG_UNBLOCK, &held, nullptr);
  sigprocmask(SIG_BLOCK, &held, nullptr);
  // The children the program had before the run are its own: the run's
  // end leaves them alone.
  own_children_ = children(earlier_children_) ? earlier_children_.size() : 1;
  pid_ = ::fork();
  if (pid_ < 0) {
    std::fputs(base::format("testing: cannot start the test process: %s\n", std::strerror(errno)).c_str(), stderr);
    return 2;
  }
  if (pid_ == 0) {
    ::close(ev[0]);
    ::close(lw[0]);
    ::close(out[0]);
    ::close(err[0]);
    ::close(sp[0]);
    child(tests, ev[1], lw[1], out[1], err[1]);
  }
  // Either may set the group first; a kill before it exists misses nothing.
  ::setpgid(pid_, pid_);
  g_tests_pid.store(pid_);
  ::close(ev[1]);
  ::close(lw[1]);
  ::close(out[1]);
  ::close(err[1]);
  events_ = {ev[0], true};
  g_events_fd = ev[0];
  last_words_ = {lw[0], true};
  out_ = {out[0], true};
  err_ = {err[0], true};
  signals_ = {sp[0], true};
  for (const Pipe* p : {&events_, &last_words_, &out_, &err_}) set_nonblocking(p->fd);
  sigset_t set;
  sigemptyset(&set);
  for (const int sig : kSupervisedSignals) sigaddset(&set, sig);
  sigaddset(&set, SIGCHLD);
  sigprocmask(SIG_UNBLOCK, &set, nullptr);

  loop();
  return phase_ == Phase::kEnding ? finish_ending() : finish_normally();
}

int Supervisor::poll_timeout() const {
  const auto until = [](Clock::time_point t) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(t - Clock::now()).count() + 1;
    return static_cast<int>(std::clamp<std::int64_t>(left, 0, 60'000));
  };
  if (phase_ == Phase::kEnding) return until(grace_end_);
  if (events_closed_ && !exited_) return until(events_closed_at_ + kExitGrace);
  if (phase_ == Phase::kRunning && deadline_ns_ != std::numeric_limits<std::int64_t>::max()) {
    return until(Clock::time_point(std::chrono::nanoseconds(deadline_ns_)));
  }
  return -1;
}

bool Supervisor::done() {
  if (phase_ == Phase::kRunning && deadline_ns_ != std::numeric_limits<std::int64_t>::max() &&
      Clock::now().time_since_epoch().count() >= deadline_ns_) {
    begin_ending(Abandonment::Cause::kTimeout, 0);
  }
  // The child is gone and has said all it will.
  if (exited_ && !events_.open && !last_words_.open) {
    if (phase_ == Phase::kEnding) return true;
    // Whatever it printed last belongs to the run.
    deliver_held(true);
    on_stderr();
    if (!finished_ && !set_up_failed_) begin_ending(Abandonment::Cause::kCrash, 0);
    return true;
  }
  if (phase_ == Phase::kEnding) {
    // Killed once the grace is over, or once its stack is whole.
    return exited_ || Clock::now() >= grace_end_ || (stack_asked_ && !last_words_.open);
  }
  if (events_closed_ && !exited_ && Clock::now() >= events_closed_at_ + kExitGrace) {
    // The pipe was closed under it, and it goes on: nothing it does can be
    // reported any more.
    begin_ending(Abandonment::Cause::kCrash, 0);
    return true;
  }
  return false;
}

void Supervisor::on_last_words() {
  const bool answered = !last_words_buf_.empty();
  if (!read_some(last_words_.fd, last_words_buf_)) {
    last_words_.open = false;
    last_words_whole_ = true;
  }
  // It has begun to answer: the frames may take a while to name.
  if (phase_ == Phase::kEnding && stack_asked_ && !answered && !last_words_buf_.empty()) {
    grace_end_ = std::max(grace_end_, grace_start_ + kStackWait);
  }
}

void Supervisor::loop() {
  while (!done()) {
    pollfd fds[5];
    nfds_t n = 0;
    Pipe* which[5];
    for (Pipe* p : {&signals_, &events_, &last_words_, &out_, &err_}) {
      if (!p->open) continue;
      fds[n] = {p->fd, POLLIN, 0};
      which[n++] = p;
    }
    const int ready = ::poll(fds, n, poll_timeout());
    if (ready < 0 && errno != EINTR) return;
    bool pumped = false;
    for (nfds_t i = 0; ready > 0 && i < n; ++i) {
      if (fds[i].revents == 0) continue;
      const Pipe* p = which[i];
      if (p == &signals_) {
        on_signals();
      } else if ((p == &events_ || p == &out_) && !pumped) {
        pump();
        pumped = true;
      } else if (p == &last_words_) {
        on_last_words();
      } else if (p == &err_) {
        on_stderr();
      }
    }
  }
}

void Supervisor::on_signals() {
  unsigned char sigs[64];
  ssize_t n = 0;
  while ((n = ::read(signals_.fd, sigs, sizeof sigs)) > 0) {
    // An interruption that came with the child's end came first: the child
    // is heard after it.
    std::stable_partition(sigs, sigs + n, [](unsigned char sig) { return sig != SIGCHLD; });
    for (ssize_t i = 0; i < n; ++i) {
      const int sig = sigs[i];
      if (sig == SIGCHLD) {
        reap(false);
      } else {
        on_interruption(sig);
      }
    }
  }
}

void Supervisor::on_interruption(int sig) {
  // Sent by the tests: the run they said ended had not, when they sent it.
  int sent = sig;
  const bool by_tests = g_sent_by_tests.compare_exchange_strong(sent, 0) && !exited_;
  if (phase_ == Phase::kFinished && by_tests) reopen();
  if (phase_ == Phase::kFinished) {
    // The outcome stands. The child is exiting (its exit handlers may
    // be writing files): a second signal does not wait for it.
    if (signalled_after_end_ && !exited_) kill_group();
    signalled_after_end_ = true;
    return;
  }
  if (phase_ == Phase::kEnding) {
    // This process's own writes to a closed pipe or past the size limit.
    if (sig == SIGPIPE || sig == SIGXFSZ) return;
    // A second one: the user does not want to wait.
    end_strays();
    s_.listeners.dropped();
    clean_up(false);
    end_by(sig);
  }
  begin_ending(Abandonment::Cause::kInterrupt, sig, g_said_before_signal.load(), by_tests);
}

void Supervisor::reap(bool wait) {
  if (exited_ || pid_ <= 0) return;
  int status = 0;
  pid_t r = 0;
  while ((r = ::waitpid(pid_, &status, wait ? 0 : WNOHANG)) < 0 && errno == EINTR) {}
  if (r != pid_) return;
  exited_ = true;
  wstatus_ = status;
  // What is left of its group has nobody to report to.
  ::kill(-pid_, SIGKILL);
  // All it wrote is in the pipes now; a process it left behind that still
  // holds them is not heard.
  pump();
  if (last_words_.open && !read_some(last_words_.fd, last_words_buf_)) last_words_whole_ = true;
  on_stderr();
  for (Pipe* p : {&events_, &last_words_, &out_, &err_}) {
    if (p->open) ::close(p->fd);
    p->open = false;
  }
  end_strays();
}

void Supervisor::kill_group() {
  if (pid_ > 0) {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
  }
}

void Supervisor::end_strays() {
  if (!exited_ && pid_ > 0) {
    kill_group();
    int status = 0;
    pid_t r = 0;
    while ((r = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {}
    if (r == pid_) {
      exited_ = true;
      wstatus_ = status;
    }
  }
  std::vector<pid_t> pids;
  for (int round = 0; round < kStrayRounds && children(pids); ++round) {
    std::erase_if(pids, [this](pid_t pid) {
      return std::find(earlier_children_.begin(), earlier_children_.end(), pid) != earlier_children_.end();
    });
    if (pids.empty()) return;
    for (const pid_t pid : pids) ::kill(pid, SIGKILL);
    // Each reaped one's children are this process's from then on: the
    // next round ends them.
    for (const pid_t pid : pids) {
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {}
    }
  }
  // Without the list (a kernel that does not keep it): those that ended,
  // unless the program had children of its own, whose ends are its own.
  if (own_children_ == 0) {
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {}
  }
}

void Supervisor::emit_output(bool all) {
  if (phase_ == Phase::kEnding) {
    out_buf_.clear();
    return;
  }
  // Whole lines as they come; a part of one once the next event (or the
  // end) shows that nothing more of it is coming first.
  const std::size_t end = all ? out_buf_.size() : out_buf_.rfind('\n') + 1;
  if (end == 0 || end == std::string::npos + 1) return;
  s_.listeners.test_output(std::string_view(out_buf_).substr(0, end));
  watch_stdout();
  out_buf_.erase(0, end);
}

void Supervisor::deliver_held(bool all) {
  std::size_t n = 0;
  while (n < held_.size() && (all || held_[n].after <= events_done_)) out_buf_ += held_[n++].text;
  held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(n));
  emit_output(all);
}

void Supervisor::on_stderr() {
  std::string text;
  if (err_.open && !read_some(err_.fd, text)) err_.open = false;
  if (!text.empty()) s_.tee.warn(text);
}

void Supervisor::read_pipes() {
  // What is in the event pipe before standard output is read was sent
  // before what is read from it.
  int waiting = 0;
  if (events_.open && ::ioctl(events_.fd, FIONREAD, &waiting) != 0) waiting = 0;
  if (out_.open) {
    std::string text;
    if (!read_some(out_.fd, text)) out_.open = false;
    if (!text.empty()) held_.push_back({events_read_ + static_cast<std::uint64_t>(waiting), std::move(text)});
  }
  if (events_.open) {
    const std::size_t before = event_buf_.size();
    if (!read_some(events_.fd, event_buf_)) {
      events_.open = false;
      events_closed_ = true;
      events_closed_at_ = Clock::now();
    }
    events_read_ += event_buf_.size() - before;
    g_events_read.store(events_read_);
  }
}

void Supervisor::pump(std::uint64_t until) {
  // Not again from inside an event it delivers.
  if (pumping_) return;
  pumping_ = true;
  read_pipes();
  std::size_t at = 0;
  for (;;) {
    deliver_held(false);
    if (disbelieved_ || event_buf_.size() - at < 5 || events_done_ >= until) break;
    std::uint32_t len = 0;
    std::memcpy(&len, event_buf_.data() + at, sizeof len);
    const bool believable = believable_frame(len, static_cast<unsigned char>(event_buf_[at + 4]));
    if (believable && event_buf_.size() - at - 4 < len) break;
    if (!believable) {
      if (phase_ != Phase::kEnding) disbelieve();
      break;
    }
    const std::string_view frame(event_buf_.data() + at + 4, len);
    at += 4 + len;
    events_done_ += 4 + len;
    if (!take_frame(frame)) {
      disbelieve();
      break;
    }
  }
  // What came after a frame that was not the child's is not heard either.
  event_buf_.erase(0, disbelieved_ ? event_buf_.size() : at);
  pumping_ = false;
}

bool Supervisor::take_frame(std::string_view frame) {
  if (phase_ == Phase::kEnding) return true;
  // A line the test left unfinished before this came first.
  emit_output(true);
  wire::Reader r(frame.substr(1));
  const bool understood = on_frame(static_cast<WireEvent>(static_cast<unsigned char>(frame[0])), r, frame.substr(1));
  watch_stdout();
  return understood;
}

void Supervisor::disbelieve() {
  // Not the child's frame any more: it can no longer be believed.
  disbelieved_ = true;
  ::close(events_.fd);
  events_.open = false;
  events_closed_ = true;
  events_closed_at_ = Clock::now() - kExitGrace;
}

template <WireEvent E, auto Fn>
bool Supervisor::on_event(wire::Reader& r) {
  Listeners& l = s_.listeners;
  if constexpr (E == WireEvent::run_started) {
    // The run's duration is the supervisor's, from when it started the child.
    const auto wall = r.get<std::chrono::system_clock::time_point>();
    (void)r.get<Clock::time_point>();
    if (!r.ok()) return false;
    run_started_ = true;
    l.run_started(wall, run_start_);
    return true;
  } else if constexpr (E == WireEvent::run_finished) {
    // Heard now, delivered once the child has exited as it said it would.
    passed_ = r.get<bool>();
    if (!r.ok()) return false;
    finished_ = true;
    phase_ = Phase::kFinished;
    // A run that ended after its deadline did not keep it.
    if (deadline_ns_ != std::numeric_limits<std::int64_t>::max() &&
        Clock::now().time_since_epoch().count() >= deadline_ns_) {
      reopen();
      // It has no test running to show the stack of, and is exiting: it is
      // given the time to, instead of being cut off in its exit handlers.
      ended_late_ = true;
      begin_ending(Abandonment::Cause::kTimeout, 0);
    }
    return true;
  } else if constexpr (E == WireEvent::test_output || E == WireEvent::listed || E == WireEvent::list_finished) {
    // Made here, never by the child.
    return false;
  } else {
    return wire::deliver<Fn>(l, r);
  }
}

bool Supervisor::on_frame(WireEvent event, wire::Reader& r, std::string_view body) {
  // A control event's one text.
  const auto text = [&]() -> std::optional<std::string> {
    wire::Reader t(body);
    const auto s = t.get<std::string_view>();
    if (!t.ok()) return std::nullopt;
    return std::string(s);
  };
  switch (event) {
#define TESTKIT_WIRE_CASE(name, ...) \
  case WireEvent::name: return on_event<WireEvent::name, &Listeners::name>(r);
    TESTKIT_EVENTS(TESTKIT_WIRE_CASE)
#undef TESTKIT_WIRE_CASE
    case WireEvent::set_up_failed: set_up_failed_ = true; return true;
    case WireEvent::deadline:
      if (phase_ == Phase::kRunning) begin_ending(Abandonment::Cause::kTimeout, 0);
      return true;
    case WireEvent::temp_dir: {
      const std::optional<std::string> dir = text();
      if (!dir) return false;
      temp_dirs_.push_back(*dir);
      return true;
    }
    case WireEvent::profiles_done: profiles_done_ = true; return true;
    case WireEvent::exit_status: {
      const std::optional<std::string> status = text();
      if (!status) return false;
      said_status_ = std::atoi(status->c_str());
      return true;
    }
    case WireEvent::kEnd: break;
  }
  return false;
}

void Supervisor::reopen() {
  phase_ = Phase::kRunning;
  finished_ = false;
}

void Supervisor::begin_ending(Abandonment::Cause cause, int sig, std::uint64_t said_before, bool by_tests) {
  if (phase_ == Phase::kEnding) return;
  // What the child said before this came counts: a test it reported
  // started is running, and a run it reported ended has its outcome.
  if (!pumping_) {
    pump(said_before);
    if (phase_ == Phase::kEnding) return;
    if (phase_ == Phase::kFinished && by_tests) reopen();
    if (phase_ == Phase::kFinished && cause == Abandonment::Cause::kInterrupt) {
      signalled_after_end_ = true;
      return;
    }
  }
  // An end before the child got to start the run still ends a whole report.
  if (!run_started_) {
    run_started_ = true;
    s_.listeners.run_started(std::chrono::system_clock::now(), run_start_);
  }
  deliver_held(true);
  phase_ = Phase::kEnding;
  cause_ = cause;
  sig_ = sig;
  at_ = cause == Abandonment::Cause::kTimeout && deadline_ns_ != std::numeric_limits<std::int64_t>::max()
            ? std::min(Clock::now(), Clock::time_point(std::chrono::nanoseconds(deadline_ns_)))
            : Clock::now();
  (void)s_.listeners.take();
  grace_start_ = Clock::now();
  grace_end_ = grace_start_ + kStackGrace;
  if (cause == Abandonment::Cause::kCrash) {
    // The child has ended, or must: nothing more can be asked of it.
    grace_end_ = Clock::now();
    return;
  }
  std::string head =
      cause == Abandonment::Cause::kTimeout ? EndReport::timed_out(s_.timeout) : EndReport::interrupted(sig);
  head += EndReport::running_tests(s_.listeners.running(), at_);
  say(head);
  if (ended_late_) {
    grace_end_ = grace_start_ + kExitGrace;
  } else if (!exited_ && last_words_.open) {
    stack_asked_ = ::syscall(SYS_tgkill, pid_, pid_, dump_signal()) == 0;
  }
}

void Supervisor::clean_up(bool normal) {
  for (const std::string& dir : temp_dirs_) {
    struct stat st {};
    if (::lstat(dir.c_str(), &st) == 0) ::nftw(dir.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
  }
  if (profiles_done_ || s_.profiles.empty()) return;
  for (const auto& [what, path] : s_.profiles) {
    struct stat st {};
    // A device (the null device, a full one) is not a file to remove.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::unlink(path.c_str()) == 0) {
      s_.tee.warn(base::format("testing: the %s %s was removed: %s\n", what, path,
                               normal ? "it could not be written whole" : "the run ended before it was written"));
    }
  }
}

// The crash report: the child's own, or what the supervisor saw of its end.
std::string Supervisor::crash_text(bool ended_itself) const {
  if (!last_words_buf_.empty() && last_words_buf_[0] == 'C') return last_words_buf_.substr(1);
  const std::vector<RunningTest>& running = s_.listeners.running();
  std::string what = "the test process ";
  what += ended_itself ? child_end(wstatus_) : std::string("closed its pipe to the supervisor");
  what +=
      running.empty() ? std::string(" while no test was running") : " while " + running.back().name + " was running";
  return EndReport::crashed(what, running.empty() ? std::string_view() : std::string_view(running.back().name));
}

int Supervisor::finish_ending() {
  const bool ended_itself = exited_;
  kill_group();
  reap(true);
  std::string rest;
  if (cause_ == Abandonment::Cause::kCrash) {
    rest = crash_text(ended_itself);
  } else {
    // Only a whole stack: the pipe's end says it was.
    const bool answered = !last_words_buf_.empty() && last_words_buf_[0] == 'S' && last_words_whole_;
    rest = EndReport::test_stack(answered ? std::string_view(last_words_buf_).substr(1) : std::string_view(), answered);
  }
  rest += EndReport::trailer(s_.import_path, at_ - run_start_);

  std::fflush(stdout);
  s_.listeners.unfinished(STDOUT_FILENO, at_);
  say(rest);
  Abandonment how;
  how.cause = cause_;
  how.out_fd = STDOUT_FILENO;
  how.at = at_;
  how.report_fd = ::memfd_create("testkit-report", MFD_CLOEXEC);
  if (how.report_fd >= 0) {
    std::size_t done = 0;
    while (done < report_.size()) {
      const ssize_t n = ::write(how.report_fd, report_.data() + done, report_.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
  }
  s_.listeners.run_abandoned(how);
  if (how.report_fd >= 0) ::close(how.report_fd);
  s_.reports.complain_at_end(stderr);
  clean_up(false);
  if (cause_ == Abandonment::Cause::kInterrupt) end_by(sig_);
  return 2;
}

int Supervisor::finish_normally() {
  if (set_up_failed_) {
    end_strays();
    return exited_ && WIFEXITED(wstatus_) ? WEXITSTATUS(wstatus_) : 2;
  }
  if (!exited_) reap(true);
  // Exited as it said it would; anything else after the run's end (a
  // destructor's crash, an exit handler's own status) is a crash.
  if (!WIFEXITED(wstatus_) || WEXITSTATUS(wstatus_) != said_status_) {
    phase_ = Phase::kEnding;
    cause_ = Abandonment::Cause::kCrash;
    at_ = Clock::now();
    (void)s_.listeners.take();
    const std::string what = "the test process " + child_end(wstatus_) + " after the run ended";
    say(EndReport::crashed(what, {}) + EndReport::trailer(s_.import_path, at_ - run_start_));
    Abandonment how;
    how.cause = cause_;
    how.at = at_;
    how.report_fd = ::memfd_create("testkit-report", MFD_CLOEXEC);
    if (how.report_fd >= 0) (void)!::write(how.report_fd, report_.data(), report_.size());
    s_.listeners.run_abandoned(how);
    if (how.report_fd >= 0) ::close(how.report_fd);
    clean_up(false);
    return 2;
  }
  s_.listeners.run_finished(passed_);
  int status = said_status_;
  if (!s_.reports.complain_at_end(stderr)) status = 2;
  if (!stdout_report_ok(stderr)) status = 2;
  clean_up(true);
  if (!profiles_done_ && !s_.profiles.empty()) status = 2;
  return status;
}

}  // namespace

bool run_in_process(const Options& options) { return options.inprocess || traced(); }

bool replaced_tests_process() noexcept {
  const char* pid = std::getenv(kTestsProcessVariable);
  return pid && std::strtol(pid, nullptr, 10) == ::getpid();
}

void hold_supervised_signals() noexcept {
  sigset_t set;
  sigemptyset(&set);
  for (const int sig : kSupervisedSignals) sigaddset(&set, sig);
  // The child's end too, so that it is heard after what came before it.
  sigaddset(&set, SIGCHLD);
  sigprocmask(SIG_BLOCK, &set, nullptr);
}

int supervise(const SupervisorSetup& setup, const std::function<int(const ChildSide&)>& tests) {
  Supervisor s(setup);
  return s.run(tests);
}

}  // namespace testkit::detail
