// A report file that is written whole or not at all.
//
// It is made as a temporary file in the folder of its path when the run is
// set up, so that a path that cannot be written stops the run before
// anything runs; at the end it is committed, renamed into place, or
// dropped. Where the file system can, the file has no name until the
// commit (O_TMPFILE): a supervisor that is killed, which can do nothing
// more, leaves nothing behind. It then gets the name "<path>.<pid>.tmp" by
// a link through /proc/self/fd, and is renamed from there. Elsewhere it has
// that name from the start. Whoever owns it writes through fd(). commit()
// and drop() are async-signal-safe (they link, close, rename and unlink),
// so that a report may be ended from the last words of a run.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace testkit::detail {

class ReportFile {
 public:
  // Makes the temporary file for `path`; the error says why it cannot be
  // (a directory at `path` among the reasons, which the rename would only
  // find at the end).
  static base::Result<ReportFile> create(std::string path);
  ReportFile(ReportFile&& other) noexcept;
  ReportFile& operator=(ReportFile&&) = delete;
  ReportFile(const ReportFile&) = delete;
  ReportFile& operator=(const ReportFile&) = delete;
  // Drops it, unless it was committed.
  ~ReportFile();

  // Where to write; -1 once committed or dropped.
  int fd() const noexcept { return fd_; }
  // Closes it and renames it to its path; when `written` is false or a
  // step fails, removes it. False, with errno set, when it is not in place.
  bool commit(bool written) noexcept;
  // Removes the temporary file, also while it is being written.
  void drop() const noexcept;
  // After a failed commit: "write", "link", "close" or "rename", and the
  // file it concerned, with the reason.
  std::string failure(int err) const;

  // In the tests' process, forked from the supervisor: closes the
  // descriptors of every report file still open, which are the
  // supervisor's alone (a test that writes to every descriptor, or closes
  // them, must not reach its reports). The files stay.
  static void close_in_child() noexcept;

 private:
  ReportFile(std::string path, std::string temp, int fd, bool unnamed)
      : path_(std::move(path)), temp_(std::move(temp)), fd_(fd), unnamed_(unnamed) {}

  std::string path_;
  std::string temp_;
  int fd_;
  // The file has no name yet (O_TMPFILE).
  bool unnamed_;
  // "/proc/self/fd/<fd>", for the link that names an unnamed file.
  char fd_link_[32] = {};
  const char* failed_step_ = "write";
};

}  // namespace testkit::detail
