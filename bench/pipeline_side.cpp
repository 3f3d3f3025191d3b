// One side of bench/pipeline_ab.sh: the work of BenchmarkRun past its
// reads, on files held in memory. The script compiles this file and the
// sources it needs twice, once per revision, with the project's namespaces
// renamed (base and tally to base_a and tally_a, or to base_b and tally_b)
// and PIPELINE_SIDE naming the entry point, so that both revisions live in
// one program.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/io.hpp"
#include "tally/csv.hpp"
// The revision's own rule for the room of the list; revisions from before
// it was shared had it inside run(), and the same rule stands here for them.
#if __has_include("tally/room.hpp")
#include "tally/room.hpp"
#else
namespace tally {
void make_room(std::vector<double>& values, std::size_t done, std::size_t total) {
  constexpr std::size_t kMaxGuess = std::size_t{1} << 23;
  const std::size_t rest = total - done;
  const std::size_t per_file = values.size() / done + 1;
  std::size_t ahead = per_file > kMaxGuess / rest ? kMaxGuess : per_file * rest;
  ahead += ahead / 16;
  const std::size_t want = values.size() + ahead;
  if (want > values.capacity()) values.reserve(std::max(want, 2 * values.capacity()));
}
}  // namespace tally
#endif

// Revisions with lists that grow in place read every file with one reader,
// as run() does there; earlier ones through csv2float_append per file.
#if __has_include("base/growlist.hpp")
#define PIPELINE_ONE_READER 1
#include "base/csv_reader.hpp"
#include "base/growlist.hpp"
#endif

namespace {

// A file's bytes, handed out as a file would: as much as asked for.
class MemoryFile final : public base::io::Reader {
 public:
  explicit MemoryFile(const std::string& bytes) : bytes_(bytes) {}
  base::io::ReadResult read(std::span<char> buf) override {
    if (pos_ == bytes_.size()) return {0, base::io::ErrEOF};
    const std::size_t n = std::min(buf.size(), bytes_.size() - pos_);
    std::memcpy(buf.data(), bytes_.data() + pos_, n);
    pos_ += n;
    return {n, {}};
  }
#ifdef PIPELINE_ONE_READER
  std::uint64_t size_hint() const noexcept override { return bytes_.size(); }
#endif

 private:
  const std::string& bytes_;
  std::size_t pos_ = 0;
};

[[noreturn]] void fail(const base::Error& err) {
  std::fprintf(stderr, "pipeline_ab: %s\n", err.to_string().c_str());
  std::exit(1);
}

}  // namespace

// Column `column` of every file into one list, then its sum. Before each
// file after the first the list makes room for the rest through run()'s own
// rule, so that its growth costs what it costs there.
extern "C" double PIPELINE_SIDE(const std::vector<std::string>* files, int column) {
#ifdef PIPELINE_ONE_READER
  base::GrowList<double> values;
  std::optional<base::csv::RecordReader> reader;
  for (std::size_t done = 0; done < files->size(); ++done) {
    if (done > 0) tally::make_room(values, done, files->size());
    MemoryFile file((*files)[done]);
    if (!reader) reader.emplace(file);
    if (base::Error err = tally::csv2float_append(*reader, file, column, values)) fail(err);
  }
#else
  std::vector<double> values;
  for (std::size_t done = 0; done < files->size(); ++done) {
    if (done > 0) tally::make_room(values, done, files->size());
    MemoryFile file((*files)[done]);
    if (base::Error err = tally::csv2float_append(file, column, values)) fail(err);
  }
#endif
  return tally::sum(values);
}
