// Files and their errors, and the in-memory streams and sinks.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <type_traits>
#include <utility>

#include "base/file.hpp"
#include "base/fmt.hpp"
#include "base/io.hpp"
#include "tests/temp_dir.hpp"

namespace base {
// GoogleTest finds PrintTo by argument-dependent lookup, so it has to stand in the namespace of
// Error. A failed comparison then shows the message.
void PrintTo(const Error& err, std::ostream* os) { *os << (err ? "error \"" + err.to_string() + "\"" : "no error"); }
}  // namespace base

namespace {

using base::Error;
using base::io::ErrClosed;
using base::io::ErrEOF;
using base::io::ErrExist;
using base::io::ErrNotExist;
using base::io::ErrPermission;
using base::io::File;
namespace fs = std::filesystem;

// Reads `r` to its end with buffers of `chunk` bytes; fails the test on an
// error other than ErrEOF.
std::string read_all(base::io::Reader& r, std::size_t chunk) {
  std::string out;
  std::string buf(chunk, '\0');
  // The bound turns a reader that keeps returning 0 bytes and no error into a failure instead of
  // an endless loop. The largest use here, 26890 bytes read one at a time, needs about 27000
  // calls.
  for (int calls = 0; calls < 1'000'000; ++calls) {
    const base::io::ReadResult got = r.read(buf);
    EXPECT_LE(got.n, chunk);
    // The bytes are kept before the error is looked at, so data delivered together with an error
    // is not lost.
    out.append(buf.data(), got.n);
    if (got.err == Error(ErrEOF)) return out;
    if (got.err) {
      ADD_FAILURE() << "read: " << got.err.message();
      return out;
    }
  }
  ADD_FAILURE() << "no end of input";
  return out;
}

// Listing the directory takes a descriptor of its own, which is counted too. The result is
// therefore one too high each time, and only the difference between two calls means anything.
std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

TEST(ReasonText, IsTheSystemsTextInLowerCase) {
  const struct {
    int errnum;
    std::string_view want;
  } cases[] = {
      {ENOENT, "no such file or directory"},
      {EACCES, "permission denied"},
      {EPERM, "operation not permitted"},
      {EISDIR, "is a directory"},
      {EEXIST, "file exists"},
      {ENOTEMPTY, "directory not empty"},
      {ENOTDIR, "not a directory"},
      {EIO, "input/output error"},
      {EDOTDOT, "RFS specific error"},  // an acronym keeps its case
      {100000, "errno 100000"},
  };
  // The wording comes from the C library, and these rows expect that of glibc. 100000 is no known
  // error, so the number itself has to appear in the text.
  for (const auto& c : cases) EXPECT_EQ(base::io::reason_text(c.errnum), c.want) << "errno " << c.errnum;
}

TEST(PathError, MessageAndIsRule) {
  // The mapping is not one to one: EPERM counts as a permission error beside EACCES, and ENOTEMPTY
  // as "exists" beside EEXIST. EISDIR and ENOTDIR belong to none of the three kinds.
  const struct {
    int errnum;
    std::string_view message;
    bool not_exist, permission, exist;
  } cases[] = {
      {ENOENT, "open ./x.csv: no such file or directory", true, false, false},
      {EACCES, "open ./x.csv: permission denied", false, true, false},
      {EPERM, "open ./x.csv: operation not permitted", false, true, false},
      {EEXIST, "open ./x.csv: file exists", false, false, true},
      {ENOTEMPTY, "open ./x.csv: directory not empty", false, false, true},
      {EISDIR, "open ./x.csv: is a directory", false, false, false},
      {ENOTDIR, "open ./x.csv: not a directory", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const Error err = base::io::path_error("open", "./x.csv", c.errnum);
    EXPECT_EQ(err.message(), c.message);
    // No further error hangs below this one, so base::is has to decide from the errno and cannot
    // find ErrNotExist or its like further down a chain.
    EXPECT_FALSE(err.cause());
    // The rule holds through any number of wrappings.
    const Error wrapped = base::errorf("outer: %w", base::errorf("cannot open file: %w", err));
    EXPECT_EQ(wrapped.message(), "outer: cannot open file: " + std::string(c.message));
    for (const Error& e : {err, wrapped}) {
      EXPECT_EQ(base::is(e, ErrNotExist), c.not_exist);
      EXPECT_EQ(base::is(e, ErrPermission), c.permission);
      EXPECT_EQ(base::is(e, ErrExist), c.exist);
      EXPECT_FALSE(base::is(e, ErrClosed));
    }
  }
}

// A scratch directory with one file, `file_`, holding `text_`.
class FileTest : public testing::Test {
 protected:
  void SetUp() override {
    // The close-on-exec test compares file_ with the links in /proc/self/fd, which show resolved
    // paths; a symbolic link in the temporary path would make them differ.
    dir_ = fs::canonical(tmp_.path()).string();
    file_ = dir_ + "/data.csv";
    // Each line is 10 bytes plus its digits, 26890 bytes in all, so even a buffer of 4096 needs
    // seven reads.
    for (int i = 0; i < 2000; ++i) text_ += "line " + std::to_string(i) + ",1.5\n";
    std::ofstream(file_, std::ios::binary) << text_;
  }

  const testutil::TempDir tmp_;
  std::string dir_;
  std::string file_;
  std::string text_;
};

TEST_F(FileTest, ReadsTheWholeFileThenEOF) {
  // Neither 4096 nor 7 divides 26890, so both end with a partly filled buffer: with 7, the last
  // piece is 3 bytes. A buffer of 1 is always filled.
  for (const std::size_t chunk : {std::size_t{4096}, std::size_t{7}, std::size_t{1}}) {
    auto opened = File::open(file_);
    ASSERT_TRUE(opened.ok()) << opened.status().message();
    File& f = *opened;
    EXPECT_TRUE(f.is_open());
    EXPECT_EQ(f.path(), file_);
    EXPECT_EQ(read_all(f, chunk), text_) << "chunk " << chunk;
    char c;
    // The end of the file is reported again on a further read, not just once.
    const base::io::ReadResult again = f.read({&c, 1});
    EXPECT_EQ(again.n, 0U);
    EXPECT_EQ(again.err, Error(ErrEOF));
    EXPECT_FALSE(f.close());
    EXPECT_FALSE(f.is_open());
  }
}

// The size of a regular file, its guide to how much is to come; nothing
// for what has no size to tell, and no reads spent on it.
TEST_F(FileTest, SizeHintIsARegularFilesSize) {
  auto opened = File::open(file_);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(opened->size_hint(), text_.size());
  char buf[16];
  EXPECT_EQ(opened->read(buf).n, sizeof buf);
  // The hint is the size of the whole file, not what is left: 16 bytes have been read and it has
  // not moved. A caller that wants the remainder must subtract what it has read.
  EXPECT_EQ(opened->size_hint(), text_.size());
  ASSERT_FALSE(opened->close());
  EXPECT_EQ(opened->size_hint(), 0u);
  for (const std::string& other : {dir_, std::string("/dev/null")}) {
    auto special = File::open(other);
    ASSERT_TRUE(special) << special.error().message();
    EXPECT_EQ(special->size_hint(), 0u) << other;
  }
  EXPECT_EQ(base::io::StringReader("abc").size_hint(), 0u);
}

TEST_F(FileTest, EmptyBufferReadsNothing) {
  auto f = File::open(file_);
  ASSERT_TRUE(f.ok());
  // Zero bytes without an error is a valid answer to an empty buffer, so a caller must take the
  // end from ErrEOF and not from n == 0. The full read below shows that no byte was skipped.
  const base::io::ReadResult got = f->read({});
  EXPECT_EQ(got.n, 0U);
  EXPECT_FALSE(got.err);
  EXPECT_EQ(read_all(*f, 4096), text_);
}

TEST_F(FileTest, OpenFailuresNameThePathAsGiven) {
  // The doubled slash and the ".." must come back unchanged in the message; a path cleaned before
  // the open would show up here.
  const std::string missing = dir_ + "//sub/../fakefile.csv";
  const struct {
    std::string path;
    std::string message;
    bool not_exist;
  } cases[] = {
      {missing, "open " + missing + ": no such file or directory", true},
      {"", "open : no such file or directory", true},
      {file_ + std::string("\0x", 2), "open " + file_ + std::string("\0x", 2) + ": invalid argument", false},
      {file_ + "/x", "open " + file_ + "/x: not a directory", false},  // exists in part: not "does not exist"
  };
  // In the row with the NUL, a C call would see only the part before it and open the existing
  // file_, so the path has to be refused as a whole.
  for (const auto& c : cases) {
    const auto got = File::open(c.path);
    ASSERT_FALSE(got.ok()) << c.path;
    EXPECT_EQ(got.status().message(), c.message);
    EXPECT_EQ(base::is(got.status(), ErrNotExist), c.not_exist) << c.message;
    EXPECT_FALSE(base::is(got.status(), ErrPermission)) << c.message;
  }
  const auto got = File::open(missing);
  const Error wrapped = base::errorf("cannot open file: %w", got.status());
  EXPECT_TRUE(base::is(wrapped, ErrNotExist));
  // The operation, path and errno can be read from the error itself, so callers need not take the
  // message apart.
  const auto* node = base::as<base::io::PathError>(got.status());
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->op(), "open");
  EXPECT_EQ(node->path(), missing);
  EXPECT_EQ(node->errnum(), ENOENT);
}

TEST_F(FileTest, DirectoryOpensButDoesNotRead) {
  auto f = File::open(dir_);
  // Opening a directory for reading succeeds on POSIX systems; the error comes with the first read
  // and carries the operation "read".
  ASSERT_TRUE(f.ok()) << f.status().message();
  char buf[4096];
  const base::io::ReadResult got = f->read(buf);
  EXPECT_EQ(got.n, 0U);
  EXPECT_EQ(got.err.message(), "read " + dir_ + ": is a directory");
  EXPECT_FALSE(base::is(got.err, ErrNotExist));
  EXPECT_FALSE(base::is(got.err, ErrEOF));
  EXPECT_FALSE(f->close());
}

// The open of an unreadable file, as a user without privileges: directly,
// or as root in a child process that gives up root first.
TEST_F(FileTest, UnreadableFileIsPermissionDenied) {
  ASSERT_EQ(::chmod(file_.c_str(), 0), 0);
  // The child runs under another user and must be able to pass through the directory. Otherwise
  // the refusal would come from the directory and not from the file's own mode.
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  const std::string want = "open " + file_ + ": permission denied";
  // The answer is returned as text because a failed expectation in the forked child would be
  // recorded only in the child's memory, where the parent cannot see it.
  const auto check = [&]() -> std::string {
    const auto got = File::open(file_);
    if (got.ok()) return "opened";
    if (got.status().message() != want) return std::string(got.status().message());
    if (!base::is(got.status(), ErrPermission)) return "not ErrPermission";
    if (base::is(got.status(), ErrNotExist)) return "is ErrNotExist";
    return "ok";
  };
  // Root passes the mode check, so the direct way works only for other users.
  if (::geteuid() != 0) {
    EXPECT_EQ(check(), "ok");
    return;
  }
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(pipe_fds[0]);
    const uid_t nobody = 65534;
    // The group goes first: once the user ID has been given up, the process has no right left to
    // change its group. If either call fails, check() is not run and the verdict is "skip".
    const std::string verdict = ::setgid(nobody) == 0 && ::setuid(nobody) == 0 ? check() : "skip";
    // The child ends with _exit right after this write. Returning from the test instead would run
    // the rest of the test program a second time and remove the scratch directory under the
    // parent.
    const ssize_t written = ::write(pipe_fds[1], verdict.data(), verdict.size());
    ::_exit(written == static_cast<ssize_t>(verdict.size()) ? 0 : 1);
  }
  ::close(pipe_fds[1]);
  std::string verdict;
  char buf[256];
  // read() returns 0 only when no write end is open any more, which is why the parent closed its
  // own copy above. Without that this loop would wait forever.
  for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) verdict.append(buf, static_cast<std::size_t>(n));
  ::close(pipe_fds[0]);
  int status = 0;
  // The child is reaped and its exit status checked before the verdict is used, since a short
  // write would leave only part of the text.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  if (verdict == "skip") GTEST_SKIP() << "running as root and cannot give up root";
  EXPECT_EQ(verdict, "ok");
}

TEST_F(FileTest, CloseOnceThenClosedErrors) {
  auto f = File::open(file_);
  ASSERT_TRUE(f.ok());
  EXPECT_FALSE(f->close());
  // A second close is an error and not a no-op, and the File still knows its path, which both
  // messages name.
  const Error again = f->close();
  EXPECT_EQ(again.message(), "close " + file_ + ": file already closed");
  EXPECT_TRUE(base::is(again, ErrClosed));
  EXPECT_FALSE(base::is(again, ErrNotExist));
  char c;
  const base::io::ReadResult got = f->read({&c, 1});
  EXPECT_EQ(got.n, 0U);
  EXPECT_EQ(got.err.message(), "read " + file_ + ": file already closed");
  EXPECT_TRUE(base::is(got.err, ErrClosed));
}

// Every File comes from open; the only File that is not open is a closed or
// moved-from one.
static_assert(!std::is_default_constructible_v<File>);
// A copy would give one descriptor two owners, and the second close could hit a number already in
// use for another file.
static_assert(!std::is_copy_constructible_v<File> && std::is_nothrow_move_constructible_v<File>);

TEST_F(FileTest, MovesCarryTheDescriptor) {
  auto opened = File::open(file_);
  ASSERT_TRUE(opened.ok());
  File a = std::move(*opened);
  // The result still holds a File after the move, but one that is not open.
  EXPECT_FALSE(opened->is_open());
  EXPECT_TRUE(a.is_open());

  auto other = File::open(file_);
  ASSERT_TRUE(other.ok());
  File b = std::move(*other);
  // The target of the assignment is closed beforehand, so this covers taking over a descriptor in
  // a File that has none; assigning over an open one is checked in DescriptorsAreReleased.
  ASSERT_FALSE(b.close());
  b = std::move(a);
  EXPECT_FALSE(a.is_open());  // NOLINT(bugprone-use-after-move): the moved-from state is under test
  // Unlike a closed File, a moved-from one has lost its path, so its errors equal plain ErrClosed
  // with no operation or path around it.
  EXPECT_TRUE(a.path().empty());
  char c;
  EXPECT_EQ(a.read({&c, 1}).err, Error(ErrClosed));
  EXPECT_EQ(a.close(), Error(ErrClosed));
  EXPECT_EQ(opened->close(), Error(ErrClosed));

  EXPECT_EQ(read_all(b, 4096), text_);
  EXPECT_FALSE(b.close());
}

TEST_F(FileTest, DescriptorsAreReleased) {
  const std::size_t before = open_descriptors();
  {
    auto f = File::open(file_);
    ASSERT_TRUE(f.ok());
    EXPECT_EQ(open_descriptors(), before + 1);
  }
  EXPECT_EQ(open_descriptors(), before) << "destructor";
  {
    auto f = File::open(file_);
    auto g = File::open(file_);
    ASSERT_TRUE(f.ok() && g.ok());
    *f = std::move(*g);  // the file f held is closed
    // Two descriptors were open and one is left: the one that came from g.
    EXPECT_EQ(open_descriptors(), before + 1) << "move assignment";
  }
  EXPECT_EQ(open_descriptors(), before);
  auto f = File::open(file_);
  ASSERT_TRUE(f.ok());
  ASSERT_FALSE(f->close());
  EXPECT_EQ(open_descriptors(), before) << "close";
}

TEST_F(FileTest, DescriptorIsCloseOnExec) {
  auto f = File::open(file_);
  ASSERT_TRUE(f.ok());
  std::size_t found = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    // An entry can vanish while the directory is being listed, such as a descriptor closed
    // meanwhile. With the error code the call then returns an empty path instead of throwing, and
    // the entry is passed over.
    if (fs::read_symlink(entry.path(), ec) != fs::path(file_)) continue;
    const int fd = std::stoi(entry.path().filename().string());
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    ++found;
  }
  // Without this count the test would pass with nothing checked if no link matched.
  EXPECT_EQ(found, 1U);
}

TEST(StringReader, DeliversItsTextThenEOF) {
  base::io::StringReader r("abcdefg");
  char buf[3];
  // Seven characters through a buffer of three come as 3, 3 and 1. The short last piece arrives
  // without an error, and ErrEOF comes alone on the next read.
  const std::string_view want[] = {"abc", "def", "g"};
  for (std::string_view w : want) {
    const base::io::ReadResult got = r.read(buf);
    EXPECT_EQ(std::string_view(buf, got.n), w);
    EXPECT_FALSE(got.err);
  }
  for (int i = 0; i < 2; ++i) {
    const base::io::ReadResult got = r.read(buf);
    EXPECT_EQ(got.n, 0U);
    EXPECT_EQ(got.err, Error(ErrEOF));
  }
  base::io::StringReader empty("");
  EXPECT_EQ(empty.read(buf).err, Error(ErrEOF));
}

TEST(StringWriter, KeepsEverythingWritten) {
  base::io::StringWriter w;
  EXPECT_EQ(w.str(), "");
  EXPECT_FALSE(w.write("227.6"));
  EXPECT_FALSE(w.write(""));
  // The length is given because a view made from the bare literal would end at the NUL, after one
  // character. With the 5 bytes before it, the total is 8.
  EXPECT_FALSE(w.write(std::string_view("\n\0x", 3)));
  EXPECT_EQ(w.str(), std::string("227.6\n\0x", 8));
}

TEST(Discard, AcceptsEverything) {
  base::io::Discard d;
  EXPECT_FALSE(d.write("anything"));
  EXPECT_FALSE(d.write(""));
}

}  // namespace
