// The events of a run, stated once.
//
// Listeners (listener.hpp) declares, forwards and delivers each event from
// this list, and the pipe between the tests' process and its supervisor
// (wire.hpp) names and decodes each by it, so that an event added here is
// carried everywhere or fails to build. What each event means, and what a
// listener hears of it, is said at ListenerBase's events.
//
// X(name, parameters, arguments, text_first, then):
//   text_first  the text report renders it before the other listeners hear
//               it (so that the text of an event comes before its end);
//               false for a start, which they hear first (so that what they
//               say of the start comes first);
//   then        what Listeners' own running list does with it, inside the
//               delivery.
#pragma once

// clang-format off
#define TESTKIT_EVENTS(X)                                                                                            \
  X(run_started, (std::chrono::system_clock::time_point wall, Clock::time_point start), (wall, start), false,        \
    ((void)0))                                                                                                         \
  X(test_started, (int depth, std::string_view name, Clock::time_point start), (depth, name, start), false,         \
    (stack_.enter(depth, name, start, RunningTest::Kind::kTest)))                                                     \
  X(message, (int depth, std::string_view file, std::uint_least32_t line, std::string_view text, MessageKind kind), \
    (depth, file, line, text, kind), true, ((void)0))                                                                \
  X(test_finished, (int depth, std::string_view name, Status status, std::chrono::nanoseconds elapsed),              \
    (depth, name, status, elapsed), true, (stack_.leave(depth)))                                                     \
  X(example_started, (std::string_view name, Clock::time_point start), (name, start), false,                        \
    (stack_.enter(0, name, start, RunningTest::Kind::kExample)))                                                      \
  X(example_finished, (std::string_view name, bool passed, std::chrono::nanoseconds elapsed, std::string_view got,  \
                       std::string_view want),                                                                       \
    (name, passed, elapsed, got, want), true, (stack_.leave(0)))                                                     \
  X(example_output, (std::string_view got), (got), true, ((void)0))                                                 \
  X(bench_started, (std::string_view name, Clock::time_point start), (name, start), false,                          \
    (stack_.enter(0, name, start, RunningTest::Kind::kBenchmark)))                                                    \
  X(bench_measuring, (std::string_view name, std::size_t width), (name, width), true, ((void)0))                    \
  X(bench_result, (std::string_view name, std::size_t width, const BenchResult& result), (name, width, result),     \
    true, ((void)0))                                                                                                 \
  X(bench_failed, (std::string_view name), (name), true, ((void)0))                                                 \
  X(bench_skipped, (std::string_view name), (name), true, ((void)0))                                                \
  X(bench_finished, (Status status), (status), true, (stack_.leave(0)))                                             \
  X(shuffle_seed, (std::int64_t seed), (seed), true, ((void)0))                                                     \
  X(test_output, (std::string_view text), (text), true, ((void)0))                                                  \
  X(no_tests_to_run, (), (), true, ((void)0))                                                                       \
  X(listed, (std::string_view name), (name), true, ((void)0))                                                       \
  X(list_finished, (), (), true, ((void)0))                                                                         \
  X(run_finished, (bool passed), (passed), true, ((void)0))
// clang-format on
