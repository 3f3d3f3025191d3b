// The dialect byte of the reader's fuzz inputs: byte 2 of every input of
// fuzz_csv and fuzz_read_fields, reserved for the reader's dialect choices
// (base::csv::Dialect) before the corpus grows, so that a choice added later
// takes values of this byte and the inputs kept so far keep their meaning.
#pragma once

#include <cstdint>

#include "base/csv_reader.hpp"

namespace fuzz {

// The dialect that `byte` chooses. With no choices yet, every value reads
// the one dialect; value 0 is to keep meaning the default.
inline base::csv::Dialect dialect_of(std::uint8_t /*byte*/) { return base::csv::Dialect(); }

}  // namespace fuzz
