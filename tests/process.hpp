// Running an executable as a child process and capturing what it prints,
// for tests of command-line programs.
//
//   RunResult r = run_process(exe, {"-test.v"}, "/some/dir");
//   r.out, r.err: everything written on standard output and standard error,
//   r.status: the exit status.
//
// The child's standard input is /dev/null; its environment is this
// process's, with the given variables set on top. Both output pipes are
// drained together, so a child that writes much on either cannot block.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

extern char** environ;

namespace testutil {

struct RunResult {
  std::string out;  // standard output
  std::string err;  // standard error; why it could not start when status is -1
  int status = -1;  // exit status, 128 + the signal number when a signal ended it, -1 when it did not start
};

using EnvVars = std::vector<std::pair<std::string, std::string>>;

namespace process_detail {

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

}  // namespace process_detail

// Runs `path` with `args` (not counting the program name, which is `path`)
// in the directory `cwd` (empty: this process's), and waits for its end.
inline RunResult run_process(const std::string& path, const std::vector<std::string>& args, const std::string& cwd = {},
                             const EnvVars& env = {}) {
  using process_detail::close_fd;
  RunResult result;

  // Everything the child needs is built before fork: after it, the child
  // may only make async-signal-safe calls.
  std::vector<std::string> env_strings;
  for (char** e = environ; e && *e; ++e) {
    const std::string entry(*e);
    bool replaced = false;
    for (const auto& [name, value] : env) replaced = replaced || entry.rfind(name + "=", 0) == 0;
    if (!replaced) env_strings.push_back(entry);
  }
  for (const auto& [name, value] : env) env_strings.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (std::string& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::vector<std::string> argv_strings{path};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  int exec_pipe[2] = {-1, -1};  // carries errno when exec fails; closed by a successful exec
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0 || ::pipe2(exec_pipe, O_CLOEXEC) != 0) {
    result.err = std::string("pipe: ") + std::strerror(errno);
    for (int* p : {out_pipe, err_pipe, exec_pipe}) close_fd(p[0]), close_fd(p[1]);
    return result;
  }

  const pid_t pid = ::fork();
  if (pid < 0) {
    result.err = std::string("fork: ") + std::strerror(errno);
    for (int* p : {out_pipe, err_pipe, exec_pipe}) close_fd(p[0]), close_fd(p[1]);
    return result;
  }
  if (pid == 0) {
    const int null_in = ::open("/dev/null", O_RDONLY);
    int failure = 0;
    if (null_in < 0 || ::dup2(null_in, STDIN_FILENO) < 0 || ::dup2(out_pipe[1], STDOUT_FILENO) < 0 ||
        ::dup2(err_pipe[1], STDERR_FILENO) < 0 || (!cwd.empty() && ::chdir(cwd.c_str()) != 0)) {
      failure = errno;
    } else {
      ::execve(path.c_str(), argv.data(), envp.data());
      failure = errno;
    }
    [[maybe_unused]] const ssize_t w = ::write(exec_pipe[1], &failure, sizeof failure);
    ::_exit(127);
  }

  close_fd(out_pipe[1]);
  close_fd(err_pipe[1]);
  close_fd(exec_pipe[1]);

  int failure = 0;
  ssize_t got = 0;
  do {
    got = ::read(exec_pipe[0], &failure, sizeof failure);
  } while (got < 0 && errno == EINTR);
  close_fd(exec_pipe[0]);

  int out_fd = out_pipe[0];
  int err_fd = err_pipe[0];
  while (out_fd >= 0 || err_fd >= 0) {
    pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (out_fd >= 0 && fds[0].revents != 0) process_detail::drain(out_fd, result.out);
    if (err_fd >= 0 && fds[1].revents != 0) process_detail::drain(err_fd, result.err);
  }
  close_fd(out_fd);
  close_fd(err_fd);

  int wstatus = 0;
  while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {}
  if (got == static_cast<ssize_t>(sizeof failure)) {
    result.err = "cannot run " + path + ": " + std::strerror(failure);
    result.status = -1;
  } else if (WIFEXITED(wstatus)) {
    result.status = WEXITSTATUS(wstatus);
  } else if (WIFSIGNALED(wstatus)) {
    result.status = 128 + WTERMSIG(wstatus);
  }
  return result;
}

// `s` with every regular-expression metacharacter escaped, for building
// patterns around literal report text.
inline std::string regex_escape(std::string_view s) {
  std::string out;
  for (const char c : s) {
    if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

}  // namespace testutil
