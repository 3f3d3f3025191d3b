/*
 * Gathers a run in memory and writes it as one XML document when the run ends. create() makes the
 * output file first, and the constructor fixes the host name and start time, so that the ending
 * needs no allocation for them. During the run the base class keeps the cases, while the text sink
 * keeps the text report and its warnings. on_end() then calls write_file(), which sends head,
 * properties, cases and tail through a FileOut on the stack and commits the file. As this may
 * happen during a crash, a failure is kept as a bare errno, which end_error() turns into words
 * later.
 */
#include "testkit/supervisor/junit.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "base/fmt.hpp"
#include "testkit/shared/encode.hpp"
#include "testkit/shared/fdwrite.hpp"
#include "testkit/supervisor/reports.hpp"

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
  // Six decimals, so 123000 ns comes out as 0.000123.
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
    // Text still buffered has to reach the descriptor before commit() closes it, and ok() is asked
    // after that so the last write counts too.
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
  void begin(std::string_view) noexcept override {}
  void put(std::string_view text) noexcept override { out_.xml(text, false); }
  void end() noexcept override {}

 private:
  FileOut& out_;
};

// The length of the longest start of `s` that does not end inside a UTF-8
// sequence that the next bytes may complete.
std::size_t complete_prefix(std::string_view s) {
  // Looks back over at most three bytes for the one that starts the last sequence; a four-byte
  // sequence whose start lies further back is already complete. With the text ending in E2 82, the
  // start E2 is found at back = 2 and needs 3 bytes, so the prefix stops before it. Ending in E2
  // 82 AC, it is found at back = 3, needs no more, and the whole text is returned.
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
    // pread leaves the descriptor's own offset alone, so the same crash report can be read for the
    // message, the error body and system-err. At most 3 bytes are carried over, so there is room
    // left to read into; a size of 0 would look like the end of the file.
    const ssize_t n = ::pread(fd, buf + kept, sizeof buf - kept, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    at += n;
    const std::string_view all(buf, kept + static_cast<std::size_t>(n));
    const std::size_t whole = complete_prefix(all);
    out.xml(all.substr(0, whole), false);
    kept = all.size() - whole;
    // The two ranges can overlap, as when 2 bytes are kept after a prefix of 1, so memcpy would
    // not do here.
    std::memmove(buf, buf + whole, kept);
  }
  // What is still kept at the end is a sequence that no later read completed; it is written out
  // rather than lost.
  out.xml(std::string_view(buf, kept), false);
}

// The first line of what is readable from `fd`, cut at `size` bytes.
std::string_view first_line(int fd, char* buf, std::size_t size) {
  // The result is a view into the caller's buffer and lives no longer than it. An empty file or a
  // failed read gives an empty line; text without a line feed is returned whole, since substr
  // accepts npos as a length.
  ssize_t n = 0;
  do {
    n = ::pread(fd, buf, size, 0);
  } while (n < 0 && errno == EINTR);
  const std::string_view text(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
  return text.substr(0, text.find('\n'));
}

}  // namespace

base::Result<std::unique_ptr<JUnitReport>> JUnitReport::create(std::string path, std::string import_path,
                                                               Platform platform, const TextReport& text) {
  base::Result<ReportFile> file = ReportFile::create(std::move(path));
  if (!file) return file.error();
  return std::unique_ptr<JUnitReport>(
      new JUnitReport(std::move(file.value()), std::move(import_path), std::move(platform), text));
}

JUnitReport::JUnitReport(ReportFile file, std::string import_path, Platform platform, const TextReport& text)
    : file_(std::move(file)), import_path_(std::move(import_path)), platform_(std::move(platform)), text_(text) {
  // The array starts zeroed and its last byte is kept out of the call, so a name that is cut short
  // still ends in a zero.
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) == 0) hostname_ = host;
  if (hostname_.empty()) hostname_ = "localhost";
  // Sets the timestamp and start time at once, so a run that ends before its start event still has
  // both; the event itself then overwrites them.
  on_run_started(std::chrono::system_clock::now());
}

JUnitReport::~JUnitReport() = default;

void JUnitReport::dropped() const noexcept { file_.drop(); }

void JUnitReport::on_run_started(std::chrono::system_clock::time_point wall) {
  run_start_ = run_start();
  char buf[kEncodeBuffer];
  // The text is made here because assign() may allocate, which write_suite_head() must not do when
  // it runs from a crash. It has whole seconds and no zone letter, as in 2006-01-02T15:04:05.
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wall.time_since_epoch()).count();
  timestamp_.assign(buf, format_utc(buf, ns, 0, false));
}

void JUnitReport::on_end(const Ending& end) noexcept {
  // Said later, where formatting is allowed (end_error).
  if (!write_file(end)) failed_errno_ = errno;
}

std::string_view JUnitReport::end_error() const {
  // Built on the first call after a failure and kept in a member, because the returned view needs
  // storage that outlives the call.
  if (write_error_.empty() && failed_errno_ != 0) write_error_ = file_.failure(failed_errno_);
  return write_error_;
}

std::string_view JUnitReport::suite_name() const noexcept {
  return import_path_.empty() ? kUnnamedSuite : std::string_view(import_path_);
}

void JUnitReport::write_suite_head(FileOut& out, const Ending& end) const noexcept {
  std::uint64_t failures = 0;
  std::uint64_t skipped = 0;
  for (std::size_t i = 0; i < cases().size(); ++i) {
    // The case that carries the error is counted under errors alone; without this line it could
    // appear among the failures or skips as well.
    if (i == end.errored) continue;
    if (state_of(i, end) == State::kFail) ++failures;
    if (state_of(i, end) == State::kSkip) ++skipped;
  }
  // An index past the last case means that no case has the error. The run's own error adds one to
  // the tests, matching the extra testcase from write_suite_tail(): 5 cases and a crash between
  // two of them give tests="6" errors="1".
  const bool errored = end.errored < cases().size() || end.run_errored;
  out.put("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites>\n  <testsuite");
  out.attribute("name", suite_name()).attribute("package", suite_name()).attribute("id", 0);
  out.attribute("timestamp", timestamp_).attribute("hostname", hostname_);
  out.attribute("tests", cases().size() + (end.run_errored ? 1 : 0)).attribute("failures", failures);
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
  char line[4096];
  const std::string_view message = how.report_fd >= 0 ? first_line(how.report_fd, line, sizeof line) : "";
  // Begins with the bracket that closes the testcase tag, which both callers leave open after the
  // time attribute.
  out.put(">\n      <error").attribute("message", message).attribute("type", cause_word(how.cause)).put('>');
  if (how.report_fd >= 0) put_file_text(out, how.report_fd);
  out.put("</error>\n    </testcase>\n");
}

void JUnitReport::write_case(FileOut& out, std::size_t i, const Ending& end) const noexcept {
  const Case& c = cases()[i];
  const State state = state_of(i, end);
  out.put("    <testcase").attribute("name", c.name);
  out.attribute("classname", c.parent.empty() ? std::string_view(import_path_) : std::string_view(c.parent));
  // Looks at the recorded state, not the one state_of() derives for the ending: a case still
  // running has no final elapsed time, so its time is counted up to the end of the run.
  out.put(" time=\"").seconds(c.state == State::kRunning ? end.now - c.start : c.elapsed).put('"');
  if (i == end.errored) return write_error(out, *end.how);
  // Failed and skipped cases alone get a child element; the others close their tag right here.
  if (state != State::kFail && state != State::kSkip) {
    out.put("/>\n");
    return;
  }
  const std::optional<std::string>& first = state == State::kFail ? c.first_failure : c.first_skip;
  // Falls back to the first line of any message when none was recorded as the failure or skip
  // reason. With neither, the attribute is left out instead of being written empty.
  const std::optional<std::string>& message = first ? first : c.first_line;
  out.put(">\n      <").put(state == State::kFail ? "failure" : "skipped");
  if (message) out.attribute("message", *message);
  if (state == State::kFail) out.attribute("type", "failure");
  out.put('>').xml(c.body, false);
  out.put(state == State::kFail ? "</failure>" : "</skipped>").put("\n    </testcase>\n");
}

void JUnitReport::write_suite_tail(FileOut& out, const Ending& end) const noexcept {
  if (end.run_errored) {
    out.put("    <testcase").attribute("name", suite_name()).attribute("classname", suite_name());
    out.put(" time=\"").seconds(end.now - run_start_).put('"');
    write_error(out, *end.how);
  }
  out.put("    <system-out>").xml(text_sink_.out, false);
  // In an abandoned run the collected text lacks the report's last lines, so they are rendered
  // straight into the file as escaped text, without growing the string.
  if (end.how && unfinished_written()) {
    XmlText rest(out);
    text_.render_unfinished(rest, unfinished_at());
  }
  out.put("</system-out>\n    <system-err>").xml(text_sink_.err, false);
  if (end.how && end.how->report_fd >= 0) put_file_text(out, end.how->report_fd);
  out.put("</system-err>\n  </testsuite>\n</testsuites>\n");
}

bool JUnitReport::write_file(const Ending& end) noexcept {
  if (file_.fd() < 0) return false;
  FileOut out(file_.fd());
  write_suite_head(out, end);
  write_properties(out);
  for (std::size_t i = 0; i < cases().size(); ++i) write_case(out, i, end);
  write_suite_tail(out, end);
  // Nothing may come between the flush and commit() that changes errno: commit() saves it on entry
  // and restores it after removing the file, and on_end() reads it from there. Given false, it
  // removes the temporary file and leaves PATH as it was.
  return file_.commit(out.flush());
}

base::Result<std::unique_ptr<ListenerBase>> make_junit_report(const ReportSetup& setup) {
  // The setup holds views, so the path and import path are copied into strings that the report
  // owns; the text report is kept by reference.
  base::Result<std::unique_ptr<JUnitReport>> made =
      JUnitReport::create(std::string(setup.value), std::string(setup.import_path), setup.platform, setup.text);
  if (!made) return made.error();
  return std::unique_ptr<ListenerBase>(std::move(made.value()));
}

}  // namespace testkit::detail
