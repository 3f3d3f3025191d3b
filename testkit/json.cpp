/*
 * Turns the calls of a running test program into JSON lines on `out_`. The same calls go to a
 * TextReport, whose printed text comes back through Output::write and leaves as "output" events.
 * `running_` holds what has started and not ended, by depth, and `held_` the finished subtests
 * whose end events wait for their top-level test. While the run goes well, lines are built in a
 * string and sent by emit; at an abandoned end the same templates write straight to a descriptor
 * from what those two lists hold.
 */
#include "testkit/json.hpp"

#include <utility>

#include "base/numtext.hpp"
#include "testkit/encode.hpp"
#include "testkit/fdwrite.hpp"

namespace testkit::detail {
namespace {

// A pass leaves the switch, so the last return also gives a value outside the three cases a word.
std::string_view event_word(Status s) {
  switch (s) {
    case Status::kFail: return "fail";
    case Status::kSkip: return "skip";
    case Status::kPass: break;
  }
  return "pass";
}

// `{"time":"...","event":"<event>"` and `,"test":"<test>"` unless empty.
template <class W>
void put_head(W& w, std::string_view event, std::string_view test) {
  // The time is that of writing. A subtest's end event that waited in `held_` therefore bears the
  // later moment it was let out, and its own duration stands in "elapsed".
  char time[kEncodeBuffer];
  w.put("{\"time\":\"");
  w.put(std::string_view(time, format_utc(time, wall_clock_ns(), 6, true)));
  w.put("\",\"event\":\"");
  w.put(event);
  w.put('"');
  // The object is left open here: the caller adds its fields and the closing brace. The test's
  // name is escaped because it may hold quotes or backslashes, while the event words are plain
  // literals.
  if (!test.empty()) {
    w.put(",\"test\":\"");
    put_json_text(w, test);
    w.put('"');
  }
}

template <class W>
void put_elapsed(W& w, std::chrono::nanoseconds d) {
  char secs[kEncodeBuffer];
  w.put(",\"elapsed\":");
  w.put(std::string_view(secs, format_seconds(secs, d.count(), 6)));
}

// A template, so that end_line can fill a string with it and run_abandoned can send the same bytes
// through an FdWriter without growing a string.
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

// The text report's last lines, as output events.
class SafeOutput final : public SafeTextSink {
 public:
  explicit SafeOutput(int fd) : w_(fd) {}
  // Leaves the "output" string open, so that a line may come in several calls of put; end closes
  // the string and the object. The order begin, put, end must hold for the JSON to be well formed.
  void begin(std::string_view test) noexcept override {
    put_head(w_, "output", test);
    w_.put(",\"output\":\"");
  }
  void put(std::string_view text) noexcept override { put_json_text(w_, text); }
  void end() noexcept override { w_.put("\"}\n"); }

 private:
  FdWriter w_;
};

}  // namespace

// `output_` is declared before `text_` and so is built first, which matters because `text_` is
// handed it as its sink.
JsonReport::JsonReport(std::FILE* out, std::FILE* err, bool verbose, std::string import_path, Platform platform)
    : out_(out), output_(*this, err), text_(output_, verbose, std::move(import_path), std::move(platform)) {}

// Cuts the text after each line feed and keeps the line feed in the event: "a\nb" gives two
// events, "a\n" and "b". Empty text gives none.
void JsonReport::Output::write(std::string_view test, std::string_view text) {
  while (!text.empty()) {
    const std::size_t eol = text.find('\n');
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

void JsonReport::Output::warn(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), err_);
  std::fflush(err_);
}

// The flush leaves nothing of the line in the stream's buffer, so it stays ahead of what
// run_abandoned later writes directly to a descriptor.
void JsonReport::emit(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), out_);
  std::fflush(out_);
}

void JsonReport::started(int depth, std::string_view name) {
  // Drops what stood at this depth or deeper, so the new entry lands at index `depth`. With TestA
  // and TestA/x listed, starting TestA/y at depth 1 leaves TestA and TestA/y.
  running_.resize(static_cast<std::size_t>(depth < 0 ? 0 : depth));
  running_.push_back({std::string(name), std::chrono::steady_clock::now()});
  emit(plain_line("run", name));
}

void JsonReport::ended(std::string_view name, Status status, std::chrono::nanoseconds elapsed) {
  // The subtests' events go out first, in the order they were held, and the list is emptied for
  // the next top-level test.
  for (const Ended& e : held_) emit(end_line(event_word(e.status), e.name, e.elapsed));
  held_.clear();
  emit(end_line(event_word(status), name, elapsed));
}

void JsonReport::run_started(std::chrono::system_clock::time_point) {
  run_start_ = std::chrono::steady_clock::now();
  emit(plain_line("start", {}));
}

void JsonReport::test_started(int depth, std::string_view name) {
  // Comes before the text report's call, so that "run" precedes the output events about the same
  // test.
  started(depth, name);
  text_.test_started(depth, name);
}

void JsonReport::message(int depth, std::string_view file, std::uint_least32_t line, std::string_view text,
                         MessageKind kind) {
  // Has no event of its own: what the text report prints for it returns through Output::write. The
  // other handlers that merely forward work the same way.
  text_.message(depth, file, line, text, kind);
}

void JsonReport::example_output(std::string_view got) { text_.example_output(got); }

void JsonReport::test_finished(int depth, std::string_view name, Status status, std::chrono::nanoseconds elapsed) {
  // The text report goes first, so the lines it prints here stand before the test's end event.
  text_.test_finished(depth, name, status, elapsed);
  // From here the test no longer counts as running; otherwise run_abandoned would end a held
  // subtest twice, once from `held_` and once as failed.
  running_.resize(static_cast<std::size_t>(depth < 0 ? 0 : depth));
  if (depth > 0) {
    held_.push_back({std::string(name), status, elapsed});
  } else {
    ended(name, status, elapsed);
  }
}

void JsonReport::example_finished(std::string_view name, bool passed, std::chrono::nanoseconds elapsed,
                                  std::string_view got, std::string_view want) {
  text_.example_finished(name, passed, elapsed, got, want);
  running_.clear();
  ended(name, passed ? Status::kPass : Status::kFail, elapsed);
}

void JsonReport::bench_started(std::string_view name) {
  started(0, name);
  text_.bench_started(name);
}

void JsonReport::bench_measuring(std::string_view name, std::size_t width) { text_.bench_measuring(name, width); }

void JsonReport::bench_result(std::string_view name, std::size_t width, const BenchResult& result) {
  text_.bench_result(name, width, result);
  // Whole division, rounding down: 7 allocations in 2 iterations give 3. With no iterations the
  // answer is 0 instead of a division by zero.
  const auto per_op = [&](std::uint64_t total) {
    return result.n > 0 ? total / static_cast<std::uint64_t>(result.n) : 0;
  };
  // Unlike the counts, the time keeps its fraction: 1001 ns over 2 iterations is 500.5.
  const double ns = result.n > 0 ? static_cast<double>(result.elapsed.count()) / static_cast<double>(result.n) : 0.0;
  char number[base::numtext::kMaxDoubleText];
  std::string line;
  StringWriter w(line);
  put_head(w, "bench", name);
  line += base::format(",\"n\":%d,\"ns_per_op\":", result.n);
  line.append(number, base::numtext::write_double(number, ns));
  line += base::format(",\"bytes_per_op\":%d,\"allocs_per_op\":%d}\n",
                       static_cast<std::int64_t>(per_op(result.alloc_bytes)),
                       static_cast<std::int64_t>(per_op(result.allocs)));
  emit(line);
}

void JsonReport::bench_failed(std::string_view name) { text_.bench_failed(name); }

void JsonReport::bench_skipped(std::string_view name) { text_.bench_skipped(name); }

void JsonReport::bench_finished(Status status) {
  text_.bench_finished(status);
  // The call brings no name, so the name and start come from the entry bench_started made; without
  // one there is nothing to end.
  if (running_.empty()) return;
  // Taken out before the clear, which would destroy the name that is still needed below.
  const Running bench = std::move(running_.front());
  running_.clear();
  ended(bench.name, status, std::chrono::steady_clock::now() - bench.start);
}

void JsonReport::shuffle_seed(std::int64_t seed) { text_.shuffle_seed(seed); }

void JsonReport::no_tests_to_run() { text_.no_tests_to_run(); }

void JsonReport::run_finished(bool passed) {
  text_.run_finished(passed);
  // Measured once, so that the outcome and "end" report the same duration.
  const auto elapsed = std::chrono::steady_clock::now() - run_start_;
  emit(end_line(passed ? "pass" : "fail", {}, elapsed));
  emit(end_line("end", {}, elapsed));
}

void JsonReport::unfinished(int fd, std::chrono::steady_clock::time_point now) const noexcept {
  SafeOutput out(fd);
  text_.unfinished(out, now);
}

void JsonReport::run_abandoned(const Abandonment& how) noexcept {
  FdWriter w(how.out_fd);
  for (const Ended& e : held_) put_end_event(w, event_word(e.status), e.name, e.elapsed);
  const auto now = std::chrono::steady_clock::now();
  // The test comes before the decrement, so an empty list is skipped and the unsigned index never
  // wraps inside the loop; two entries are visited as 1, then 0.
  for (std::size_t i = running_.size(); i-- > 0;) put_end_event(w, "fail", running_[i].name, now - running_[i].start);
  put_end_event(w, "fail", {}, now - run_start_);
  put_end_event(w, "end", {}, now - run_start_);
}

}  // namespace testkit::detail
