#include "testkit/shared/listener.hpp"

#include <cerrno>
#include <csignal>
#include <ctime>
#include <utility>

#include "testkit/shared/wire.hpp"

namespace testkit::detail {
namespace {

// How long the last words wait for an event being delivered on another
// thread: long enough for any listener to finish one, short enough that a
// stuck one does not hold up the end of the run.
constexpr int kTakeTries = 1000;
constexpr long kTakePauseNs = 1'000'000;

// The most listeners that carry the text report's last lines.
constexpr std::size_t kMaxLastTextSinks = 8;

[[noreturn]] void wait_for_the_end() noexcept {
  for (;;) {
    timespec pause_for{1, 0};
    nanosleep(&pause_for, nullptr);
  }
}

// The text report's last lines, to several sinks at once.
class SafeTee final : public SafeTextSink {
 public:
  void add(SafeTextSink* s) noexcept {
    if (s && n_ < kMaxLastTextSinks) sinks_[n_++] = s;
  }
  bool empty() const noexcept { return n_ == 0; }
  void begin(std::string_view test) noexcept override {
    for (std::size_t i = 0; i < n_; ++i) sinks_[i]->begin(test);
  }
  void put(std::string_view text) noexcept override {
    for (std::size_t i = 0; i < n_; ++i) sinks_[i]->put(text);
  }
  void end() noexcept override {
    for (std::size_t i = 0; i < n_; ++i) sinks_[i]->end();
  }

 private:
  SafeTextSink* sinks_[kMaxLastTextSinks] = {};
  std::size_t n_ = 0;
};

}  // namespace

std::string_view status_word(Status s, bool lower) noexcept {
  const auto pick = [lower](std::string_view upper_form, std::string_view lower_form) {
    return lower ? lower_form : upper_form;
  };
  switch (s) {
    case Status::kFail: return pick("FAIL", "fail");
    case Status::kSkip: return pick("SKIP", "skip");
    case Status::kPass: break;
  }
  return pick("PASS", "pass");
}

std::string_view cause_word(Abandonment::Cause c) noexcept {
  switch (c) {
    case Abandonment::Cause::kTimeout: return "timeout";
    case Abandonment::Cause::kInterrupt: return "interrupted";
    case Abandonment::Cause::kCrash: break;
  }
  return "crash";
}

// --- the running stack ---------------------------------------------------------

const RunningTest& RunningStack::enter(int depth, std::string_view name, Clock::time_point start,
                                       RunningTest::Kind kind) {
  const std::size_t d = level(depth);
  tests_.resize(d);
  tests_.push_back({std::string(name), static_cast<int>(d), start, kind});
  return tests_.back();
}

void RunningStack::leave(int depth) {
  const std::size_t d = level(depth);
  if (tests_.size() > d) tests_.resize(d);
}

// --- the base of every listener -----------------------------------------------

class ListenerBase::Busy {
 public:
  explicit Busy(volatile std::sig_atomic_t& flag) : flag_(flag) {
    flag_ = flag_ + 1;
    std::atomic_signal_fence(std::memory_order_seq_cst);
  }
  ~Busy() {
    std::atomic_signal_fence(std::memory_order_seq_cst);
    flag_ = flag_ - 1;
  }
  Busy(const Busy&) = delete;
  Busy& operator=(const Busy&) = delete;

 private:
  volatile std::sig_atomic_t& flag_;
};

void ListenerBase::run_started(std::chrono::system_clock::time_point wall, Clock::time_point start) {
  const Busy busy(busy_);
  run_start_ = start;
  on_run_started(wall);
}

void ListenerBase::test_started(int depth, std::string_view name, Clock::time_point start) {
  const Busy busy(busy_);
  on_test_started(stack_.enter(depth, name, start, RunningTest::Kind::kTest));
}

void ListenerBase::message(int depth, std::string_view file, std::uint_least32_t line, std::string_view text,
                           MessageKind kind) {
  const Busy busy(busy_);
  on_message(static_cast<int>(RunningStack::level(depth)), file, line, text, kind);
}

void ListenerBase::example_output(std::string_view got) {
  const Busy busy(busy_);
  if (!running().empty()) on_example_output(running().front(), got);
}

void ListenerBase::test_finished(int depth, std::string_view name, Status status, std::chrono::nanoseconds elapsed) {
  const Busy busy(busy_);
  const std::size_t d = RunningStack::level(depth);
  if (d < running().size()) {
    on_test_finished(running()[d], status, elapsed);
  } else {
    // A test this listener never saw start (it was added late): the same
    // hook, with what the event says.
    on_test_finished({std::string(name), static_cast<int>(d), Clock::now() - elapsed, RunningTest::Kind::kTest}, status,
                     elapsed);
  }
  stack_.leave(depth);
}

void ListenerBase::example_started(std::string_view name, Clock::time_point start) {
  const Busy busy(busy_);
  on_test_started(stack_.enter(0, name, start, RunningTest::Kind::kExample));
}

void ListenerBase::example_finished(std::string_view name, bool passed, std::chrono::nanoseconds elapsed,
                                    std::string_view got, std::string_view want) {
  const Busy busy(busy_);
  if (!running().empty()) {
    on_example_finished(running().front(), passed, elapsed, got, want);
  } else {
    on_example_finished({std::string(name), 0, Clock::now() - elapsed, RunningTest::Kind::kExample}, passed, elapsed,
                        got, want);
  }
  stack_.leave(0);
}

void ListenerBase::bench_started(std::string_view name, Clock::time_point start) {
  const Busy busy(busy_);
  on_bench_started(stack_.enter(0, name, start, RunningTest::Kind::kBenchmark));
}

void ListenerBase::bench_measuring(std::string_view name, std::size_t width) {
  const Busy busy(busy_);
  on_bench_measuring(name, width);
}

void ListenerBase::bench_result(std::string_view name, std::size_t width, const BenchResult& result) {
  const Busy busy(busy_);
  on_bench_result(name, width, result);
}

void ListenerBase::bench_failed(std::string_view name) {
  const Busy busy(busy_);
  on_bench_failed(name);
}

void ListenerBase::bench_skipped(std::string_view name) {
  const Busy busy(busy_);
  on_bench_skipped(name);
}

void ListenerBase::bench_finished(Status status) {
  const Busy busy(busy_);
  if (!running().empty()) on_bench_finished(running().front(), status);
  stack_.leave(0);
}

void ListenerBase::shuffle_seed(std::int64_t seed) {
  const Busy busy(busy_);
  on_shuffle_seed(seed);
}

void ListenerBase::test_output(std::string_view text) {
  const Busy busy(busy_);
  on_test_output(running().empty() ? nullptr : &running().back(), text);
}

void ListenerBase::no_tests_to_run() {
  const Busy busy(busy_);
  on_no_tests_to_run();
}

void ListenerBase::listed(std::string_view name) {
  const Busy busy(busy_);
  on_listed(name);
}

void ListenerBase::list_finished() {
  const Busy busy(busy_);
  on_list_finished();
}

void ListenerBase::run_finished(bool passed) {
  const Busy busy(busy_);
  on_run_finished(passed);
}

void ListenerBase::unfinished(int fd, Clock::time_point now) const noexcept {
  std::atomic_signal_fence(std::memory_order_seq_cst);
  if (busy_ != 0) return;
  on_unfinished(fd, now);
}

void ListenerBase::run_abandoned(const Abandonment& how) noexcept {
  std::atomic_signal_fence(std::memory_order_seq_cst);
  if (busy_ != 0) return;
  on_run_abandoned(how);
}

// --- the listeners of a run -----------------------------------------------------

// Marks an event as being delivered for the lifetime of the object.
class Listeners::Delivery {
 public:
  explicit Delivery(Listeners& l) : l_(l) {
    int idle = kIdle;
    // Another thread has started the last words; the process ends soon.
    while (!l_.state_.compare_exchange_strong(idle, kDelivering)) {
      if (idle == kEnding) wait_for_the_end();
      idle = kIdle;
    }
  }
  ~Delivery() {
    l_.state_.store(kIdle);
    if (const int sig = l_.postponed_.exchange(0); sig != 0) pthread_kill(pthread_self(), sig);
  }
  Delivery(const Delivery&) = delete;
  Delivery& operator=(const Delivery&) = delete;

 private:
  Listeners& l_;
};

Listeners::Listeners() : events_thread_(pthread_self()) {}

void Listeners::set_text(ListenerBase& text) { text_ = &text; }

template <class F, class Then>
void Listeners::deliver(bool text_first, F&& f, Then&& then) {
  const Delivery d(*this);
  if (text_ && text_first) f(*text_);
  for (ListenerBase* l : list_) f(*l);
  if (text_ && !text_first) f(*text_);
  // Under the same guard as the listeners' own stacks, so that whoever
  // takes the listeners finds this list the same as theirs.
  then();
}

// Each event: down the pipe in the tests' process under a supervisor,
// else to every listener, then into the running list. `params` and `args`
// are parenthesized lists already, which the macro puts where a function's
// parameters and a call's arguments go.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define TESTKIT_LISTENERS_EVENT(name, params, args, text_first, then)      \
  void Listeners::name params {                                            \
    if (pipe_) return pipe_->event(WireEvent::name) args;                  \
    deliver(                                                               \
        text_first, [&](ListenerBase& l) { l.name args; }, [&] { then; }); \
  }
TESTKIT_EVENTS(TESTKIT_LISTENERS_EVENT)
#undef TESTKIT_LISTENERS_EVENT
// NOLINTEND(bugprone-macro-parentheses)

bool Listeners::take() const noexcept {
  for (int tries = 0;; ++tries) {
    int seen = kIdle;
    if (state_.compare_exchange_strong(seen, kEnding) || seen == kEnding) return true;
    // An event interrupted on this very thread never ends.
    if (pthread_equal(pthread_self(), events_thread_) || tries == kTakeTries) return false;
    timespec pause_for{0, kTakePauseNs};
    nanosleep(&pause_for, nullptr);
  }
}

bool Listeners::try_take() const noexcept {
  int seen = kIdle;
  return state_.compare_exchange_strong(seen, kEnding) || seen == kEnding;
}

void Listeners::unfinished(int fd, Clock::time_point now) const noexcept {
  if (!take()) return;
  if (text_) {
    SafeTee tee;
    for (const ListenerBase* l : list_) tee.add(l->last_text_sink(fd));
    if (!tee.empty()) text_->render_unfinished(tee, now);
  }
  for (const ListenerBase* l : list_) l->unfinished(fd, now);
}

void Listeners::run_abandoned(const Abandonment& how) noexcept {
  if (!take()) return;
  for (ListenerBase* l : list_) l->run_abandoned(how);
}

void Listeners::dropped() const noexcept {
  for (const ListenerBase* l : list_) l->dropped();
}

bool Listeners::postpone(int sig) noexcept {
  if (!pthread_equal(pthread_self(), events_thread_) || state_.load() != kDelivering) return false;
  postponed_.store(sig);
  return true;
}

}  // namespace testkit::detail
