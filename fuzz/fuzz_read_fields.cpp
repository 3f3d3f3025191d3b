// Arbitrary bytes read through base::csv::RecordReader three ways: with
// read_fields (one field of several records a call), with read (one whole
// record a call) and with read on the general path alone, each from its own
// stream in random pieces; read_fields for the chosen field and then for
// every other field of the widest line and one past them.
//
// Input layout: byte 0 chooses the field (bits 0-2: index 0 to 7), how many
// records a read_fields call may take (bits 3-4: 1, 2, 7 or 128) and how
// many empty reads come before some pieces (bits 5-7: 0 to 7); byte 1 seeds
// the pieces of the read_fields stream (0: whole buffers), and seeds made
// from it those of the read streams; byte 2 is the dialect byte
// (fuzz/dialect.hpp). The rest is the stream. The end of the input comes
// with the last bytes for the read_fields stream and the general path's
// when byte 1 is odd, for the indexed read's when it is even.
//
// Checked, call by call: read_fields takes no more records than asked, an
// error comes with one record at most, and the records it takes are those
// that as many reads give, on either path, field by field (the chosen
// field, or empty where the record is shorter), with the same field count,
// the same record line and the same error, message for message; all end at
// io::ErrEOF together and no stream is read after it has said so. The
// padding a caller may read after each field's first byte is read, for the
// sanitizer to check.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "base/csv_reader.hpp"
#include "base/error.hpp"
#include "base/io.hpp"
#include "base/iotest.hpp"
#include "base/quote.hpp"
#include "fuzz/check.hpp"
#include "fuzz/dialect.hpp"
#include "fuzz/pieces.hpp"

namespace {

void touch_padding(std::string_view field) {
  if (field.empty()) return;
  char copy[base::csv::RecordReader::kFieldPadding];
  std::memcpy(copy, field.data(), sizeof copy);
  volatile char sink = copy[sizeof copy - 1];
  (void)sink;
}

// The most columns read of one input, so that it costs a few dozen passes
// at most: more than the widest records of the benchmarks have.
constexpr std::size_t kMostColumns = 24;

// Field `index` of `body` through read_fields against the two paths' reads.
void check_column(std::string_view body, const base::csv::Dialect& dialect, std::uint8_t mode, std::uint8_t seed,
                  std::size_t index) {
  static constexpr std::size_t kBatches[] = {1, 2, 7, 128};
  const std::size_t batch = kBatches[(mode >> 3) & 3];
  const int stalls = mode >> 5;
  const auto records_seed = static_cast<std::uint8_t>(seed * 37 + 11);
  const auto general_seed = static_cast<std::uint8_t>(seed * 101 + 3);
  const auto detail = [&] {
    return "input " + fuzz::hex(body) + "\nmode " + std::to_string(mode) + " seed " + std::to_string(seed) + " field " +
           std::to_string(index) + "\n";
  };

  base::iotest::TestStream fields_stream(body, fuzz::seeded_plan(body.size(), seed, stalls, (seed & 1) != 0));
  base::iotest::TestStream records_stream(body, fuzz::seeded_plan(body.size(), records_seed, stalls, (seed & 1) == 0));
  base::iotest::TestStream general_stream(body, fuzz::seeded_plan(body.size(), general_seed, stalls, (seed & 1) != 0));
  base::csv::RecordReader fields_reader(fields_stream, dialect);
  base::csv::RecordReader records_reader(records_stream, dialect);
  base::csv::RecordReader general_reader(general_stream, dialect);
  general_reader.set_indexed_path(false);
  std::vector<std::string_view> out(batch);

  // Each call takes a record, an error, or both; more calls than bytes
  // would be a reader that goes round in circles.
  for (std::size_t call = 0; call <= body.size() + 1; ++call) {
    std::size_t taken = 999;
    std::size_t count = 999;
    const base::Error err = fields_reader.read_fields(index, out, taken, count);
    const std::string where = "call " + std::to_string(call) + "\n";
    FUZZ_CHECK(taken <= batch, "read_fields took more records than asked", detail() + where);
    FUZZ_CHECK(taken <= 1 || !err, "an error came with several records", detail() + where);
    const std::size_t reads = taken > 1 ? taken : 1;
    for (std::size_t i = 0; i < reads; ++i) {
      const base::Error got = i + 1 == reads ? err : base::Error();
      const std::string at = where + "record " + std::to_string(i) + " of the call\n";
      for (base::csv::RecordReader* reader : {&records_reader, &general_reader}) {
        const char* const path = reader == &general_reader ? "the general path's read" : "read";
        const base::Error want = reader->read();
        const auto record = reader->record();
        FUZZ_CHECK(got.to_string() == want.to_string(), std::string("read_fields and ") + path + " give other errors",
                   detail() + at + "read_fields: " + got.to_string() + "\n" + path + ": " + want.to_string());
        for (const std::string_view f : record) touch_padding(f);
        if (i < taken) {
          touch_padding(out[i]);
          FUZZ_CHECK(count == record.size(), std::string("read_fields and ") + path + " count other fields",
                     detail() + at + std::to_string(count) + " against " + std::to_string(record.size()));
          const std::string_view field = index < record.size() ? record[index] : std::string_view();
          FUZZ_CHECK(out[i] == field, std::string("read_fields and ") + path + " give other fields",
                     detail() + at + base::quote(out[i]) + " against " + base::quote(field));
        } else {
          FUZZ_CHECK(record.empty(), std::string("read_fields took no record where ") + path + " gave one",
                     detail() + at);
        }
      }
    }
    if (taken != 0) {
      FUZZ_CHECK(fields_reader.record_line() == records_reader.record_line() &&
                     fields_reader.record_line() == general_reader.record_line(),
                 "the record lines differ",
                 detail() + where + std::to_string(fields_reader.record_line()) + " against " +
                     std::to_string(records_reader.record_line()) + " and " +
                     std::to_string(general_reader.record_line()));
    }
    if (err == base::io::ErrEOF) {
      FUZZ_CHECK(fields_stream.reads_after_eof() == 0 && records_stream.reads_after_eof() == 0 &&
                     general_stream.reads_after_eof() == 0,
                 "a stream was read after it reported io::ErrEOF", detail());
      return;
    }
  }
  fuzz::fail("more read_fields calls than the input has bytes", detail());
}

}  // namespace

int fuzz::check_read_fields(const std::uint8_t* data, std::size_t size) {
  const std::uint8_t mode = size > 0 ? data[0] : 0;
  const std::uint8_t seed = size > 1 ? data[1] : 0;
  const base::csv::Dialect& dialect = fuzz::dialect_of(size > 2 ? data[2] : 0);
  const std::size_t skip = size < 3 ? size : 3;
  const std::string_view body(reinterpret_cast<const char*>(data) + skip, size - skip);

  const std::size_t chosen = mode & 7;
  check_column(body, dialect, mode, seed, chosen);
  // Every other column of the widest line (its commas, quoted or not, bound
  // the fields of a record that begins on it), and one past them.
  std::size_t columns = 1;
  std::size_t commas = 0;
  for (const char c : body) {
    if (c == ',') columns = std::max(columns, ++commas + 1);
    if (c == '\n') commas = 0;
  }
  columns = std::min(columns, kMostColumns);
  for (std::size_t index = 0; index <= columns; ++index) {
    if (index != chosen) check_column(body, dialect, mode, seed, index);
  }
  return 0;
}
