#include "tally/csv.hpp"

#include "base/csv.hpp"
#include "base/fmt.hpp"
#include "base/numtext.hpp"
#include "tally/errors.hpp"

namespace tally {

double sum(std::span<const double> data) {
  double total = 0.0;
  for (const double v : data) total += v;
  return total;
}

double avg(std::span<const double> data) {
  return sum(data) / static_cast<double>(data.size());
}

base::Error csv2float_append(base::io::Reader& r, std::int64_t column, std::vector<double>& values) {
  if (column < 1) return base::errorf("%w: please provide a valid column number", ErrInvalidColumn);

  base::csv::Reader reader(r);
  const auto index = static_cast<std::size_t>(column - 1);
  for (std::int64_t count = 0;; ++count) {
    base::Error err = reader.read();
    if (err == base::io::ErrEOF) return {};
    if (err) return base::errorf("cannot read data from file: %w", err);
    if (count == 0) continue;

    const auto record = reader.record();
    if (record.size() <= index) {
      return base::errorf("%w: File has only %d columns", ErrInvalidColumn, record.size());
    }
    auto value = base::numtext::parse_double(record[index]);
    if (!value) return base::errorf("%w: %s", ErrNotNumber, value.error());
    values.push_back(*value);
  }
}

base::Result<std::vector<double>> csv2float(base::io::Reader& r, std::int64_t column) {
  std::vector<double> values;
  if (base::Error err = csv2float_append(r, column, values)) return err;
  return values;
}

}  // namespace tally
