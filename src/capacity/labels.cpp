/*
 * Finds the distinct class labels, tests whether they count up from 0, and renumbers the class
 * column in place when they do not.
 */
#include "capacity/labels.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <unordered_set>

namespace tessaro::capacity {

std::vector<double> unique(const std::vector<double>& sequence) {
  std::vector<double> out;
  std::unordered_set<double> seen;
  for (double v : sequence) {
    // NaN equals nothing, itself included, so each one is a new item.
    if (std::isnan(v) || seen.insert(v).second) out.push_back(v);
  }
  return out;
}

bool iscontiguous(std::vector<double> values) {
  for (double v : values)
    if (!std::isfinite(v)) return false;
  std::sort(values.begin(), values.end());
  for (std::size_t i = 0; i < values.size(); ++i) {
    double t = std::trunc(values[i]);
    if (!(t == static_cast<double>(i))) return false;
  }
  return true;
}

void clean_labels(TableRef arr) {
  if (arr.cols() < 1) return;
  auto col = arr.col(arr.cols() - 1);
  std::vector<double> labels(col.data(), col.data() + col.size());
  for (double v : labels)
    if (std::isnan(v)) throw std::invalid_argument("clean_labels: a class label is not a number");
  std::vector<double> distinct = unique(labels);
  // Labels such as 0.2 and 1.7 pass as contiguous and stay unrounded in the table.
  if (iscontiguous(distinct)) return;
  std::sort(distinct.begin(), distinct.end());
  for (Eigen::Index r = 0; r < col.size(); ++r) {
    // The position in the sorted list is the new label: with 2, 5 and 9, a 5 becomes 1.
    auto it = std::lower_bound(distinct.begin(), distinct.end(), col[r]);
    col[r] = static_cast<double>(it - distinct.begin());
  }
}

}  // namespace tessaro::capacity
