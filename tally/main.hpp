// The module's top-level operation.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/io.hpp"

namespace tally {

// Reads field `column` of every data record of each file in `filenames`, in
// order, applies the operation named `op` ("sum" or "avg") to all the values
// together, and writes the result's text form and a line feed to `out` in one
// write. The arguments are checked first, in this order, before any file is
// touched: an empty list gives ErrNoFiles itself, a column below 1
// "%w: %d" (ErrInvalidColumn), an unknown operation "%w: %s"
// (ErrInvalidOperation). Then an open failure is returned as
// "cannot open file: %w", an extraction failure and a close failure
// unchanged; files after a failing one are not opened, and nothing is
// written unless everything before succeeded. A write failure of `out` is
// returned as it is.
base::Error run(std::span<const std::string> filenames, std::string_view op, std::int64_t column,
                base::io::Writer& out);

}  // namespace tally
