/*
 * Starts the profiles that the options ask for, stops them at the end of the run, and turns the
 * allocation samples into text. start() checks the options, opens the files, and begins allocation
 * sampling as its last step. finish() stops the CPU profiler, then collects the samples and writes
 * them through format_alloc_profile(). Both leave their state in cpu_ and mem_, from which the
 * destructor sees what finish() has not yet stopped or closed.
 */
#include "testkit/profile.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "base/fmt.hpp"
#include "testkit/coverage.hpp"
#include "testkit/stack.hpp"

#if TESTKIT_HAVE_CPU_PROFILER
#include <gperftools/profiler.h>
#endif

namespace testkit::detail {
namespace {

// An absolute path ignores the directory: "out" and "cpu.prof" give "out/cpu.prof", as does
// "out/", while "/tmp/cpu.prof" stays as it is. An empty path stays empty, so it still reads as
// "not asked for".
std::string in_dir(const std::string& dir, const std::string& path) {
  if (dir.empty() || path.empty() || path.front() == '/') return path;
  return dir.back() == '/' ? dir + path : dir + "/" + path;
}

void complain(std::FILE* err, const std::string& text) { std::fputs(("testing: " + text + "\n").c_str(), err); }

// Rounds to the nearest whole number, halves away from zero: 2.5 gives 3. `x` must not be
// negative, or the cast would turn it into a huge count.
std::uint64_t rounded(double x) { return static_cast<std::uint64_t>(std::llround(x)); }

// Receives the pieces of a stack from write_stack(), with `to` pointing at the string to extend.
// An exception that left this noexcept function would end the process.
void put_to_string(void* to, std::string_view piece) noexcept {
  try {
    static_cast<std::string*>(to)->append(piece);
  } catch (...) {
    // Out of memory while writing a profile: the text is cut.
  }
}

#if TESTKIT_HAVE_CPU_PROFILER
// The profiler ends with a line of its own figures on standard error,
// where only the framework speaks.
void stop_cpu_profiler() {
  // Text still buffered for standard error has to go out before the descriptor is redirected, or a
  // later flush could send it to /dev/null.
  std::fflush(stderr);
  const int saved = ::dup(STDERR_FILENO);
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  // Redirects only when both descriptors are there, since without `saved` there would be no way
  // back. If either is missing, the profiler is still stopped, and its line shows.
  if (saved >= 0 && null >= 0) ::dup2(null, STDERR_FILENO);
  ProfilerStop();
  if (saved >= 0 && null >= 0) ::dup2(saved, STDERR_FILENO);
  if (null >= 0) ::close(null);
  if (saved >= 0) ::close(saved);
}
#endif

}  // namespace

Profiles::~Profiles() {
#if TESTKIT_HAVE_CPU_PROFILER
  if (cpu_) stop_cpu_profiler();
#endif
  if (mem_) {
    stop_alloc_sampling();
    std::fclose(mem_);
  }
}

bool Profiles::start(const Options& o, std::string_view program, std::FILE* err) {
  program_ = std::string(program);
  if (o.memprofilerate_set && o.memprofile.empty()) {
    complain(err, "-test.memprofilerate needs -test.memprofile");
    return false;
  }
  if (!o.outputdir.empty() && o.cpuprofile.empty() && o.memprofile.empty() && o.coverprofile.empty()) {
    complain(err, have_coverage() ? "-test.outputdir needs -test.cpuprofile, -test.memprofile or -test.coverprofile"
                                  : "-test.outputdir needs -test.cpuprofile or -test.memprofile");
    return false;
  }
  if (!o.coverprofile.empty() && !start_coverage_profile(in_dir(o.outputdir, o.coverprofile), err)) return false;
  if (!o.memprofile.empty()) {
    mem_path_ = in_dir(o.outputdir, o.memprofile);
    // Opened now and kept open until finish(), so a path that cannot be created is reported before
    // the tests run.
    mem_ = std::fopen(mem_path_.c_str(), "w");
    if (!mem_) {
      complain(err, base::format("cannot create the memory profile %s: %s", mem_path_, std::strerror(errno)));
      return false;
    }
  }
  if (!o.cpuprofile.empty()) {
    cpu_path_ = in_dir(o.outputdir, o.cpuprofile);
    // The profiler would only say that it failed; this says why.
    const int fd = ::open(cpu_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
      complain(err, base::format("cannot create the CPU profile %s: %s", cpu_path_, std::strerror(errno)));
      return false;
    }
    ::close(fd);
#if TESTKIT_HAVE_CPU_PROFILER
    if (!ProfilerStart(cpu_path_.c_str())) {
      complain(err, base::format("cannot start the CPU profiler for %s (is CPUPROFILE set?)", cpu_path_));
      return false;
    }
    cpu_ = true;
#endif
  }
  // Comes after every step that can fail. The counts taken here are the baseline that finish()
  // subtracts: 500 allocations now and 1680 at the end give a total of 1180. What the setup above
  // allocated stays out of the figures.
  if (mem_) {
    mem_rate_ = static_cast<std::uint64_t>(o.memprofilerate);
    mem_start_ = alloc_counts();
    start_alloc_sampling(mem_rate_);
  }
  return true;
}

bool Profiles::finish(std::FILE* err) {
  bool ok = true;
#if TESTKIT_HAVE_CPU_PROFILER
  if (cpu_) {
    stop_cpu_profiler();
    cpu_ = false;
  }
#endif
  if (mem_) {
    // Sampling stops before the text is built, so the allocations made by the formatting do not
    // show up as sites of the program.
    const AllocSample sample = stop_alloc_sampling();
    const AllocCounts now = alloc_counts();
    const AllocCounts total{now.allocs - mem_start_.allocs, now.bytes - mem_start_.bytes};
    const std::string text = format_alloc_profile(program_, mem_rate_, sample, total);
    const bool written = std::fwrite(text.data(), 1, text.size(), mem_) == text.size();
    // fwrite() may only fill the stream's buffer, so a full disk can first show up here; both
    // results count. The file is closed even after a failed write, and mem_ is cleared so that the
    // destructor does not close it again.
    const bool closed = std::fclose(mem_) == 0;
    mem_ = nullptr;
    if (!written || !closed) {
      complain(err, base::format("cannot write the memory profile %s: %s", mem_path_, std::strerror(errno)));
      ok = false;
    }
  }
  return ok;
}

std::string format_alloc_profile(std::string_view program, std::uint64_t rate, const AllocSample& sample,
                                 AllocCounts total) {
  std::vector<const AllocSite*> sites;
  for (const AllocSite& s : sample.sites) sites.push_back(&s);
  // Sorts pointers, which leaves `sample` untouched. Sites with equal bytes and allocations are
  // ordered by their frame addresses, so their place does not depend on the order in the sample.
  std::sort(sites.begin(), sites.end(), [](const AllocSite* a, const AllocSite* b) {
    if (a->bytes != b->bytes) return a->bytes > b->bytes;
    if (a->allocs != b->allocs) return a->allocs > b->allocs;
    return std::lexicographical_compare(a->frames, a->frames + a->depth, b->frames, b->frames + b->depth);
  });

  std::string out = base::format("allocation sites of %s\n", program);
  out += rate == 1 ? std::string("sampled: every allocation; figures are exact\n")
                   : base::format("sampled: one allocation in every %d bytes on average; figures are estimates\n",
                                  static_cast<std::int64_t>(rate));
  out += base::format("in all: %d allocations, %d bytes while sampling\n", static_cast<std::int64_t>(total.allocs),
                      static_cast<std::int64_t>(total.bytes));
  if (sample.lost > 0) {
    out +=
        base::format("not shown: %d samples found the table of sites full\n", static_cast<std::int64_t>(sample.lost));
  }
  prepare_stacks();
  int number = 0;
  for (const AllocSite* s : sites) {
    out += base::format("\nsite %d: %d allocations, %d bytes (%d samples)\n", ++number,
                        static_cast<std::int64_t>(rounded(s->allocs)), static_cast<std::int64_t>(rounded(s->bytes)),
                        static_cast<std::int64_t>(s->samples));
    // Return addresses: one byte back is inside the call.
    std::uintptr_t pcs[AllocSite::kMaxFrames];
    for (int i = 0; i < s->depth; ++i) pcs[i] = reinterpret_cast<std::uintptr_t>(s->frames[i]) - 1;
    // The last argument is true when the site fills all kMaxFrames entries. Its stack may then go
    // on beyond the recorded frames, though a stack of exactly that depth looks the same.
    write_stack({put_to_string, &out}, pcs, s->depth, s->depth == AllocSite::kMaxFrames);
  }
  return out;
}

}  // namespace testkit::detail
