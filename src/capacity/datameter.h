// The data-meter record (what can be learnt from a table before training)
// and the verdicts that the text report shares with it.
#pragma once
#include <string>
#include <variant>
#include <vector>

#include "capacity/progression.h"
#include "capacity/result.h"

namespace tessaro::capacity {

// Values both learnability reports derive from the progression.
struct Learnability {
  const CapacityResult* R = nullptr;  // the whole-table measurement (entry 5)
  std::size_t n = 0;                  // classes (shares in R)
  double DT_test_acc = 0.0;
  std::vector<std::size_t> attributes_used;
  double densedata = 0.0;
  // The progression values, or empty when the table was too small for it.
  std::optional<std::vector<int64_t>> progression;
  double smallest_share = 0.0, largest_share = 0.0;
  bool try_dash_O = false;       // smallest share < 0.5 / n
  bool balance_all = false;      // largest share > 1.5 / n
  bool imbalanced = false;       // some share off the fair share by more than 0.2 / n
  std::vector<std::string> size_warnings;  // attribute count, few rows, sparse classes
  std::string data_sufficiency;
  bool dense = false;            // R[7] < densedata
};

// Throws std::invalid_argument when the last entry is missing or lacks the
// forest or perceptron run records.
Learnability derive_learnability(const Progression& results);

// The DataMeterResult mapping, keys in their fixed order.
Json datameter_record(const Progression& results);

}  // namespace tessaro::capacity
