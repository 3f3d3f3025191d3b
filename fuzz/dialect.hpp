// The dialect byte of the reader's fuzz inputs: byte 2 of every input of
// fuzz_csv and fuzz_read_fields. It picks a dialect of the one list that the
// reader's proofs go through (base/csv/dialects.hpp), so that a choice
// listed there is fuzzed on every path as soon as it is listed.
#pragma once

#include <cstdint>
#include <iterator>

#include "base/csv/dialects.hpp"
#include "base/csv_reader.hpp"

namespace fuzz {

// The dialect that `byte` chooses: entry byte % their number of the list,
// so that value 0 always means the default.
inline const base::csv::Dialect& dialect_of(std::uint8_t byte) {
  return base::csv::kDialects[byte % std::size(base::csv::kDialects)].dialect;
}

}  // namespace fuzz
