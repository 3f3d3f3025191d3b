// The read floor of BenchmarkRun: the same files, read the way the record
// reader reads them (4096-byte read calls into one buffer) with their line
// feeds counted by memchr, and nothing else. No parser can beat it on the
// same reads, so BenchmarkRun's time over this one says how much of the cost
// is the parsing's own.
//
// Run from a directory holding testdata/benchmark/*.csv, as tally.test is.
// Prints one line in the suite's benchmark format:
//   BenchmarkReadFloor <iterations> <ns> ns/op <lines> lines/op
// Options: -benchtime=<seconds> (default 1).
#include <fcntl.h>
#include <glob.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr std::size_t kBufferSize = 4096;

// Lines of all files, read once.
std::int64_t read_all(const std::vector<std::string>& paths, char* buf) {
  std::int64_t lines = 0;
  for (const std::string& path : paths) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      std::perror(path.c_str());
      std::exit(1);
    }
    for (;;) {
      const ssize_t n = ::read(fd, buf, kBufferSize);
      if (n <= 0) break;
      const char* p = buf;
      const char* const end = buf + n;
      while (const void* lf = std::memchr(p, '\n', static_cast<std::size_t>(end - p))) {
        ++lines;
        p = static_cast<const char*>(lf) + 1;
      }
    }
    ::close(fd);
  }
  return lines;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 1.0;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "-benchtime=", 11) == 0) seconds = std::atof(argv[i] + 11);
  }
  glob_t found{};
  if (::glob("./testdata/benchmark/*.csv", 0, nullptr, &found) != 0) {
    std::fprintf(stderr, "read_floor: no ./testdata/benchmark/*.csv here\n");
    return 1;
  }
  const std::vector<std::string> paths(found.gl_pathv, found.gl_pathv + found.gl_pathc);
  ::globfree(&found);
  static char buf[kBufferSize];

  using Clock = std::chrono::steady_clock;
  // As the suite's runner does: grow the count until a run lasts long enough.
  std::int64_t n = 1;
  for (;;) {
    std::int64_t lines = 0;
    const auto start = Clock::now();
    for (std::int64_t i = 0; i < n; ++i) lines += read_all(paths, buf);
    const double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
    if (ns >= seconds * 1e9 || n >= 1'000'000'000) {
      std::printf("BenchmarkReadFloor\t%8lld\t%12.0f ns/op\t%lld lines/op\n", static_cast<long long>(n),
                  ns / static_cast<double>(n), static_cast<long long>(lines / n));
      return 0;
    }
    const double per = ns / static_cast<double>(n);
    auto next = static_cast<std::int64_t>(seconds * 1e9 * 1.2 / (per > 1 ? per : 1));
    n = next > 100 * n ? 100 * n : next > n ? next : n + 1;
  }
}
