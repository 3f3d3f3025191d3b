#include "tally/main.hpp"

#include <cstddef>
#include <optional>
#include <utility>

#include "base/csv_reader.hpp"
#include "base/file.hpp"
#include "base/fmt.hpp"
#include "base/growlist.hpp"
#include "base/numtext.hpp"
#include "tally/csv.hpp"
#include "tally/errors.hpp"
#include "tally/room.hpp"

namespace tally {
namespace {

constexpr std::pair<std::string_view, statsFunc> kOperations[] = {
    {"sum", sum},
    {"avg", avg},
};

statsFunc find_operation(std::string_view op) {
  for (const auto& [name, fn] : kOperations) {
    if (name == op) return fn;
  }
  return nullptr;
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
