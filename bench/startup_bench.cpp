// What a suite's start costs from outside: tally.test run as a user runs
// it, with nothing selected (-test.run='^$'), from its start to its exit,
// under the supervisor (the tests in a child process) and in one process
// (-test.inprocess). The difference is the supervisor's own cost: the
// fork, the pipes and the child's exit.
//
//   build/release/bench/startup_bench
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace {

// Runs the suite once with `args` from tally/, its output on the null
// device; false when it did not exit with status 0.
bool run_suite(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  std::string exe = TALLY_TEST_EXE;
  argv.push_back(exe.data());
  std::vector<std::string> copies = args;
  for (std::string& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addchdir_np(&actions, TALLY_MODULE_DIR);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return false;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void BM_StartSupervised(benchmark::State& state) {
  for (auto _ : state) {
    if (!run_suite({"-test.run=^$"})) state.SkipWithError("the suite did not end with status 0");
  }
}
BENCHMARK(BM_StartSupervised)->Unit(benchmark::kMicrosecond);

void BM_StartInProcess(benchmark::State& state) {
  for (auto _ : state) {
    if (!run_suite({"-test.run=^$", "-test.inprocess"})) state.SkipWithError("the suite did not end with status 0");
  }
}
BENCHMARK(BM_StartInProcess)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
