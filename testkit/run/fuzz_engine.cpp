// The engine behind -test.fuzz: libFuzzer's driver in a child process, the
// minimizer of a failing input, and the report of what it found (fuzz.hpp).
//
// The engine runs in a child so that the parent outlives what ends it (a
// fatal signal, a sanitizer report, libFuzzer's own exit) and can minimize
// the input, keep it and report it as a test failure. Each try of the
// minimizer is a child of its own for the same reason.
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/fmt.hpp"
#include "testkit/run/crash.hpp"
#include "testkit/run/fuzz.hpp"
#include "testkit/run/session.hpp"
#include "testkit/shared/listener.hpp"

extern "C" int LLVMFuzzerRunDriver(int* argc, char*** argv, int (*user_cb)(const std::uint8_t* data, std::size_t size));

namespace testkit::detail {
namespace {

using Clock = std::chrono::steady_clock;

// The longest one input may run, in the engine and in the minimizer.
constexpr int kInputSeconds = 10;
// How often the engine's child prints its progress.
constexpr auto kProgressEvery = std::chrono::seconds(3);

// A listener that keeps the messages of the input being run, for inputs
// run outside the report (in the engine and the minimizer).
class KeptMessages final : public ListenerBase {
 public:
  void clear() { text_.clear(); }
  const std::string& text() const { return text_; }

 protected:
  void on_message(int, std::string_view file, std::uint_least32_t line, std::string_view text, MessageKind) override {
    text_ += base::format("    %s:%d: ", file, static_cast<std::int64_t>(line));
    for (const char c : text) text_ += c == '\n' ? std::string_view("\n        ") : std::string_view(&c, 1);
    text_ += '\n';
  }

 private:
  std::string text_;
};

// What the engine's callback needs; one fuzzing child per process.
struct Engine {
  Session* session = nullptr;
  KeptMessages* kept = nullptr;
  std::string name;
  const F::Function* fn = nullptr;
  std::atomic<std::uint64_t> execs{0};
};
Engine* g_engine = nullptr;

void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// libFuzzer's callback: an input that fails ends the child by abort(),
// which libFuzzer takes for a crash and keeps.
int engine_callback(const std::uint8_t* data, std::size_t size) {
  Engine& e = *g_engine;
  e.execs.fetch_add(1, std::memory_order_relaxed);
  e.kept->clear();
  if (FuzzRunner::run_alone(*e.session, e.name, *e.fn, F::Input(data, size))) {
    write_all(STDERR_FILENO, base::format("\n--- FAIL: %s\n%s", e.name, e.kept->text()));
    std::abort();
  }
  return 0;
}

std::size_t count_files(const std::string& dir) {
  std::size_t n = 0;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

// The progress line every few seconds, on standard error, for the life of
// the child.
[[noreturn]] void report_progress(const std::string& corpus, std::size_t initial) {
  const Clock::time_point start = Clock::now();
  Clock::time_point last = start;
  std::uint64_t last_execs = 0;
  for (;;) {
    std::this_thread::sleep_for(kProgressEvery);
    const Clock::time_point now = Clock::now();
    const std::uint64_t execs = g_engine->execs.load(std::memory_order_relaxed);
    const double interval = std::chrono::duration<double>(now - last).count();
    const auto rate = static_cast<std::int64_t>(static_cast<double>(execs - last_execs) / interval);
    const std::size_t files = count_files(corpus);
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - start).count();
    write_all(STDERR_FILENO, base::format("fuzz: elapsed: %ds, execs: %d (%d/sec), corpus: %d (%d new)\n",
                                          static_cast<std::int64_t>(elapsed), static_cast<std::int64_t>(execs), rate,
                                          static_cast<std::int64_t>(files),
                                          static_cast<std::int64_t>(files > initial ? files - initial : 0)));
    last = now;
    last_execs = execs;
  }
}

// libFuzzer's command line for a fuzzing run over `work`.
std::vector<std::string> engine_args(std::string_view program, const Options& o, const std::string& work) {
  std::vector<std::string> args = {
      std::string(program), "-artifact_prefix=" + work + "/findings/", "-print_final_stats=1",
      base::format("-timeout=%d", static_cast<std::int64_t>(kInputSeconds)), "-rss_limit_mb=4096"};
  if (o.fuzztime.count > 0) {
    args.push_back(base::format("-runs=%d", o.fuzztime.count));
  } else if (o.fuzztime.duration.count() > 0) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(o.fuzztime.duration).count();
    args.push_back(base::format("-max_total_time=%d", static_cast<std::int64_t>((ms + 999) / 1000)));
  }
  args.push_back(work + "/corpus");
  return args;
}

// The fatal signals that the framework's crash report takes in the parent;
// in a child they belong to the engine, or end the child.
constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

[[noreturn]] void engine_child(Engine& engine, std::vector<std::string> args, std::size_t initial) {
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  // libFuzzer installs its handlers only where none is.
  for (const int sig : kFatalSignals) std::signal(sig, SIG_DFL);
  g_engine = &engine;
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int argc = static_cast<int>(args.size());
  char** argp = argv.data();
  std::thread(report_progress, args.back(), initial).detach();
  const int status = LLVMFuzzerRunDriver(&argc, &argp, engine_callback);
  std::fflush(nullptr);
  _exit(status);
}

// How a child ended, in words.
std::string describe_end(int status) {
  if (WIFEXITED(status)) return base::format("status %d", static_cast<std::int64_t>(WEXITSTATUS(status)));
  if (WIFSIGNALED(status)) {
    const char* what = ::strsignal(WTERMSIG(status));
    return base::format("signal %d (%s)", static_cast<std::int64_t>(WTERMSIG(status)), what ? what : "?");
  }
  return "an unknown end";
}

int wait_for(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
  return status;
}

// Runs `input` in a child of its own, with its output thrown away; the
// child's wait status (exit 0: it passed, 1: it failed through its T).
int probe(Session& session, const std::string& name, const F::Function& fn, const std::string& input) {
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) return 0;
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ::dup2(null, STDOUT_FILENO);
    ::dup2(null, STDERR_FILENO);
    // The framework's crash report is the parent's; here a crash is a
    // status.
    for (const int sig : kFatalSignals) std::signal(sig, SIG_DFL);
    ::alarm(kInputSeconds);
    const F::Input bytes(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
    _exit(FuzzRunner::run_alone(session, name, fn, bytes) ? 1 : 0);
  }
  return wait_for(pid);
}

bool passes(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

// What the minimizer may still spend: tries or time.
class Budget {
 public:
  explicit Budget(const BenchTime& limit)
      : counted_(limit.count > 0), tries_(limit.count), deadline_(Clock::now() + limit.duration) {}
  bool more() { return counted_ ? tries_-- > 0 : Clock::now() < deadline_; }

 private:
  bool counted_;
  std::int64_t tries_;
  Clock::time_point deadline_;
};

// The shortest input found by cutting ever smaller pieces out of `input`
// that still fails.
std::string minimize(const std::function<bool(const std::string&)>& fails, std::string input, Budget budget) {
  for (std::size_t piece = (input.size() + 1) / 2; piece > 0; piece /= 2) {
    for (std::size_t at = 0; at < input.size();) {
      if (!budget.more()) return input;
      std::string shorter = input.substr(0, at) + input.substr(std::min(input.size(), at + piece));
      if (fails(shorter)) {
        input = std::move(shorter);
      } else {
        at += piece;
      }
    }
  }
  return input;
}

std::string content_hash(std::string_view bytes) {
  std::uint64_t h = 14695981039346656037U;  // FNV-1a, 64 bits
  for (const char c : bytes) {
    h ^= static_cast<unsigned char>(c);
    h *= 1099511628211U;
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(16, '0');
  for (std::size_t i = 16; i-- > 0; h >>= 4) out[i] = kDigits[h & 15];
  return out;
}

bool write_file(const std::string& path, std::string_view bytes, std::string& why) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    why = std::strerror(errno);
    return false;
  }
  write_all(fd, bytes);
  if (::close(fd) != 0) {
    why = std::strerror(errno);
    return false;
  }
  return true;
}

// Makes every folder of `path`; false with the reason.
bool make_dirs(const std::string& path, std::string& why) {
  for (std::size_t at = path.find('/', 1);; at = path.find('/', at + 1)) {
    const std::string dir = path.substr(0, at);
    if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
      why = base::format("%s: %s", dir, std::strerror(errno));
      return false;
    }
    if (at == std::string::npos) return true;
  }
}

void remove_tree(const std::string& dir) {
  ::nftw(
      dir.c_str(), [](const char* p, const struct stat*, int, FTW*) { return ::remove(p); }, 16, FTW_DEPTH | FTW_PHYS);
}

// The first input the engine kept in `dir`; false when there is none.
bool first_finding(const std::string& dir, std::string& bytes) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return false;
  std::string name;
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') name = e->d_name;
  }
  ::closedir(d);
  if (name.empty()) return false;
  const int fd = ::open((dir + "/" + name).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[4096];
  ssize_t n = 0;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) bytes.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return true;
}

// A fresh folder for the engine's corpus and findings.
std::string make_work_dir() {
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/testkit-fuzz-XXXXXX";
  if (!::mkdtemp(dir.data())) return {};
  // The supervisor removes it if the run is cut short.
  tell_supervisor_temp_dir(dir);
  ::mkdir((dir + "/corpus").c_str(), 0755);
  ::mkdir((dir + "/findings").c_str(), 0755);
  return dir;
}

}  // namespace

bool FuzzRunner::fuzz(Session& session, const InternalFuzzTarget& target, std::string_view program) {
  const Filter all;
  Matcher matcher(all, nullptr);
  session.matcher = &matcher;
  T root(session, nullptr, std::string(), -1);
  root.run(target.name, [&](T& t) { fuzz_as(t, target, program, session.options); });
  session.matcher = nullptr;
  return !root.failed();
}

void FuzzRunner::fuzz_as(T& t, const InternalFuzzTarget& target, std::string_view program, const Options& options) {
  F f;
  target.fn(f);
  if (!f.fn_) t.fatalf("the fuzz target gave no function to fuzz (F::fuzz)");
  const std::string work = make_work_dir();
  if (work.empty()) t.fatalf("cannot make a folder for the fuzzing corpus: %s", std::strerror(errno));
  std::string why;
  std::size_t initial = 0;
  for (const std::string& seed : f.seeds_) {
    write_file(base::format("%s/corpus/seed-%d", work, static_cast<std::int64_t>(initial++)), seed, why);
  }
  for (const KeptInput& in : kept_inputs(t, target.name)) {
    write_file(base::format("%s/corpus/kept-%s", work, in.name), in.bytes, why);
    ++initial;
  }

  // The inputs run in the children outside the report.
  KeptMessages kept;
  Listeners kept_only;
  kept_only.add(kept);
  Session quiet(options, kept_only);
  const std::string name(target.name);
  Engine engine;
  engine.session = &quiet;
  engine.kept = &kept;
  engine.name = name;
  engine.fn = &f.fn_;
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) t.fatalf("cannot start the fuzzing engine: %s", std::strerror(errno));
  if (pid == 0) engine_child(engine, engine_args(program, options, work), initial);
  const int ended = wait_for(pid);

  std::string found;
  if (!first_finding(work + "/findings", found)) {
    remove_tree(work);
    if (!passes(ended)) t.errorf("the fuzzing engine ended with %s and kept no input", describe_end(ended));
    return;
  }
  remove_tree(work);
  const auto fails = [&](const std::string& in) { return !passes(probe(quiet, name, f.fn_, in)); };
  const std::string input = minimize(fails, found, Budget(options.fuzzminimizetime));
  const std::string hash = content_hash(input);
  const std::string dir = fuzz_inputs_dir(target.name);
  const std::string path = dir + "/" + hash;
  if (!make_dirs(dir, why) || !write_file(path, input, why)) {
    t.errorf("cannot keep the failing input in %s: %s", path, why);
  }
  const int replay = probe(quiet, name, f.fn_, input);
  if (WIFEXITED(replay) && WEXITSTATUS(replay) == 1) {
    // It fails through its T: the report shows how, as a plain run would.
    t.run(hash,
          [&](T& sub) { f.fn_(sub, F::Input(reinterpret_cast<const std::uint8_t*>(input.data()), input.size())); });
  } else {
    t.errorf("the input ends the process with %s; the report above on standard error says how", describe_end(replay));
  }
  t.errorf("failing input written to %s", path);
  t.logf("to re-run:\n%s -test.run='^%s$/^%s$'", program, target.name, hash);
}

}  // namespace testkit::detail
