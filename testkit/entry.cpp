// The framework's entry: the command line, listing, and the run, in this
// process or in a child under the supervisor; the final status.
#include <re2/re2.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "base/fmt.hpp"
#include "testkit/run/coverage.hpp"
#include "testkit/run/crash.hpp"
#include "testkit/run/fuzz.hpp"
#include "testkit/run/profile.hpp"
#include "testkit/run/run.hpp"
#include "testkit/shared/listener.hpp"
#include "testkit/shared/options.hpp"
#include "testkit/shared/report.hpp"
#include "testkit/shared/sysinfo.hpp"
#include "testkit/supervisor/reports.hpp"
#include "testkit/supervisor/supervisor.hpp"
#include "testkit/testkit.hpp"

namespace testkit {
namespace {

// The option values and the arguments recorded by init().
struct Global {
  detail::Options options;
  detail::FlagSet flags;
  std::vector<std::string> args;
  std::string program = "test";
  bool initialized = false;
};

Global& global() {
  static Global g;
  return g;
}

// -test.list: the names that match, one per line, through the report on
// standard output.
int list_names(std::string_view pattern, std::span<const InternalTest> tests,
               std::span<const InternalBenchmark> benchmarks, std::span<const InternalFuzzTarget> fuzz_targets,
               std::span<const InternalExample> examples, detail::Listeners& report) {
  RE2::Options options;
  options.set_log_errors(false);
  const RE2 re(pattern, options);
  if (!re.ok()) {
    std::fputs(base::format("testing: invalid regexp for -test.list: %s\n", re.error()).c_str(), stderr);
    return 1;
  }
  report.run_started(std::chrono::system_clock::now(), detail::Clock::now());
  const auto add = [&](std::string_view name) {
    if (RE2::PartialMatch(name, re)) report.listed(name);
  };
  for (const auto& t : tests) add(t.name);
  for (const auto& b : benchmarks) add(b.name);
  for (const auto& f : fuzz_targets) add(f.name);
  for (const auto& e : examples) add(e.name);
  report.list_finished();
  return 0;
}

}  // namespace

// --- the runner -------------------------------------------------------------

void init(int argc, char** argv) {
  Global& g = global();
  if (!g.initialized) {
    g.options.parallel = detail::usable_cpus();
    detail::register_core_options(g.flags, g.options);
    detail::register_report_options(g.flags, g.options);
    detail::register_profile_options(g.flags, g.options);
    detail::register_fuzz_options(g.flags, g.options);
    g.initialized = true;
  }
  if (argc > 0 && argv && argv[0]) g.program = argv[0];
  g.args.clear();
  for (int i = 1; i < argc; ++i) g.args.emplace_back(argv[i]);
}

bool short_mode() { return global().options.short_mode; }

bool verbose() { return global().options.verbose; }

M::M(std::string_view import_path, std::span<const InternalTest> tests, std::span<const InternalBenchmark> benchmarks,
     std::span<const InternalFuzzTarget> fuzz_targets, std::span<const InternalExample> examples)
    : import_path_(import_path),
      tests_(tests),
      benchmarks_(benchmarks),
      fuzz_targets_(fuzz_targets),
      examples_(examples) {}

namespace {

// Refuses, with the reason on `err`, two reports or profiles that would
// write one file (the one would overwrite the other). A path that exists
// and is not a regular file (the null device) may be given to several.
bool report_paths_distinct(const detail::Options& o, std::FILE* err) {
  struct Named {
    std::string option;
    std::string path;
  };
  std::vector<Named> files;
  for (const detail::ReportChoice& c : o.reports) {
    if (c.option->owns_stdout) continue;
    // Appended, not added with +: GCC 12 warns of a false overlap there.
    std::string option = "-";
    option += c.option->name;
    files.push_back({std::move(option), c.value});
  }
  for (const detail::ProfileFile& p : detail::profile_files(o)) {
    files.push_back({p.what == std::string_view("CPU profile") ? "-test.cpuprofile" : "-test.memprofile", p.path});
  }
  if (!o.coverprofile.empty())
    files.push_back({"-test.coverprofile", detail::profile_in_dir(o.outputdir, o.coverprofile)});
  const auto same = [](const std::string& a, const std::string& b) {
    struct stat sa {};
    struct stat sb {};
    const bool ea = ::stat(a.c_str(), &sa) == 0;
    const bool eb = ::stat(b.c_str(), &sb) == 0;
    if (ea && eb) return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino && S_ISREG(sa.st_mode);
    if (ea != eb) return false;
    std::error_code ec;
    const std::filesystem::path ca = std::filesystem::weakly_canonical(std::filesystem::absolute(a, ec), ec);
    const std::filesystem::path cb = std::filesystem::weakly_canonical(std::filesystem::absolute(b, ec), ec);
    return ca == cb;
  };
  for (std::size_t i = 0; i < files.size(); ++i) {
    for (std::size_t j = i + 1; j < files.size(); ++j) {
      if (!same(files[i].path, files[j].path)) continue;
      std::fputs(base::format("testing: %s and %s both write %s; give each its own file\n", files[i].option,
                              files[j].option, files[j].path)
                     .c_str(),
                 err);
      return false;
    }
  }
  return true;
}

// The checked command line: a status to end with at once, or nothing.
std::optional<int> parse_command_line(Global& g) {
  switch (g.flags.parse(g.args, g.program, stderr)) {
    case detail::FlagSet::ParseStatus::kHelp: return 0;
    case detail::FlagSet::ParseStatus::kError: return 2;
    case detail::FlagSet::ParseStatus::kOk: break;
  }
  for (const detail::Options::Refused& r : g.options.refused) {
    std::fputs(base::format("testing: %s: this build has %s\n", r.option, r.lack).c_str(), stderr);
  }
  if (!g.options.refused.empty()) return 2;
  return std::nullopt;
}

// The reports that -test.list writes: those on standard output.
std::vector<detail::ReportChoice> on_stdout(const std::vector<detail::ReportChoice>& choices) {
  std::vector<detail::ReportChoice> out;
  for (const detail::ReportChoice& c : choices) {
    if (c.option->owns_stdout) out.push_back(c);
  }
  return out;
}

}  // namespace

int M::run() {
  detail::guard_standard_streams();
  Global& g = global();
  if (!g.initialized) init(0, nullptr);
  if (const std::optional<int> status = parse_command_line(g)) return *status;
  const detail::Options& o = g.options;

  // One text report for every report that carries it.
  const detail::Platform platform{std::string(detail::os_name()), std::string(detail::arch_name()),
                                  detail::cpu_model()};
  detail::TextTee tee(stderr);
  detail::TextReport text(tee, o.verbose, import_path_, platform);
  detail::Listeners report;
  report.set_text(text);
  detail::Reports reports;

  if (!o.list.empty()) {
    if (!reports.set_up(on_stdout(o.reports), report, text, tee, import_path_, platform, stderr)) return 2;
    return list_names(o.list, tests_, benchmarks_, fuzz_targets_, examples_, report);
  }
  const detail::FuzzChoice fuzzing = detail::choose_fuzz_target(o.fuzz, fuzz_targets_, stderr);
  if (!fuzzing.ok) return 2;
  const std::optional<detail::Selection> sel = detail::select(o);
  if (!sel) return 1;

  if (detail::replaced_tests_process()) {
    std::fputs("testing: a test replaced the tests' process with this program (exec); it runs nothing\n", stderr);
    return 2;
  }
  if (!report_paths_distinct(o, stderr)) return 2;
  const bool in_process = detail::run_in_process(o);

  // The report files are made before anything runs; an interruption
  // meanwhile waits for the guard, or for the supervisor.
  if (in_process) {
    detail::hold_interruptions();
  } else {
    detail::hold_supervised_signals();
  }
  if (!reports.set_up(o.reports, report, text, tee, import_path_, platform, stderr)) return 2;

  const detail::RunPlan plan{o,           g.program,     import_path_, report, tests_,
                             benchmarks_, fuzz_targets_, examples_,    *sel,   fuzzing};
  if (in_process) {
    const int status = detail::run_plan(plan, nullptr);
    // The reports' end, which the supervisor says otherwise.
    const bool reported = reports.complain_at_end(stderr) && detail::stdout_report_ok(stderr);
    return reported ? status : 2;
  }

  detail::SupervisorSetup setup{report, tee, reports, import_path_, o.timeout, {}};
  for (const detail::ProfileFile& p : detail::profile_files(o)) setup.profiles.emplace_back(p.what, p.path);
  return detail::supervise(setup, [&](const detail::ChildSide& child) {
    detail::rename_coverage_profile_after_fork();
    detail::set_child_mode(child.last_words_fd, &child.events, child.deadline_ns);
    report.forward_to(&child.events);
    return detail::run_plan(plan, &child.events);
  });
}

}  // namespace testkit
