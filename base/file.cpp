#include "base/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace base::io {
namespace {

bool is_upper(char c) noexcept { return c >= 'A' && c <= 'Z'; }

}  // namespace

std::string reason_text(int errnum) {
  // strerrordesc_np, unlike strerror, neither depends on the locale nor
  // shares a buffer between threads.
  const char* desc = ::strerrordesc_np(errnum);
  if (!desc) return "errno " + std::to_string(errnum);
  std::string text(desc);
  if (!text.empty() && is_upper(text[0]) && !(text.size() > 1 && is_upper(text[1]))) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

PathError::PathError(std::string_view op, std::string_view path, int errnum)
    : op_(op), path_size_(path.size()), errnum_(errnum) {
  const std::string reason = reason_text(errnum);
  message_.reserve(op.size() + 1 + path.size() + 2 + reason.size());
  message_.append(op).append(" ").append(path).append(": ").append(reason);
}

PathError::PathError(std::string_view op, std::string_view path, const Kind& cause)
    : op_(op), path_size_(path.size()), cause_(&cause) {
  message_.reserve(op.size() + 1 + path.size() + 2 + cause.message().size());
  message_.append(op).append(" ").append(path).append(": ").append(cause.message());
}

bool PathError::matches(const ErrorNode& target) const noexcept {
  if (&target == &ErrNotExist) return errnum_ == ENOENT;
  if (&target == &ErrPermission) return errnum_ == EACCES || errnum_ == EPERM;
  if (&target == &ErrExist) return errnum_ == EEXIST || errnum_ == ENOTEMPTY;
  return false;
}

Error path_error(std::string_view op, std::string_view path, int errnum) {
  return make_error<PathError>(op, path, errnum);
}

File::File(File&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::exchange(other.path_, std::string())) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::exchange(other.path_, std::string());
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

Result<File> File::open(std::string_view path) {
  // A NUL would end the name early and open another file.
  if (path.find('\0') != std::string_view::npos) return path_error("open", path, EINVAL);
  // open(2) needs a terminated string, which the view need not be; the
  // copy made for it is the one the File keeps.
  std::string name(path);
  int fd;
  do {
    fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return path_error("open", path, errno);
  return File(fd, std::move(name));
}

ReadResult File::read(std::span<char> buf) {
  if (fd_ < 0) return {0, not_open("read")};
  if (buf.empty()) return {};
  ssize_t n;
  do {
    n = ::read(fd_, buf.data(), buf.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) return {0, path_error("read", path_, errno)};
  if (n == 0) return {0, ErrEOF};
  return {static_cast<std::size_t>(n), Error()};
}

std::uint64_t File::size_hint() const noexcept {
  struct stat st {};
  if (fd_ < 0 || ::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

Error File::close() {
  if (fd_ < 0) return not_open("close");
  // Linux releases the descriptor even when close(2) fails (EINTR
  // included), so it is never retried: the number may already be reused.
  const int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0) return path_error("close", path_, errno);
  return {};
}

Error File::not_open(std::string_view op) const {
  if (path_.empty()) return ErrClosed;
  return make_error<PathError>(op, path_, ErrClosed);
}

}  // namespace base::io
