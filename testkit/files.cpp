#include "testkit/files.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace testkit::detail {
namespace {

// The thread whose table is a copy of its own; 0: none.
constinit std::atomic<pid_t> g_own_thread{0};

// The most open files that take_process_files takes back; past them the
// process's numbers are left as the copy has them.
constexpr int kMaxFiles = 4096;

pid_t this_thread() noexcept { return static_cast<pid_t>(syscall(SYS_gettid)); }

#if defined(SYS_pidfd_open) && defined(SYS_pidfd_getfd) && defined(SYS_close_range)
int open_process() noexcept { return static_cast<int>(syscall(SYS_pidfd_open, getpid(), 0)); }
int take_file(int process, int fd) noexcept { return static_cast<int>(syscall(SYS_pidfd_getfd, process, fd, 0)); }
bool close_range(unsigned first, unsigned last) noexcept { return syscall(SYS_close_range, first, last, 0) == 0; }
#else
int open_process() noexcept { return -1; }
int take_file(int /*process*/, int /*fd*/) noexcept { return -1; }
bool close_range(unsigned /*first*/, unsigned /*last*/) noexcept { return false; }
#endif

// The directory entries that getdents64 gives.
struct Entry {
  std::uint64_t ino;
  std::int64_t off;
  unsigned short reclen;
  unsigned char type;
  char name[1];
};

// The number that `name` spells, or -1 ("." and "..").
int number_of(const char* name) noexcept {
  if (*name == '\0') return -1;
  int n = 0;
  for (; *name != '\0'; ++name) {
    if (*name < '0' || *name > '9' || n > (1 << 24)) return -1;
    n = n * 10 + (*name - '0');
  }
  return n;
}

// The numbers open in the table of the process's first thread (what
// /proc/self/fd lists from any thread), ascending, up to `room` of them;
// their count, or -1 when they cannot be listed.
int list_process_files(int* out, int room) noexcept {
  const int dir = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return -1;
  alignas(8) char buf[2048];
  int n = 0;
  long got = 0;
  while ((got = syscall(SYS_getdents64, dir, buf, sizeof buf)) > 0) {
    for (long at = 0; at < got;) {
      const auto* entry = reinterpret_cast<const Entry*>(buf + at);
      at += entry->reclen;
      const int fd = number_of(entry->name);
      if (fd < 0 || n == room) continue;
      // In order as they come; the listing is nearly sorted already.
      int i = n++;
      for (; i > 0 && out[i - 1] > fd; --i) out[i] = out[i - 1];
      out[i] = fd;
    }
  }
  ::close(dir);
  return got < 0 ? -1 : n;
}

// Each of the process's open files `fds` (ascending) under its number in
// this thread's table, through `process`, and every other number below
// the last closed.
void take_each(int process, const int* fds, int n) noexcept {
  int next_free = 0;  // the lowest number not yet made the process's
  for (int i = 0; i < n; ++i) {
    const int fd = fds[i];
    if (fd > next_free) (void)close_range(static_cast<unsigned>(next_free), static_cast<unsigned>(fd - 1));
    next_free = fd + 1;
    const int got = take_file(process, fd);
    if (got < 0) {
      ::close(fd);  // closed since it was listed
    } else if (got != fd) {
      ::dup3(got, fd, O_CLOEXEC);
      ::close(got);
    }
  }
}

}  // namespace

bool use_own_files() noexcept {
  int listed[1];
  const int process = open_process();
  if (process < 0) return false;
  // Everything take_process_files needs, tried once here.
  const int probe = take_file(process, process);
  const bool able = probe >= 0 && close_range(~0U, ~0U) && list_process_files(listed, 1) > 0;
  if (probe >= 0) ::close(probe);
  ::close(process);
  if (!able || ::unshare(CLONE_FILES) != 0) return false;
  g_own_thread.store(this_thread());
  return true;
}

void take_process_files() noexcept {
  const pid_t own = g_own_thread.load();
  if (own == 0 || own != this_thread()) return;
  int fds[kMaxFiles];
  const int n = list_process_files(fds, kMaxFiles);
  // A process has standard streams; a listing without any is not its table.
  if (n <= 0) return;
  const int top = fds[n - 1];
  int process = open_process();
  if (process < 0) return;
  // Above every number taken, so that taking them leaves it open.
  if (process <= top) {
    const int moved = ::fcntl(process, F_DUPFD_CLOEXEC, top + 1);
    ::close(process);
    if (moved < 0) return;
    process = moved;
  }
  take_each(process, fds, n);
  if (n < kMaxFiles) {
    (void)close_range(static_cast<unsigned>(top) + 1, ~0U);  // process's too
  } else {
    ::close(process);
  }
}

void end_own_files() noexcept {
  pid_t own = this_thread();
  g_own_thread.compare_exchange_strong(own, 0);
}

}  // namespace testkit::detail
