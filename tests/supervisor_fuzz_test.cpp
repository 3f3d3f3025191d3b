// -test.fuzz in the fuzz build, cut short by the time limit or a signal:
// every process of the engine ends with the run, and the engine's
// temporary folders ($TMPDIR/testkit-fuzz-*) go with it.
//
// The suite runs from a copy of its own in a fresh directory, so that a
// process still running that program after the run can only be one of this
// run's (other tests run the original at the same time).
#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/process.hpp"
#include "tests/temp_dir.hpp"

namespace {

using testutil::RunResult;
using testutil::TempDir;
using namespace std::chrono_literals;

// The processes whose program is `exe`, other than zombies.
std::vector<pid_t> running(const std::string& exe) {
  std::vector<pid_t> found;
  DIR* proc = ::opendir("/proc");
  if (!proc) return found;
  while (const dirent* e = ::readdir(proc)) {
    const std::string name = e->d_name;
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ec;
    const auto target = std::filesystem::read_symlink("/proc/" + name + "/exe", ec);
    if (ec || target.string() != exe) continue;
    const std::string stat = testutil::read_file("/proc/" + name + "/stat");
    const std::size_t paren = stat.rfind(')');
    if (paren != std::string::npos && paren + 2 < stat.size() && (stat[paren + 2] == 'Z' || stat[paren + 2] == 'X')) {
      continue;
    }
    found.push_back(static_cast<pid_t>(std::stol(name)));
  }
  ::closedir(proc);
  return found;
}

// Those of running(exe) still there after up to 2 s; they are killed, so
// that none outlives the test.
std::vector<pid_t> survivors(const std::string& exe) {
  const auto until = std::chrono::steady_clock::now() + 2s;
  while (!running(exe).empty() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  std::vector<pid_t> left = running(exe);
  for (const pid_t pid : left) ::kill(pid, SIGKILL);
  return left;
}

TEST(SupervisedFuzz, ATimeLimitOrASignalEndsEveryEngineProcessAndRemovesItsFolders) {
  const struct {
    std::string what;
    std::vector<std::string> args;
    int signal;  // sent once the engine has run for a while, or 0
    int status;  // or the signal that ends the run
  } cases[] = {
      {"the time limit", {"-test.timeout=1s"}, 0, 2},
      {"SIGTERM", {}, SIGTERM, 128 + SIGTERM},
      {"SIGINT", {}, SIGINT, 128 + SIGINT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const TempDir dir;
    std::filesystem::create_directory(dir.file("tmp"));
    const std::string exe = dir.file("fuzz_suite");
    std::filesystem::copy_file(FUZZ_SUITE_EXE, exe);
    std::filesystem::permissions(exe, std::filesystem::perms::owner_all);
    std::vector<std::string> words = testutil::program_command(exe);
    words.insert(words.end(), {"-test.run=^$", "-test.fuzz=^FuzzPasses$", "-test.fuzztime=60s"});
    words.insert(words.end(), c.args.begin(), c.args.end());
    std::vector<char*> argv = testutil::detail::pointers(words);
    std::vector<std::string> env_strings = testutil::detail::environment({{"TMPDIR", dir.file("tmp")}});
    std::vector<char*> envp = testutil::detail::pointers(env_strings);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, dir.file("out").c_str(), O_WRONLY | O_CREAT, 0644);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, dir.file("err").c_str(), O_WRONLY | O_CREAT, 0644);
    posix_spawn_file_actions_addchdir_np(&actions, dir.path().c_str());
    pid_t pid = -1;
    ASSERT_EQ(::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    if (c.signal != 0) {
      // Once the engine runs (the supervisor, the tests' process and the
      // engine's own) and has made its folder, or after 10 s.
      const auto until = std::chrono::steady_clock::now() + 10s;
      const auto engine_runs = [&] { return running(exe).size() >= 3 && !std::filesystem::is_empty(dir.file("tmp")); };
      while (!engine_runs() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
      EXPECT_TRUE(engine_runs()) << "the engine never ran";
      ::kill(pid, c.signal);
    }
    RunResult r;
    const auto until = std::chrono::steady_clock::now() + 30s;
    int wstatus = 0;
    while (::waitpid(pid, &wstatus, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() >= until) ::kill(pid, SIGKILL);
      std::this_thread::sleep_for(10ms);
    }
    testutil::set_wait_status(r, wstatus);
    r.err = testutil::read_file(dir.file("err"));
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.signal, c.signal) << r.err;
    EXPECT_EQ(survivors(exe), std::vector<pid_t>{}) << "engine processes outlived the run";
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(dir.file("tmp"))) left.push_back(e.path().string());
    EXPECT_EQ(left, std::vector<std::string>{}) << "the engine's temporary folders stay";
  }
}

}  // namespace
