/*
 * Writes the run as a stream of JSON objects, one per line, as the events arrive. The text report
 * comes in through output_ and leaves as "output" events, while results of subtests wait in held_
 * until their top-level test ends. In normal running each line is built as a string and passes
 * through emit(). An abandoned run goes past stdio: on_run_abandoned() and the LastOutput sink
 * write to a file descriptor, using the same templates for the line format.
 */
#include "testkit/supervisor/json.hpp"

#include <utility>

#include "base/numtext.hpp"
#include "testkit/shared/encode.hpp"
#include "testkit/supervisor/reports.hpp"

namespace testkit::detail {
namespace {

std::string_view event_word(Status s) { return status_word(s, true); }

// `{"time":"...","event":"<event>"` and `,"test":"<test>"` unless empty.
template <class W>
void put_head(W& w, std::string_view event, std::string_view test) {
  // The object is left open for the caller to add fields and close. The time is read as the line
  // is made, so a held subtest result carries the moment of its release, not of its finish.
  char time[kEncodeBuffer];
  w.put("{\"time\":\"");
  w.put(std::string_view(time, format_utc(time, wall_clock_ns(), 6, true)));
  w.put("\",\"event\":\"");
  w.put(event);
  w.put('"');
  if (!test.empty()) {
    w.put(",\"test\":\"");
    put_json_text(w, test);
    w.put('"');
  }
}

// W is a StringWriter for normal lines and an FdWriter at an abandoned end, so both give the same
// text.
template <class W>
void put_elapsed(W& w, std::chrono::nanoseconds d) {
  char secs[kEncodeBuffer];
  w.put(",\"elapsed\":");
  w.put(std::string_view(secs, format_seconds(secs, d.count(), 6)));
}

template <class W>
void put_end_event(W& w, std::string_view event, std::string_view test, std::chrono::nanoseconds elapsed) {
  put_head(w, event, test);
  put_elapsed(w, elapsed);
  w.put("}\n");
}

std::string end_line(std::string_view event, std::string_view test, std::chrono::nanoseconds elapsed) {
  std::string line;
  StringWriter w(line);
  put_end_event(w, event, test, elapsed);
  return line;
}

std::string plain_line(std::string_view event, std::string_view test) {
  std::string line;
  StringWriter w(line);
  put_head(w, event, test);
  w.put("}\n");
  return line;
}

}  // namespace

JsonReport::JsonReport(std::FILE* out) : out_(out), output_(*this) {}

void JsonReport::Output::write(std::string_view test, std::string_view text) {
  while (!text.empty()) {
    const std::size_t eol = text.find('\n');
    // Each event carries at most one line, with its line feed: "a\nb" becomes two events, "a\n"
    // and "b", and empty text gives none.
    const std::size_t len = eol == std::string_view::npos ? text.size() : eol + 1;
    std::string line;
    StringWriter w(line);
    put_head(w, "output", test);
    w.put(",\"output\":\"");
    put_json_text(w, text.substr(0, len));
    w.put("\"}\n");
    json_.emit(line);
    text.remove_prefix(len);
  }
}

// begin() opens the object and its string, put() may then add text several times, and end() closes
// both; out of that order the line is not valid JSON.
void JsonReport::LastOutput::begin(std::string_view test) noexcept {
  put_head(writer, "output", test);
  writer.put(",\"output\":\"");
}

void JsonReport::LastOutput::put(std::string_view text) noexcept { put_json_text(writer, text); }

void JsonReport::LastOutput::end() noexcept {
  writer.put("\"}\n");
  writer.flush();
}

SafeTextSink* JsonReport::last_text_sink(int fd) const noexcept {
  // The one sink is a member, so nothing is allocated here, but a later call redirects the sink an
  // earlier call returned.
  last_.writer.retarget(fd);
  return &last_;
}

void JsonReport::emit(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), out_);
  // Flushing after each line leaves nothing in the stdio buffer that an abandoned end, which
  // writes straight to a descriptor, would overtake.
  std::fflush(out_);
}

void JsonReport::ended(std::string_view name, Status status, std::chrono::nanoseconds elapsed) {
  // Subtest results go out in the order they finished, and the top-level result closes the group.
  for (const Ended& e : held_) emit(end_line(event_word(e.status), e.name, e.elapsed));
  held_.clear();
  emit(end_line(event_word(status), name, elapsed));
}

void JsonReport::on_run_started(std::chrono::system_clock::time_point) {
  run_start_ = run_start();
  emit(plain_line("start", {}));
}

void JsonReport::on_test_started(const RunningTest& test) { emit(plain_line("run", test.name)); }

void JsonReport::on_test_finished(const RunningTest& test, Status status, std::chrono::nanoseconds elapsed) {
  if (test.depth > 0) {
    held_.push_back({test.name, status, elapsed});
  } else {
    ended(test.name, status, elapsed);
  }
}

void JsonReport::on_example_finished(const RunningTest& example, bool passed, std::chrono::nanoseconds elapsed,
                                     std::string_view, std::string_view) {
  ended(example.name, passed ? Status::kPass : Status::kFail, elapsed);
}

void JsonReport::on_bench_started(const RunningTest& bench) { emit(plain_line("run", bench.name)); }

void JsonReport::on_bench_result(std::string_view, std::size_t, const BenchResult& result) {
  // Whole-number division drops the remainder: 1000 bytes over 3 iterations give 333. Zero
  // iterations give 0 instead of a division by zero.
  const auto per_op = [&](std::uint64_t total) {
    return result.n > 0 ? total / static_cast<std::uint64_t>(result.n) : 0;
  };
  const double ns = result.n > 0 ? static_cast<double>(result.elapsed.count()) / static_cast<double>(result.n) : 0.0;
  char number[base::numtext::kMaxDoubleText];
  std::string line;
  StringWriter w(line);
  put_head(w, "bench", running().empty() ? std::string_view() : std::string_view(running().front().name));
  // Appending to line directly beside w relies on StringWriter holding nothing back, or the fields
  // would come out of order.
  line += base::format(",\"procs\":%d,\"n\":%d,\"ns_per_op\":", result.procs, result.n);
  line.append(number, base::numtext::write_double(number, ns));
  line += base::format(",\"bytes_per_op\":%d,\"allocs_per_op\":%d}\n",
                       static_cast<std::int64_t>(per_op(result.alloc_bytes)),
                       static_cast<std::int64_t>(per_op(result.allocs)));
  emit(line);
}

void JsonReport::on_bench_finished(const RunningTest& bench, Status status) {
  ended(bench.name, status, Clock::now() - bench.start);
}

void JsonReport::on_run_finished(bool passed) {
  const auto elapsed = Clock::now() - run_start_;
  // A result without a test name is the verdict on the whole run; the "end" event follows it with
  // the same elapsed time.
  emit(end_line(passed ? "pass" : "fail", {}, elapsed));
  emit(end_line("end", {}, elapsed));
}

void JsonReport::on_run_abandoned(const Abandonment& how) noexcept {
  FdWriter w(how.out_fd);
  // held_ is read but not cleared, since freeing its strings is not async-signal-safe. These
  // subtests had finished, so they keep their own status and time.
  for (const Ended& e : held_) put_end_event(w, event_word(e.status), e.name, e.elapsed);
  const std::vector<RunningTest>& tests = running();
  // Goes from the innermost test outwards, so a subtest's failure precedes its parent's: with two
  // running, index 1 and then 0. Each time is counted up to how.at, not to the moment of writing.
  for (std::size_t i = tests.size(); i-- > 0;) put_end_event(w, "fail", tests[i].name, how.at - tests[i].start);
  put_end_event(w, "fail", {}, how.at - run_start_);
  put_end_event(w, "end", {}, how.at - run_start_);
}

base::Result<std::unique_ptr<ListenerBase>> make_json_report(const ReportSetup& setup) {
  return std::unique_ptr<ListenerBase>(new JsonReport(setup.out));
}

}  // namespace testkit::detail
