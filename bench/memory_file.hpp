// A file's bytes in memory, for the benchmarks that time the parsing
// without the kernel: handed out as a file would, as much as asked for,
// with the size that a file's fstat would tell. With `call` set, each piece
// costs one cheap system call too (getppid), as a read call would enter the
// kernel.
#pragma once

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>

#include "base/io.hpp"

class MemoryFile final : public base::io::Reader {
 public:
  explicit MemoryFile(const std::string& bytes, bool call = false) : bytes_(bytes), call_(call) {}
  base::io::ReadResult read(std::span<char> buf) override {
    if (call_) syscall(SYS_getppid);
    if (pos_ == bytes_.size()) return {0, base::io::ErrEOF};
    const std::size_t n = std::min(buf.size(), bytes_.size() - pos_);
    std::memcpy(buf.data(), bytes_.data() + pos_, n);
    pos_ += n;
    return {n, {}};
  }
  std::uint64_t size_hint() const noexcept override { return bytes_.size(); }

 private:
  const std::string& bytes_;
  const bool call_;
  std::size_t pos_ = 0;
};
