/*
 * Turns the report options of the command line into listeners and checks at the end that their
 * output was written. register_report_options() makes a flag of each table row, and the flags'
 * setters edit the list of choices in Options. Reports::set_up() then builds a listener for each
 * choice, with the plain text output added when none of them takes standard output. After the run,
 * complain_at_end() asks the reports for their errors, and stdout_report_ok() flushes standard
 * output and reports its first recorded failure.
 */
#include "testkit/supervisor/reports.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "base/fmt.hpp"
#include "testkit/shared/report.hpp"

namespace testkit::detail {
namespace {

// A row without an argument name becomes an on/off flag. The flag before the maker marks a report
// that takes standard output, of which set_up() accepts one. Choices point at these rows and are
// compared by address, so the rows must stay in static storage.
constexpr ReportOption kReportOptions[] = {
    {"test.json", "", "print the report on standard output as JSON Lines, one event per line", true, make_json_report},
    {"test.tap", "", "print the report on standard output as TAP version 13, one test point per test", true,
     make_tap_report},
    {"test.junit", "path",
     "when the run ends, also in a crash or by its time limit, write a JUnit XML report of it to path", false,
     make_junit_report},
};

// The text report on standard output, when no option takes it.
constexpr ReportOption kTextOutput = {"", "", "", true, make_text_output};

}  // namespace

std::span<const ReportOption> report_options() { return kReportOptions; }

bool Reports::set_up(const std::vector<ReportChoice>& choices, Listeners& listeners, const TextReport& text,
                     TextTee& tee, std::string_view import_path, const Platform& platform, std::FILE* err) {
  std::vector<ReportChoice> all;
  const ReportChoice* on_stdout = nullptr;
  for (const ReportChoice& c : choices) {
    if (c.option->owns_stdout && on_stdout) {
      std::fputs(base::format("testing: -%s and -%s both print their report on standard output; give one of them\n",
                              on_stdout->option->name, c.option->name)
                     .c_str(),
                 err);
      return false;
    }
    if (c.option->owns_stdout) on_stdout = &c;
  }
  // Placed before the chosen reports, so the text output is made and added to the listeners first.
  if (!on_stdout) all.push_back({&kTextOutput, "true"});
  all.insert(all.end(), choices.begin(), choices.end());
  for (const ReportChoice& c : all) {
    const ReportSetup setup{c.value, import_path, platform, stdout, text};
    base::Result<std::unique_ptr<ListenerBase>> made = c.option->make(setup);
    if (!made) {
      std::fputs(base::format("testing: cannot write the -%s report: %s\n", c.option->name, made.error()).c_str(), err);
      return false;
    }
    ListenerBase& l = *made.value();
    if (TextSink* sink = l.text_sink()) tee.add(*sink);
    listeners.add(l);
    // Moving the pointer does not move the report, so what the tee and the listeners were given
    // still refers to it. names_ grows in step with made_, since complain_at_end() pairs them by
    // index.
    made_.push_back(std::move(made.value()));
    names_.push_back(c.option->name);
  }
  return true;
}

bool Reports::complain_at_end(std::FILE* err) const {
  bool ok = true;
  for (std::size_t i = 0; i < made_.size(); ++i) {
    if (const std::string_view why = made_[i]->end_error(); !why.empty()) {
      std::fputs(base::format("testing: cannot write the -%s report: %s\n", names_[i], why).c_str(), err);
      ok = false;
    }
  }
  return ok;
}

namespace {
int g_stdout_errno = 0;  // of the first failed write on standard output
}  // namespace

void watch_stdout() noexcept {
  // The stream's error flag does not say why a write failed, so errno is taken here, and this has
  // to be called before another call changes it. The first reason is kept; EIO stands in when
  // errno is 0.
  if (g_stdout_errno == 0 && std::ferror(stdout)) g_stdout_errno = errno != 0 ? errno : EIO;
}

// Makes stdout_report_ok() fail even if the flush succeeds, as it may when nothing is left in the
// buffer.
void stdout_was_closed() noexcept { g_stdout_errno = EBADF; }

namespace {

// A report's option: given, it asks for the report (an on/off option
// given as false, or a path given empty, takes it back).
void add_report_option(FlagSet& flags, Options& o, const ReportOption& r) {
  const bool on_off = r.arg_name.empty();
  flags.add({.name = std::string(r.name),
             .arg_name = std::string(r.arg_name),
             .usage = std::string(r.usage),
             .default_text = {},
             .is_bool = on_off,
             .set = [&o, &r, on_off](std::string_view v) -> std::string {
               // A value that does not parse returns before the list is touched, so an earlier
               // choice survives it.
               std::string value(v);
               if (on_off) {
                 const std::optional<bool> b = parse_bool(v);
                 if (!b) return std::string(kParseError);
                 value = *b ? "true" : "";
               }
               // An earlier choice of the same option goes first, so the last one given wins:
               // a.xml and then b.xml leaves b.xml alone, and true and then false leaves nothing.
               std::erase_if(o.reports, [&r](const ReportChoice& c) { return c.option == &r; });
               if (!value.empty()) o.reports.push_back({&r, std::move(value)});
               return {};
             }});
}

}  // namespace

void register_report_options(FlagSet& flags, Options& o) {
  // The rows of the report table.
  for (const ReportOption& r : report_options()) add_report_option(flags, o, r);
}

bool stdout_report_ok(std::FILE* err) {
  // Cleared so that a value left by some unrelated call is not given as the reason.
  errno = 0;
  if (std::fflush(stdout) == 0 && !std::ferror(stdout) && g_stdout_errno == 0) return true;
  watch_stdout();
  // Prefers the first recorded failure to that of this flush, since a later one may just follow
  // from it.
  const int why = g_stdout_errno != 0 ? g_stdout_errno : errno != 0 ? errno : EIO;
  std::fputs(base::format("testing: cannot write the report on standard output: %s\n", std::strerror(why)).c_str(),
             err);
  return false;
}

base::Result<std::unique_ptr<ListenerBase>> make_text_output(const ReportSetup& setup) {
  return std::unique_ptr<ListenerBase>(new TextOutput(setup.out));
}

}  // namespace testkit::detail
