// Arbitrary bytes read twice through base::csv::RecordReader: with
// read_fields (one field of several records a call) and with read (one
// whole record a call), each from its own stream in random pieces.
//
// Input layout: byte 0 chooses the field (bits 0-2: index 0 to 7), how many
// records a read_fields call may take (bits 3-4: 1, 2, 7 or 128) and how
// many empty reads come before some pieces (bits 5-7: 0 to 7); byte 1 seeds
// the pieces of the read_fields stream (0: whole buffers), and a seed made
// from it those of the read stream; byte 2 is the dialect byte
// (fuzz/dialect.hpp). The rest is the stream. The end of the input comes
// with the last bytes for the one stream when byte 1 is odd, for the other
// when it is even.
//
// Checked, call by call: read_fields takes no more records than asked, an
// error comes with one record at most, and the records it takes are those
// that as many reads give, field by field (the chosen field, or empty where
// the record is shorter), with the same field count, the same record line
// and the same error, message for message; both end at io::ErrEOF together
// and neither stream is read after it has said so. The padding a caller may
// read after each field's first byte is read, for the sanitizer to check.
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

}  // namespace

int fuzz::check_read_fields(const std::uint8_t* data, std::size_t size) {
  const std::uint8_t mode = size > 0 ? data[0] : 0;
  const std::uint8_t seed = size > 1 ? data[1] : 0;
  const base::csv::Dialect dialect = fuzz::dialect_of(size > 2 ? data[2] : 0);
  const std::size_t skip = size < 3 ? size : 3;
  const std::string_view body(reinterpret_cast<const char*>(data) + skip, size - skip);

  static constexpr std::size_t kBatches[] = {1, 2, 7, 128};
  const std::size_t index = mode & 7;
  const std::size_t batch = kBatches[(mode >> 3) & 3];
  const int stalls = mode >> 5;
  const auto other_seed = static_cast<std::uint8_t>(seed * 37 + 11);
  const auto detail = [&] {
    return "input " + fuzz::hex(body) + "\nmode " + std::to_string(mode) + " seed " + std::to_string(seed) + "\n";
  };

  base::iotest::TestStream fields_stream(body, fuzz::seeded_plan(body.size(), seed, stalls, (seed & 1) != 0));
  base::iotest::TestStream records_stream(body, fuzz::seeded_plan(body.size(), other_seed, stalls, (seed & 1) == 0));
  base::csv::RecordReader fields_reader(fields_stream, dialect);
  base::csv::RecordReader records_reader(records_stream, dialect);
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
      const base::Error want = records_reader.read();
      const auto record = records_reader.record();
      const base::Error got = i + 1 == reads ? err : base::Error();
      const std::string at = where + "record " + std::to_string(i) + " of the call\n";
      FUZZ_CHECK(got.to_string() == want.to_string(), "read_fields and read give other errors",
                 detail() + at + "read_fields: " + got.to_string() + "\nread: " + want.to_string());
      for (const std::string_view f : record) touch_padding(f);
      if (i < taken) {
        touch_padding(out[i]);
        FUZZ_CHECK(count == record.size(), "read_fields and read count other fields",
                   detail() + at + std::to_string(count) + " against " + std::to_string(record.size()));
        const std::string_view field = index < record.size() ? record[index] : std::string_view();
        FUZZ_CHECK(out[i] == field, "read_fields and read give other fields",
                   detail() + at + base::quote(out[i]) + " against " + base::quote(field));
      } else {
        FUZZ_CHECK(record.empty(), "read_fields took no record where read gave one", detail() + at);
      }
    }
    if (taken != 0) {
      FUZZ_CHECK(fields_reader.record_line() == records_reader.record_line(), "the record lines differ",
                 detail() + where + std::to_string(fields_reader.record_line()) + " against " +
                     std::to_string(records_reader.record_line()));
    }
    if (err == base::io::ErrEOF) {
      FUZZ_CHECK(fields_stream.reads_after_eof() == 0 && records_stream.reads_after_eof() == 0,
                 "a stream was read after it reported io::ErrEOF", detail());
      return 0;
    }
  }
  fuzz::fail("more read_fields calls than the input has bytes", detail());
}
