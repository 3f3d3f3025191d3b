// How run makes room in its list of values as the files come, in one place
// so that the benchmark's side program (bench/pipeline_side.cpp) grows its
// list as run does.
#pragma once

#include <cstddef>

#include "base/growlist.hpp"

namespace tally {

// Before reading file `done` of `total` (0 < done < total), makes room for
// the values still to come, taking the files read so far as the measure of
// the rest: like-sized files then cost one growth of the list instead of a
// series of doublings, each of which copies the list into memory it has not
// touched yet. The guess runs at most kMaxGuess values ahead, so that a
// large first file before many small ones costs little, and the list still
// grows geometrically. Room that the machine cannot give is not asked for.
void make_room(base::GrowList<double>& values, std::size_t done, std::size_t total);

}  // namespace tally
