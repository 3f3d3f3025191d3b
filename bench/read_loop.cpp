// The work of BenchmarkRun past its reads, inside the read loop and out of
// it: does the parsing cost more between read calls than on the same bytes
// in memory? Each round runs, on every *.csv file of a directory:
//   memory        csv2float_append on the files' bytes, handed out in
//                 4096-byte pieces by a copy from memory;
//   memory+call   the same, with one cheap system call (getppid) per piece;
//   file          csv2float_append on the files themselves, as BenchmarkRun;
//   copies        the pieces of "memory" alone, copied and dropped;
//   reads         the 4096-byte reads of "file" alone;
//   calls         the system calls of "memory+call" alone.
// The modes take turns within each round, pinned by the caller (taskset).
// Then the medians, and the parsing's own cost three ways: memory - copies,
// memory+call - copies - calls, file - reads. If the last two stand above
// the first by more than the spread of the rounds, the kernel between the
// pieces makes the parsing slower (caches, predictors); if they agree, it
// costs what it costs in memory.
//
// Usage: read_loop DIR [COLUMN [ROUNDS]] (column 2 and 11 rounds by default).
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "base/csv_reader.hpp"
#include "base/file.hpp"
#include "base/growlist.hpp"
#include "base/io.hpp"
#include "bench/memory_file.hpp"
#include "tally/csv.hpp"

namespace {

constexpr std::size_t kPiece = 4096;

enum Mode { kMemory, kMemoryCall, kFile, kCopies, kReads, kCalls, kModes };
constexpr const char* kNames[kModes] = {"memory", "memory+call", "file", "copies", "reads", "calls"};

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "read_loop: %s\n", what.c_str());
  std::exit(1);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Column `column` of every file into one list, from memory or from the
// files; the sum, so that the work cannot be left out.
double parse_all(const std::vector<std::string>& paths, const std::vector<std::string>& bytes, int column, Mode mode) {
  base::GrowList<double> values;
  std::optional<base::csv::RecordReader> reader;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    base::Error err;
    if (mode == kFile) {
      base::Result<base::io::File> file = base::io::File::open(paths[i]);
      if (!file) fail(file.error().to_string());
      if (!reader) reader.emplace(*file);
      err = tally::csv2float_append(*reader, *file, column, values);
    } else {
      MemoryFile file(bytes[i], mode == kMemoryCall);
      if (!reader) reader.emplace(file);
      err = tally::csv2float_append(*reader, file, column, values);
    }
    if (err) fail(paths[i] + ": " + err.to_string());
  }
  return tally::sum(values);
}

// The pieces alone: copied from memory, read from the files, or the calls.
std::size_t pieces_alone(const std::vector<std::string>& paths, const std::vector<std::string>& bytes, Mode mode,
                         std::size_t calls) {
  static char buf[kPiece];
  std::size_t n = 0;
  if (mode == kCalls) {
    for (std::size_t i = 0; i < calls; ++i) n += static_cast<std::size_t>(syscall(SYS_getppid) != 0);
    return n;
  }
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (mode == kCopies) {
      MemoryFile file(bytes[i], false);
      while (file.read(buf).n != 0) ++n;
    } else {
      const int fd = ::open(paths[i].c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) fail("cannot open " + paths[i]);
      while (::read(fd, buf, kPiece) > 0) ++n;
      ::close(fd);
    }
  }
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) fail("usage: read_loop DIR [COLUMN [ROUNDS]]");
  const int column = argc > 2 ? std::atoi(argv[2]) : 2;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 11;
  std::vector<std::string> paths;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(argv[1], ec)) {
    if (entry.path().extension() == ".csv") paths.push_back(entry.path().string());
  }
  if (ec) fail(std::string(argv[1]) + ": " + ec.message());
  if (paths.empty() || rounds < 1) fail("no *.csv file, or no round to run");
  std::sort(paths.begin(), paths.end());
  std::vector<std::string> bytes;
  std::size_t calls = 0;  // the read calls of "memory": one per piece, and one at each end
  for (const std::string& path : paths) {
    std::ifstream in(path, std::ios::binary);
    bytes.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (!in && !in.eof()) fail("cannot read " + path);
    calls += bytes.back().size() / kPiece + 2;
  }

  std::vector<double> ms[kModes];
  double check = 0;
  for (int round = 0; round < rounds; ++round) {
    for (int m = 0; m < kModes; ++m) {
      const Mode mode = static_cast<Mode>(round % 2 == 0 ? m : kModes - 1 - m);
      const auto start = std::chrono::steady_clock::now();
      if (mode == kMemory || mode == kMemoryCall || mode == kFile) {
        check += parse_all(paths, bytes, column, mode);
      } else {
        check += static_cast<double>(pieces_alone(paths, bytes, mode, calls));
      }
      const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
      ms[mode].push_back(took.count());
    }
  }
  double med[kModes];
  for (int m = 0; m < kModes; ++m) {
    med[m] = median(ms[m]);
    const auto [least, most] = std::minmax_element(ms[m].begin(), ms[m].end());
    std::printf("%-12s median %8.3f ms  (%.3f-%.3f)\n", kNames[m], med[m], *least, *most);
  }
  std::printf("parsing in memory:                 %8.3f ms\n", med[kMemory] - med[kCopies]);
  std::printf("parsing with a call per piece:     %8.3f ms\n", med[kMemoryCall] - med[kCopies] - med[kCalls]);
  std::printf("parsing between the file's reads:  %8.3f ms\n", med[kFile] - med[kReads]);
  std::printf("(%zu files, %d rounds, check %g)\n", paths.size(), rounds, check);
  return 0;
}
