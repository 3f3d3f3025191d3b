// The plain runs of fuzz targets, and the fuzzing options.
#include "testkit/run/fuzz.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "base/fmt.hpp"
#include "testkit/run/session.hpp"
#include "testkit/shared/duration.hpp"

namespace testkit::detail {
namespace {

// The whole content of the regular file `path`; false with the reason.
bool read_file(const std::string& path, std::string& out, std::string& why) {
  // The bytes are appended to `out`, so the caller passes an empty string; when a read fails
  // midway, `out` keeps the part already read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    why = std::strerror(errno);
    return false;
  }
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      // A signal that arrives before any byte is read is no error: the same read is tried again.
      if (errno == EINTR) continue;
      // The reason is taken before close, which may change errno.
      why = std::strerror(errno);
      ::close(fd);
      return false;
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return true;
}

// The names in `dir`, sorted; false with the reason when it cannot be
// listed (a missing folder has no names and is no error).
bool list_dir(const std::string& dir, std::vector<std::string>& names, std::string& why) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) {
    // ENOENT leaves `names` empty and succeeds, so a target with no kept inputs runs its seeds
    // alone.
    if (errno == ENOENT) return true;
    why = std::strerror(errno);
    return false;
  }
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(d);
  // readdir gives names in no particular order; sorting makes the subtests run in the same order
  // each time.
  std::sort(names.begin(), names.end());
  return true;
}

}  // namespace

// An unusable entry is reported through errorf and skipped, so one bad file fails the target while
// the readable inputs still run.
std::vector<KeptInput> kept_inputs(T& t, std::string_view target) {
  std::vector<KeptInput> inputs;
  const std::string dir = fuzz_inputs_dir(target);
  std::vector<std::string> names;
  std::string why;
  if (!list_dir(dir, names, why)) {
    t.errorf("cannot list the inputs in %s: %s", dir, why);
    return inputs;
  }
  for (std::string& name : names) {
    std::string path = dir;
    path.append("/").append(name);
    struct stat st {};
    // A stat that fails is not reported here: the entry goes on to read_file, whose open or read
    // gives the reason. stat follows symbolic links, so a link to a folder counts as a folder.
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      t.errorf("%s is a folder; each input is a file of its own", path);
      continue;
    }
    std::string bytes;
    if (!read_file(path, bytes, why)) {
      t.errorf("cannot read the input %s: %s", path, why);
      continue;
    }
    inputs.push_back({std::move(name), std::move(path), std::move(bytes)});
  }
  return inputs;
}

namespace {

// The options of fuzzing when the build has no engine.
[[maybe_unused]] void refuse_fuzz_options(FlagSet& flags, Options& o) {
  const std::string lack = "no fuzzing engine (libFuzzer is in the fuzz preset's build: make fuzz)";
  const auto refuse = [&](const std::string& name, std::string arg_name, std::string usage) {
    flags.add_refused(o, name, std::move(arg_name), std::move(usage), lack);
  };
  refuse("test.fuzz", "regexp", "fuzz the one fuzz target matching regexp");
  refuse("test.fuzztime", "d", "fuzz for duration d, or N inputs when written as Nx");
  refuse("test.fuzzminimizetime", "d", "minimize a failing input for duration d, or N tries when written as Nx");
}

}  // namespace

std::string fuzz_inputs_dir(std::string_view target) { return base::format("testdata/fuzz/%s", target); }

// Calling the target's function on `f` only collects the seeds and the function to fuzz; the
// inputs run afterwards, seeds first, each as a subtest.
void FuzzRunner::run_inputs(T& t, const InternalFuzzTarget& target) {
  F f;
  target.fn(f);
  if (!f.fn_) t.fatalf("the fuzz target gave no function to fuzz (F::fuzz)");
  std::vector<KeptInput> inputs;
  for (std::size_t i = 0; i < f.seeds_.size(); ++i) {
    // A seed has an empty path, which later marks it as having no file to name. The second of two
    // seeds becomes "seed#1".
    inputs.push_back({base::format("seed#%d", static_cast<std::int64_t>(i)), {}, f.seeds_[i]});
  }
  for (KeptInput& in : kept_inputs(t, target.name)) inputs.push_back(std::move(in));
  for (const KeptInput& in : inputs) {
    t.run(in.name, [&](T& sub) {
      const F::Input bytes(reinterpret_cast<const std::uint8_t*>(in.bytes.data()), in.bytes.size());
      try {
        f.fn_(sub, bytes);
      } catch (const Abort&) {
        // fatalf and its like leave by throwing Abort, which would skip the log line after the
        // try, so it is written here too. Abort is thrown on, since the subtest's runner must
        // still see it. It may also end a subtest that has not failed, hence the question to
        // failed().
        if (!in.path.empty() && sub.failed()) sub.logf("failing input: %s", in.path);
        throw;
      }
      if (!in.path.empty() && sub.failed()) sub.logf("failing input: %s", in.path);
    });
  }
}

bool FuzzRunner::run_alone(Session& session, const std::string& name, const F::Function& fn, F::Input input) {
  // The matcher lives on this stack frame and `session` holds only a pointer to it, so the pointer
  // is cleared before returning.
  const Filter all;
  Matcher matcher(all, nullptr);
  session.matcher = &matcher;
  T t(session, nullptr, name, 0);
  try {
    fn(t, input);
  } catch (const Abort&) {
    // The input's function ended early through its T.
  }
  session.matcher = nullptr;
  // Asked after both ways out, a normal return and an Abort, so a failure recorded without ending
  // the function counts as well.
  return t.failed();
}

void register_fuzz_options(FlagSet& flags, Options& o) {
#if TESTKIT_HAVE_FUZZER
  flags.add_string("test.fuzz", o.fuzz, "regexp",
                   "after the tests, fuzz the one fuzz target matching regexp; a failing input is kept in "
                   "testdata/fuzz/<target>/");
  flags.add({.name = "test.fuzztime",
             .arg_name = "d",
             .usage = "fuzz for duration d, or N inputs when written as Nx (default: until an input fails)",
             .default_text = {},
             .is_bool = false,
             .set = [&o](std::string_view v) -> std::string { return parse_time_or_count(v, o.fuzztime); }});
  // The default shown in the usage is read from `o` at registration, so `o` must hold its defaults
  // by then. The setters keep a reference to `o`, which must outlive their use.
  flags.add({.name = "test.fuzzminimizetime",
             .arg_name = "d",
             .usage = "minimize a failing input for duration d, or N tries when written as Nx",
             .default_text = format_duration(o.fuzzminimizetime.duration),
             .is_bool = false,
             .set = [&o](std::string_view v) -> std::string { return parse_time_or_count(v, o.fuzzminimizetime); }});
#else
  refuse_fuzz_options(flags, o);
#endif
}

FuzzChoice choose_fuzz_target(std::string_view pattern, std::span<const InternalFuzzTarget> targets, std::FILE* err) {
  if (pattern.empty()) return {};
  RE2::Options options;
  // RE2 would otherwise log a bad pattern itself, beside the message written to `err`.
  options.set_log_errors(false);
  const RE2 re(pattern, options);
  if (!re.ok()) {
    std::fputs(base::format("testing: invalid regexp for -test.fuzz: %s\n", re.error()).c_str(), err);
    return {.target = nullptr, .ok = false};
  }
  const InternalFuzzTarget* found = nullptr;
  std::string names;
  int matched = 0;
  for (const InternalFuzzTarget& t : targets) {
    // The match is unanchored: with targets FuzzA and FuzzAB, the pattern "FuzzA" matches both and
    // is refused, while "^FuzzA$" picks one.
    if (!RE2::PartialMatch(t.name, re)) continue;
    names += base::format(" %s", t.name);
    // `found` points into `targets`, whose elements must outlive the returned choice.
    if (matched++ == 0) found = &t;
  }
  if (matched > 1) {
    std::fputs(base::format("testing: -test.fuzz must match one fuzz target; it matches%s\n", names).c_str(), err);
    return {.target = nullptr, .ok = false};
  }
  if (!found) std::fputs(base::format("testing: -test.fuzz matches no fuzz target: %q\n", pattern).c_str(), err);
  return {.target = found, .ok = found != nullptr};
}

bool fuzz_after_tests([[maybe_unused]] Session& session, [[maybe_unused]] const FuzzChoice& choice, bool tests_ok,
                      [[maybe_unused]] std::string_view program) {
#if TESTKIT_HAVE_FUZZER
  // Fuzzing starts only once the tests have passed, and its outcome then becomes that of the run;
  // after a failed test the result stays false.
  if (tests_ok && choice.target) return FuzzRunner::fuzz(session, *choice.target, program);
#endif
  return tests_ok;
}

}  // namespace testkit::detail
