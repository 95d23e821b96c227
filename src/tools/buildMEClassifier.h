// The energy-threshold classifier: a row's energy is the (optionally
// weighted) sum of its attributes, and classes are bands between cut
// energies placed wherever the majority class changes.
#pragma once
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <Eigen/Dense>

#include "core/vlmstate.h"

namespace tessaro::tools::buildMEClassifier {

// A cut energy and the class of the band just above it.
struct ThresholdPair {
  double cut = 0.0;
  int64_t label = 0;
  bool operator==(const ThresholdPair& o) const { return cut == o.cut && label == o.label; }
};

struct Thresholds {
  std::vector<ThresholdPair> thresholds;  // highest cut first; never empty
  std::optional<std::vector<double>> w;   // the weights, only with w_zip
  double last_energy = 0.0;               // the lowest-energy group...
  int64_t default_label = 0;              // ...and its majority class
  double n_correct = 0.0;                 // rows the band rule gets right
};

// arr: one row per example, class index (0..n_classes-1) in the last column.
// Reseeds the process-wide generator with 0. Throws std::invalid_argument on
// an empty table, a class outside 0..n_classes-1, an energy that is not a
// number, or (with w_zip) a missing state or an attribute ranking that does
// not name every attribute once.
Thresholds compute_thresholds(const Eigen::Ref<const Eigen::MatrixXd>& arr, int64_t n_classes,
                              const core::vlmstate::VLMModel* vlm = nullptr, bool w_zip = false);

// The cuts as the readers hold them: ascending, with their band classes.
struct ThresholdRow {
  double cut = 0.0;
  double label = 0.0;
};

// Writes the head of the standalone threshold predictor: imports, the cut
// and class arrays, the energy function and the opening of classify().
// numthresholds is accepted for its callers and unused. Throws
// std::invalid_argument when w_zip is set without weights.
void prefunc(std::ostream& f, int64_t numthresholds, const std::vector<ThresholdRow>& thresholds,
             int64_t numclasses = 2, bool w_zip = false,
             const std::optional<std::vector<double>>& w = std::nullopt);

// The whole predictor source: prefunc's head and the threshold-search tail.
std::string predictor_source(const Thresholds& t, int64_t n_classes, int64_t n_attributes, bool w_zip);

void run(const std::vector<std::string>& args);

}  // namespace tessaro::tools::buildMEClassifier
