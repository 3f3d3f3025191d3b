#include "tally/csv.hpp"

#include <algorithm>

#include "base/csv_reader.hpp"
#include "base/fmt.hpp"
#include "base/numtext.hpp"
#include "tally/errors.hpp"

namespace tally {

double sum(std::span<const double> data) {
  double total = 0.0;
  for (const double v : data) total += v;
  return total;
}

double avg(std::span<const double> data) { return sum(data) / static_cast<double>(data.size()); }

base::Error csv2float_append(base::io::Reader& r, std::int64_t column, std::vector<double>& values) {
  if (column < 1) return base::errorf("%w: please provide a valid column number", ErrInvalidColumn);

  base::csv::RecordReader reader(r);
  const auto index = static_cast<std::size_t>(column - 1);
  // The header: read, but neither counted against the column nor converted.
  if (base::Error err = reader.read()) {
    if (err == base::io::ErrEOF) return {};
    return base::errorf("cannot read data from file: %w", err);
  }
  // Field `column` of as many records per call as the reader can hand over
  // at once from its buffer. The reader's fields carry the padding that the
  // batch conversion reads.
  static_assert(base::csv::RecordReader::kFieldPadding >= base::numtext::kTextPadding);
  // Room for a whole buffer of records of kShortRecord bytes or more, so
  // that such a buffer takes one call.
  constexpr std::size_t kShortRecord = 16;
  std::string_view fields[base::csv::RecordReader::kBufferSize / kShortRecord];
  for (;;) {
    std::size_t taken = 0;
    std::size_t count = 0;
    base::Error err = reader.read_fields(index, fields, taken, count);
    if (err) [[unlikely]] {
      if (err == base::io::ErrEOF) return {};
      return base::errorf("cannot read data from file: %w", err);
    }
    if (count <= index) return base::errorf("%w: File has only %d columns", ErrInvalidColumn, count);
    // The batch's values go straight behind the list's end; the list keeps
    // growing geometrically.
    const std::size_t have = values.size();
    if (values.capacity() - have < taken) values.reserve(std::max(have + taken, 2 * values.capacity()));
    values.resize(have + taken);
    const std::size_t converted =
        base::numtext::read_padded_doubles(std::span<const std::string_view>(fields, taken), values.data() + have);
    if (converted != taken) [[unlikely]] {
      values.resize(have + converted);
      // The error only now, from a second look at the field.
      return base::errorf("%w: %s", ErrNotNumber, base::numtext::parse_double(fields[converted]).error());
    }
  }
}

base::Result<std::vector<double>> csv2float(base::io::Reader& r, std::int64_t column) {
  std::vector<double> values;
  if (base::Error err = csv2float_append(r, column, values)) return err;
  return values;
}

}  // namespace tally
