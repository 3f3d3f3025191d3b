// The error kinds of the column-statistics module. They are constant for the
// life of the process and identified by identity; wrapped errors add detail
// after ": ".
#pragma once

#include "base/error.hpp"

namespace tally {

extern constinit const base::Kind ErrNotNumber;
extern constinit const base::Kind ErrInvalidColumn;
extern constinit const base::Kind ErrNoFiles;
extern constinit const base::Kind ErrInvalidOperation;

}  // namespace tally
