#include "testkit/junit.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "base/fmt.hpp"
#include "testkit/encode.hpp"
#include "testkit/fdwrite.hpp"

namespace testkit::detail {
namespace {

// The suite's name when the driver recorded no import path.
constexpr std::string_view kUnnamedSuite = "test";

// The JUnit file's text: FdWriter's, with XML escaping (async-signal-safe,
// as the file is also written from a crash).
class FileOut {
 public:
  explicit FileOut(int fd) : w_(fd) {}

  FileOut& put(char c) {
    w_.put(c);
    return *this;
  }
  FileOut& put(std::string_view s) {
    w_.put(s);
    return *this;
  }
  FileOut& decimal(std::uint64_t v) {
    w_.decimal(v);
    return *this;
  }
  FileOut& seconds(std::chrono::nanoseconds d) {
    char secs[kEncodeBuffer];
    return put(std::string_view(secs, format_seconds(secs, d.count(), 6)));
  }
  FileOut& xml(std::string_view s, bool attribute) {
    put_xml_text(*this, s, attribute);
    return *this;
  }
  // ` name="value"`, the value escaped.
  FileOut& attribute(std::string_view name, std::string_view value) {
    return put(' ').put(name).put("=\"").xml(value, true).put('"');
  }
  FileOut& attribute(std::string_view name, std::uint64_t value) {
    return put(' ').put(name).put("=\"").decimal(value).put('"');
  }

  // False when a write failed.
  bool flush() {
    w_.flush();
    return w_.ok();
  }

 private:
  FdWriter w_;
};

// The text report's last lines, as XML text.
class XmlText final : public SafeTextSink {
 public:
  explicit XmlText(FileOut& out) : out_(out) {}
  void begin(std::string_view) noexcept override {}
  void put(std::string_view text) noexcept override { out_.xml(text, false); }
  void end() noexcept override {}

 private:
  FileOut& out_;
};

// The length of the longest start of `s` that does not end inside a UTF-8
// sequence that the next bytes may complete.
std::size_t complete_prefix(std::string_view s) {
  for (std::size_t back = 1; back <= 3 && back <= s.size(); ++back) {
    const auto b = static_cast<unsigned char>(s[s.size() - back]);
    if (b < 0x80) break;
    if (b >= 0xC0) {
      const std::size_t need = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
      return need > back ? s.size() - back : s.size();
    }
  }
  return s.size();
}

// Everything readable from `fd` from offset 0, as XML text.
void put_file_text(FileOut& out, int fd) {
  char buf[4096];
  std::size_t kept = 0;  // bytes of a cut sequence carried to the next read
  off_t at = 0;
  for (;;) {
    const ssize_t n = ::pread(fd, buf + kept, sizeof buf - kept, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    at += n;
    const std::string_view all(buf, kept + static_cast<std::size_t>(n));
    const std::size_t whole = complete_prefix(all);
    out.xml(all.substr(0, whole), false);
    kept = all.size() - whole;
    std::memmove(buf, buf + whole, kept);
  }
  out.xml(std::string_view(buf, kept), false);
}

// The first line of what is readable from `fd`, cut at `size` bytes.
std::string_view first_line(int fd, char* buf, std::size_t size) {
  ssize_t n = 0;
  do {
    n = ::pread(fd, buf, size, 0);
  } while (n < 0 && errno == EINTR);
  const std::string_view text(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
  return text.substr(0, text.find('\n'));
}

std::string_view first_line(std::string_view text) { return text.substr(0, text.find('\n')); }

}  // namespace

base::Result<std::unique_ptr<JUnitReport>> JUnitReport::create(std::string path, bool verbose, std::string import_path,
                                                               Platform platform) {
  std::string temp = base::format("%s.%d.tmp", path, static_cast<std::int64_t>(getpid()));
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return base::new_error(base::format("open %s: %s", temp, std::strerror(errno)));
  return std::unique_ptr<JUnitReport>(
      new JUnitReport(std::move(path), std::move(temp), fd, verbose, std::move(import_path), std::move(platform)));
}

JUnitReport::JUnitReport(std::string path, std::string temp_path, int fd, bool verbose, std::string import_path,
                         Platform platform)
    : path_(std::move(path)),
      temp_path_(std::move(temp_path)),
      fd_(fd),
      import_path_(std::move(import_path)),
      platform_(std::move(platform)),
      text_(text_sink_, verbose, import_path_, platform_) {
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) == 0) hostname_ = host;
  if (hostname_.empty()) hostname_ = "localhost";
  run_started(std::chrono::system_clock::now());
}

JUnitReport::~JUnitReport() {
  if (fd_ >= 0) {
    ::close(fd_);
    ::unlink(temp_path_.c_str());
  }
}

void JUnitReport::run_started(std::chrono::system_clock::time_point wall) {
  run_start_ = std::chrono::steady_clock::now();
  char buf[kEncodeBuffer];
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wall.time_since_epoch()).count();
  timestamp_.assign(buf, format_utc(buf, ns, 0, false));
}

JUnitReport::Case* JUnitReport::open(int depth) {
  const auto d = static_cast<std::size_t>(depth < 0 ? 0 : depth);
  return d < open_.size() ? &cases_[open_[d]] : nullptr;
}

void JUnitReport::open_case(int depth, std::string_view name) {
  const auto d = static_cast<std::size_t>(depth < 0 ? 0 : depth);
  open_.resize(d);
  Case c;
  c.name = std::string(name);
  c.classname = d > 0 && open(depth - 1) ? open(depth - 1)->name : import_path_;
  c.start = std::chrono::steady_clock::now();
  open_.push_back(cases_.size());
  cases_.push_back(std::move(c));
}

void JUnitReport::close_case(int depth, State state, std::chrono::nanoseconds elapsed) {
  if (Case* c = open(depth)) {
    c->state = state;
    c->elapsed = elapsed;
  }
  open_.resize(static_cast<std::size_t>(depth < 0 ? 0 : depth));
}

void JUnitReport::test_started(int depth, std::string_view name) {
  open_case(depth, name);
  text_.test_started(depth, name);
}

void JUnitReport::message(int depth, std::string_view file, std::uint_least32_t line, std::string_view text,
                          MessageKind kind) {
  text_.message(depth, file, line, text, kind);
  Case* c = open(depth);
  if (!c) return;
  c->body += format_message(file, line, text);
  const std::string_view first = first_line(text);
  if (!c->first_line) c->first_line = std::string(first);
  if (kind == MessageKind::kFailure && !c->first_failure) c->first_failure = std::string(first);
  if (kind == MessageKind::kSkip && !c->first_skip) c->first_skip = std::string(first);
}

void JUnitReport::test_finished(int depth, std::string_view name, Status status, std::chrono::nanoseconds elapsed) {
  text_.test_finished(depth, name, status, elapsed);
  close_case(depth, state_for(status), elapsed);
}

void JUnitReport::example_finished(std::string_view name, bool passed, std::chrono::nanoseconds elapsed,
                                   std::string_view got, std::string_view want) {
  text_.example_finished(name, passed, elapsed, got, want);
  if (Case* c = open(0); c && !passed) c->body = base::format("got:\n%s\nwant:\n%s\n", got, want);
  close_case(0, passed ? State::kPass : State::kFail, elapsed);
}

void JUnitReport::bench_started(std::string_view name) {
  open_case(0, name);
  text_.bench_started(name);
}

void JUnitReport::bench_measuring(std::string_view name, std::size_t width) { text_.bench_measuring(name, width); }

void JUnitReport::bench_result(std::string_view name, std::size_t width, const BenchResult& result) {
  text_.bench_result(name, width, result);
}

void JUnitReport::bench_failed(std::string_view name) { text_.bench_failed(name); }

void JUnitReport::bench_skipped(std::string_view name) { text_.bench_skipped(name); }

void JUnitReport::bench_finished(Status status) {
  text_.bench_finished(status);
  if (Case* c = open(0)) close_case(0, state_for(status), std::chrono::steady_clock::now() - c->start);
}

void JUnitReport::shuffle_seed(std::int64_t seed) { text_.shuffle_seed(seed); }

void JUnitReport::no_tests_to_run() { text_.no_tests_to_run(); }

void JUnitReport::run_finished(bool passed) {
  text_.run_finished(passed);
  if (!write_file(nullptr)) {
    const bool renaming = std::string_view(failed_step_) == "rename";
    write_error_ = base::format("%s %s: %s", failed_step_, renaming ? path_ : temp_path_, std::strerror(errno));
  }
}

void JUnitReport::unfinished(int, std::chrono::steady_clock::time_point now) const noexcept {
  unfinished_at_ = now;
  unfinished_written_ = 1;
}

void JUnitReport::run_abandoned(const Abandonment& how) noexcept { write_file(&how); }

// NOLINTNEXTLINE(readability-function-cognitive-complexity): split when the reports become listeners on a shared base
bool JUnitReport::write_file(const Abandonment* how) noexcept {
  if (done_ || fd_ < 0) return done_ != 0;
  done_ = 1;
  const auto now = std::chrono::steady_clock::now();
  // At a crash or timeout the innermost running test has the error, the
  // others running around it have failed.
  const std::size_t crashed = how && !open_.empty() ? open_.back() : cases_.size();
  const auto state_of = [&](std::size_t i) {
    return cases_[i].state == State::kRunning && i != crashed ? State::kFail : cases_[i].state;
  };
  std::uint64_t failures = 0;
  std::uint64_t skipped = 0;
  for (std::size_t i = 0; i < cases_.size(); ++i) {
    if (i == crashed) continue;
    if (state_of(i) == State::kFail) ++failures;
    if (state_of(i) == State::kSkip) ++skipped;
  }
  const std::string_view suite = import_path_.empty() ? kUnnamedSuite : std::string_view(import_path_);

  FileOut out(fd_);
  out.put("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites>\n  <testsuite");
  out.attribute("name", suite).attribute("package", suite).attribute("id", 0);
  out.attribute("timestamp", timestamp_).attribute("hostname", hostname_);
  out.attribute("tests", cases_.size()).attribute("failures", failures);
  out.attribute("errors", crashed < cases_.size() ? 1 : 0).attribute("skipped", skipped);
  out.put(" time=\"").seconds(now - run_start_).put("\">\n");

  out.put("    <properties>\n");
  const auto property = [&](std::string_view name, std::string_view value) {
    out.put("      <property").attribute("name", name).attribute("value", value).put("/>\n");
  };
  property("goos", platform_.os);
  property("goarch", platform_.arch);
  if (!import_path_.empty()) property("pkg", import_path_);
  if (!platform_.cpu.empty()) property("cpu", platform_.cpu);
  out.put("    </properties>\n");

  for (std::size_t i = 0; i < cases_.size(); ++i) {
    const Case& c = cases_[i];
    const State state = state_of(i);
    out.put("    <testcase").attribute("name", c.name).attribute("classname", c.classname);
    out.put(" time=\"").seconds(c.state == State::kRunning ? now - c.start : c.elapsed).put('"');
    if (i == crashed) {
      char line[4096];
      const std::string_view message = how->report_fd >= 0 ? first_line(how->report_fd, line, sizeof line) : "";
      out.put(">\n      <error").attribute("message", message);
      out.attribute("type", how->cause == Abandonment::Cause::kTimeout ? "timeout" : "crash").put('>');
      if (how->report_fd >= 0) put_file_text(out, how->report_fd);
      out.put("</error>\n    </testcase>\n");
      continue;
    }
    if (state != State::kFail && state != State::kSkip) {
      out.put("/>\n");
      continue;
    }
    const std::optional<std::string>& first = state == State::kFail ? c.first_failure : c.first_skip;
    const std::optional<std::string>& message = first ? first : c.first_line;
    out.put(">\n      <").put(state == State::kFail ? "failure" : "skipped");
    if (message) out.attribute("message", *message);
    if (state == State::kFail) out.attribute("type", "failure");
    out.put('>').xml(c.body, false);
    out.put(state == State::kFail ? "</failure>" : "</skipped>").put("\n    </testcase>\n");
  }

  out.put("    <system-out>").xml(text_sink_.out, false);
  if (how && unfinished_written_) {
    XmlText rest(out);
    text_.unfinished(rest, unfinished_at_);
  }
  out.put("</system-out>\n    <system-err>").xml(text_sink_.err, false);
  if (how && how->report_fd >= 0) put_file_text(out, how->report_fd);
  out.put("</system-err>\n  </testsuite>\n</testsuites>\n");

  bool written = out.flush();
  int saved = errno;
  if (::close(fd_) != 0 && written) {
    written = false;
    saved = errno;
  }
  fd_ = -1;
  if (written && ::rename(temp_path_.c_str(), path_.c_str()) == 0) return true;
  if (written) {
    saved = errno;
    failed_step_ = "rename";
  }
  ::unlink(temp_path_.c_str());
  errno = saved;
  return false;
}

}  // namespace testkit::detail
