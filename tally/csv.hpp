// The statistics operations, and extraction of one column from CSV text.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/error.hpp"
#include "base/growlist.hpp"
#include "base/io.hpp"

namespace base::csv {
class RecordReader;
}  // namespace base::csv

namespace tally {

// A statistics operation: a read-only list of doubles in, one double out.
using statsFunc = double (*)(std::span<const double> data);

// The total of `data`, added from the first value to the last in plain
// double arithmetic, starting from +0.0. Callers rely on these exact bits:
// no compensated, pairwise or reordered summation.
double sum(std::span<const double> data);

// The total as `sum` computes it, divided once by the number of values.
// NaN for an empty list.
double avg(std::span<const double> data);

// The values of field `column` (1-based) of every record of `r` after the
// first (the header, which is not checked), in record order. Reads `r` to its
// end or its first failure and does not close it. On failure the values read
// so far are dropped and only the error is returned:
//   column < 1               "%w: please provide a valid column number" (ErrInvalidColumn), nothing read
//   stream or syntax error    "cannot read data from file: %w" (the reader's error)
//   record too short          "%w: File has only %d columns" (ErrInvalidColumn)
//   field not a number        "%w: %s" (ErrNotNumber; the conversion's message)
base::Result<std::vector<double>> csv2float(base::io::Reader& r, std::int64_t column);

// As csv2float, appending the values to `values` instead of returning a new
// list, so that a caller gathering several streams copies nothing. On
// failure `values` holds an unspecified prefix of what was appended; the
// caller discards it.
base::Error csv2float_append(base::io::Reader& r, std::int64_t column, std::vector<double>& values);

// As csv2float_append, for a caller that reads many streams into one list:
// `reader` is pointed at `r` first (RecordReader::reset), so that one
// reader serves them all, and the values go to a list that grows in place.
// Once the records of `r` have filled about half a buffer, and when
// r.size_hint() tells the stream's size, the list makes room at once for
// the values that the rest holds at the rate seen so far, with a slack of
// 1/32; the question is not asked of streams shorter than that.
base::Error csv2float_append(base::csv::RecordReader& reader, base::io::Reader& r, std::int64_t column,
                             base::GrowList<double>& values);

}  // namespace tally
