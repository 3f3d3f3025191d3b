#include "tally/main.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>
#include <utility>

#include "base/csv.hpp"
#include "base/file.hpp"
#include "base/fmt.hpp"
#include "base/growlist.hpp"
#include "base/numtext.hpp"
#include "tally/csv.hpp"
#include "tally/errors.hpp"

namespace tally {
namespace {

constexpr std::array<std::pair<std::string_view, statsFunc>, 2> kOperations{{
    {"sum", sum},
    {"avg", avg},
}};

statsFunc find_operation(std::string_view op) {
  for (const auto& [name, fn] : kOperations) {
    if (name == op) return fn;
  }
  return nullptr;
}

// Before reading file `done` of `total`, makes room for the values still to
// come, taking the files read so far as the measure of the rest: like-sized
// files then cost one growth of the list instead of a series of doublings,
// each of which copies the list into memory it has not touched yet. The
// guess runs at most kMaxGuess values ahead, so that a large first file before
// many small ones costs little, and the list still grows geometrically.
void make_room(base::GrowList<double>& values, std::size_t done, std::size_t total) {
  constexpr std::size_t kMaxGuess = std::size_t{1} << 23;
  const std::size_t rest = total - done;
  const std::size_t per_file = values.size() / done + 1;
  std::size_t ahead = per_file > kMaxGuess / rest ? kMaxGuess : per_file * rest;
  ahead += ahead / 16;  // slack for files a little longer than the average
  const std::size_t want = values.size() + ahead;
  if (want > values.capacity()) values.reserve(std::max(want, 2 * values.capacity()));
}

}  // namespace

base::Error run(std::span<const std::string> filenames, std::string_view op, std::int64_t column,
                base::io::Writer& out) {
  if (filenames.empty()) return ErrNoFiles;
  if (column < 1) return base::errorf("%w: %d", ErrInvalidColumn, column);
  const statsFunc op_func = find_operation(op);
  if (!op_func) return base::errorf("%w: %s", ErrInvalidOperation, op);

  base::GrowList<double> consolidate;
  // One reader for all files, made at the first: its buffer, field list
  // and storage serve each file in turn.
  std::optional<base::csv::RecordReader> reader;
  for (std::size_t done = 0; done < filenames.size(); ++done) {
    const std::string& fname = filenames[done];
    if (done > 0) make_room(consolidate, done, filenames.size());
    auto opened = base::io::File::open(fname);
    if (!opened) return base::errorf("cannot open file: %w", opened.error());
    base::io::File& f = *opened;
    if (!reader) reader.emplace(f);

    // The file's values go straight to the end of `consolidate`; on failure
    // the whole list is dropped with the call. The file is then released by
    // its destructor, and a failure to release it is not reported.
    if (base::Error err = csv2float_append(*reader, f, column, consolidate)) return err;

    if (base::Error err = f.close()) return err;
  }

  char line[base::numtext::kMaxDoubleText + 1];
  char* end = base::numtext::write_double(line, op_func(consolidate));
  *end++ = '\n';
  return out.write(std::string_view(line, static_cast<std::size_t>(end - line)));
}

}  // namespace tally
