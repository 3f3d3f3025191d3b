#include "tally/csv.hpp"

#include <algorithm>
#include <new>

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

namespace {

// The two lists the column goes to, through the same loop: room for `n`
// values behind the end, and the count of those written there.
double* room_for(std::vector<double>& values, std::size_t n) {
  // The list keeps growing geometrically.
  const std::size_t have = values.size();
  if (values.capacity() - have < n) values.reserve(std::max(have + n, 2 * values.capacity()));
  values.resize(have + n);
  return values.data() + have;
}
void keep(std::vector<double>& values, std::size_t have, std::size_t n) { values.resize(have + n); }
double* room_for(base::GrowList<double>& values, std::size_t n) { return values.spare(n); }
void keep(base::GrowList<double>& values, std::size_t /*have*/, std::size_t n) { values.commit(n); }
// Room asked for on a guess: where the memory is not there, the list grows
// as the values come.
void reserve_ahead(std::vector<double>& values, std::size_t n) {
  try {
    values.reserve(n);
  } catch (const std::bad_alloc&) {  // NOLINT(bugprone-empty-catch): a guess, nothing lost
  }
}
void reserve_ahead(base::GrowList<double>& values, std::size_t n) { (void)values.try_reserve(n); }

// Bytes of records read before the stream's size is asked for: enough
// records that their rate stands for the rest, and more than a small file
// holds, so that small files cost no question.
constexpr std::int64_t kSizingBytes = base::csv::RecordReader::kBufferSize / 2;

// Room for the values of the rest of a stream of `stream_bytes` bytes, at
// the rate of the `read` values in its bytes [first, now); a slack of 1/32
// covers records a little shorter than those. The list is then grown to
// that size only (or by half, when it holds other streams' values already:
// it must not grow by a little for every stream).
template <class List>
void make_room_for_rest(List& values, std::uint64_t stream_bytes, std::int64_t first, std::int64_t now,
                        std::size_t read) {
  const auto at = static_cast<std::uint64_t>(now);
  if (stream_bytes <= at || read == 0) return;
  const double per_byte = static_cast<double>(read) / static_cast<double>(now - first);
  const double rest = static_cast<double>(stream_bytes - at) * per_byte;
  const std::size_t want = values.size() + static_cast<std::size_t>(rest + rest / 32) + 16;
  if (want > values.capacity()) reserve_ahead(values, std::max(want, values.capacity() + values.capacity() / 2));
}

template <class List>
base::Error append_column(base::csv::RecordReader& reader, base::io::Reader& r, std::size_t index, List& values) {
  // The header: read, but neither counted against the column nor converted.
  if (base::Error err = reader.read()) {
    if (err == base::io::ErrEOF) return {};
    return base::errorf("cannot read data from file: %w", err);
  }
  const std::int64_t first = reader.offset();
  const std::size_t before = values.size();
  bool sized = false;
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
    if (!sized && reader.offset() - first >= kSizingBytes) [[unlikely]] {
      sized = true;
      make_room_for_rest(values, r.size_hint(), first, reader.offset(), values.size() - before + taken);
    }
    // The batch's values go straight behind the list's end.
    const std::size_t have = values.size();
    double* const out = room_for(values, taken);
    const std::size_t converted =
        base::numtext::read_padded_doubles(std::span<const std::string_view>(fields, taken), out);
    keep(values, have, converted);
    if (converted != taken) [[unlikely]] {
      // The error only now, from a second look at the field.
      return base::errorf("%w: %s", ErrNotNumber, base::numtext::parse_double(fields[converted]).error());
    }
  }
}

}  // namespace

base::Error csv2float_append(base::io::Reader& r, std::int64_t column, std::vector<double>& values) {
  if (column < 1) return base::errorf("%w: please provide a valid column number", ErrInvalidColumn);
  base::csv::RecordReader reader(r);
  return append_column(reader, r, static_cast<std::size_t>(column - 1), values);
}

base::Error csv2float_append(base::csv::RecordReader& reader, base::io::Reader& r, std::int64_t column,
                             base::GrowList<double>& values) {
  if (column < 1) return base::errorf("%w: please provide a valid column number", ErrInvalidColumn);
  reader.reset(r);
  return append_column(reader, r, static_cast<std::size_t>(column - 1), values);
}

base::Result<std::vector<double>> csv2float(base::io::Reader& r, std::int64_t column) {
  std::vector<double> values;
  if (base::Error err = csv2float_append(r, column, values)) return err;
  return values;
}

}  // namespace tally
