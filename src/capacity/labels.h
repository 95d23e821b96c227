// Label routines for the clean table's class column.
#pragma once
#include <vector>

#include "capacity/capacity.h"

namespace tessaro::capacity {

// Distinct items in order of first appearance.
std::vector<double> unique(const std::vector<double>& sequence);
// True when the values, sorted and truncated to whole numbers, read 0, 1, ...,
// k-1. An empty list is contiguous.
bool iscontiguous(std::vector<double> values);
// Renumbers the last column to the ranks of its distinct values (in place)
// unless the labels are already contiguous.
void clean_labels(TableRef arr);

}  // namespace tessaro::capacity
