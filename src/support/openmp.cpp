/*
 * Sets one environment variable; overwrite 0 keeps an existing value.
 */
#include "support/openmp.h"

#include <cstdlib>

namespace tessaro::support::openmp {

void passive_waits() { ::setenv("OMP_WAIT_POLICY", "passive", 0); }

}  // namespace tessaro::support::openmp
