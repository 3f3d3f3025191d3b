/*
 * Turns command-line arguments into the fields of an Options object. Registration gives each
 * option a setter that holds a reference to its target, so the targets must outlive any parse.
 * parse() walks the arguments, and parse_one() splits one into name and value, looks the option up
 * and runs its setter. A setter returns an empty string on success or a reason, which parse_one()
 * can work into the message that parse() prints before the option list. Default texts taken from a
 * target are fixed at registration, so such targets need their starting values by then.
 */
#include "testkit/shared/options.hpp"

#include <algorithm>
#include <charconv>
#include <limits>

#include "base/fmt.hpp"
#include "testkit/shared/duration.hpp"

namespace testkit::detail {
namespace {

constexpr std::string_view kOutOfRange = "value out of range";

// A decimal integer with an optional sign; the reason when it is not one.
template <class Int>
std::string parse_int(std::string_view s, Int& out) {
  // std::from_chars takes a minus sign but no plus, so one plus is stripped here: "+5" is read as
  // "5". A second one, as in "++5", is a parse error.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty() || s[0] == '+') return std::string(kParseError);
  Int v{};
  // The value goes into a local first, so `out` keeps its old value on every failure.
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Checked before the general error because from_chars also reports this case through ec, and the
  // user should learn that the number was well formed but too large or too small.
  if (ec == std::errc::result_out_of_range) return std::string(kOutOfRange);
  // from_chars stops at the first character it can't use and still succeeds, so "12abc" would pass
  // as 12 without the comparison of `end`.
  if (ec != std::errc() || end != s.data() + s.size()) return std::string(kParseError);
  out = v;
  return {};
}

// -test.shuffle's value; the reason when it is not one.
std::string parse_shuffle(std::string_view v, Shuffle& out) {
  if (v == "off") {
    out = {};
  } else if (v == "on") {
    out = {.mode = Shuffle::Mode::kOn, .seed = 0};
  } else {
    std::int64_t seed = 0;
    // Any 64-bit integer is a seed, negative ones included, and "0" selects kSeed with seed 0,
    // which the mode keeps apart from "on". The reason from parse_int() is dropped for one that
    // also names the two words.
    if (!parse_int(v, seed).empty()) return "must be \"off\", \"on\" or an integer";
    out = {.mode = Shuffle::Mode::kSeed, .seed = seed};
  }
  return {};
}

}  // namespace

// Matches whole spellings only: "tRUE", "yes" and the empty string all give nullopt.
std::optional<bool> parse_bool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") return false;
  return std::nullopt;
}

// Reads into a local so that "0" or "-3", which parse as integers but fail the range check, leave
// `out` untouched.
std::string parse_positive(std::string_view s, std::int64_t& out) {
  std::int64_t n = 0;
  if (std::string why = parse_int(s, n); !why.empty()) return why;
  if (n < 1) return "must be a positive integer";
  out = n;
  return {};
}

std::string parse_time_or_count(std::string_view v, BenchTime& out) {
  // A trailing "x" decides the form before anything is parsed. "100x" becomes the text "100" and
  // count 100 with a zero duration; "x" alone leaves an empty number and "0x" a zero, and both are
  // invalid counts.
  if (!v.empty() && v.back() == 'x') {
    std::int64_t n = 0;
    if (!parse_int(v.substr(0, v.size() - 1), n).empty() || n <= 0) return "invalid count";
    out = {.count = n, .duration = {}};
    return {};
  }
  const std::optional<std::chrono::nanoseconds> d = parse_duration(v);
  if (!d || d->count() <= 0) return "invalid duration";
  // The zero count marks the duration form, since count is above 0 only for text ending in "x".
  out = {.count = 0, .duration = *d};
  return {};
}

void FlagSet::add(Flag flag) { flags_.push_back(std::move(flag)); }

// The setter ignores the value and reports success, so parsing carries on and the refusal shows
// only as an entry in o.refused, one for each time the option is given. As the option is not
// boolean, it still needs a value: "-name" as the last argument is an error.
void FlagSet::add_refused(Options& o, const std::string& name, std::string arg_name, std::string usage,
                          const std::string& lack) {
  usage += " (not in this build: " + lack + ")";
  add({.name = name,
       .arg_name = std::move(arg_name),
       .usage = std::move(usage),
       .default_text = {},
       .is_bool = false,
       .set = [&o, name, lack](std::string_view) -> std::string {
         o.refused.push_back({"-" + name, lack});
         return {};
       }});
}

void FlagSet::add_bool(std::string name, bool& target, std::string usage) {
  // A target that starts out false gets an empty default text, which keeps "(default ...)" out of
  // the option list.
  add({.name = std::move(name),
       .arg_name = {},
       .usage = std::move(usage),
       .default_text = target ? "true" : "",
       .is_bool = true,
       .set = [&target](std::string_view v) -> std::string {
         const std::optional<bool> b = parse_bool(v);
         if (!b) return std::string(kParseError);
         target = *b;
         return {};
       }});
}

void FlagSet::add_string(std::string name, std::string& target, std::string arg_name, std::string usage) {
  add({.name = std::move(name),
       .arg_name = std::move(arg_name),
       .usage = std::move(usage),
       .default_text = target.empty() ? std::string() : base::format("%q", target),
       .is_bool = false,
       .set = [&target](std::string_view v) -> std::string {
         target = std::string(v);
         return {};
       }});
}

// The first match wins, so a second option registered under the same name is never reached. The
// pointer refers into flags_ and is invalid after another add().
const FlagSet::Flag* FlagSet::find(std::string_view name) const {
  for (const Flag& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

FlagSet::ParseStatus FlagSet::parse(std::span<const std::string> args, std::string_view program, std::FILE* err) const {
  // parse_one() takes i by reference and moves it onto a value held in the next argument; the
  // loop's own increment then steps past that value.
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string message;
    switch (parse_one(args, i, message)) {
      case Step::kNext: continue;
      case Step::kEnd: return ParseStatus::kOk;
      case Step::kHelp: print_usage(err, program); return ParseStatus::kHelp;
      // Leaves only the switch, so that control reaches the error output below. Options set by
      // earlier arguments keep their new values.
      case Step::kError: break;
    }
    std::fprintf(err, "%s\n", message.c_str());
    print_usage(err, program);
    return ParseStatus::kError;
  }
  return ParseStatus::kOk;
}

FlagSet::Step FlagSet::parse_one(std::span<const std::string> args, std::size_t& i, std::string& message) const {
  const std::string_view arg = args[i];
  // An empty argument, a lone "-" and a word without a dash all end the options without an error.
  if (arg.size() < 2 || arg[0] != '-') return Step::kEnd;
  std::size_t dashes = 1;
  if (arg[1] == '-') {
    if (arg.size() == 2) return Step::kEnd;  // "--" ends the options
    dashes = 2;
  }
  std::string_view name = arg.substr(dashes);
  // Refuses forms such as "---v" and "-=x".
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    message = base::format("bad flag syntax: %s", arg);
    return Step::kError;
  }
  std::optional<std::string_view> value;
  // Only the first '=' splits, so "-test.run=a=b" gives the value "a=b". "-test.run=" gives an
  // empty value, which differs from no value and does not take the next argument.
  if (const std::size_t eq = name.find('='); eq != std::string_view::npos) {
    value = name.substr(eq + 1);
    name = name.substr(0, eq);
  }
  const Flag* flag = find(name);
  if (!flag) {
    // Tested after the lookup, so a registered option called "h" or "help" would take precedence
    // over the built-in help.
    if (name == "h" || name == "help") return Step::kHelp;
    message = base::format("flag provided but not defined: -%s", name);
    return Step::kError;
  }
  // A boolean option never looks at the next argument. "-test.v false" therefore sets it to true,
  // and "false" then ends the options as a plain word.
  if (flag->is_bool) {
    const std::string_view v = value.value_or("true");
    if (flag->set(v).empty()) return Step::kNext;
    message = base::format("invalid boolean value %q for -%s: %s", v, name, kParseError);
    return Step::kError;
  }
  if (!value) {
    if (i + 1 == args.size()) {
      message = base::format("flag needs an argument: -%s", name);
      return Step::kError;
    }
    // The next argument is taken whatever it looks like: "-test.run -test.v" sets test.run to
    // "-test.v".
    value = args[++i];
  }
  if (const std::string why = flag->set(*value); !why.empty()) {
    message = base::format("invalid value %q for flag -%s: %s", *value, name, why);
    return Step::kError;
  }
  return Step::kNext;
}

void FlagSet::print_usage(std::FILE* out, std::string_view program) const {
  // Pointers are sorted instead of the flags, since this method is const and flags_ keeps its
  // registration order.
  std::vector<const Flag*> sorted;
  for (const Flag& f : flags_) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });

  std::string text = base::format("Usage of %s:\n", program);
  for (const Flag* f : sorted) {
    text += "  -";
    text += f->name;
    if (!f->arg_name.empty()) {
      text += ' ';
      text += f->arg_name;
    }
    text += "\n    \t";
    for (const char c : f->usage) {
      text += c;
      // Indents the continuation lines of a help text to match its first line.
      if (c == '\n') text += "    \t";
    }
    if (!f->default_text.empty()) text += base::format(" (default %s)", f->default_text);
    text += '\n';
  }
  std::fputs(text.c_str(), out);
}

namespace {
// Declared ahead because register_core_options() calls it before its definition; both unnamed
// namespace blocks are the same namespace.
void register_value_options(FlagSet& flags, Options& o);
}  // namespace

void register_core_options(FlagSet& flags, Options& o) {
  flags.add_string("test.run", o.run, "regexp", "run only the tests and examples matching regexp");
  flags.add_string("test.skip", o.skip, "regexp", "do not run the tests, examples and benchmarks matching regexp");
  flags.add_string("test.bench", o.bench, "regexp", "run only the benchmarks matching regexp (\".\" selects all)");
  flags.add_string("test.list", o.list, "regexp",
                   "list the tests, benchmarks, fuzz targets and examples matching regexp, then exit");
  // Stored as plain text, so a malformed list passes parse() and is noticed only by
  // parse_cpu_list().
  flags.add_string("test.cpu", o.cpu, "list",
                   "run each test and benchmark once for every processor count in the comma-separated list, "
                   "on that many processors");
  flags.add_bool("test.v", o.verbose, "verbose: announce each test, report passes and print messages at once");
  flags.add_bool("test.inprocess", o.inprocess,
                 "run the tests in this process instead of a supervised child (as under a debugger)");
  flags.add_bool("test.failfast", o.failfast, "start no new test after the first failure");
  flags.add_bool("test.short", o.short_mode, "ask tests to shorten their run");
  flags.add_bool("test.benchmem", o.benchmem, "print memory allocations per iteration of benchmarks");
  register_value_options(flags, o);
}

namespace {

// The options whose values are parsed: durations, counts, the shuffle.
void register_value_options(FlagSet& flags, Options& o) {
  // The default is shown in the form it is held in: a count of 100 as "100x", otherwise the
  // duration.
  flags.add({.name = "test.benchtime",
             .arg_name = "d",
             .usage = "run each benchmark for duration d, or exactly N times when written as Nx",
             .default_text =
                 o.benchtime.count > 0 ? base::format("%dx", o.benchtime.count) : format_duration(o.benchtime.duration),
             .is_bool = false,
             .set = [&o](std::string_view v) -> std::string { return parse_time_or_count(v, o.benchtime); }});
  flags.add({.name = "test.count",
             .arg_name = "n",
             .usage = "run each test and benchmark n times",
             .default_text = base::format("%d", o.count),
             .is_bool = false,
             .set = [&o](std::string_view v) -> std::string {
               // o.count is unsigned, so a leading minus is turned away as a parse error. "0" is
               // accepted.
               if (!v.empty() && v[0] == '-') return std::string(kParseError);
               return parse_int(v, o.count);
             }});
  flags.add({.name = "test.timeout",
             .arg_name = "d",
             .usage = "end the whole run with a crash report when it lasts longer than d (0: no limit)",
             .default_text = o.timeout.count() != 0 ? format_duration(o.timeout) : std::string(),
             .is_bool = false,
             .set = [&o](std::string_view v) -> std::string {
               const std::optional<std::chrono::nanoseconds> d = parse_duration(v);
               if (!d) return std::string(kParseError);
               // Zero is allowed here, unlike in parse_time_or_count(), because it means no limit.
               if (d->count() < 0) return "must not be negative";
               o.timeout = *d;
               return {};
             }});
  flags.add({.name = "test.parallel",
             .arg_name = "n",
             .usage = "run at most n tests at once",
             .default_text = base::format("%d", o.parallel),
             .is_bool = false,
             .set = [&o](std::string_view v) -> std::string { return parse_positive(v, o.parallel); }});
  flags.add({.name = "test.shuffle",
             .arg_name = "string",
             .usage = "run tests and benchmarks in random order: \"off\", \"on\" (seeded from the clock) or a seed",
             .default_text = "\"off\"",
             .is_bool = false,
             .set = [&o](std::string_view v) -> std::string { return parse_shuffle(v, o.shuffle); }});
}

// Profiling, tracing and coverage: each option either works or, given at
// all, is refused with what this build lacks.

}  // namespace

// Order and duplicates are kept: "2,1,2" gives {2, 1, 2}.
std::optional<std::vector<int>> parse_cpu_list(std::string_view text, int fallback, std::string& why) {
  if (text.empty()) return std::vector<int>{fallback};
  std::vector<int> list;
  for (;;) {
    const std::size_t comma = text.find(',');
    std::string_view entry = text.substr(0, comma);
    while (!entry.empty() && (entry.front() == ' ' || entry.front() == '\t')) entry.remove_prefix(1);
    while (!entry.empty() && (entry.back() == ' ' || entry.back() == '\t')) entry.remove_suffix(1);
    // Reached for "1,,2", for a trailing comma as in "1,", and for text made only of blanks, which
    // does not count as empty and so does not give `fallback`.
    if (entry.empty()) {
      why = "empty element";
      return std::nullopt;
    }
    int n = 0;
    // A number too large for int gets this same message, as parse_int()'s own reason is not used.
    if (!parse_int(entry, n).empty() || n <= 0) {
      why = base::format("%q is not a positive integer", entry);
      return std::nullopt;
    }
    list.push_back(n);
    // Must come before the removal: npos + 1 wraps to 0, so nothing would be removed and the last
    // entry would be read forever.
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return list;
}

}  // namespace testkit::detail
