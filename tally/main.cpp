#include "tally/main.hpp"

#include <array>
#include <utility>
#include <vector>

#include "base/file.hpp"
#include "base/fmt.hpp"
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

}  // namespace

base::Error run(std::span<const std::string> filenames, std::string_view op, std::int64_t column,
                base::io::Writer& out) {
  if (filenames.empty()) return ErrNoFiles;
  if (column < 1) return base::errorf("%w: %d", ErrInvalidColumn, column);
  const statsFunc opFunc = find_operation(op);
  if (!opFunc) return base::errorf("%w: %s", ErrInvalidOperation, op);

  std::vector<double> consolidate;
  for (const std::string& fname : filenames) {
    auto opened = base::io::File::open(fname);
    if (!opened) return base::errorf("cannot open file: %w", opened.error());
    base::io::File& f = *opened;

    // The file's values go straight to the end of `consolidate`; on failure
    // the whole list is dropped with the call. The file is then released by
    // its destructor, and a failure to release it is not reported.
    if (base::Error err = csv2float_append(f, column, consolidate)) return err;

    if (base::Error err = f.close()) return err;
  }

  char line[base::numtext::kMaxDoubleText + 1];
  char* end = base::numtext::write_double(line, opFunc(consolidate));
  *end++ = '\n';
  return out.write(std::string_view(line, static_cast<std::size_t>(end - line)));
}

}  // namespace tally
