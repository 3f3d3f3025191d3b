// Files opened for reading, and the errors of file operations.
//
// A failed operation on a path gives a `PathError`: its message is
// "OP PATH: REASON", OP the operation ("open", "read", "close"), PATH exactly
// as the caller gave it, REASON the system's text for the error number with
// its first letter in lower case ("no such file or directory", "permission
// denied", "is a directory", ...). A PathError of a system failure has no
// cause; its own rule answers the "is" test for the kinds below:
//
//   ErrNotExist    ENOENT
//   ErrPermission  EACCES, EPERM
//   ErrExist       EEXIST, ENOTEMPTY
//
// so `is(errorf("cannot open file: %w", err), ErrNotExist)` holds for a
// missing file however deeply the PathError is wrapped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.hpp"
#include "base/io.hpp"

namespace base::io {

inline constinit const Kind ErrNotExist{"file does not exist"};
inline constinit const Kind ErrPermission{"permission denied"};
inline constinit const Kind ErrExist{"file exists"};
// An operation on a File that is not open (closed, or moved from).
inline constinit const Kind ErrClosed{"file already closed"};

// The system's reason text for `errnum`, first letter in lower case
// ("no such file or directory"). Acronyms keep their case ("RFS specific
// error"); an unknown number reads "errno N".
std::string reason_text(int errnum);

// The error of operation `op` on `path` that failed with `errnum`.
class PathError final : public CountedNode {
 public:
  // `op` must outlive the node (a string literal).
  PathError(std::string_view op, std::string_view path, int errnum);
  // The same, for a failure that is a condition of this library rather than
  // of the system: REASON is the kind's message and the kind is the cause.
  PathError(std::string_view op, std::string_view path, const Kind& cause);

  std::string_view message() const noexcept override { return message_; }
  const ErrorNode* cause() const noexcept override { return cause_; }
  bool matches(const ErrorNode& target) const noexcept override;

  std::string_view op() const noexcept { return op_; }
  std::string_view path() const noexcept { return std::string_view(message_).substr(op_.size() + 1, path_size_); }
  // 0 when the failure is not the system's.
  int errnum() const noexcept { return errnum_; }

 private:
  std::string_view op_;
  std::string message_;  // op_ + " " + path + ": " + reason
  std::size_t path_size_ = 0;
  int errnum_ = 0;
  const ErrorNode* cause_ = nullptr;
};

// An Error holding a new PathError.
Error path_error(std::string_view op, std::string_view path, int errnum);

// A file opened for reading. Every File comes from a successful `open`;
// there is no File that never was open. It owns its descriptor: the
// destructor closes it if `close` was not called, ignoring a failure; call
// `close` to learn of one. Move-only; a moved-from File is not open and has
// an empty path, and what it is asked to do fails with ErrClosed itself.
class File final : public Reader {
 public:
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() override;

  // Opens `path` read-only (close-on-exec). Failure: "open PATH: REASON";
  // a path holding a NUL byte is "invalid argument". A directory opens; its
  // first read fails with "read PATH: is a directory".
  static Result<File> open(std::string_view path);

  // One read(2) into `buf`. At the end of the file: 0 bytes and ErrEOF.
  // An empty `buf` reads nothing and succeeds. Failure: "read PATH: REASON".
  // On a File that is not open: ErrClosed (see close).
  ReadResult read(std::span<char> buf) override;

  // Closes the file once: "close PATH: REASON" when the system reports a
  // failure (the descriptor is released all the same). Later calls give
  // "close PATH: file already closed" (is ErrClosed); on a moved-from File,
  // ErrClosed itself.
  Error close();

  // The file's size in bytes when fstat(2) gives it for a regular file;
  // 0 when the size is not known (not open, not a regular file, a failure).
  // A reader's guide to how much is to come, not a promise of it.
  std::uint64_t size_hint() const noexcept override;

  bool is_open() const noexcept { return fd_ >= 0; }
  // The path as given to open; empty for a moved-from File.
  const std::string& path() const noexcept { return path_; }

 private:
  File(int fd, std::string&& path) noexcept : fd_(fd), path_(std::move(path)) {}
  Error not_open(std::string_view op) const;

  int fd_ = -1;
  std::string path_;
};

}  // namespace base::io
