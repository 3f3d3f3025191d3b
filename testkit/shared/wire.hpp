// The pipe between the tests' process and its supervisor: the events of a
// run, named once, and their encoding.
//
// The tests' process hands every event of its `Listeners` (listener.hpp)
// to an `EventPipe` instead of to listeners; the supervisor reads the
// frames and delivers each to its own `Listeners` with the same arguments,
// so that every report is made where the tests cannot reach it. Besides the
// listeners' events, a few say what only the supervisor needs to know
// (`kControl`).
//
// A frame is a 32-bit length (of what follows), one byte naming the event,
// then its arguments in the order of the function's parameters: integers,
// enumerations and times as 64-bit values in this machine's byte order, a
// text as a 32-bit length and its bytes, a BenchResult as its bytes. Both
// ends are the same program on the same machine, so nothing else is
// needed; a frame that does not decode ends the reading as a closed pipe
// would.
#pragma once

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "testkit/shared/listener.hpp"

namespace testkit::detail {

// What only the supervisor needs, each with one text argument.
#define TESTKIT_WIRE_CONTROL(X)                                                        \
  X(set_up_failed) /* the run could not be set up (its reason is on standard error) */ \
  X(deadline)      /* the tests' process saw the time limit pass and stands still */   \
  X(temp_dir)      /* a folder the fuzzing engine made: removed if the run is cut */   \
  X(profiles_done) /* every profile file has been written whole */                     \
  X(exit_status)   /* the status the tests' process is about to exit with */

// The frame's event byte: every event of Listeners (events.hpp), then the
// supervisor's own.
enum class WireEvent : std::uint8_t {
#define TESTKIT_WIRE_EVENT(name, ...) name,
#define TESTKIT_WIRE_ENUM(name) name,
  TESTKIT_EVENTS(TESTKIT_WIRE_EVENT) TESTKIT_WIRE_CONTROL(TESTKIT_WIRE_ENUM)
#undef TESTKIT_WIRE_ENUM
#undef TESTKIT_WIRE_EVENT
      kEnd
};

// The signal by which the supervisor asks the tests' process for the
// stack of the thread that runs the tests.
inline int dump_signal() noexcept { return SIGRTMIN; }

// --- encoding -------------------------------------------------------------------

namespace wire {

inline void put_u64(std::string& out, std::uint64_t v) { out.append(reinterpret_cast<const char*>(&v), sizeof v); }

inline void put_u32(std::string& out, std::uint32_t v) { out.append(reinterpret_cast<const char*>(&v), sizeof v); }

template <class A>
void put(std::string& out, const A& a) {
  using T = std::decay_t<A>;
  if constexpr (std::is_same_v<T, std::string_view> || std::is_same_v<T, std::string> ||
                std::is_same_v<T, const char*>) {
    const std::string_view s(a);
    put_u32(out, static_cast<std::uint32_t>(s.size()));
    out.append(s);
  } else if constexpr (std::is_same_v<T, BenchResult>) {
    static_assert(std::is_trivially_copyable_v<BenchResult>);
    out.append(reinterpret_cast<const char*>(&a), sizeof a);
  } else if constexpr (std::is_enum_v<T> || std::is_integral_v<T>) {
    put_u64(out, static_cast<std::uint64_t>(a));
  } else {
    // A time point or a duration, in its clock's ticks.
    if constexpr (requires { a.time_since_epoch(); }) {
      put_u64(out, static_cast<std::uint64_t>(
                       std::chrono::duration_cast<std::chrono::nanoseconds>(a.time_since_epoch()).count()));
    } else {
      put_u64(out, static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(a).count()));
    }
  }
}

// Reads one frame's arguments; once something is missing, every later
// read gives a zero value and ok() is false.
class Reader {
 public:
  explicit Reader(std::string_view body) : rest_(body) {}
  bool ok() const { return ok_ && rest_.empty(); }

  template <class T>
  T get() {
    if constexpr (std::is_same_v<T, std::string_view>) {
      const auto n = raw<std::uint32_t>();
      if (!ok_ || rest_.size() < n) return fail<std::string_view>();
      const std::string_view s = rest_.substr(0, n);
      rest_.remove_prefix(n);
      return s;
    } else if constexpr (std::is_same_v<T, BenchResult>) {
      return raw<BenchResult>();
    } else if constexpr (std::is_enum_v<T> || std::is_integral_v<T>) {
      return static_cast<T>(raw<std::uint64_t>());
    } else if constexpr (requires { typename T::clock; }) {
      return T(std::chrono::duration_cast<typename T::duration>(
          std::chrono::nanoseconds(static_cast<std::int64_t>(raw<std::uint64_t>()))));
    } else {
      return std::chrono::duration_cast<T>(std::chrono::nanoseconds(static_cast<std::int64_t>(raw<std::uint64_t>())));
    }
  }

 private:
  template <class T>
  T raw() {
    T v{};
    if (rest_.size() < sizeof v) return fail<T>();
    std::memcpy(&v, rest_.data(), sizeof v);
    rest_.remove_prefix(sizeof v);
    return v;
  }
  template <class T>
  T fail() {
    ok_ = false;
    rest_ = {};
    return T{};
  }

  std::string_view rest_;
  bool ok_ = true;
};

// The parameter types of a member function of Listeners.
template <class F>
struct Params;
template <class... A>
struct Params<void (Listeners::*)(A...)> {
  using Tuple = std::tuple<std::decay_t<A>...>;
};

// Decodes the arguments of `fn` from `r` and calls it on `l`; false, and
// no call, when the frame does not hold them.
template <auto Fn>
bool deliver(Listeners& l, Reader& r) {
  using Tuple = typename Params<decltype(Fn)>::Tuple;
  // A braced list reads the arguments in their order.
  const Tuple args = [&]<std::size_t... I>(std::index_sequence<I...>) {
    return Tuple{r.template get<std::tuple_element_t<I, Tuple>>()...};
  }
  (std::make_index_sequence<std::tuple_size_v<Tuple>>{});
  if (!r.ok()) return false;
  std::apply([&](const auto&... a) { (l.*Fn)(a...); }, args);
  return true;
}

}  // namespace wire

// The writing end, in the tests' process: each event is one frame, written
// whole before the call returns (the supervisor reads as it goes, so a
// full pipe only waits). A failed write is not retried: the supervisor is
// gone, and the process ends with the next write that raises SIGPIPE or
// when the supervisor's death signal comes.
//
// A frame is sent only once the supervisor has read what the tests wrote
// on `output` (the pipe that is their standard output) before it, so that
// the supervisor can put their output among the events in the order it
// came (supervisor.cpp). While nothing was printed that costs one ioctl.
//
// Only the process that made it speaks: a copy that a test forked without
// exec, and that comes back into the framework (it returns from the test,
// logs, or reaches the run's end), would send the events of a second run
// into the same pipe. It ends at its first event instead, quietly, with
// status 0, and the run is the original process's.
class EventPipe {
 public:
  EventPipe(int fd, int output) : fd_(fd), output_(output), owner_(::getpid()) {}

  // Whether this is the process that made the pipe, not a forked copy.
  bool in_owner() const noexcept { return ::getpid() == owner_; }

  // `event(e)(args...)`: sends `e` with its arguments.
  auto event(WireEvent e) {
    return [this, e](const auto&... args) { send(e, args...); };
  }

  template <class... A>
  void send(WireEvent event, const A&... args) {
    if (!in_owner()) _exit(0);
    wait_for_output_read();
    frame_.assign(4, '\0');
    frame_.push_back(static_cast<char>(event));
    (wire::put(frame_, args), ...);
    const auto len = static_cast<std::uint32_t>(frame_.size() - 4);
    std::memcpy(frame_.data(), &len, sizeof len);
    std::size_t done = 0;
    while (done < frame_.size()) {
      const ssize_t n = ::write(fd_, frame_.data() + done, frame_.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      done += static_cast<std::size_t>(n);
    }
  }

 private:
  void wait_for_output_read() const {
    long pause_ns = 10'000;
    int unread = 0;
    while (output_ >= 0 && ::ioctl(output_, FIONREAD, &unread) == 0 && unread > 0) {
      timespec pause_for{0, pause_ns};
      nanosleep(&pause_for, nullptr);
      pause_ns = std::min(pause_ns * 2, 1'000'000L);
    }
  }

  int fd_;
  int output_;
  pid_t owner_;
  std::string frame_;
};

}  // namespace testkit::detail
