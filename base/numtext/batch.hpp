// The loops behind read_padded_doubles (numtext.hpp), open to tests so
// that each can be checked on any processor that runs it. Both promise what
// read_padded_doubles promises.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace base::numtext::detail {

// The loop for any processor: the short scan of read_double for texts of up
// to 8 bytes, the full path for the rest.
std::size_t read_padded_doubles_plain(std::span<const std::string_view> texts, double* out);

// True when this processor runs read_padded_doubles_sse41.
bool have_sse41() noexcept;

// The loop with the 16-byte scan for plain decimals of up to 16 bytes, and
// its shortcut for short exponents; only where have_sse41(), else the plain
// loop.
std::size_t read_padded_doubles_sse41(std::span<const std::string_view> texts, double* out);

// True when this processor runs read_padded_doubles_avx2: AVX2, BMI1, BMI2.
bool have_avx2() noexcept;

// The SSE4.1 loop compiled for processors with AVX2 and the bit
// instructions (three-operand forms, fewer copies); only where have_avx2(),
// else the plain loop.
std::size_t read_padded_doubles_avx2(std::span<const std::string_view> texts, double* out);

}  // namespace base::numtext::detail
