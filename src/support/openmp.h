// The tree-boosting and tensor libraries share the OpenMP runtime, whose idle
// workers spin by default: on a busy machine they starve every other thread
// (a small forest build took 40 times longer). The runtime reads its settings
// when it is loaded, which is when those libraries are first opened, so the
// programs set them at start, before any thread exists.
#pragma once

namespace tessaro::support::openmp {

// Idle workers sleep (OMP_WAIT_POLICY=passive) unless the environment
// already names a policy.
void passive_waits();

}  // namespace tessaro::support::openmp
