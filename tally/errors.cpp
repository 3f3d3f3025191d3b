#include "tally/errors.hpp"

namespace tally {

// Constant-initialised, in this order, before any dynamic initialisation.
constinit const base::Kind ErrNotNumber{"Data is not numeric"};
constinit const base::Kind ErrInvalidColumn{"Invalid column number"};
constinit const base::Kind ErrNoFiles{"No input files"};
constinit const base::Kind ErrInvalidOperation{"Invalid operation"};

}  // namespace tally
