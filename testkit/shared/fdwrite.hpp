// Text written straight to a file descriptor with write(2), for the moments
// when nothing else may be used: signal handlers and the watchdog thread.
//
// An FdWriter collects text in a fixed buffer on its own object and writes it
// out when the buffer fills and when flushed or destroyed, to its file
// descriptor and, when given one, to a second that keeps a copy. It allocates
// nothing, takes no lock and calls only write(2), so it is async-signal-safe.
// A failed write to the file descriptor shows in ok(); the copy's are
// ignored.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "testkit/shared/encode.hpp"

namespace testkit::detail {

class FdWriter {
 public:
  explicit FdWriter(int fd, int copy_fd = -1) : fd_(fd), copy_fd_(copy_fd) {}
  FdWriter(const FdWriter&) = delete;
  FdWriter& operator=(const FdWriter&) = delete;
  ~FdWriter() { flush(); }

  FdWriter& put(std::string_view s) {
    for (const char c : s) put(c);
    return *this;
  }
  FdWriter& put(char c) {
    if (used_ == sizeof buf_) flush();
    buf_[used_++] = c;
    return *this;
  }
  FdWriter& spaces(std::size_t n) {
    while (n-- > 0) put(' ');
    return *this;
  }
  FdWriter& decimal(std::uint64_t v) {
    char digits[kEncodeBuffer];
    return put(std::string_view(digits, format_decimal(digits, v)));
  }
  FdWriter& hex(std::uint64_t v) {
    put("0x");
    int shift = 60;
    while (shift > 0 && ((v >> shift) & 0xF) == 0) shift -= 4;
    for (; shift >= 0; shift -= 4) put("0123456789abcdef"[(v >> shift) & 0xF]);
    return *this;
  }
  // `ns` as seconds with `decimals` decimals (0 to 9), rounded half up:
  // "0.00s" with 2.
  FdWriter& seconds(std::int64_t ns, int decimals) {
    char secs[kEncodeBuffer];
    return put(std::string_view(secs, format_seconds(secs, ns, decimals))).put('s');
  }

  void flush() {
    if (!write_all(fd_)) ok_ = false;
    if (copy_fd_ >= 0) write_all(copy_fd_);
    used_ = 0;
  }

  // From now on to `fd`, after what was collected went to the old one.
  void retarget(int fd) {
    flush();
    fd_ = fd;
  }

  // False once a write to the file descriptor has failed.
  bool ok() const noexcept { return ok_; }

 private:
  bool write_all(int fd) {
    std::size_t done = 0;
    while (done < used_) {
      const ssize_t n = ::write(fd, buf_ + done, used_ - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }

  int fd_;
  int copy_fd_;
  bool ok_ = true;
  std::size_t used_ = 0;
  char buf_[1024];
};

}  // namespace testkit::detail
