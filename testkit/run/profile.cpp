/*
 * Carries the profiles of a run from options to files. Profiles::start checks the options, creates
 * the outputs and only then begins sampling; finish stops each profile and writes it out. The
 * members cpu_, cpu_dir_ and mem_ record what is still open, so the destructor can clean up after
 * a failed start or a run that never reached finish. The CPU profile is copied out of a temporary
 * folder, while the memory profile is formatted here from the samples.
 */
#include "testkit/run/profile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/fmt.hpp"
#include "testkit/run/coverage.hpp"
#include "testkit/run/crash.hpp"

#if TESTKIT_HAVE_CPU_PROFILER
#include <gperftools/profiler.h>
#endif

namespace testkit::detail {
namespace {

// An absolute path ignores dir: "out" and "cpu.prof" give "out/cpu.prof", while "/tmp/p" stays as
// it is.
std::string in_dir(const std::string& dir, const std::string& path) {
  if (dir.empty() || path.empty() || path.front() == '/') return path;
  return dir.back() == '/' ? dir + path : dir + "/" + path;
}

void complain(std::FILE* err, const std::string& text) { std::fputs(("testing: " + text + "\n").c_str(), err); }

// An estimate as a whole number; what rounding leaves below zero is none.
std::int64_t whole(double x) { return x <= 0 ? 0 : static_cast<std::int64_t>(std::llround(x)); }

// The text of /proc/self/maps, which names the object each frame lies in.
std::string read_maps() {
  std::string text;
  // Read in pieces because files under /proc do not report their size beforehand. If the file
  // cannot be opened the text is empty, and the profile is still written, without its table of
  // objects.
  if (std::FILE* f = std::fopen("/proc/self/maps", "r")) {
    char buf[4096];
    std::size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    std::fclose(f);
  }
  return text;
}

// A site's figures, or their sums: in use, then all.
struct Figures {
  std::int64_t inuse_allocs = 0;
  std::int64_t inuse_bytes = 0;
  std::int64_t allocs = 0;
  std::int64_t bytes = 0;
};

// "%6d: %8d [%6d: %8d] @", the figures of a site or of the header.
void put_figures(std::string& out, const Figures& f) {
  char line[128];
  const int n = std::snprintf(line, sizeof line, "%6" PRId64 ": %8" PRId64 " [%6" PRId64 ": %8" PRId64 "] @",
                              f.inuse_allocs, f.inuse_bytes, f.allocs, f.bytes);
  // snprintf returns the length it wanted, or a negative value on error; the clamp keeps the
  // append inside the buffer in both cases. Four 64-bit numbers of at most 20 characters and 9 of
  // punctuation make 89, so a line fits in full.
  out.append(line, static_cast<std::size_t>(std::clamp(n, 0, static_cast<int>(sizeof line) - 1)));
}

void warn_incomplete(std::FILE* err, const std::string& path, const AllocSample& sample) {
  if (sample.lost > 0) {
    complain(err, base::format("memory profile %s: %d sampled allocations left out (the table of sites was full)", path,
                               static_cast<std::int64_t>(sample.lost)));
  }
  if (sample.untracked > 0) {
    complain(err, base::format("memory profile %s: %d sampled allocations counted as in use (their end was not "
                               "followed: the table of live blocks was full)",
                               path, static_cast<std::int64_t>(sample.untracked)));
  }
}

#if TESTKIT_HAVE_CPU_PROFILER
// The profiler ends with a line of its own figures on standard error,
// where only the framework speaks.
void stop_cpu_profiler() {
  // Flushed before the switch, or text still buffered would go to /dev/null with the profiler's
  // line.
  std::fflush(stderr);
  const int saved = ::dup(STDERR_FILENO);
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  // Standard error is redirected only when it can also be restored. If either descriptor is
  // lacking, the profiler is still stopped and its line simply shows.
  if (saved >= 0 && null >= 0) ::dup2(null, STDERR_FILENO);
  ProfilerStop();
  if (saved >= 0 && null >= 0) ::dup2(saved, STDERR_FILENO);
  if (null >= 0) ::close(null);
  if (saved >= 0) ::close(saved);
}
#endif

// Writes `n` bytes of `buf` to `fd`; 0, or the errno of the write that failed.
int write_all(int fd, const char* buf, std::size_t n) {
  for (std::size_t done = 0; done < n;) {
    const ssize_t w = ::write(fd, buf + done, n - done);
    if (w < 0 && errno == EINTR) continue;
    // A write that returns 0 sets no errno, so it is reported as EIO rather than tried for ever.
    if (w <= 0) return w < 0 ? errno : EIO;
    done += static_cast<std::size_t>(w);
  }
  return 0;
}

// Copies what `in` holds to `out`; 0, or the errno of the step that failed.
int copy_fd(int in, int out) {
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return 0;
    if (const int why = write_all(out, buf, static_cast<std::size_t>(n)); why != 0) return why;
  }
}

// Copies `from` to `to` whole; the reason when it could not. A regular
// file left half written is removed.
std::string copy_file(const std::string& from, const std::string& to) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return base::format("the profiler wrote nothing (%s)", std::strerror(errno));
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (out < 0) {
    // Kept before close, which may overwrite errno.
    const int why = errno;
    ::close(in);
    return std::strerror(why);
  }
  int why = copy_fd(in, out);
  // Some file systems report a failed write only at close, so its result counts too, but an
  // earlier error is the one kept.
  if (::close(out) != 0 && why == 0) why = errno;
  ::close(in);
  if (why == 0) return {};
  struct stat st {};
  // Only a regular file is removed, so a target such as /dev/null or a pipe is left in place.
  if (::stat(to.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::unlink(to.c_str());
  return std::strerror(why);
}

}  // namespace

// Does nothing when no folder is recorded, so finish and the destructor may both call it. The file
// has to go first, since rmdir removes only an empty folder.
void Profiles::remove_cpu_dir() {
  if (cpu_dir_.empty()) return;
  ::unlink((cpu_dir_ + "/cpu.prof").c_str());
  ::rmdir(cpu_dir_.c_str());
  cpu_dir_.clear();
}

Profiles::~Profiles() {
#if TESTKIT_HAVE_CPU_PROFILER
  if (cpu_) stop_cpu_profiler();
  remove_cpu_dir();
#endif
  // The file can be open without sampling having begun, when start failed after creating it;
  // stop_alloc_sampling is then called with no start before it.
  if (mem_) {
    stop_alloc_sampling();
    std::fclose(mem_);
  }
}

bool Profiles::start(const Options& o, std::string_view program, std::FILE* err) {
  (void)program;  // the profile names its objects by their mappings
  // The separate flag is needed because the rate has a default, so its value alone does not tell
  // whether the option was given.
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
    mem_ = std::fopen(mem_path_.c_str(), "w");
    if (!mem_) {
      complain(err, base::format("cannot create the memory profile %s: %s", mem_path_, std::strerror(errno)));
      return false;
    }
  }
  if (!o.cpuprofile.empty()) {
    cpu_path_ = in_dir(o.outputdir, o.cpuprofile);
    // Resolved now because finish opens this path only at the end, when a test may have changed
    // the current folder. Messages keep using cpu_path_, the path as the user knows it.
    cpu_file_ = profile_from_here(cpu_path_);
    // The profiler would only say that it failed; this says why.
    const int fd = ::open(cpu_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    // The open is a trial that also empties an existing file; copy_file opens the path again at
    // the end.
    if (fd < 0) {
      complain(err, base::format("cannot create the CPU profile %s: %s", cpu_path_, std::strerror(errno)));
      return false;
    }
    ::close(fd);
#if TESTKIT_HAVE_CPU_PROFILER
    // The profiler writes into a folder of its own, and the profile is
    // copied to its path at the end: a write that fails there is named with
    // its reason (the profiler itself would abort), and a run that is cut
    // short leaves no profile half written.
    const char* tmp = std::getenv("TMPDIR");
    cpu_dir_ = std::string(tmp && *tmp ? tmp : "/tmp") + "/testkit-cpuprofile-XXXXXX";
    // mkdtemp replaces the X characters in place, so cpu_dir_ holds the real folder name from here
    // on.
    if (!::mkdtemp(cpu_dir_.data())) {
      complain(err, base::format("cannot make a folder for the CPU profile in %s: %s", cpu_dir_, std::strerror(errno)));
      // Cleared after the message has used it, so that remove_cpu_dir does not act on a folder
      // that was never made.
      cpu_dir_.clear();
      return false;
    }
    tell_supervisor_temp_dir(cpu_dir_);
    // On failure the folder stays recorded in cpu_dir_, and the destructor removes it.
    if (!ProfilerStart((cpu_dir_ + "/cpu.prof").c_str())) {
      complain(err, base::format("cannot start the CPU profiler for %s (is CPUPROFILE set?)", cpu_path_));
      return false;
    }
    // Set only once the profiler runs, since finish and the destructor take it to mean that there
    // is a profiler to stop.
    cpu_ = true;
#endif
  }
  // Sampling starts last, so the allocations of the steps above stay out of the profile and no
  // failing return leaves it running.
  if (mem_) {
    mem_rate_ = static_cast<std::uint64_t>(o.memprofilerate);
    start_alloc_sampling(mem_rate_);
  }
  return true;
}

// A failure in one profile does not keep the other from being written; ok gathers the outcome of
// both.
bool Profiles::finish(std::FILE* err) {
  bool ok = true;
#if TESTKIT_HAVE_CPU_PROFILER
  if (cpu_) {
    stop_cpu_profiler();
    // Keeps the destructor from stopping the profiler a second time.
    cpu_ = false;
    if (const std::string why = copy_file(cpu_dir_ + "/cpu.prof", cpu_file_); !why.empty()) {
      complain(err, base::format("cannot write the CPU profile %s: %s", cpu_path_, why));
      ok = false;
    }
  }
  remove_cpu_dir();
#endif
  if (mem_) {
    // Sampling stops before the text is built, so building it adds no sites. The mappings are read
    // at the end of the run and so include libraries loaded during it.
    const AllocSample sample = stop_alloc_sampling();
    const std::string text = format_alloc_profile(sample, read_maps());
    const bool written = std::fwrite(text.data(), 1, text.size(), mem_) == text.size();
    // fclose writes out what is still buffered, so a full disk may show only here. It runs even
    // after a short fwrite, and clearing mem_ then keeps the destructor from closing the file
    // again.
    const bool closed = std::fclose(mem_) == 0;
    mem_ = nullptr;
    if (!written || !closed) {
      complain(err, base::format("cannot write the memory profile %s: %s", mem_path_, std::strerror(errno)));
      ok = false;
    }
    // Left-out or untracked samples only warn; they do not turn the result false.
    warn_incomplete(err, mem_path_, sample);
  }
  return ok;
}

// The setters write into o during parsing, so o must outlive flags. It must also hold its defaults
// already, as the rate's default text is taken from it here. Options this build cannot serve are
// still registered, through refuse, with the reason they are lacking.
void register_profile_options(FlagSet& flags, Options& o) {
  const auto refuse = [&](const std::string& name, std::string arg_name, std::string usage, const std::string& lack) {
    flags.add_refused(o, name, std::move(arg_name), std::move(usage), lack);
  };
#if TESTKIT_HAVE_CPU_PROFILER
  flags.add_string("test.cpuprofile", o.cpuprofile, "file",
                   "write a CPU profile of the run to file, for google-pprof --text <program> file");
#else
  refuse("test.cpuprofile", "file", "write a CPU profile of the run to file",
         "no CPU profiler: gperftools' libprofiler was missing when it was built");
#endif
  flags.add_string("test.memprofile", o.memprofile, "file",
                   "write the sites that allocate during the run, with their counts and bytes, to file");
  flags.add({.name = "test.memprofilerate",
             .arg_name = "n",
             .usage = "sample one allocation in every n bytes for -test.memprofile (1: every allocation)",
             .default_text = base::format("%d", o.memprofilerate),
             .is_bool = false,
             .set = [&o](std::string_view v) -> std::string {
               // Recorded before the value is parsed, for the check in start that the rate comes
               // with a memory profile.
               o.memprofilerate_set = true;
               return parse_positive(v, o.memprofilerate);
             }});
  flags.add_string("test.outputdir", o.outputdir, "dir", "write profiles given by relative paths to dir");
  const std::string no_block = "no profiler of blocking on synchronization";
  refuse("test.blockprofile", "file", "write a profile of where threads block to file", no_block);
  refuse("test.blockprofilerate", "rate", "sampling rate of -test.blockprofile", no_block);
  const std::string no_mutex = "no profiler of mutex contention";
  refuse("test.mutexprofile", "file", "write a profile of mutex contention to file", no_mutex);
  refuse("test.mutexprofilefraction", "n", "sample 1 in n contention events for -test.mutexprofile", no_mutex);
  refuse("test.trace", "file", "write an execution trace to file", "no execution tracer");
#if TESTKIT_HAVE_COVERAGE
  flags.add_string("test.coverprofile", o.coverprofile, "file",
                   "write the run's raw coverage profile to file, also when it fails, crashes or times out "
                   "(llvm-profdata merge reads it)");
#else
  refuse("test.coverprofile", "file", "write a coverage profile to file", "no coverage instrumentation");
#endif
}

std::string profile_in_dir(const std::string& dir, const std::string& path) { return in_dir(dir, path); }

std::string profile_from_here(const std::string& path) {
  if (path.empty() || path.front() == '/') return path;
  std::string here(4096, '\0');
  // When the current folder cannot be read, or its name does not fit the buffer, the path is
  // returned still relative.
  if (!::getcwd(here.data(), here.size())) return path;
  // Cuts the buffer at the terminator getcwd wrote; otherwise the path would be appended after
  // thousands of null characters.
  here.resize(std::strlen(here.c_str()));
  // In the root folder here is "/" already, so no second slash is added.
  return here.back() == '/' ? here + path : here + "/" + path;
}

// Uses the same in_dir as start, so the paths agree with those opened. The list follows the
// options alone and does not tell whether a file was written.
std::vector<ProfileFile> profile_files(const Options& o) {
  std::vector<ProfileFile> files;
  if (!o.cpuprofile.empty()) files.push_back({"CPU profile", in_dir(o.outputdir, o.cpuprofile)});
  if (!o.memprofile.empty()) files.push_back({"memory profile", in_dir(o.outputdir, o.memprofile)});
  return files;
}

std::string format_alloc_profile(const AllocSample& sample, std::string_view maps) {
  struct Row {
    // Points into sample.sites, so the rows are valid only while sample is unchanged.
    const AllocSite* site;
    Figures f;
  };
  std::vector<Row> rows;
  rows.reserve(sample.sites.size());
  Figures total;
  for (const AllocSite& s : sample.sites) {
    // Each figure is rounded before it is summed, so the header equals the sum of the printed
    // lines. Two sites of 1.4 allocations print as 1 each with a total of 2, where rounding their
    // sum of 2.8 would give 3.
    const Figures f{whole(s.inuse_allocs), whole(s.inuse_bytes), whole(s.allocs), whole(s.bytes)};
    total.inuse_allocs += f.inuse_allocs;
    total.inuse_bytes += f.inuse_bytes;
    total.allocs += f.allocs;
    total.bytes += f.bytes;
    rows.push_back({&s, f});
  }
  // std::sort does not keep equal elements in order, so ties in bytes go on to allocations and
  // then to the frame addresses, which gives sites with distinct stacks a fixed order.
  std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
    if (a.f.bytes != b.f.bytes) return a.f.bytes > b.f.bytes;
    if (a.f.allocs != b.f.allocs) return a.f.allocs > b.f.allocs;
    return std::lexicographical_compare(a.site->frames, a.site->frames + a.site->depth, b.site->frames,
                                        b.site->frames + b.site->depth);
  });

  std::string out = "heap profile: ";
  put_figures(out, total);
  out += " heapprofile\n";
  for (const Row& r : rows) {
    put_figures(out, r.f);
    for (int i = 0; i < r.site->depth; ++i) {
      char frame[32];
      const int n =
          std::snprintf(frame, sizeof frame, " 0x%016" PRIxPTR, reinterpret_cast<std::uintptr_t>(r.site->frames[i]));
      // A frame takes 19 characters for 64-bit addresses: a space, "0x" and 16 digits. The clamp
      // guards the append as in put_figures.
      out.append(frame, static_cast<std::size_t>(std::clamp(n, 0, static_cast<int>(sizeof frame) - 1)));
    }
    out += '\n';
  }
  out += "\nMAPPED_LIBRARIES:\n";
  out += maps;
  return out;
}

}  // namespace testkit::detail
