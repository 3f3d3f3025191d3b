// Seeded piece plans for the fuzz targets' test streams: a byte of the
// input chooses the sizes of the pieces in which a base::iotest::TestStream
// hands out the rest, and the empty reads before some of them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/iotest.hpp"

namespace fuzz {

// A plan for a text of `size` bytes: `seed` 0 hands out whole buffers; any
// other seed starts a sequence of piece sizes from 1 byte to a buffer, with
// `stalls` empty reads before about one piece in four. The end of the text
// comes with its last bytes when `eof_with_last`, else in a read of its own.
inline base::iotest::Plan seeded_plan(std::size_t size, std::uint8_t seed, int stalls, bool eof_with_last) {
  static constexpr std::size_t kSizes[] = {1, 1, 2, 3, 4, 7, 8, 15, 16, 17, 31, 63, 64, 65, 1000, 4096};
  base::iotest::Plan plan;
  plan.tail = eof_with_last ? base::iotest::Plan::Tail::kEOFWithLast : base::iotest::Plan::Tail::kEOF;
  std::uint32_t state = seed;
  const auto step = [&state] {
    state = state * 1103515245u + 12345u;
    return state >> 16;
  };
  // A piece brings one byte at least: `size` pieces cover the text.
  for (std::size_t i = 0; seed != 0 && i < size; ++i) {
    plan.pieces.push_back(kSizes[step() % 16]);
    plan.stalls.push_back(stalls > 0 && step() % 4 == 0 ? stalls : 0);
  }
  if (seed == 0 && stalls > 0) plan.stalls = {stalls};
  return plan;
}

}  // namespace fuzz
