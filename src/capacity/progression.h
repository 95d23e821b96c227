// The capacity progression: the table measured on growing random fractions
// of its rows (1, 2, 4, 5 and 8 tenths, plainly) and once whole, with the
// forest, perceptron and risk-weighted measurements.
#pragma once
#include <optional>
#include <vector>

#include "capacity/capacity.h"

namespace tessaro::capacity {

// Six entries in fraction order; entries 0-4 are empty (the number 0.0 of
// the record) when the smallest class has fewer than 100 rows.
using Progression = std::vector<std::optional<CapacityResult>>;

// Takes the table by value: the measurement may renumber the labels of the
// copy it measures. numclasses: the class count of the whole table.
Progression multi_gen_prog_np(Table arr, int64_t numclasses);

}  // namespace tessaro::capacity
