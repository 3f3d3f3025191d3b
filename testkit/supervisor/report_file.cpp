#include "testkit/supervisor/report_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

#include "base/fmt.hpp"

namespace testkit::detail {

base::Result<ReportFile> ReportFile::create(std::string path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    return base::new_error(base::format("open %s: %s", path, std::strerror(EISDIR)));
  }
  std::string temp = base::format("%s.%d.tmp", path, static_cast<std::int64_t>(getpid()));
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return base::new_error(base::format("open %s: %s", temp, std::strerror(errno)));
  return ReportFile(std::move(path), std::move(temp), fd);
}

ReportFile::ReportFile(ReportFile&& other) noexcept
    : path_(std::move(other.path_)),
      temp_(std::move(other.temp_)),
      fd_(std::exchange(other.fd_, -1)),
      failed_step_(other.failed_step_) {}

ReportFile::~ReportFile() {
  if (fd_ < 0) return;
  ::close(fd_);
  ::unlink(temp_.c_str());
}

bool ReportFile::commit(bool written) noexcept {
  int saved = errno;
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
