// Greedy forward selection of attribute columns: every iteration measures
// each remaining column together with the chosen ones and keeps the best
// candidate when it beats the best value so far at a coincidental risk
// below 0.9.
#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "core/logging.h"
#include "support/pyformat.h"
#include "tools/attribute_select.h"

namespace tessaro::tools::attribute_select {
namespace {

constexpr double kMaxCoincidenceRisk = 0.9;

bool info_on() { return core::logging::enabled_for(core::logging::INFO); }
void info(const std::string& text) { TESSARO_LOG("root", core::logging::INFO, text); }

ColumnList concat(std::initializer_list<const ColumnList*> lists) {
  ColumnList out;
  for (const ColumnList* l : lists) out.insert(out.end(), l->begin(), l->end());
  return out;
}

std::string list_text(const ColumnList& l) {
  std::string s = "[";
  for (std::size_t i = 0; i < l.size(); ++i) s += (i ? ", " : "") + std::to_string(l[i]);
  return s + "]";
}

// An integer array as the numeric-array facility prints it: "[ 3 17]".
std::string array_text(const std::vector<int64_t>& values) {
  std::size_t width = 0;
  for (int64_t v : values) width = std::max(width, std::to_string(v).size());
  std::string s = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    const std::string v = std::to_string(values[i]);
    s += (i ? " " : "") + std::string(width - v.size(), ' ') + v;
  }
  return s + "]";
}

CapacityResult measure(capacity::TableRef data, int64_t n_classes, const ColumnList& cols) {
  capacity::MeasureOptions o;
  o.collist = std::vector<int>(cols.begin(), cols.end());
  return capacity::multiclasscapreq_np_fast(data, n_classes, o);
}

// Lists the columns whose rows all equal their first; Attribute_rank bars these from the search.
// The table's last column is not scanned, just as it is no candidate later. With a single row
// every scanned column counts as constant, with no rows none does.
ColumnList constant_columns(const capacity::TableRef& data) {
  ColumnList out;
  for (Eigen::Index c = 0; c + 1 < data.cols(); ++c) {
    const auto col = data.col(c);
    bool constant = true;
    for (Eigen::Index r = 1; r < col.size() && constant; ++r) constant = col[r] == col[0];
    if (constant && col.size() > 0) out.push_back(c);
  }
  return out;
}

}  // namespace

double predict_test_acc(const CapacityResult& result, int64_t optimize_class) {
  if (optimize_class < 0) {
    const double train_acc = result.accuracy;
    const double MEC = static_cast<double>(result.changes);
    const double ncorrect = static_cast<double>(result.numpoints) - result.non_majority_collisions;
    return train_acc * (1.0 - MEC / ncorrect);
  }
  const auto c = static_cast<std::size_t>(optimize_class);
  if (c >= result.TPR_per_class.size())
    throw std::out_of_range("the favoured class " + std::to_string(optimize_class) +
                            " (-O) is not one of the table's classes, 0 to " +
                            std::to_string(static_cast<long long>(result.TPR_per_class.size()) - 1));
  const double train_tpr = result.TPR_per_class.at(c);
  // Both counts are raised to at least 1, which rules out a division by zero; a class with 0 in
  // both gets the factor 1 - 1 / 1 = 0.
  const double class_specific_MEC = std::max(result.param_count_per_class.at(c), 1.0);
  const double ncorrect_for_class = std::max(result.num_corrects_per_class.at(c), 1.0);
  return train_tpr * (1.0 - class_specific_MEC / ncorrect_for_class);
}

bool is_valid_candidate(const CapacityResult& result, std::optional<double> gen_to_beat,
                        bool optimize_test_accuracy) {
  // With no value to beat every candidate passes. With one, merely equalling it is not enough,
  // unless test accuracy is the goal, which lifts the test altogether.
  return !gen_to_beat || result.G_clustering > *gen_to_beat || optimize_test_accuracy;
}

// Each comparison is strict, so on a full tie the candidate measured first stays, which is the one
// with the lower column index. G_clustering leads and accuracy breaks ties when favor_gen is set;
// otherwise the two swap roles.
bool is_best_candidate(const Candidate& candidate, const Candidate& best_candidate, bool favor_gen,
                       bool optimize_test_accuracy, int64_t optimize_class) {
  if (!best_candidate.result) return true;
  const CapacityResult& r = *candidate.result;
  const CapacityResult& b = *best_candidate.result;
  if (favor_gen && !optimize_test_accuracy)
    return r.G_clustering > b.G_clustering || (r.G_clustering == b.G_clustering && r.accuracy > b.accuracy);
  if (optimize_test_accuracy) return predict_test_acc(r, optimize_class) > predict_test_acc(b, optimize_class);
  return r.accuracy > b.accuracy || (r.accuracy == b.accuracy && r.G_clustering > b.G_clustering);
}

// Decides whether the best candidate of an iteration is good enough to go on, and returns the risk
// and accuracy that the next iteration has to beat. In the test accuracy mode the risk field is
// left as Judgement initialises it.
Judgement _continue_criterion(double risk_to_beat, double accuracy_to_beat, const CapacityResult& result,
                              const ColumnList& column_list, bool dont_consider_risk, bool optimize_test_accuracy,
                              int64_t optimize_class) {
  const double coincidence_risk = risk_overfit(result, static_cast<int64_t>(column_list.size()));
  info("Spurious risk: " + support::pyformat::float_repr(support::pyformat::round(coincidence_risk * 100.0, 5)) +
       "%");
  Judgement j;
  if (optimize_test_accuracy) {
    j.accuracy = predict_test_acc(result, optimize_class);
    j.cont = j.accuracy > accuracy_to_beat;
    if (coincidence_risk >= kMaxCoincidenceRisk) {
      info("Correlations too spurious, not adding most recent attribute... exiting algorithm.");
      j.cont = false;
    }
    return j;
  }
  // With the risk set aside, a bar of 200 lets lower risks through and leaves the decision to
  // accuracy, which must then strictly rise.
  if (dont_consider_risk) risk_to_beat = 200.0;
  j.risk = result.risk_clustering;
  j.accuracy = result.accuracy;
  // Against a bar of risk 10 and accuracy 0.8, risk 8 passes with accuracy 0.8, while risk 10
  // needs more than 0.8 by the next line.
  if (j.risk < risk_to_beat) j.cont = dont_consider_risk ? j.accuracy > accuracy_to_beat : j.accuracy >= accuracy_to_beat;
  if (j.accuracy > accuracy_to_beat && j.risk == risk_to_beat) j.cont = true;
  // Comes last because it overrules both tests above.
  if (coincidence_risk >= kMaxCoincidenceRisk) j.cont = false;
  return j;
}

// Runs one iteration: measures each column still open together with the chosen and forced ones,
// judges the best, and files it as chosen or as rejected. Returns true when the search should
// stop, though Attribute_rank may call again to complete k iterations.
bool grow_min_col_list(Selection& s, capacity::TableRef data_arr, int64_t n_classes, int64_t k,
                       const RankOptions& options) {
  ColumnList& chosen = s.min_cap_col_idx_list;
  const ColumnList& forced = options.idxs_to_keep;
  info("");
  if (info_on()) info("Chosen columns thus far: " + list_text(concat({&chosen, &s.increase_risk_idxs, &forced})));

  const Eigen::Index A = data_arr.cols() - 1;
  std::vector<char> skip(static_cast<std::size_t>(std::max<Eigen::Index>(A, 0)), 0);
  // Rejected columns are skipped too, so no column is filed twice. The forced ones are covered by
  // already_tried, where Attribute_rank puts them.
  for (const ColumnList* l : {&chosen, &s.increase_risk_idxs, &s.already_tried})
    for (int64_t c : *l)
      if (c >= 0 && c < A) skip[static_cast<std::size_t>(c)] = 1;

  // The measured list: chosen columns, the candidate, then the forced ones.
  ColumnList cols = chosen;
  // The -1 holds the candidate's place and is overwritten at `slot` before each measurement, so
  // the list is built just once.
  cols.push_back(-1);
  cols.insert(cols.end(), forced.begin(), forced.end());
  const std::size_t slot = chosen.size();
  const bool record_candidates = data_arr.cols() < 100;

  Candidate best;
  for (Eigen::Index col_idx = 0; col_idx < A; ++col_idx) {
    if (skip[static_cast<std::size_t>(col_idx)]) continue;
    cols[slot] = col_idx;
    Candidate candidate{measure(data_arr, n_classes, cols), col_idx};
    if (record_candidates) {
      // Computed even when INFO is off: a favoured class outside the table's classes throws here,
      // so moving this under the logging test would change when the error appears.
      const double score = predict_test_acc(*candidate.result, options.optimize_class);
      if (info_on())
        info("Candidate " + std::to_string(col_idx) + " score: " + support::pyformat::float_repr(score));
    }
    if (is_valid_candidate(*candidate.result, options.gen_to_beat, options.optimize_test_accuracy) &&
        is_best_candidate(candidate, best, !options.gen_to_beat.has_value(), options.optimize_test_accuracy,
                          options.optimize_class))
      best = std::move(candidate);
  }
  // Nothing was open or nothing passed the filter; the selection and the values to beat stay as
  // they are.
  if (!best.result) return true;

  ColumnList judged = chosen;
  judged.push_back(best.col_idx);
  const Judgement j =
      _continue_criterion(s.risk_to_beat, s.accuracy_to_beat, *best.result, judged, options.gen_to_beat.has_value(),
                          options.optimize_test_accuracy, options.optimize_class);
  // With 5 rows a fourth column can still be accepted, but a fifth turns this false.
  bool cont = j.cont;
  // Never as many chosen columns as rows.
  if (static_cast<Eigen::Index>(chosen.size()) + 1 >= data_arr.rows()) cont = false;

  // An accepted column joins the chosen ones. A refused one is filed as rejected when k is set;
  // when k is 0 it is dropped, unless nothing is chosen or forced yet, in which case it is chosen
  // anyway so that the result is not empty.
  if (cont || k != 0 || (chosen.empty() && forced.empty())) {
    if (cont || (chosen.empty() && k == 0))
      chosen.push_back(best.col_idx);
    else
      s.increase_risk_idxs.push_back(best.col_idx);
  }
  // The bar moves to the candidate just judged even if it was refused, so a further iteration is
  // compared with that one.
  s.risk_to_beat = j.risk;
  s.accuracy_to_beat = j.accuracy;
  return !cont || (k != 0 && static_cast<int64_t>(chosen.size()) >= k);
}

RankResult Attribute_rank(capacity::TableRef data_arr, int64_t n_classes, bool /*just_rank*/, int64_t k,
                          const std::vector<int64_t>& column_names, const RankOptions& options) {
  const ColumnList& forced = options.idxs_to_keep;
  Selection s;
  s.already_tried = constant_columns(data_arr);
  // Forced columns are part of every measured list already; as candidates they would appear in it
  // twice.
  s.already_tried.insert(s.already_tried.end(), forced.begin(), forced.end());

  RankResult r;
  if (!forced.empty()) {
    const CapacityResult base = measure(data_arr, n_classes, forced);
    s.risk_to_beat = base.risk_clustering;
    s.accuracy_to_beat =
        options.optimize_test_accuracy ? predict_test_acc(base, options.optimize_class) : base.accuracy;
    r.baseline_acc = s.accuracy_to_beat;
  }
  info("Initial Accuracy to Beat: " + support::pyformat::float_repr(s.accuracy_to_beat));

  bool stop = false;
  // With k = 0 this runs until the first stop. With k = 3 a stop in iteration 1 does not end it:
  // iterations 2 and 3 still run, and more follow while the last one did not ask to stop.
  while (!stop || r.count < k) {
    ++r.count;
    stop = grow_min_col_list(s, data_arr, n_classes, k, options);
    const ColumnList& chosen = s.min_cap_col_idx_list;
    const CapacityResult now = measure(data_arr, n_classes, concat({&chosen, &forced}));
    // Here the loop condition is false as well, so this ends the loop and leaves the stopping
    // iteration unrecorded. With k = 0 that holds for every stop, with k = 3 from iteration 4 on.
    if (stop && r.count > k) continue;

    if (info_on()) {
      std::vector<int64_t> names;
      for (int64_t c : concat({&chosen, &s.increase_risk_idxs, &forced}))
        names.push_back(column_names.at(static_cast<std::size_t>(c)));
      info("Columns Used:" + array_text(names));
    }
    r.risk_progression.push_back(now.risk_clustering);
    // Reached when k is at least 1 and the first iteration finds no candidate; with k = 0 that
    // stop has already left the loop above.
    if (s.increase_risk_idxs.empty() && chosen.empty())
      throw std::out_of_range("list index out of range: no column to record for iteration " +
                              std::to_string(r.count));
    const int64_t last = s.increase_risk_idxs.empty() ? chosen.back() : s.increase_risk_idxs.back();
    r.accuracy_progression.emplace_back(last, options.optimize_test_accuracy ? s.accuracy_to_beat : now.accuracy);
  }

  r.min_cap_col_idx_list = s.min_cap_col_idx_list;
  r.risk_to_beat = s.risk_to_beat;
  r.already_tried = s.already_tried;
  r.increase_risk_idxs = s.increase_risk_idxs;
  r.accuracy_to_beat = s.accuracy_to_beat;
  return r;
}

}  // namespace tessaro::tools::attribute_select
