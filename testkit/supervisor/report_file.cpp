#include "testkit/supervisor/report_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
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

base::Result<ReportFile> ReportFile::create(std::string path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    return base::new_error(base::format("open %s: %s", path, std::strerror(EISDIR)));
  }
  std::string temp = base::format("%s.%d.tmp", path, static_cast<std::int64_t>(getpid()));
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return base::new_error(base::format("open %s: %s", temp, std::strerror(errno)));
  note_open(fd);
  return ReportFile(std::move(path), std::move(temp), fd);
}

ReportFile::ReportFile(ReportFile&& other) noexcept
    : path_(std::move(other.path_)),
      temp_(std::move(other.temp_)),
      fd_(std::exchange(other.fd_, -1)),
      failed_step_(other.failed_step_) {}

ReportFile::~ReportFile() {
  if (fd_ < 0) return;
  note_closed(fd_);
  ::close(fd_);
  ::unlink(temp_.c_str());
}

bool ReportFile::commit(bool written) noexcept {
  int saved = errno;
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
  ::unlink(temp_.c_str());
  errno = saved;
  return false;
}

void ReportFile::drop() const noexcept { ::unlink(temp_.c_str()); }

std::string ReportFile::failure(int err) const {
  const bool renaming = std::string_view(failed_step_) == "rename";
  return base::format("%s %s: %s", failed_step_, renaming ? path_ : temp_, std::strerror(err));
}

}  // namespace testkit::detail
