// The command line of a suite: a small option parser and the test options.
//
// Syntax: options are written with one or two dashes, as -name=value or
// -name value; an on/off option takes a value only in the first form
// (-test.v, -test.v=false). Parsing stops at the first argument that is not
// an option (also a lone "-"), or after "--". "-h" and "-help" ask for the
// option list.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace testkit::detail {

struct Options;

class FlagSet {
 public:
  // Sets an option from its text; returns the reason when the text is
  // not a valid value, or an empty string.
  using Setter = std::function<std::string(std::string_view)>;

  struct Flag {
    std::string name;
    std::string arg_name;      // shown after the name in the option list
    std::string usage;         // help text
    std::string default_text;  // shown as "(default ...)" when not empty
    bool is_bool = false;
    Setter set;
  };

  void add(Flag flag);
  void add_bool(std::string name, bool& target, std::string usage);
  void add_string(std::string name, std::string& target, std::string arg_name, std::string usage);
  // An option this build cannot carry out: listed with what the build
  // lacks and, when given at all, recorded in `o.refused`, which refuses
  // the run.
  void add_refused(Options& o, const std::string& name, std::string arg_name, std::string usage,
                   const std::string& lack);

  // How parsing ended: options all read, help asked for, or an error.
  enum class ParseStatus { kOk, kHelp, kError };
  // Parses the arguments after the program name. On an error prints a
  // one-line message and the option list on `err`; for -h the list alone.
  ParseStatus parse(std::span<const std::string> args, std::string_view program, std::FILE* err) const;

  // "Usage of <program>:" and every option with its help text, by name.
  void print_usage(std::FILE* out, std::string_view program) const;

 private:
  // What one argument, at args[i], comes to (a value in the next one
  // moves i on to it); the message for an error.
  enum class Step { kNext, kEnd, kHelp, kError };
  Step parse_one(std::span<const std::string> args, std::size_t& i, std::string& message) const;
  const Flag* find(std::string_view name) const;
  std::vector<Flag> flags_;
};

// -test.benchtime: a duration, or an exact iteration count ("100x").
struct BenchTime {
  std::int64_t count = 0;  // > 0 for the count form
  std::chrono::nanoseconds duration{std::chrono::seconds(1)};
};

// -test.shuffle: "off", "on" (seed from the clock) or a seed.
struct Shuffle {
  enum class Mode { kOff, kOn, kSeed } mode = Mode::kOff;
  std::int64_t seed = 0;
};

struct ReportOption;  // reports.hpp

// A report asked for: its row of the report table and the option's value
// (a path, or "true").
struct ReportChoice {
  const ReportOption* option;
  std::string value;
};

struct Options {
  std::string run;
  std::string skip;
  std::string bench;
  std::string list;
  std::string cpu;
  BenchTime benchtime;
  std::uint64_t count = 1;
  bool verbose = false;
  bool failfast = false;
  bool short_mode = false;
  bool benchmem = false;
  bool inprocess = false;               // no supervising process (supervisor.hpp)
  std::chrono::nanoseconds timeout{0};  // 0: no limit
  std::int64_t parallel = 1;
  Shuffle shuffle;
  // The reports for tools, in the order their options were first given.
  std::vector<ReportChoice> reports;

  // Profiles. Relative paths are taken in outputdir when it is given.
  std::string cpuprofile;
  std::string memprofile;
  std::string coverprofile;                                // coverage builds only (coverage.hpp)
  std::int64_t memprofilerate = std::int64_t{512} * 1024;  // bytes per sampled allocation
  std::string outputdir;
  bool memprofilerate_set = false;
  // Fuzzing (fuzz.hpp): the target, how long to fuzz it (a count of 0 and
  // no duration: until a failure), how long to minimize a failing input.
  std::string fuzz;
  BenchTime fuzztime{.count = 0, .duration = std::chrono::nanoseconds(0)};
  BenchTime fuzzminimizetime{.count = 0, .duration = std::chrono::seconds(60)};

  // The options given that this build cannot carry out, each with what it
  // lacks ("-test.trace", "this build has no execution tracer").
  struct Refused {
    std::string option;
    std::string lack;
  };
  std::vector<Refused> refused;
};

// A duration, or a count written as a number followed by "x", both
// positive (-test.benchtime, -test.fuzztime); the reason when the text is
// neither, or an empty string.
std::string parse_time_or_count(std::string_view text, BenchTime& out);

// Registers the options of selection and of the run's shape, bound to
// `options`, whose current values are the defaults shown in the option
// list. Each feature registers its own beside them (the reports, the
// profiles, fuzzing: register_report_options, register_profile_options,
// register_fuzz_options).
void register_core_options(FlagSet& flags, Options& options);

// Reasons given after "invalid value ... for flag -name: ", and the
// parsers the features' options share.
inline constexpr std::string_view kParseError = "parse error";
std::optional<bool> parse_bool(std::string_view s);
// A decimal integer of at least 1; the reason when it is not one.
std::string parse_positive(std::string_view s, std::int64_t& out);

// The processor counts of -test.cpu ("1,2,4"; blanks around an entry are
// ignored); `fallback` alone when the text is empty. When an entry is
// empty or not a positive integer, returns nothing and sets `why`.
std::optional<std::vector<int>> parse_cpu_list(std::string_view text, int fallback, std::string& why);

}  // namespace testkit::detail
