// The attribute_select tool: greedy forward selection of the attribute
// columns that best predict held-out rows, judged at every step by the risk
// that the chosen columns match the labels by coincidence. It prints the
// AttributeRankResult line, rewrites the table with the kept columns and the
// label, and records the ranking in the model state beside the input.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "capacity/capacity.h"

namespace tessaro::tools::attribute_select {

using capacity::CapacityResult;
using ColumnList = std::vector<int64_t>;

// CLEANDATA ATTRIB_SELECTED_DATA [-json] [-accuracy_aware] [-k N]
// [-optimize_test_accuracy] [-O class] [-just_rank] [-keep i,j,...].
// Fails with ToolExit{2} on a bad command line and ToolExit{-1} on any other
// failure (a -keep index that is not an attribute of the table included).
void run(const std::vector<std::string>& args);

// ---- coincidental-correlation risk ----------------------------------------

// The chance that a uniform guesser among n_classes classes gets more than
// floor(accuracy * numinstances) of numinstances rows right, times
// C(numattr, numselectedattr) evaluated in floating point (0 outside its
// range, +inf when it overflows). Not capped at 1. Throws std::domain_error
// for 0 classes.
double attrselect_overfitrisk(double numattr, double numinstances, int64_t numselectedattr, double n_classes,
                              double accuracy);
// The risk of a measurement restricted to the chosen columns.
double risk_overfit(const CapacityResult& results, int64_t selected_attrs);

// ---- greedy selection -----------------------------------------------------

// A measured candidate column; `result` is empty for "no candidate yet".
struct Candidate {
  std::optional<CapacityResult> result;
  int64_t col_idx = -1;
};

// The training accuracy discounted by the thresholds it costs; with a
// favoured class (optimize_class >= 0), that class's rate and thresholds.
// Throws std::out_of_range for a class the measurement does not have.
double predict_test_acc(const CapacityResult& result, int64_t optimize_class = -1);

bool is_valid_candidate(const CapacityResult& result, std::optional<double> gen_to_beat = std::nullopt,
                        bool optimize_test_accuracy = false);

bool is_best_candidate(const Candidate& candidate, const Candidate& best_candidate, bool favor_gen = false,
                       bool optimize_test_accuracy = false, int64_t optimize_class = -1);

struct Judgement {
  double risk = 0.0;
  double accuracy = 0.0;
  bool cont = false;
};
// Whether the best candidate of an iteration is accepted; column_list is the
// chosen columns plus the candidate (forced columns not counted).
Judgement _continue_criterion(double risk_to_beat, double accuracy_to_beat, const CapacityResult& result,
                              const ColumnList& column_list, bool dont_consider_risk = false,
                              bool optimize_test_accuracy = false, int64_t optimize_class = -1);

struct RankOptions {
  std::optional<double> gen_to_beat;
  bool optimize_test_accuracy = false;
  int64_t optimize_class = -1;
  ColumnList idxs_to_keep;  // forced columns: measured with every candidate, never candidates
};

// The selection's state between iterations.
struct Selection {
  ColumnList min_cap_col_idx_list;  // accepted columns, in order of acceptance
  double risk_to_beat = 200.0;
  ColumnList already_tried;         // constant columns ascending, then the forced ones
  ColumnList increase_risk_idxs;
  double accuracy_to_beat = 0.0;
};

// One iteration: measures every remaining column added to the chosen ones
// and places the best candidate. Returns whether the selection stops;
// updates s (its lists in place, the values to beat with the judged
// candidate's, accepted or not).
bool grow_min_col_list(Selection& s, capacity::TableRef data_arr, int64_t n_classes, int64_t k,
                       const RankOptions& options);

struct RankResult {
  ColumnList min_cap_col_idx_list;
  double risk_to_beat = 200.0;
  ColumnList already_tried;
  ColumnList increase_risk_idxs;
  int64_t count = 0;
  double accuracy_to_beat = 0.0;
  std::vector<double> risk_progression;
  std::vector<std::pair<int64_t, double>> accuracy_progression;
  double baseline_acc = 0.0;
};

// What the command makes of a ranking: the AttributeRankResult line (with
// its line end), the attribute columns of the output table in order (sorted
// selected and increase-risk columns, then the forced ones), and each
// selected column's place among them (the model state's attribute_rank).
struct Summary {
  std::string line;
  ColumnList chosen_ones;
  ColumnList rank;
};
Summary summarize(const RankResult& r, const ColumnList& forced, int64_t n_attributes, double overfit_risk);

// Greedy forward selection over the attribute columns of data_arr (class
// index 0..n_classes-1 in the last column). k: 0 runs to the first refusal;
// more asks for that many iterations at least. column_names names the
// attribute columns in the "Columns Used:" log record only. just_rank
// changes nothing. Errors of the measurement pass through.
RankResult Attribute_rank(capacity::TableRef data_arr, int64_t n_classes, bool just_rank, int64_t k,
                          const std::vector<int64_t>& column_names, const RankOptions& options = {});

}  // namespace tessaro::tools::attribute_select
