// Running an executable as a child process and capturing what it prints,
// for tests of command-line programs.
//
//   RunResult r = run_process(exe, {"-test.v"}, "/some/dir");
//   r.out, r.err: everything written on standard output and standard error,
//   r.status: the exit status, 128 + n when signal n ended it;
//   r.signal: n when signal n ended it, 0 when it exited (with any status,
//   128 + n too): what tells a death by a signal from an exit.
//
// The child's standard input is /dev/null; its environment is this
// process's, with the given variables set on top. Both output pipes are
// drained together, so a child that writes much on either cannot block. A
// child still running after `timeout` is killed (SIGKILL: status 137), and
// the end of r.err says so; a hung program fails its test instead of
// hanging it. Once the child has ended, what it left running and holding
// its pipes (a process it started) is given two seconds more, and then the
// end of r.err says that the pipes stayed open.
//
// In a cross build (TALLY_CROSSCOMPILING_EMULATOR, the words of CMake's
// CMAKE_CROSSCOMPILING_EMULATOR as string literals) a program built for this build's
// processor, as this test is, runs under the emulator: `path` becomes the
// first argument of the emulator's command. Programs of the host (Python,
// xmllint, ctest) run as they are.
#pragma once

#include <elf.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace testutil {

struct RunResult {
  std::string out;  // standard output
  std::string err;  // standard error; why it could not start when status is -1
  int status = -1;  // exit status, 128 + the signal number when a signal ended it, -1 when it did not start
  int signal = 0;   // the signal that ended it; 0 when it exited or did not start
};

// Sets r.status and r.signal from a status that waitpid gave.
inline void set_wait_status(RunResult& r, int wstatus) {
  if (WIFEXITED(wstatus)) {
    r.status = WEXITSTATUS(wstatus);
    r.signal = 0;
  } else if (WIFSIGNALED(wstatus)) {
    r.signal = WTERMSIG(wstatus);
    r.status = 128 + r.signal;
  }
}

using EnvVars = std::vector<std::pair<std::string, std::string>>;

// Longer than any program under test takes.
inline constexpr std::chrono::seconds kProcessTimeout{120};

// Whether this build's programs run under an emulator.
#if defined(TALLY_CROSSCOMPILING_EMULATOR)
inline constexpr bool kEmulated = true;
#else
inline constexpr bool kEmulated = false;
#endif

namespace detail {

// The ELF machine of this build's programs.
#if defined(__x86_64__)
inline constexpr unsigned kMachine = EM_X86_64;
#elif defined(__aarch64__)
inline constexpr unsigned kMachine = EM_AARCH64;
#elif defined(__s390x__)
inline constexpr unsigned kMachine = EM_S390;
#else
inline constexpr unsigned kMachine = EM_NONE;
#endif

// Whether `path` is an ELF program for this build's processor: its
// e_machine, in the byte order that the header states.
inline bool built_for_this_processor(const std::string& path) {
  unsigned char head[EI_NIDENT + 4] = {};
  std::ifstream in(path, std::ios::binary);
  if (!in.read(reinterpret_cast<char*>(head), sizeof head)) return false;
  if (std::memcmp(head, ELFMAG, SELFMAG) != 0) return false;
  const unsigned char* const machine = head + EI_NIDENT + 2;
  const unsigned value =
      head[EI_DATA] == ELFDATA2MSB ? (machine[0] << 8u) | machine[1] : (machine[1] << 8u) | machine[0];
  return value == kMachine;
}

}  // namespace detail

// The words of the command that runs `path`: the emulator's first where
// there is one and the program needs it, then `path`. For tests that start
// a program some other way (through a shell).
inline std::vector<std::string> program_command(const std::string& path) {
  std::vector<std::string> words;
#if defined(TALLY_CROSSCOMPILING_EMULATOR)
  if (detail::built_for_this_processor(path)) words = {TALLY_CROSSCOMPILING_EMULATOR};
#endif
  words.push_back(path);
  return words;
}

namespace detail {

inline void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Reads what is available on fd into `to`; closes fd at its end.
inline void drain(int& fd, std::string& to) {
  char buf[65536];
  const ssize_t n = ::read(fd, buf, sizeof buf);
  if (n > 0) {
    to.append(buf, static_cast<std::size_t>(n));
  } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
    close_fd(fd);
  }
}

// "NAME=value" strings: this process's environment with `env` on top.
inline std::vector<std::string> environment(const EnvVars& env) {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    const std::string entry(*e);
    bool replaced = false;
    for (const auto& [name, value] : env) replaced = replaced || entry.rfind(name + "=", 0) == 0;
    if (!replaced) out.push_back(entry);
  }
  for (const auto& [name, value] : env) out.push_back(std::string(name).append("=").append(value));
  return out;
}

// The null-terminated pointer array that exec wants, into `strings`.
inline std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (std::string& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace detail

// Runs `path` with `args` (not counting the program name, which is `path`)
// in the directory `cwd` (empty: this process's), and waits for its end.
inline RunResult run_process(const std::string& path, const std::vector<std::string>& args, const std::string& cwd = {},
                             const EnvVars& env = {}, std::chrono::milliseconds timeout = kProcessTimeout) {
  using detail::close_fd;
  RunResult result;

  std::vector<std::string> env_strings = detail::environment(env);
  std::vector<char*> envp = detail::pointers(env_strings);
  std::vector<std::string> argv_strings = program_command(path);
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv = detail::pointers(argv_strings);

  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    result.err = std::string("pipe: ") + std::strerror(errno);
    for (int* p : {out_pipe, err_pipe}) close_fd(p[0]), close_fd(p[1]);
    return result;
  }

  // The child's copies of the write ends are made by dup2, which clears
  // close-on-exec; every other descriptor of the pipes closes at exec.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  pid_t pid = -1;
  const int failure = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close_fd(out_pipe[1]);
  close_fd(err_pipe[1]);
  if (failure != 0) {
    close_fd(out_pipe[0]);
    close_fd(err_pipe[0]);
    result.err = "cannot run " + path + ": " + std::strerror(failure);
    return result;
  }

  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + timeout;
  // Until the child has ended, how long the pipes may stay open after.
  auto pipes_deadline = Clock::time_point::max();
  bool killed = false;
  bool ended = false;
  bool pipes_held = false;
  int wstatus = 0;
  int out_fd = out_pipe[0];
  int err_fd = err_pipe[0];
  while (out_fd >= 0 || err_fd >= 0) {
    const auto now = Clock::now();
    if (!ended && !killed && now >= deadline) {
      ::kill(pid, SIGKILL);
      killed = true;
    }
    if (ended && now >= pipes_deadline) {
      pipes_held = true;
      break;
    }
    // Woken at least every 100ms to see whether the child has ended.
    const auto until = std::min({ended ? pipes_deadline : deadline, now + std::chrono::milliseconds(100)});
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now);
    pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    const int ready = ::poll(fds, 2, static_cast<int>(std::max<std::int64_t>(left.count(), 0)) + 1);
    if (ready < 0 && errno != EINTR) break;
    if (ready > 0 && out_fd >= 0 && fds[0].revents != 0) detail::drain(out_fd, result.out);
    if (ready > 0 && err_fd >= 0 && fds[1].revents != 0) detail::drain(err_fd, result.err);
    if (!ended && ::waitpid(pid, &wstatus, WNOHANG) == pid) {
      ended = true;
      pipes_deadline = Clock::now() + std::chrono::seconds(2);
    }
  }
  close_fd(out_fd);
  close_fd(err_fd);

  while (!ended && ::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {}
  set_wait_status(result, wstatus);
  if (killed) result.err += "\n[run_process: killed after " + std::to_string(timeout.count()) + "ms]\n";
  if (pipes_held) result.err += "\n[run_process: its pipes stayed open 2s after it ended]\n";
  return result;
}

}  // namespace testutil
