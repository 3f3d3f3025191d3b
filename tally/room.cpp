/*
 * Reserves list space before the next file from the average count of values per file so far; a
 * failed reservation is ignored, since the list can still grow later.
 */
#include "tally/room.hpp"

#include <algorithm>

namespace tally {

void make_room(base::GrowList<double>& values, std::size_t done, std::size_t total) {
  constexpr std::size_t kMaxGuess = std::size_t{1} << 23;
  const std::size_t rest = total - done;
  const std::size_t per_file = values.size() / done + 1;
  // Dividing avoids overflow in the product. With 1000 values from 2 of 5 files: 501 * 3 = 1503,
  // plus 93 slack, so `want` is 2596.
  std::size_t ahead = per_file > kMaxGuess / rest ? kMaxGuess : per_file * rest;
  ahead += ahead / 16;  // slack for files a little longer than the average
  const std::size_t want = values.size() + ahead;
  if (want > values.capacity()) (void)values.try_reserve(std::max(want, 2 * values.capacity()));
}

}  // namespace tally
