#include "testkit/supervisor/report_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

#include "base/fmt.hpp"

namespace testkit::detail {
namespace {

// The descriptors of the report files open now; -1: a free place.
constexpr std::size_t kMaxOpen = 16;
int g_open[kMaxOpen] = {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};

void note_open(int fd) noexcept {
  for (int& slot : g_open) {
    if (slot < 0) {
      slot = fd;
      return;
    }
  }
}

void note_closed(int fd) noexcept {
  for (int& slot : g_open) {
    if (slot == fd) slot = -1;
  }
}

}  // namespace

void ReportFile::close_in_child() noexcept {
  for (int& slot : g_open) {
    if (slot >= 0) ::close(slot);
    slot = -1;
  }
}

namespace {

// A file without a name in the folder of `path`, that a link through
// /proc/self/fd can name later; -1 where the file system or the system
// cannot make one, or the folder is not there (the named file then says
// why).
int unnamed_file(const std::string& path) {
#if defined(O_TMPFILE)
  const std::size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const int fd = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
  if (fd < 0) return -1;
  const std::string link = base::format("/proc/self/fd/%d", static_cast<std::int64_t>(fd));
  if (::access(link.c_str(), F_OK) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
#else
  (void)path;
  return -1;
#endif
}

}  // namespace

base::Result<ReportFile> ReportFile::create(std::string path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    return base::new_error(base::format("open %s: %s", path, std::strerror(EISDIR)));
  }
  std::string temp = base::format("%s.%d.tmp", path, static_cast<std::int64_t>(getpid()));
  int fd = unnamed_file(path);
  const bool unnamed = fd >= 0;
  if (!unnamed) fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return base::new_error(base::format("open %s: %s", temp, std::strerror(errno)));
  note_open(fd);
  ReportFile file(std::move(path), std::move(temp), fd, unnamed);
  const std::string link = base::format("/proc/self/fd/%d", static_cast<std::int64_t>(fd));
  link.copy(file.fd_link_, sizeof file.fd_link_ - 1);
  return file;
}

ReportFile::ReportFile(ReportFile&& other) noexcept
    : path_(std::move(other.path_)),
      temp_(std::move(other.temp_)),
      fd_(std::exchange(other.fd_, -1)),
      unnamed_(other.unnamed_),
      failed_step_(other.failed_step_) {
  std::memcpy(fd_link_, other.fd_link_, sizeof fd_link_);
}

ReportFile::~ReportFile() {
  if (fd_ < 0) return;
  note_closed(fd_);
  ::close(fd_);
  if (!unnamed_) ::unlink(temp_.c_str());
}

bool ReportFile::commit(bool written) noexcept {
  int saved = errno;
  // An unnamed file gets its temporary name first. A name left by an
  // earlier run of the same process number is taken over.
  bool named = !unnamed_;
  if (written && !named) {
    named = ::linkat(AT_FDCWD, fd_link_, AT_FDCWD, temp_.c_str(), AT_SYMLINK_FOLLOW) == 0;
    if (!named && errno == EEXIST && ::unlink(temp_.c_str()) == 0) {
      named = ::linkat(AT_FDCWD, fd_link_, AT_FDCWD, temp_.c_str(), AT_SYMLINK_FOLLOW) == 0;
    }
    if (!named) {
      written = false;
      saved = errno;
      failed_step_ = "link";
    }
  }
  note_closed(fd_);
  if (::close(fd_) != 0 && written) {
    written = false;
    saved = errno;
    failed_step_ = "close";
  }
  fd_ = -1;
  if (written && ::rename(temp_.c_str(), path_.c_str()) == 0) return true;
  if (written) {
    saved = errno;
    failed_step_ = "rename";
  }
  if (named) ::unlink(temp_.c_str());
  errno = saved;
  return false;
}

// An unnamed file has its name only inside commit(), which the drop may
// have cut short.
void ReportFile::drop() const noexcept { ::unlink(temp_.c_str()); }

std::string ReportFile::failure(int err) const {
  const bool renaming = std::string_view(failed_step_) == "rename";
  return base::format("%s %s: %s", failed_step_, renaming ? path_ : temp_, std::strerror(err));
}

}  // namespace testkit::detail
