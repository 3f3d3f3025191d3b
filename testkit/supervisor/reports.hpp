// The reports a run can give, as one table: the option that asks for each,
// whether it takes standard output, and how it is made.
//
// Standard output carries one report: the text report, unless an option
// of a report that takes standard output asks for that one instead; two
// such options at once are refused (status 2) before anything runs. The
// text report is rendered once per run (report.hpp); each report that
// carries it gets its pieces through its text sink.
//
// A new report format is one listener (listener.hpp) with its factory,
// declared below, and one row of the table in reports.cpp.
#pragma once

#include <cstdio>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "testkit/shared/listener.hpp"
#include "testkit/shared/options.hpp"
#include "testkit/shared/report.hpp"

namespace testkit::detail {

// What a report's factory is given.
struct ReportSetup {
  std::string_view value;  // the option's value: a path, or "true" for an on/off option
  std::string_view import_path;
  const Platform& platform;
  std::FILE* out;  // standard output
  const TextReport& text;
};

using ReportFactory = base::Result<std::unique_ptr<ListenerBase>> (*)(const ReportSetup& setup);

struct ReportOption {
  std::string_view name;      // "test.json"
  std::string_view arg_name;  // shown in the option list; empty: an on/off option
  std::string_view usage;
  bool owns_stdout;  // its report takes standard output
  ReportFactory make;
};

// The report options, in the order their reports are added to a run.
// register_report_options makes an option of each row.
std::span<const ReportOption> report_options();

// The options of the table's rows: given, each asks for its report (an
// on/off option given as false, or a path given empty, takes it back).
void register_report_options(FlagSet& flags, Options& options);

// The reports of one run: the listeners the choices ask for, and the text
// report on standard output when none of them takes it.
class Reports {
 public:
  // Makes the reports; false, with the reason on `err`, when two take
  // standard output or one cannot be made (its file cannot be created).
  bool set_up(const std::vector<ReportChoice>& choices, Listeners& listeners, const TextReport& text, TextTee& tee,
              std::string_view import_path, const Platform& platform, std::FILE* err);
  // Says on `err` why a report could not be finished; false when one was not.
  bool complain_at_end(std::FILE* err) const;

 private:
  std::vector<std::unique_ptr<ListenerBase>> made_;
  std::vector<std::string_view> names_;  // the option of each
};

// Whether what was written on standard output reached it; when not, says
// why on `err`: the reason of the first write that failed, as far as
// watch_stdout saw it, which is called after each event is reported.
bool stdout_report_ok(std::FILE* err);
void watch_stdout() noexcept;
// Standard output was closed when the run began (and stands on the null
// device now, so that no file the run opens takes its number).
void stdout_was_closed() noexcept;

// The factories, each defined beside its report.
base::Result<std::unique_ptr<ListenerBase>> make_text_output(const ReportSetup& setup);
base::Result<std::unique_ptr<ListenerBase>> make_json_report(const ReportSetup& setup);
base::Result<std::unique_ptr<ListenerBase>> make_junit_report(const ReportSetup& setup);
base::Result<std::unique_ptr<ListenerBase>> make_tap_report(const ReportSetup& setup);

}  // namespace testkit::detail
