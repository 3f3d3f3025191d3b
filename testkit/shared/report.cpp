/*
 * Writes the progress and results of tests, examples and benchmarks as text to a TextSink. Outside
 * verbose mode, messages wait in held_, one list per nesting depth. A failing test puts its result
 * line and its list into its parent's list, indented one step further, or writes them out at depth
 * 0; a test that did not fail has its list dropped. render_unfinished() reads the same lists,
 * together with running(), to show the tests that were still under way.
 */
#include "testkit/shared/report.hpp"

#include <atomic>
#include <cmath>
#include <utility>

#include "base/fmt.hpp"
#include "testkit/shared/encode.hpp"
#include "testkit/shared/fdwrite.hpp"

namespace testkit::detail {
namespace {

// The report's own texts.
constexpr std::string_view kRunPrefix = "=== RUN   ";
constexpr std::string_view kNoTests = "testing: warning: no tests to run\n";
constexpr std::string_view kPass = "PASS\n";
constexpr std::string_view kFail = "FAIL\n";

// "(0.00s)": seconds with two decimals, as every report of a duration
// rounds them (encode.hpp's format_seconds).
std::string seconds_text(std::chrono::nanoseconds d) {
  char buf[kEncodeBuffer];
  // format_seconds() fills buf and returns the length. buf is passed as a pointer, so the
  // characters are copied only after they are written.
  std::string out(buf, format_seconds(buf, d.count(), 2));
  out += 's';
  return out;
}

std::string result_line(std::string_view status, std::string_view name, std::chrono::nanoseconds d) {
  return base::format("--- %s: %s (%s)\n", status, name, seconds_text(d));
}

// Every line of `text` (which ends in a line feed) indented by four spaces.
std::string indented(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 16);
  // Carries over the characters so that an indent is added only when a line really begins; a final
  // line feed adds no stray spaces after it. Blank lines inside the text are indented too.
  bool line_start = true;
  for (const char c : text) {
    if (line_start) out += "    ";
    out += c;
    line_start = c == '\n';
  }
  return out;
}

// Counts bytes, and a name longer than `width` is kept whole.
std::string padded(std::string_view name, std::size_t width) {
  std::string out(name);
  if (out.size() < width) out.append(width - out.size(), ' ');
  return out;
}

}  // namespace

std::string format_message(std::string_view file, std::uint_least32_t line, std::string_view text) {
  std::string out = base::format("    %s:%d: ", file, line);
  // Drops one final line feed, so "a" and "a\n" print alike. Later lines are indented by eight
  // spaces: "a\nb" at x.cpp:7 becomes "    x.cpp:7: a" and then "        b".
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  for (const char c : text) {
    out += c;
    if (c == '\n') out += "        ";
  }
  out += '\n';
  return out;
}

std::string format_ns_per_op(double x) {
  const double y = std::fabs(x);
  const char* format = "%18.7f";
  if (y == 0 || y >= 999.95) {
    format = "%10.0f";
  } else if (y >= 99.995) {
    format = "%12.1f";
  } else if (y >= 9.9995) {
    format = "%13.2f";
  } else if (y >= 0.99995) {
    format = "%14.3f";
  } else if (y >= 0.099995) {
    format = "%15.4f";
  } else if (y >= 0.0099995) {
    format = "%16.5f";
  } else if (y >= 0.00099995) {
    format = "%17.6f";
  }
  // Room for the largest double, which has 309 digits before the decimal point, with a sign.
  char buf[400];
  std::snprintf(buf, sizeof buf, format, x);
  return buf;
}

std::string format_bench_result(const BenchResult& r) {
  char buf[128];
  std::snprintf(buf, sizeof buf, "%8lld", static_cast<long long>(r.n));
  std::string out = buf;
  // 1000 iterations in 2,500,000 ns give 2500 ns/op. With no iterations the result is 0 instead of
  // a division by zero.
  const double ns = r.n > 0 ? static_cast<double>(r.elapsed.count()) / static_cast<double>(r.n) : 0.0;
  out += '\t';
  out += format_ns_per_op(ns);
  out += " ns/op";
  if (r.bytes_per_op > 0 && r.n > 0 && r.elapsed.count() > 0) {
    // A megabyte is 10^6 bytes here: 1000 bytes per operation over 2000 operations is 2 MB, and in
    // half a second that is 4 MB/s. The elapsed time was checked above because it is the divisor.
    const double mb = static_cast<double>(r.bytes_per_op) * static_cast<double>(r.n) / 1e6;
    const double mbs = mb / std::chrono::duration<double>(r.elapsed).count();
    if (mbs != 0) {
      std::snprintf(buf, sizeof buf, "\t%7.2f MB/s", mbs);
      out += buf;
    }
  }
  if (r.show_memory) {
    const auto per_op = [&](std::uint64_t total) {
      // Whole-number division rounds down, so 1999 allocations over 1000 iterations show as 1 per
      // operation.
      return r.n > 0 ? static_cast<long long>(total / static_cast<std::uint64_t>(r.n)) : 0LL;
    };
    std::snprintf(buf, sizeof buf, "\t%8lld B/op\t%8lld allocs/op", per_op(r.alloc_bytes), per_op(r.allocs));
    out += buf;
  }
  return out;
}

void FileTextSink::write(std::string_view, std::string_view text) { std::fwrite(text.data(), 1, text.size(), out_); }

void FileTextSink::warn(std::string_view text) {
  // A sink without an error stream drops warnings.
  if (!err_) return;
  std::fwrite(text.data(), 1, text.size(), err_);
  std::fflush(err_);
}

void FileTextSink::flush() { std::fflush(out_); }

void TextTee::write(std::string_view test, std::string_view text) {
  for (TextSink* s : sinks_) s->write(test, text);
}

// Unlike write(), this prints to the tee's own err_ before passing the text on. A FileTextSink
// among the sinks that has an error stream of its own prints the warning as well.
void TextTee::warn(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), err_);
  std::fflush(err_);
  for (TextSink* s : sinks_) s->warn(text);
}

void TextTee::flush() {
  for (TextSink* s : sinks_) s->flush();
}

// Reuses the member last_, so the pointer stays owned by this object and a later call with another
// descriptor redirects what an earlier caller holds.
SafeTextSink* TextOutput::last_text_sink(int fd) const noexcept {
  last_.writer.retarget(fd);
  return &last_;
}

// sink_ is read from own_sink_, and members are initialized in the order of their declaration, so
// own_sink_ has to be declared before sink_.
TextReport::TextReport(std::FILE* out, std::FILE* err, bool verbose, std::string import_path, Platform platform)
    : own_sink_(std::make_unique<FileTextSink>(out, err)),
      sink_(own_sink_.get()),
      verbose_(verbose),
      import_path_(std::move(import_path)),
      platform_(std::move(platform)) {}

// The sink is borrowed and must outlive the report.
TextReport::TextReport(TextSink& sink, bool verbose, std::string import_path, Platform platform)
    : sink_(&sink), verbose_(verbose), import_path_(std::move(import_path)), platform_(std::move(platform)) {}

void TextReport::write(std::string_view test, std::string_view text) { sink_->write(test, text); }

// Adds empty lists up to `depth`. Growing held_ can move the lists, so a returned reference must
// not be kept across a call with a greater depth.
std::vector<TextReport::Piece>& TextReport::held(std::size_t depth) {
  if (held_.size() <= depth) held_.resize(depth + 1);
  return held_[depth];
}

// The outermost running entry, to which the benchmark lines are attributed even when they print
// another name; empty when nothing runs.
std::string_view TextReport::subject() const {
  return running().empty() ? std::string_view() : std::string_view(running().front().name);
}

// Each level adds four spaces on the way up. A failure at depth 2 enters held(1) with four, moves
// to held(0) with eight when its parent fails, and is written when the outermost test fails.
void TextReport::emit(std::size_t depth, std::string_view test, std::string_view text) {
  if (depth == 0) {
    write(test, text);
  } else {
    held(depth - 1).push_back({std::string(test), indented(text)});
  }
}

// Takes the pieces by value, since the loop appends to held_ and must not walk a list stored
// there.
void TextReport::emit(std::size_t depth, std::vector<Piece> pieces) {
  for (Piece& p : pieces) {
    if (depth == 0) {
      write(p.test, p.text);
    } else {
      held(depth - 1).push_back({std::move(p.test), indented(p.text)});
    }
  }
}

void TextReport::on_test_started(const RunningTest& test) {
  if (verbose_) write(test.name, base::format("%s%s\n", kRunPrefix, test.name));
  // Cuts away lists left at this depth or deeper and keeps those of the ancestors; the new empty
  // list then has the index test.depth.
  held_.resize(static_cast<std::size_t>(test.depth));
  held_.emplace_back();
  // Unfinished tests may be reported straight to a file descriptor, past stdio's buffer. Text
  // still in that buffer would come out after the last words or be lost, hence the flush at the
  // end of the events.
  sink_->flush();
}

void TextReport::on_message(int depth, std::string_view file, std::uint_least32_t line, std::string_view text,
                            MessageKind) {
  const auto d = static_cast<std::size_t>(depth);
  // Falls back to an empty name when `depth` has no running test.
  const std::string name = d < running().size() ? running()[d].name : std::string();
  std::string m = format_message(file, line, text);
  if (verbose_) {
    write(name, m);
  } else {
    held(d).push_back({name, std::move(m)});
  }
  sink_->flush();
}

void TextReport::on_test_finished(const RunningTest& test, Status status, std::chrono::nanoseconds elapsed) {
  const auto d = static_cast<std::size_t>(test.depth);
  // Moved out first, because the resize below destroys the list at this depth.
  std::vector<Piece> own = std::exchange(held(d), {});
  held_.resize(d);
  // Also drops what finished children passed up, so outside verbose mode a nested failure is shown
  // only if all its ancestors fail too.
  if (status != Status::kFail && !verbose_) return;
  emit(d, test.name, result_line(status_word(status), test.name, elapsed));
  emit(d, std::move(own));
  sink_->flush();
}

void TextReport::on_example_finished(const RunningTest& example, bool passed, std::chrono::nanoseconds elapsed,
                                     std::string_view got, std::string_view want) {
  // The output held by on_example_output() is for an example that never finishes; here `got`
  // arrives as an argument, and keeping both would show it twice.
  held_.clear();
  const std::string& name = example.name;
  if (!passed) {
    write(name, result_line("FAIL", name, elapsed) + base::format("got:\n%s\nwant:\n%s\n", got, want));
  } else if (verbose_) {
    write(name, result_line("PASS", name, elapsed));
  }
  sink_->flush();
}

// Held like a message, so that the example's last words show it under its
// result line; at once in verbose mode.
void TextReport::on_example_output(const RunningTest& example, std::string_view got) {
  std::string text = base::format("got:\n%s\n", got);
  if (verbose_) {
    write(example.name, text);
  } else {
    held(0).push_back({example.name, std::move(text)});
  }
  sink_->flush();
}

// Called from both on_bench_started() and on_bench_measuring(); the flag lets only the first call
// write.
void TextReport::header_once() {
  if (header_done_) return;
  header_done_ = true;
  std::string h = base::format("goos: %s\ngoarch: %s\n", platform_.os, platform_.arch);
  if (!import_path_.empty()) h += base::format("pkg: %s\n", import_path_);
  if (!platform_.cpu.empty()) h += base::format("cpu: %s\n", platform_.cpu);
  write({}, h);
}

void TextReport::on_bench_started(const RunningTest& bench) {
  held_.assign(1, {});
  // render_unfinished() names a benchmark by measured_, so it is set even before a measurement
  // starts.
  measured_ = bench.name;
  if (verbose_) {
    header_once();
    write(bench.name, base::format("%s\n", bench.name));
  }
  sink_->flush();
}

void TextReport::on_bench_measuring(std::string_view name, std::size_t width) {
  // Outside verbose mode the name goes out before the measurement, so that
  // a long one shows what is running.
  measured_ = std::string(name);
  if (verbose_) return;
  header_once();
  // Leaves the line open after the tab, for on_bench_result() to complete.
  write(subject(), padded(name, width) + "\t");
  sink_->flush();
}

void TextReport::on_bench_result(std::string_view name, std::size_t width, const BenchResult& result) {
  // In verbose mode on_bench_measuring() wrote no name, so the whole line is built here.
  std::string line = verbose_ ? padded(name, width) + "\t" : std::string();
  line += format_bench_result(result);
  line += '\n';
  write(subject(), line);
  // Held messages follow the result under a heading of their own. Taking them out of held(0) also
  // keeps them from appearing again under the next result.
  if (std::vector<Piece> own = std::exchange(held(0), {}); !own.empty()) {
    write(subject(), base::format("--- BENCH: %s\n", name));
    emit(0, std::move(own));
  }
  sink_->flush();
}

void TextReport::on_bench_failed(std::string_view name) {
  write(subject(), base::format("--- FAIL: %s\n", name));
  emit(0, std::exchange(held(0), {}));
  sink_->flush();
}

void TextReport::on_bench_skipped(std::string_view name) {
  std::vector<Piece> own = std::exchange(held(0), {});
  // Outside verbose mode a skip prints nothing, and its messages are discarded by the exchange
  // above.
  if (verbose_) {
    write(subject(), base::format("--- SKIP: %s\n", name));
    emit(0, std::move(own));
  }
  sink_->flush();
}

void TextReport::on_bench_finished(const RunningTest&, Status) { held_.clear(); }

void TextReport::on_shuffle_seed(std::int64_t seed) {
  // Written as the option itself, so the same words given as arguments select this seed again.
  write({}, base::format("-test.shuffle %d\n", seed));
  sink_->flush();
}

// A test's own output is the test's, as it came: never held back with
// the framework's lines, and never indented.
void TextReport::on_test_output(const RunningTest* test, std::string_view text) {
  write(test ? std::string_view(test->name) : std::string_view(), text);
  sink_->flush();
}

void TextReport::on_no_tests_to_run() { sink_->warn(kNoTests); }

void TextReport::on_listed(std::string_view name) {
  write({}, base::format("%s\n", name));
  sink_->flush();
}

void TextReport::on_run_finished(bool passed) {
  write({}, passed ? kPass : kFail);
  sink_->flush();
}

namespace {

// The last words straight to a file descriptor.
class FdTextSink final : public SafeTextSink {
 public:
  explicit FdTextSink(int fd) : w_(fd) {}
  // A bare descriptor has no place for the test's name, so begin() and end() do nothing.
  void begin(std::string_view) noexcept override {}
  void put(std::string_view text) noexcept override { w_.put(text); }
  void end() noexcept override {}

 private:
  FdWriter w_;
};

void put_spaces(SafeTextSink& sink, std::size_t n) noexcept {
  constexpr std::string_view kSpaces = "                                ";
  // Sends slices of a constant, which needs no allocation. The loop ends with n at most
  // kSpaces.size(), so the final slice has exactly the length left, possibly zero.
  for (; n > kSpaces.size(); n -= kSpaces.size()) sink.put(kSpaces);
  sink.put(kSpaces.substr(0, n));
}

// Every line of `text`, each indented by `indent` and said to be about `test`.
void put_lines(SafeTextSink& sink, std::string_view test, std::string_view text, std::size_t indent) noexcept {
  while (!text.empty()) {
    const std::size_t eol = text.find('\n');
    // Includes the line feed when there is one; a last line without it is sent as it is, which
    // still empties `text` and ends the loop.
    const std::size_t len = eol == std::string_view::npos ? text.size() : eol + 1;
    sink.begin(test);
    put_spaces(sink, indent);
    sink.put(text.substr(0, len));
    sink.end();
    text.remove_prefix(len);
  }
}

}  // namespace

void TextReport::on_unfinished(int fd, Clock::time_point now) const noexcept {
  FdTextSink sink(fd);
  render_unfinished(sink, now);
}

// A test at depth d prints as its parent would have printed it when it
// finished: the result line and every line of its text indented by 4 * d.
void TextReport::render_unfinished(SafeTextSink& sink, Clock::time_point now) const noexcept {
  // Keeps the compiler from moving the reads below to before this point, which matters when this
  // runs in a signal handler that interrupted the thread changing these lists.
  std::atomic_signal_fence(std::memory_order_seq_cst);
  const std::vector<RunningTest>& tests = running();
  for (std::size_t d = 0; d < tests.size(); ++d) {
    const RunningTest& t = tests[d];
    const bool bench = t.kind == RunningTest::Kind::kBenchmark;
    const std::size_t indent = 4 * d;
    sink.begin(t.name);
    put_spaces(sink, indent);
    sink.put("--- FAIL: ");
    // A benchmark is shown by the name last measured and without a time, as on_bench_failed()
    // would print it.
    sink.put(bench ? std::string_view(measured_) : std::string_view(t.name));
    if (!bench) {
      char secs[kEncodeBuffer];
      sink.put(" (");
      sink.put({secs, format_seconds(secs, std::chrono::nanoseconds(now - t.start).count(), 2)});
      sink.put("s)");
    }
    sink.put("\n");
    sink.end();
    // Indexes held_ directly after a bounds check, because held() may grow the vector and so
    // allocate, and can't be called from a const method.
    if (d < held_.size()) {
      // Each piece keeps the name of its own test, so lines passed up by a finished child are
      // still attributed to that child. They already carry the child's indent, and this adds only
      // that of depth d.
      for (const Piece& p : held_[d]) put_lines(sink, p.test, p.text, indent);
    }
  }
}

}  // namespace testkit::detail
