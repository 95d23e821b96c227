/*
 * Turns a six-entry progression into verdicts and then into the JSON record. derive_learnability
 * checks the progression and applies the thresholds; datameter_record calls it and arranges its
 * results beside values read from the whole-table measurement by slot number. The verdicts refer
 * to that measurement by pointer, so the progression must outlive them.
 */
#include "capacity/datameter.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>


namespace tessaro::capacity {
namespace {

const char* const kImbalanced = "Note: Classes are imbalanced. Collect more data to equalize class distribution.";
const char* const kDenseWarning =
    "Warning: Data has high information density. Using effort 5 and larger ( -e 5 ) can improve results.";

// The record carries these flags as the strings True and False, not as JSON booleans.
const char* truth(bool b) { return b ? "True" : "False"; }

}  // namespace

Learnability derive_learnability(const Progression& results) {
  if (results.size() != 6 || !results[5]) {
    throw std::invalid_argument("data meter: the progression lacks the whole-table measurement");
  }
  Learnability L;
  const CapacityResult& R = *results[5];
  // Checked once here because sk_run_dict is dereferenced below and again in datameter_record
  // without another test.
  if (!R.sk_run_dict || !R.sk_run_dict_nn) {
    throw std::invalid_argument("data meter: the measurement lacks the forest or perceptron run");
  }
  L.R = &R;
  L.n = R.classbalance.size();
  const double n = static_cast<double>(L.n);
  // Scales the accuracy down by the share of changes per correct row: accuracy 0.9 with 20 changes
  // and 90 correct rows gives 0.9 * (1 - 20/90) = 0.7. The cast makes the division a
  // floating-point one.
  L.DT_test_acc = R.accuracy * (1.0 - static_cast<double>(R.changes) / R.ncorrect);
  // An attribute counts as used when its importance exceeds an equal share. With 4 attributes the
  // bar is 0.25, and exactly 0.25 is left out.
  const auto& importance = R.sk_run_dict->features_importance;
  for (std::size_t i = 0; i < importance.size(); ++i)
    if (importance[i] > 1.0 / static_cast<double>(R.numfeats)) L.attributes_used.push_back(i);
  // Two equal classes give a sum of 0.5, so G is 2 and the density bound is 2.1; four equal
  // classes give 0.75 and a bound of 1.4.
  double gini = 0.0;
  for (double p : R.classbalance) gini += p * (1.0 - p);
  const double G = 1.0 / gini;
  L.densedata = G + 0.05 * G;

  // One measured entry among the first three is enough to keep the progression. Later gaps become
  // 0 so that the list keeps its six positions, which the sufficiency test indexes.
  if (!(results[0] || results[1] || results[2])) {
    L.progression.reset();
  } else {
    std::vector<int64_t> values;
    for (const auto& entry : results) values.push_back(entry ? entry->expcuts : 0);
    L.progression = values;
  }

  // The three flags have different bars. For two classes with shares 0.35 and 0.65, only
  // imbalanced is set: 0.35 is not below 0.25 and 0.65 is not above 0.75, but both are more than
  // 0.1 away from 0.5.
  L.smallest_share = *std::min_element(R.classbalance.begin(), R.classbalance.end());
  L.largest_share = *std::max_element(R.classbalance.begin(), R.classbalance.end());
  L.try_dash_O = L.smallest_share < 0.5 / n;
  L.balance_all = L.largest_share > 1.5 / n;
  for (double p : R.classbalance)
    if (std::fabs(p - 1.0 / n) > 0.2 / n) L.imbalanced = true;

  if (R.numfeats > R.numpoints) {
    L.size_warnings.push_back(
        "Warning: Attribute count greater than number of instances. Collect more data to get better results.");
  }
  if (R.numpoints < 100) {
    L.size_warnings.push_back("Warning: Measurements restricted due to limited number of instances.");
  }
  if (*std::min_element(R.num_of_each_class.begin(), R.num_of_each_class.end()) < 30) {
    L.size_warnings.push_back("Warning: Sparse classes with too few instances will result in overfitting.");
  }

  // Sufficiency means that an earlier entry already equals the last one. Entry 3 is tested first,
  // so 7, 9, 7 in the last three places is still green, while 6, 7, 7 is yellow.
  if (!L.progression) {
    L.data_sufficiency = "Not enough data to measure sufficiency";
  } else if ((*L.progression)[3] == (*L.progression)[5]) {
    L.data_sufficiency = "Enough data to generalize. [green]";
  } else if ((*L.progression)[4] == (*L.progression)[5]) {
    L.data_sufficiency = "Maybe enough data to generalize. [yellow]";
  } else {
    L.data_sufficiency = "Not enough data to generalize. [red]";
  }
  L.dense = R.G_clustering < L.densedata;
  return L;
}

Json datameter_record(const Progression& results) {
  const Learnability L = derive_learnability(results);
  const CapacityResult& R = *L.R;

  Json learnability = Json::object();
  learnability["capacity_utilized_by_nn"] = R.slot(30);
  learnability["parameters_count"] = {{"decision_tree", R.slot(3)},
                                      {"neural_network", R.slot(6)},
                                      {"random_forest", R.slot(23)}};
  learnability["expected_generalization"] = {{"decision_tree", R.slot(7)},
                                             {"neural_network", R.slot(9)},
                                             {"random_forest", R.slot(24)}};
  learnability["expected_train_accuracy"] = {{"decision_tree", R.slot(16)},
                                             {"random_forest", R.sk_run_dict->train_accuracy}};
  learnability["expected_val_accuracy"] = {{"decision_tree", L.DT_test_acc},
                                           {"random_forest", R.sk_run_dict->val_accuracy}};

  // The value is either a list of six numbers or a string, so readers of the record must accept
  // both.
  Json progression = L.progression ? Json(*L.progression) : Json("Dataset too small");

  Json rec = Json::object();
  rec["instances"] = R.slot(1);
  rec["attributes"] = R.slot(0);
  rec["class_balance"] = R.slot(2);
  rec["learnability"] = learnability;
  rec["classes"] = R.slot(5);
  rec["best_guess"] = R.slot(8);
  rec["overfit_risk"] = {{"decision_tree", R.slot(4)},
                         {"neural_network", R.slot(12)},
                         {"random_forest", R.slot(25)}};
  rec["capacity_progression"] = {{"value", progression}};
  rec["recommended"] = {{"model", "RF"},
                        {"rank_attributes", truth(L.attributes_used.size() < 10)},
                        {"try_dash_O_to_improve_tpr_minority_class", truth(L.try_dash_O)},
                        {"balance_to_improve_tpr_of_all_classes", truth(L.balance_all)}};
  rec["data_sufficiency"] = L.data_sufficiency;

  Json notes = Json::array();
  if (L.imbalanced) notes.push_back(kImbalanced);
  Json warnings = Json(L.size_warnings);
  // The density warning is added here, after the size warnings, because size_warnings does not
  // include it; L.dense carries it separately.
  if (L.dense) warnings.push_back(kDenseWarning);
  rec["recommendations"] = {{"notes", notes}, {"warnings", warnings}};
  return rec;
}

}  // namespace tessaro::capacity
