/*
 * Collects the run in memory as a list of cases and writes it as one XML document when the run
 * finishes or is abandoned. `cases_` keeps the tests in starting order, and `open_` holds the
 * indexes of the running ones by depth, through which messages and results find their case. Both
 * ends of the run meet in write_file, which works once, describes the ending in an Ending and
 * passes it to the functions that write the head, the cases and the tail. That half goes through
 * FileOut straight to the descriptor, as it may run after a crash.
 */
#include "testkit/junit.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "base/fmt.hpp"
#include "testkit/encode.hpp"
#include "testkit/fdwrite.hpp"
#include "testkit/reports.hpp"

namespace testkit::detail {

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
    // Passes itself as the writer, so the escaped pieces come back through the put functions
    // above.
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
    // The state is read after the flush, so that a failure in writing the last buffered bytes
    // counts too.
    w_.flush();
    return w_.ok();
  }

 private:
  FdWriter w_;
};

namespace {

// The suite's name when the driver recorded no import path.
constexpr std::string_view kUnnamedSuite = "test";

// The text report's last lines, as XML text.
class XmlText final : public SafeTextSink {
 public:
  explicit XmlText(FileOut& out) : out_(out) {}
  // The marks around a line are ignored, and with them the test's name: system-out is one unbroken
  // text.
  void begin(std::string_view) noexcept override {}
  void put(std::string_view text) noexcept override { out_.xml(text, false); }
  void end() noexcept override {}

 private:
  FileOut& out_;
};

// The length of the longest start of `s` that does not end inside a UTF-8
// sequence that the next bytes may complete.
std::size_t complete_prefix(std::string_view s) {
  // Three bytes back are enough, since a UTF-8 sequence has at most four and a cut one lacks at
  // least its last.
  for (std::size_t back = 1; back <= 3 && back <= s.size(); ++back) {
    const auto b = static_cast<unsigned char>(s[s.size() - back]);
    if (b < 0x80) break;
    // A lead byte tells the sequence's length. For an end of E2 82, E2 is found at back = 2 and
    // needs 3, so both bytes are left for later; for E2 82 AC it is found at back = 3 and
    // everything is complete.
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
    // Reads behind the carried bytes, at most three, so there is always room. pread takes its own
    // offset and leaves the descriptor's position alone.
    const ssize_t n = ::pread(fd, buf + kept, sizeof buf - kept, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    at += n;
    const std::string_view all(buf, kept + static_cast<std::size_t>(n));
    const std::size_t whole = complete_prefix(all);
    out.xml(all.substr(0, whole), false);
    kept = all.size() - whole;
    // The two ranges can overlap after a short read: with one whole byte and two kept, bytes 1 and
    // 2 move to 0 and 1.
    std::memmove(buf, buf + whole, kept);
  }
  // Bytes still kept here belong to a sequence the file itself breaks off; they are passed on and
  // not lost.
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

base::Result<std::unique_ptr<JUnitReport>> JUnitReport::create(std::string path, std::string import_path,
                                                               Platform platform, const TextReport& text) {
  // The file comes first, so that a path that cannot be used is reported before any report object
  // exists.
  base::Result<ReportFile> file = ReportFile::create(std::move(path));
  if (!file) return file.error();
  return std::unique_ptr<JUnitReport>(
      new JUnitReport(std::move(file.value()), std::move(import_path), std::move(platform), text));
}

JUnitReport::JUnitReport(ReportFile file, std::string import_path, Platform platform, const TextReport& text)
    : file_(std::move(file)), import_path_(std::move(import_path)), platform_(std::move(platform)), text_(text) {
  // Zeroed and offered one byte short, so the name is terminated even if gethostname fills all the
  // space it is given.
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) == 0) hostname_ = host;
  if (hostname_.empty()) hostname_ = "localhost";
  // Gives the start and timestamp a value at once; the run's own start event replaces them.
  on_run_started(std::chrono::system_clock::now());
}

JUnitReport::~JUnitReport() = default;

void JUnitReport::dropped() const noexcept { file_.drop(); }

void JUnitReport::on_run_started(std::chrono::system_clock::time_point wall) {
  run_start_ = run_start();
  char buf[kEncodeBuffer];
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wall.time_since_epoch()).count();
  timestamp_.assign(buf, format_utc(buf, ns, 0, false));
}

// The pointer leads into `cases_` and is good only until open_case adds another case. Null when no
// test is open at that depth.
JUnitReport::Case* JUnitReport::open(std::size_t depth) {
  return depth < open_.size() ? &cases_[open_[depth]] : nullptr;
}

void JUnitReport::open_case(const RunningTest& test) {
  const auto d = static_cast<std::size_t>(test.depth);
  open_.resize(d);
  Case c;
  c.name = test.name;
  // A subtest is classed under its parent's full name: "TestA/Sub" gets "TestA". The parent is
  // read before the push below, which may move the cases.
  c.classname = d > 0 && open(d - 1) ? open(d - 1)->name : import_path_;
  c.start = test.start;
  // The size before the push is the index the new case is about to get.
  open_.push_back(cases_.size());
  cases_.push_back(std::move(c));
}

void JUnitReport::close_case(std::size_t depth, State state, std::chrono::nanoseconds elapsed) {
  if (Case* c = open(depth)) {
    c->state = state;
    c->elapsed = elapsed;
  }
  // Closes anything deeper as well. The minimum keeps resize from growing the list: with one test
  // open and depth 2, it stays at one.
  open_.resize(std::min(open_.size(), depth));
}

void JUnitReport::on_test_started(const RunningTest& test) { open_case(test); }

void JUnitReport::on_message(int depth, std::string_view file, std::uint_least32_t line, std::string_view text,
                             MessageKind kind) {
  // A negative depth becomes a huge index, finds no open case, and the message is dropped.
  Case* c = open(static_cast<std::size_t>(depth));
  if (!c) return;
  c->body += format_message(file, line, text);
  const std::string_view first = first_line(text);
  // The optionals tell "no message yet" from a message whose first line is empty; the latter still
  // counts as the first.
  if (!c->first_line) c->first_line = std::string(first);
  if (kind == MessageKind::kFailure && !c->first_failure) c->first_failure = std::string(first);
  if (kind == MessageKind::kSkip && !c->first_skip) c->first_skip = std::string(first);
}

void JUnitReport::on_test_finished(const RunningTest& test, Status status, std::chrono::nanoseconds elapsed) {
  close_case(static_cast<std::size_t>(test.depth), state_for(status), elapsed);
}

void JUnitReport::on_example_finished(const RunningTest&, bool passed, std::chrono::nanoseconds elapsed,
                                      std::string_view got, std::string_view want) {
  // Replaces the body instead of adding to it, so a failed example shows just the two texts. A
  // passing one keeps its body, which write_case does not print.
  if (Case* c = open(0); c && !passed) c->body = base::format("got:\n%s\nwant:\n%s\n", got, want);
  close_case(0, passed ? State::kPass : State::kFail, elapsed);
}

void JUnitReport::on_bench_started(const RunningTest& bench) { open_case(bench); }

void JUnitReport::on_bench_finished(const RunningTest& bench, Status status) {
  // The call carries no duration, so it is taken from the benchmark's start, measuring included.
  close_case(0, state_for(status), Clock::now() - bench.start);
}

void JUnitReport::on_run_finished(bool) {
  // errno is read straight after the failed write, before another call can change it.
  if (!write_file(nullptr)) write_error_ = file_.failure(errno);
}

void JUnitReport::on_unfinished(int, Clock::time_point now) const noexcept {
  // Just the moment is kept, and the flag is set after it; write_suite_tail looks at the moment
  // only when the flag is set, and renders the lines then.
  unfinished_at_ = now;
  unfinished_written_ = 1;
}

void JUnitReport::on_run_abandoned(const Abandonment& how) noexcept {
  // Said later, where formatting is allowed (end_error).
  if (!write_file(&how)) abandoned_errno_ = errno;
}

std::string_view JUnitReport::end_error() const {
  // Turns the kept errno into text on the first call that finds one, and leaves an error already
  // recorded as it is. The view returned points into `write_error_`.
  if (write_error_.empty() && abandoned_errno_ != 0) write_error_ = file_.failure(abandoned_errno_);
  return write_error_;
}

std::string_view JUnitReport::suite_name() const noexcept {
  return import_path_.empty() ? kUnnamedSuite : std::string_view(import_path_);
}

// At an abandoned end the innermost running test has the error, the others
// running around it have failed.
JUnitReport::State JUnitReport::state_of(std::size_t i, const Ending& end) const noexcept {
  const State s = cases_[i].state;
  // With TestA and TestA/Sub open at a crash, TestA becomes failed and Sub stays running, to be
  // written as the error. At an ordinary end `errored` equals the number of cases and matches
  // none, so a case never closed counts as failed.
  return s == State::kRunning && i != end.errored ? State::kFail : s;
}

void JUnitReport::write_suite_head(FileOut& out, const Ending& end) const noexcept {
  // The totals are attributes of the opening tag and so must be known before the first case is
  // written, hence a pass of its own.
  std::uint64_t failures = 0;
  std::uint64_t skipped = 0;
  for (std::size_t i = 0; i < cases_.size(); ++i) {
    // The errored case is counted under "errors" alone.
    if (i == end.errored) continue;
    if (state_of(i, end) == State::kFail) ++failures;
    if (state_of(i, end) == State::kSkip) ++skipped;
  }
  const bool errored = end.errored < cases_.size() || end.run_errored;
  out.put("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites>\n  <testsuite");
  out.attribute("name", suite_name()).attribute("package", suite_name()).attribute("id", 0);
  out.attribute("timestamp", timestamp_).attribute("hostname", hostname_);
  // An abandoned run with no test open gets one more testcase from write_suite_tail, which must be
  // in the total: after 4 tests it says 5.
  out.attribute("tests", cases_.size() + (end.run_errored ? 1 : 0)).attribute("failures", failures);
  out.attribute("errors", errored ? 1 : 0).attribute("skipped", skipped);
  out.put(" time=\"").seconds(end.now - run_start_).put("\">\n");
}

void JUnitReport::write_properties(FileOut& out) const noexcept {
  out.put("    <properties>\n");
  const auto property = [&](std::string_view name, std::string_view value) {
    out.put("      <property").attribute("name", name).attribute("value", value).put("/>\n");
  };
  property("goos", platform_.os);
  property("goarch", platform_.arch);
  if (!import_path_.empty()) property("pkg", import_path_);
  if (!platform_.cpu.empty()) property("cpu", platform_.cpu);
  out.put("    </properties>\n");
}

void JUnitReport::write_error(FileOut& out, const Abandonment& how) const noexcept {
  // The message is a view into this buffer, so the buffer has to last until the attribute is
  // written. The report is then read again from its beginning for the body.
  char line[4096];
  const std::string_view message = how.report_fd >= 0 ? first_line(how.report_fd, line, sizeof line) : "";
  // The caller has left the testcase tag open, and the first character here closes it.
  out.put(">\n      <error").attribute("message", message).attribute("type", cause_word(how.cause)).put('>');
  if (how.report_fd >= 0) put_file_text(out, how.report_fd);
  out.put("</error>\n    </testcase>\n");
}

void JUnitReport::write_case(FileOut& out, std::size_t i, const Ending& end) const noexcept {
  const Case& c = cases_[i];
  const State state = state_of(i, end);
  out.put("    <testcase").attribute("name", c.name).attribute("classname", c.classname);
  // Asks the stored state, not the derived one: a parent now counted as failed never got a
  // duration, so its time runs up to the end of the run.
  out.put(" time=\"").seconds(c.state == State::kRunning ? end.now - c.start : c.elapsed).put('"');
  // `errored` is a valid index only when write_file was given `how`, so the pointer is not null
  // here.
  if (i == end.errored) return write_error(out, *end.how);
  if (state != State::kFail && state != State::kSkip) {
    out.put("/>\n");
    return;
  }
  // A log line "setup" followed by a failure "Expected 1" gives the message "Expected 1". With no
  // failure or skip message the first message of any kind serves, and with none at all the
  // attribute is left out.
  const std::optional<std::string>& first = state == State::kFail ? c.first_failure : c.first_skip;
  const std::optional<std::string>& message = first ? first : c.first_line;
  out.put(">\n      <").put(state == State::kFail ? "failure" : "skipped");
  if (message) out.attribute("message", *message);
  if (state == State::kFail) out.attribute("type", "failure");
  out.put('>').xml(c.body, false);
  out.put(state == State::kFail ? "</failure>" : "</skipped>").put("\n    </testcase>\n");
}

void JUnitReport::write_suite_tail(FileOut& out, const Ending& end) const noexcept {
  // No test was open to take the error, so a testcase named after the suite carries it.
  if (end.run_errored) {
    out.put("    <testcase").attribute("name", suite_name()).attribute("classname", suite_name());
    out.put(" time=\"").seconds(end.now - run_start_).put('"');
    write_error(out, *end.how);
  }
  out.put("    <system-out>").xml(text_sink_.out, false);
  // The text report's last lines never reached the kept text, so they are rendered here, for the
  // moment on_unfinished noted, inside the same element.
  if (end.how && unfinished_written_) {
    XmlText rest(out);
    text_.render_unfinished(rest, unfinished_at_);
  }
  out.put("</system-out>\n    <system-err>").xml(text_sink_.err, false);
  if (end.how && end.how->report_fd >= 0) put_file_text(out, end.how->report_fd);
  out.put("</system-err>\n  </testsuite>\n</testsuites>\n");
}

bool JUnitReport::write_file(const Abandonment* how) noexcept {
  // A repeated call writes nothing and reports success; without a descriptor and with nothing done
  // yet it reports failure.
  if (done_ || file_.fd() < 0) return done_ != 0;
  // Set before the first byte, so that an abandonment arriving during the writing does not start a
  // second document in the same file.
  done_ = 1;
  // The number of cases stands for "no errored case", as no index reaches it.
  Ending end{how, how ? how->at : Clock::now(), cases_.size(), false};
  // The last open entry is the deepest, thus the innermost running test.
  if (how && !open_.empty()) end.errored = open_.back();
  end.run_errored = how && open_.empty();

  FileOut out(file_.fd());
  write_suite_head(out, end);
  write_properties(out);
  for (std::size_t i = 0; i < cases_.size(); ++i) write_case(out, i, end);
  write_suite_tail(out, end);
  // The flush is evaluated first, and its result tells commit whether all the text was written.
  return file_.commit(out.flush());
}

base::Result<std::unique_ptr<ListenerBase>> make_junit_report(const ReportSetup& setup) {
  base::Result<std::unique_ptr<JUnitReport>> made =
      JUnitReport::create(std::string(setup.value), std::string(setup.import_path), setup.platform, setup.text);
  // The error goes to the caller unchanged; otherwise the caller gets ownership, through the base
  // type.
  if (!made) return made.error();
  return std::unique_ptr<ListenerBase>(std::move(made.value()));
}

}  // namespace testkit::detail
