// Preparing the tables a network is grown on: columns with very large
// values re-coded by rank, a principal-component projection chosen when it
// lowers the measured risk of memorizing, and class balancing.
#pragma once
#include <cstdint>
#include <utility>
#include <vector>

#include "capacity/result.h"
#include "core/vlmstate.h"
#include "network/perceptron.h"

namespace tessaro::network {

// The capacity measurement of a row-major table. A renumbering of the
// class column that the measurement makes reaches t.
capacity::CapacityResult measure(Table& t, int64_t n_classes);

// A column is re-coded when its largest value is at least this.
constexpr double kRecodeThreshold = 65536.0;

// Rank codes of a column's values (0 for the smallest distinct value), and
// the mapping value text -> code as the model state keeps it.
std::pair<std::vector<double>, core::vlmstate::Value> columnnorm(const std::vector<double>& column);

// Re-codes every column of data_arr (the class column included) whose
// largest value is at least kRecodeThreshold, records the columns and their
// mappings in the model state (replacing any earlier record, also by two
// empty lists) and saves the model state.
void normalize(Table& data_arr, core::vlmstate::VLMModel& vlmstate);

// The rows of data_arr in ascending order of energy (the sum of a row's
// attributes).
Table sort(const Table& data_arr);

struct PreprocessResult {
  Table train;
  Table val;
  double preprocess_time_elapsed = 0.0;  // seconds, without the first measurement
  int64_t m = 0;                         // capacity / attributes, from the first measurement
  bool do_pca = false;                   // a projection was chosen and applied
};

// Measures the training table, re-codes both tables (train in place, val
// through the model state), and searches projections of m .. 10m - 1
// components for one that lowers the network risk of memorizing below the
// table's own; a chosen one is applied to both tables and recorded in the
// model state. When none is chosen, a projection recorded by an earlier
// build is cleared: the tables the predictor sees are no longer projected.
PreprocessResult preprocess(Table& train_tensor, Table val_tensor, core::vlmstate::VLMModel& vlm, int64_t n_classes);

// Cuts every class above the smallest class's row count down to that count
// by a random draw, then shuffles the rows; arr comes back unchanged (and
// nothing is drawn) when every class has the same count.
Table balance(const Table& arr, int64_t n_classes);

}  // namespace tessaro::network
