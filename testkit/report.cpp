#include "testkit/report.hpp"

#include <atomic>
#include <cmath>
#include <utility>

#include "base/fmt.hpp"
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
  char buf[48];
  std::snprintf(buf, sizeof buf, "%.2fs", std::chrono::duration<double>(d).count());
  return buf;
}

std::string result_line(std::string_view status, std::string_view name, std::chrono::nanoseconds d) {
  return base::format("--- %s: %s (%s)\n", status, name, seconds_text(d));
}

// "    file:line: text\n", later lines of the text indented by eight spaces;
// one final line feed of the text is dropped.
std::string decorate(std::string_view file, std::uint_least32_t line, std::string_view text) {
  std::string out = base::format("    %s:%d: ", file, line);
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  for (const char c : text) {
    out += c;
    if (c == '\n') out += "        ";
  }
  out += '\n';
  return out;
}

// Every line of `text` (which ends in a line feed) indented by four spaces.
std::string indented(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 16);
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
  if (r.bytes_per_op > 0 && r.n > 0 && r.elapsed.count() > 0) {
    const double mb = static_cast<double>(r.bytes_per_op) * static_cast<double>(r.n) / 1e6;
    const double mbs = mb / std::chrono::duration<double>(r.elapsed).count();
    if (mbs != 0) {
      std::snprintf(buf, sizeof buf, "\t%7.2f MB/s", mbs);
      out += buf;
    }
  }
  if (r.show_memory) {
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

TextReport::TextReport(std::FILE* out, std::FILE* err, bool verbose, std::string import_path, Platform platform)
    : out_(out), err_(err), verbose_(verbose), import_path_(std::move(import_path)), platform_(std::move(platform)) {}

void TextReport::write(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), out_);
  std::fflush(out_);
}

std::string& TextReport::buffer(int depth) {
  const auto d = static_cast<std::size_t>(depth < 0 ? 0 : depth);
  if (frames_.size() <= d) frames_.resize(d + 1);
  return frames_[d].text;
}

void TextReport::emit(int depth, std::string_view text) {
  if (depth <= 0) {
    write(text);
  } else {
    buffer(depth - 1) += indented(text);
  }
}

void TextReport::test_started(int depth, std::string_view name) {
  const Busy busy(busy_);
  if (verbose_) write(base::format("%s%s\n", kRunPrefix, name));
  frames_.resize(static_cast<std::size_t>(depth < 0 ? 0 : depth));
  frames_.push_back({std::string(name), {}, std::chrono::steady_clock::now(), false});
}

void TextReport::message(int depth, std::string_view file, std::uint_least32_t line, std::string_view text) {
  const Busy busy(busy_);
  const std::string m = decorate(file, line, text);
  if (verbose_) {
    write(m);
  } else {
    buffer(depth) += m;
  }
}

void TextReport::test_finished(int depth, std::string_view name, Status status, std::chrono::nanoseconds elapsed) {
  const Busy busy(busy_);
  std::string own = std::exchange(buffer(depth), {});
  frames_.resize(static_cast<std::size_t>(depth));
  if (status != Status::kFail && !verbose_) return;
  emit(depth, result_line(status_word(status), name, elapsed) + own);
}

void TextReport::example_finished(std::string_view name, bool passed, std::chrono::nanoseconds elapsed,
                                  std::string_view got, std::string_view want) {
  const Busy busy(busy_);
  frames_.clear();
  if (!passed) {
    write(result_line("FAIL", name, elapsed) + base::format("got:\n%s\nwant:\n%s\n", got, want));
  } else if (verbose_) {
    write(result_line("PASS", name, elapsed));
  }
}

void TextReport::header_once() {
  if (header_done_) return;
  header_done_ = true;
  std::string h = base::format("goos: %s\ngoarch: %s\n", platform_.os, platform_.arch);
  if (!import_path_.empty()) h += base::format("pkg: %s\n", import_path_);
  if (!platform_.cpu.empty()) h += base::format("cpu: %s\n", platform_.cpu);
  write(h);
}

void TextReport::bench_started(std::string_view name) {
  const Busy busy(busy_);
  frames_.assign(1, {std::string(name), {}, std::chrono::steady_clock::now(), true});
  if (verbose_) {
    header_once();
    write(base::format("%s\n", name));
  }
}

void TextReport::bench_measuring(std::string_view name, std::size_t width) {
  // Outside verbose mode the name goes out before the measurement, so that
  // a long one shows what is running.
  const Busy busy(busy_);
  if (frames_.empty()) frames_.push_back({{}, {}, std::chrono::steady_clock::now(), true});
  frames_[0].name = std::string(name);
  if (verbose_) return;
  header_once();
  write(padded(name, width) + "\t");
}

void TextReport::bench_result(std::string_view name, std::size_t width, const BenchResult& result) {
  const Busy busy(busy_);
  std::string line = verbose_ ? padded(name, width) + "\t" : std::string();
  line += format_bench_result(result);
  line += '\n';
  if (std::string& own = buffer(0); !own.empty()) {
    line += base::format("--- BENCH: %s\n%s", name, own);
    own.clear();
  }
  write(line);
}

void TextReport::bench_failed(std::string_view name) {
  const Busy busy(busy_);
  write(base::format("--- FAIL: %s\n%s", name, std::exchange(buffer(0), {})));
}

void TextReport::bench_skipped(std::string_view name) {
  const Busy busy(busy_);
  std::string own = std::exchange(buffer(0), {});
  if (verbose_) write(base::format("--- SKIP: %s\n%s", name, own));
}

void TextReport::bench_finished() {
  const Busy busy(busy_);
  frames_.clear();
}

void TextReport::shuffle_seed(std::int64_t seed) {
  const Busy busy(busy_);
  write(base::format("-test.shuffle %d\n", seed));
}

void TextReport::no_tests_to_run() {
  const Busy busy(busy_);
  std::fwrite(kNoTests.data(), 1, kNoTests.size(), err_);
  std::fflush(err_);
}

void TextReport::run_finished(bool passed) {
  const Busy busy(busy_);
  write(passed ? kPass : kFail);
}

// A frame at depth d prints as its parent would have printed it when it
// finished: the result line and every line of its text indented by 4 * d.
void TextReport::unfinished(int fd) const noexcept {
  std::atomic_signal_fence(std::memory_order_seq_cst);
  if (busy_ != 0) return;
  FdWriter w(fd);
  const auto now = std::chrono::steady_clock::now();
  for (std::size_t d = 0; d < frames_.size(); ++d) {
    const Frame& f = frames_[d];
    const std::size_t indent = 4 * d;
    w.spaces(indent).put("--- FAIL: ").put(f.name);
    if (!f.bench) w.put(" (").seconds(std::chrono::nanoseconds(now - f.start).count(), 2).put(')');
    w.put('\n');
    bool line_start = true;
    for (const char c : f.text) {
      if (line_start) w.spaces(indent);
      w.put(c);
      line_start = c == '\n';
    }
  }
}

}  // namespace testkit::detail
