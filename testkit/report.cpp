/*
 * Turns the events of a run into the text report and passes it piece by piece to a TextSink.
 * frames_ holds one frame for each running test, outermost first, or a single one for a benchmark.
 * Text that cannot go out yet waits in a frame: messages outside verbose mode, and the results of
 * subtests in either mode. When a test ends, its text is written, moves to its parent's frame one
 * indent deeper, or is dropped. The event methods hold a Busy while they work, and unfinished()
 * reads the frames only when none is held.
 */
#include "testkit/report.hpp"

#include <atomic>
#include <cmath>
#include <utility>

#include "base/fmt.hpp"
#include "testkit/encode.hpp"
#include "testkit/fdwrite.hpp"

namespace testkit::detail {
namespace {

// The report's own texts.
constexpr std::string_view kRunPrefix = "=== RUN   ";
constexpr std::string_view kNoTests = "testing: warning: no tests to run\n";
constexpr std::string_view kPass = "PASS\n";
constexpr std::string_view kFail = "FAIL\n";

std::string_view status_word(Status s) {
  switch (s) {
    case Status::kFail: return "FAIL";
    case Status::kSkip: return "SKIP";
    case Status::kPass: break;
  }
  return "PASS";
}

// "(0.00s)": seconds with two decimals.
std::string seconds_text(std::chrono::nanoseconds d) {
  // Large enough for any 64-bit count of nanoseconds, which is at most about 9.2e9 seconds.
  // 1,234,567,890 ns gives "1.23s".
  char buf[48];
  std::snprintf(buf, sizeof buf, "%.2fs", std::chrono::duration<double>(d).count());
  return buf;
}

std::string result_line(std::string_view status, std::string_view name, std::chrono::nanoseconds d) {
  return base::format("--- %s: %s (%s)\n", status, name, seconds_text(d));
}

// Every line of `text` (which ends in a line feed) indented by four spaces.
std::string indented(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 16);
  // The indent waits for the next character, so the final line feed is not followed by stray
  // spaces: "a\nb\n" becomes "    a\n    b\n". An empty line within the text gets its four spaces
  // too.
  bool line_start = true;
  for (const char c : text) {
    if (line_start) out += "    ";
    out += c;
    line_start = c == '\n';
  }
  return out;
}

std::string padded(std::string_view name, std::size_t width) {
  std::string out(name);
  if (out.size() < width) out.append(width - out.size(), ' ');
  return out;
}

}  // namespace

// The result ends in exactly one line feed of its own, whether or not `text` had one, which is the
// form indented() expects. Later lines are indented by eight spaces: "a\nb" at t.cpp:7 gives "
// t.cpp:7: a\n        b\n". Only one trailing line feed is dropped, so "a\n\n" keeps an empty
// line.
std::string format_message(std::string_view file, std::uint_least32_t line, std::string_view text) {
  std::string out = base::format("    %s:%d: ", file, line);
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  for (const char c : text) {
    out += c;
    if (c == '\n') out += "        ";
  }
  out += '\n';
  return out;
}

// Shows about four significant digits, and the widths leave ten columns before the decimal point
// in each format, so the figures line up. Each limit lies half a last digit below a power of ten,
// where rounding would add a digit: 99.995 goes to "%12.1f" and prints as 100.0, not 100.00.
// 12.3456 takes "%13.2f" and prints as 12.35. Zero gets no decimals.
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
  // The largest double has 309 digits before the point, so any finite value fits.
  char buf[400];
  std::snprintf(buf, sizeof buf, format, x);
  return buf;
}

std::string format_bench_result(const BenchResult& r) {
  char buf[128];
  std::snprintf(buf, sizeof buf, "%8lld", static_cast<long long>(r.n));
  std::string out = buf;
  const double ns = r.n > 0 ? static_cast<double>(r.elapsed.count()) / static_cast<double>(r.n) : 0.0;
  out += '\t';
  out += format_ns_per_op(ns);
  out += " ns/op";
  // A megabyte is 1e6 bytes here. With n = 1000, 1024 bytes per operation and 2,000,000 ns in all,
  // mb is 1.024 and the rate 1.024 / 0.002 = 512.00 MB/s, next to 2000 ns/op. An elapsed time of
  // zero would divide by zero, so the column is then left out.
  if (r.bytes_per_op > 0 && r.n > 0 && r.elapsed.count() > 0) {
    const double mb = static_cast<double>(r.bytes_per_op) * static_cast<double>(r.n) / 1e6;
    const double mbs = mb / std::chrono::duration<double>(r.elapsed).count();
    if (mbs != 0) {
      std::snprintf(buf, sizeof buf, "\t%7.2f MB/s", mbs);
      out += buf;
    }
  }
  if (r.show_memory) {
    // Whole-number division rounds down: 1999 allocations in 1000 iterations show as 1 allocs/op.
    // Without iterations the figure is 0.
    const auto per_op = [&](std::uint64_t total) {
      return r.n > 0 ? static_cast<long long>(total / static_cast<std::uint64_t>(r.n)) : 0LL;
    };
    std::snprintf(buf, sizeof buf, "\t%8lld B/op\t%8lld allocs/op", per_op(r.alloc_bytes), per_op(r.allocs));
    out += buf;
  }
  return out;
}

class TextReport::Busy {
 public:
  explicit Busy(volatile std::sig_atomic_t& flag) : flag_(flag) {
    // Counts up rather than setting a flag, so nested holders would work. The fences keep the
    // compiler from moving changes to the frames outside the marked stretch, as seen by a signal
    // handler on this same thread. They do not order anything between threads; for calls that come
    // through Listeners, its atomic state does that.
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

void FileTextSink::write(std::string_view, std::string_view text) { std::fwrite(text.data(), 1, text.size(), out_); }

void FileTextSink::warn(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), err_);
  std::fflush(err_);
}

void FileTextSink::flush() { std::fflush(out_); }

// sink_ is initialised from own_sink_, so own_sink_ must be declared before it in the class:
// members are initialised in order of declaration.
TextReport::TextReport(std::FILE* out, std::FILE* err, bool verbose, std::string import_path, Platform platform)
    : own_sink_(std::make_unique<FileTextSink>(out, err)),
      sink_(own_sink_.get()),
      verbose_(verbose),
      import_path_(std::move(import_path)),
      platform_(std::move(platform)) {}

// Keeps only the address of `sink`, which must therefore outlive the report.
TextReport::TextReport(TextSink& sink, bool verbose, std::string import_path, Platform platform)
    : sink_(&sink), verbose_(verbose), import_path_(std::move(import_path)), platform_(std::move(platform)) {}

void TextReport::write(std::string_view test, std::string_view text) { sink_->write(test, text); }

// Adds empty, unnamed frames when `depth` has none yet, so an event for a depth that was never
// started still has a place to go. The reference is good only until frames_ next changes size.
TextReport::Frame& TextReport::frame(int depth) {
  const auto d = static_cast<std::size_t>(depth < 0 ? 0 : depth);
  if (frames_.size() <= d) frames_.resize(d + 1);
  return frames_[d];
}

void TextReport::emit(int depth, std::string_view test, std::string_view text) {
  if (depth <= 0) {
    write(test, text);
  } else {
    // Text climbs one level each time a test ends and gains four spaces on the way. A message of a
    // test at depth 2 is indented when it moves to frame 1 and again when it moves to frame 0, so
    // it is written eight columns further in.
    frame(depth - 1).held.push_back({std::string(test), indented(text)});
  }
}

// The pieces keep the name of the test they came from, even when an ancestor's frame holds them.
void TextReport::emit(int depth, std::vector<Piece> held) {
  for (Piece& p : held) {
    if (depth <= 0) {
      write(p.test, p.text);
    } else {
      frame(depth - 1).held.push_back({std::move(p.test), indented(p.text)});
    }
  }
}

void TextReport::test_started(int depth, std::string_view name) {
  const Busy busy(busy_);
  if (verbose_) write(name, base::format("%s%s\n", kRunPrefix, name));
  // Cuts away whatever is left at this depth or deeper, so that the new frame lands exactly at
  // index `depth`.
  frames_.resize(static_cast<std::size_t>(depth < 0 ? 0 : depth));
  frames_.push_back({std::string(name), {}, std::chrono::steady_clock::now(), false});
  sink_->flush();
}

void TextReport::message(int depth, std::string_view file, std::uint_least32_t line, std::string_view text,
                         MessageKind) {
  const Busy busy(busy_);
  Frame& f = frame(depth);
  std::string m = format_message(file, line, text);
  if (verbose_) {
    write(f.name, m);
  } else {
    f.held.push_back({f.name, std::move(m)});
  }
  sink_->flush();
}

void TextReport::test_finished(int depth, std::string_view name, Status status, std::chrono::nanoseconds elapsed) {
  const Busy busy(busy_);
  // The held text has to be taken out first, because the next line destroys this frame. The
  // parent's frame is then the last one, ready for emit() to append to.
  std::vector<Piece> own = std::exchange(frame(depth).held, {});
  frames_.resize(static_cast<std::size_t>(depth < 0 ? 0 : depth));
  // Outside verbose mode a test that did not fail leaves no trace: `own` is dropped here, along
  // with what its subtests had handed up.
  if (status != Status::kFail && !verbose_) return;
  emit(depth, name, result_line(status_word(status), name, elapsed));
  emit(depth, std::move(own));
  sink_->flush();
}

void TextReport::example_finished(std::string_view name, bool passed, std::chrono::nanoseconds elapsed,
                                  std::string_view got, std::string_view want) {
  const Busy busy(busy_);
  frames_.clear();
  if (!passed) {
    write(name, result_line("FAIL", name, elapsed) + base::format("got:\n%s\nwant:\n%s\n", got, want));
  } else if (verbose_) {
    write(name, result_line("PASS", name, elapsed));
  }
  sink_->flush();
}

// Held like a message, so that the example's last words show it under its
// result line; at once in verbose mode.
void TextReport::example_output(std::string_view got) {
  const Busy busy(busy_);
  Frame& f = frame(0);
  std::string text = base::format("got:\n%s\n", got);
  if (verbose_) {
    write(f.name, text);
  } else {
    f.held.push_back({f.name, std::move(text)});
  }
  sink_->flush();
}

// Called from bench_started() in verbose mode and from bench_measuring() otherwise, so a run
// without benchmarks prints no header.
void TextReport::header_once() {
  if (header_done_) return;
  header_done_ = true;
  std::string h = base::format("goos: %s\ngoarch: %s\n", platform_.os, platform_.arch);
  if (!import_path_.empty()) h += base::format("pkg: %s\n", import_path_);
  if (!platform_.cpu.empty()) h += base::format("cpu: %s\n", platform_.cpu);
  write({}, h);
}

void TextReport::bench_started(std::string_view name) {
  const Busy busy(busy_);
  // The final `true` marks a benchmark's frame, for which unfinished() prints no running time.
  frames_.assign(1, {std::string(name), {}, std::chrono::steady_clock::now(), true});
  if (verbose_) {
    header_once();
    write(name, base::format("%s\n", name));
  }
  sink_->flush();
}

void TextReport::bench_measuring(std::string_view name, std::size_t width) {
  // Outside verbose mode the name goes out before the measurement, so that
  // a long one shows what is running.
  const Busy busy(busy_);
  // The frame takes the name of the measurement, so last words name what was being measured.
  // frame(0) also makes sure that frames_[0] on the next line exists.
  frame(0).name = std::string(name);
  frames_[0].bench = true;
  if (verbose_) return;
  header_once();
  write(name, padded(name, width) + "\t");
  sink_->flush();
}

void TextReport::bench_result(std::string_view name, std::size_t width, const BenchResult& result) {
  const Busy busy(busy_);
  // Outside verbose mode bench_measuring() has already written the padded name and the tab, so
  // only the figures are added to that line.
  std::string line = verbose_ ? padded(name, width) + "\t" : std::string();
  line += format_bench_result(result);
  line += '\n';
  write(name, line);
  // Takes the messages but leaves the frame in place, so the benchmark's next measurement starts
  // with nothing held.
  if (std::vector<Piece> own = std::exchange(frame(0).held, {}); !own.empty()) {
    write(name, base::format("--- BENCH: %s\n", name));
    emit(0, std::move(own));
  }
  sink_->flush();
}

void TextReport::bench_failed(std::string_view name) {
  const Busy busy(busy_);
  write(name, base::format("--- FAIL: %s\n", name));
  emit(0, std::exchange(frame(0).held, {}));
  sink_->flush();
}

void TextReport::bench_skipped(std::string_view name) {
  const Busy busy(busy_);
  std::vector<Piece> own = std::exchange(frame(0).held, {});
  if (verbose_) {
    write(name, base::format("--- SKIP: %s\n", name));
    emit(0, std::move(own));
  }
  sink_->flush();
}

// The lines for results, failures and skips are out by now, so the status adds nothing to the
// text; only the frame goes.
void TextReport::bench_finished(Status /*status*/) {
  const Busy busy(busy_);
  frames_.clear();
}

void TextReport::shuffle_seed(std::int64_t seed) {
  const Busy busy(busy_);
  write({}, base::format("-test.shuffle %d\n", seed));
  sink_->flush();
}

void TextReport::no_tests_to_run() {
  const Busy busy(busy_);
  sink_->warn(kNoTests);
}

void TextReport::run_finished(bool passed) {
  const Busy busy(busy_);
  write({}, passed ? kPass : kFail);
  sink_->flush();
}

namespace {

// The last words straight to a file descriptor.
class FdTextSink final : public SafeTextSink {
 public:
  explicit FdTextSink(int fd) : w_(fd) {}
  void begin(std::string_view) noexcept override {}
  void put(std::string_view text) noexcept override { w_.put(text); }
  void end() noexcept override {}

 private:
  FdWriter w_;
};

// Writes from a constant because the last words must not allocate. The loop ends with `n` no
// larger than kSpaces, so the final substr() stays within it; zero gives an empty piece.
void put_spaces(SafeTextSink& sink, std::size_t n) noexcept {
  constexpr std::string_view kSpaces = "                                ";
  for (; n > kSpaces.size(); n -= kSpaces.size()) sink.put(kSpaces);
  sink.put(kSpaces.substr(0, n));
}

}  // namespace

void TextReport::unfinished(int fd, std::chrono::steady_clock::time_point now) const noexcept {
  FdTextSink sink(fd);
  unfinished(sink, now);
}

// A frame at depth d prints as its parent would have printed it when it
// finished: the result line and every line of its text indented by 4 * d.
void TextReport::unfinished(SafeTextSink& sink, std::chrono::steady_clock::time_point now) const noexcept {
  std::atomic_signal_fence(std::memory_order_seq_cst);
  // Not zero means that an event method was interrupted and frames_ may be half changed, for
  // instance while the vector moves its elements. Reading it could crash again, so nothing is
  // written.
  if (busy_ != 0) return;
  for (std::size_t d = 0; d < frames_.size(); ++d) {
    const Frame& f = frames_[d];
    const std::size_t indent = 4 * d;
    sink.begin(f.name);
    put_spaces(sink, indent);
    sink.put("--- FAIL: ");
    sink.put(f.name);
    if (!f.bench) {
      char secs[kEncodeBuffer];
      sink.put(" (");
      // Formats into a buffer on the stack; seconds_text() builds a std::string, which may
      // allocate.
      sink.put({secs, format_seconds(secs, std::chrono::nanoseconds(now - f.start).count(), 2)});
      sink.put("s)");
    }
    sink.put("\n");
    sink.end();
    for (const Piece& p : f.held) {
      // Held text already carries its indent relative to this frame. A message held at depth 1
      // starts with four spaces and gets four more here. It goes out line by line because each
      // line needs those spaces.
      std::string_view text = p.text;
      while (!text.empty()) {
        const std::size_t eol = text.find('\n');
        // A last line without a line feed goes out up to its end. `len` is at least 1, so the loop
        // always moves on.
        const std::size_t len = eol == std::string_view::npos ? text.size() : eol + 1;
        sink.begin(p.test);
        put_spaces(sink, indent);
        sink.put(text.substr(0, len));
        sink.end();
        text.remove_prefix(len);
      }
    }
  }
}

}  // namespace testkit::detail
