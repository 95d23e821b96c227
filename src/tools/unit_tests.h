// The program's built-in self-checks: seven routines that run a measurement
// or a builder on a small table with a known outcome, and the ranking
// profiler. No tool command or backend operation reaches them; the
// tessaro-unit-tests and tessaro-profiler programs run them.
#pragma once
#include <stdexcept>
#include <string>

namespace tessaro::tools::unit_tests {

// A self-check whose outcome differs from the expected one.
struct AssertionFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

void capacity_unit_tests();
void nn_build_unit_tests();
void buildME_unit_tests();
void basicrank_unit_tests();
void Orank_unit_tests();
void split_trainval_unit_tests();
void xgboost_unit_tests();

// Seeds the process-wide generator with 0, then runs the seven routines in
// order, logging each announcement, "Passed!!!" and a separator at info
// level. The first failure (AssertionFailure or an error of the code under
// check) ends the run and passes through.
void run();

// Ranks synthetic tables over a grid of row, column and class counts (the
// small grid when `small`), timing each ranking and sampling its memory;
// writes time_profile_<n>_classes.csv and mem_profile_<n>_classes.csv in the
// current folder after every column count and prints the grids at the end.
void rank_mem_and_time_profiler(bool small = false);

}  // namespace tessaro::tools::unit_tests
