/*
 * Hands each event of a run to the listeners in list order and guards that work with one atomic
 * state. An event method holds a Delivery, which takes the state from idle to delivering and back.
 * The last words go through take(), which moves it from idle to ending, where it stays. A signal
 * that interrupts an event goes through postpone(), which leaves its number for the Delivery's
 * destructor to raise.
 */
#include "testkit/listener.hpp"

#include <cerrno>
#include <csignal>
#include <ctime>

namespace testkit::detail {
namespace {

// How long the last words wait for an event being delivered on another
// thread: long enough for any listener to finish one, short enough that a
// stuck one does not hold up the end of the run.
constexpr int kTakeTries = 1000;
// A million nanoseconds is 1 ms, so the 1000 pauses in take() come to about one second, plus the
// overhead of the sleeps.
constexpr long kTakePauseNs = 1'000'000;

// Loops because nanosleep() returns when its second is over, or sooner when a signal handler has
// run, and the caller must not go on to deliver its event.
[[noreturn]] void wait_for_the_end() noexcept {
  for (;;) {
    timespec pause_for{1, 0};
    nanosleep(&pause_for, nullptr);
  }
}

}  // namespace

// Marks an event as being delivered for the lifetime of the object.
class Listeners::Delivery {
 public:
  // A listener must not send an event to the same Listeners from inside a callback: the state is
  // then already kDelivering, and this loop would not end.
  explicit Delivery(Listeners& l) : l_(l) {
    int idle = kIdle;
    // Another thread has started the last words; the process ends soon.
    while (!l_.state_.compare_exchange_strong(idle, kDelivering)) {
      if (idle == kEnding) wait_for_the_end();
      // A failed exchange stores the state it found in `idle`. Without this reset the next try
      // would expect kDelivering, and would succeed while the other delivery was still going on.
      idle = kIdle;
    }
  }
  ~Delivery() {
    // The state goes back to idle before the signal is raised; otherwise the handler would find
    // this thread still delivering and postpone the signal again. The exchange clears the number,
    // so it is raised once. There is room for one number: a second signal postponed during the
    // same event replaces the first.
    l_.state_.store(kIdle);
    if (const int sig = l_.postponed_.exchange(0); sig != 0) pthread_kill(pthread_self(), sig);
  }
  Delivery(const Delivery&) = delete;
  Delivery& operator=(const Delivery&) = delete;

 private:
  Listeners& l_;
};

// The constructing thread counts as the one that delivers events. take() and postpone() compare
// the calling thread with it, so make this object on the thread that runs the tests.
Listeners::Listeners() : events_thread_(pthread_self()) {}

void Listeners::run_started(std::chrono::system_clock::time_point wall) {
  // `d` lives to the end of the method, so a postponed signal is raised after the last listener
  // has had the event.
  const Delivery d(*this);
  for (Listener* l : list_) l->run_started(wall);
}

void Listeners::test_started(int depth, std::string_view name) {
  const Delivery d(*this);
  for (Listener* l : list_) l->test_started(depth, name);
}

void Listeners::message(int depth, std::string_view file, std::uint_least32_t line, std::string_view text,
                        MessageKind kind) {
  const Delivery d(*this);
  for (Listener* l : list_) l->message(depth, file, line, text, kind);
}

void Listeners::test_finished(int depth, std::string_view name, Status status, std::chrono::nanoseconds elapsed) {
  const Delivery d(*this);
  for (Listener* l : list_) l->test_finished(depth, name, status, elapsed);
}

void Listeners::example_finished(std::string_view name, bool passed, std::chrono::nanoseconds elapsed,
                                 std::string_view got, std::string_view want) {
  const Delivery d(*this);
  for (Listener* l : list_) l->example_finished(name, passed, elapsed, got, want);
}

void Listeners::example_output(std::string_view got) {
  const Delivery d(*this);
  for (Listener* l : list_) l->example_output(got);
}

void Listeners::bench_started(std::string_view name) {
  const Delivery d(*this);
  for (Listener* l : list_) l->bench_started(name);
}

void Listeners::bench_measuring(std::string_view name, std::size_t width) {
  const Delivery d(*this);
  for (Listener* l : list_) l->bench_measuring(name, width);
}

void Listeners::bench_result(std::string_view name, std::size_t width, const BenchResult& result) {
  const Delivery d(*this);
  for (Listener* l : list_) l->bench_result(name, width, result);
}

void Listeners::bench_failed(std::string_view name) {
  const Delivery d(*this);
  for (Listener* l : list_) l->bench_failed(name);
}

void Listeners::bench_skipped(std::string_view name) {
  const Delivery d(*this);
  for (Listener* l : list_) l->bench_skipped(name);
}

void Listeners::bench_finished(Status status) {
  const Delivery d(*this);
  for (Listener* l : list_) l->bench_finished(status);
}

void Listeners::shuffle_seed(std::int64_t seed) {
  const Delivery d(*this);
  for (Listener* l : list_) l->shuffle_seed(seed);
}

void Listeners::no_tests_to_run() {
  const Delivery d(*this);
  for (Listener* l : list_) l->no_tests_to_run();
}

void Listeners::run_finished(bool passed) {
  const Delivery d(*this);
  for (Listener* l : list_) l->run_finished(passed);
}

bool Listeners::take() const noexcept {
  for (int tries = 0;; ++tries) {
    int seen = kIdle;
    // A state that is already kEnding counts as success too, which lets run_abandoned() follow
    // unfinished().
    if (state_.compare_exchange_strong(seen, kEnding) || seen == kEnding) return true;
    // An event interrupted on this very thread never ends.
    if (pthread_equal(pthread_self(), events_thread_) || tries == kTakeTries) return false;
    timespec pause_for{0, kTakePauseNs};
    nanosleep(&pause_for, nullptr);
  }
}

void Listeners::unfinished(int fd, std::chrono::steady_clock::time_point now) const noexcept {
  if (!take()) return;
  for (const Listener* l : list_) l->unfinished(fd, now);
}

void Listeners::run_abandoned(const Abandonment& how) noexcept {
  if (!take()) return;
  for (Listener* l : list_) l->run_abandoned(how);
}

bool Listeners::postpone(int sig) noexcept {
  // Returning from the handler lets the interrupted event finish only if that event runs on this
  // same thread, hence both tests. On false, nothing has been arranged.
  if (!pthread_equal(pthread_self(), events_thread_) || state_.load() != kDelivering) return false;
  postponed_.store(sig);
  return true;
}

}  // namespace testkit::detail
