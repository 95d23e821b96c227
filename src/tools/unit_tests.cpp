/*
 * Each routine here builds a table whose last column is the class label, hands it to a measurement
 * or builder, logs the elapsed time and lets check throw when the result is off. The capacity and
 * decision tree routines share one fixed six-row table, so their expected numbers can be worked
 * out by hand. The others draw from the process-wide generator, which run seeds first; a routine
 * called on its own gets whatever state the generator is in. Rank routines plant one telling
 * column among random ones and expect it alone to be chosen.
 */
#include "tools/unit_tests.h"

#include <chrono>
#include <cmath>
#include <filesystem>
#include <set>
#include <vector>

#include "capacity/capacity.h"
#include "core/logging.h"
#include "network/growth.h"
#include "support/fs.h"
#include "support/pyformat.h"
#include "support/rng.h"
#include "tools/attribute_select.h"
#include "tools/buildMEClassifier.h"
#include "tools/measured_xgboost.h"
#include "tools/split_trainval.h"

namespace tessaro::tools::unit_tests {
namespace {

using capacity::Table;

void info(const std::string& text) { TESSARO_LOG("root", core::logging::INFO, text); }

// Seconds since the clock's epoch rather than a steady clock: log_runtime also receives
// grown.since, taken inside the network growth, so both readings must count from the same origin.
double clock_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

void log_runtime(const std::string& label, double start) {
  info(label + support::pyformat::float_repr(clock_seconds() - start));
}

void check(bool ok, const std::string& message) {
  if (!ok) throw AssertionFailure(message);
}

// Draws fill the table row by row, as the numeric arrays draw a block.
Table uniform(Eigen::Index rows, Eigen::Index cols) {
  auto& rng = support::rng::global();
  Table t(rows, cols);
  for (Eigen::Index r = 0; r < rows; ++r)
    for (Eigen::Index c = 0; c < cols; ++c) t(r, c) = rng.random_sample();
  return t;
}

// Whole numbers from lo to hi inclusive.
Table integers(Eigen::Index rows, Eigen::Index cols, int64_t lo, int64_t hi) {
  // The upper bound goes in as hi + 1 so that hi itself can be drawn: integers(100, 1, 0, 2) asks
  // for randint(0, 3, 100) and gets labels 0, 1 and 2. The flat block is then read row by row,
  // element r * cols + c going to (r, c).
  const std::vector<int64_t> v =
      support::rng::global().randint(lo, hi + 1, static_cast<std::size_t>(rows * cols));
  Table t(rows, cols);
  for (Eigen::Index r = 0; r < rows; ++r)
    for (Eigen::Index c = 0; c < cols; ++c) t(r, c) = static_cast<double>(v[static_cast<std::size_t>(r * cols + c)]);
  return t;
}

// The label lands at index attributes.cols(), the last column, where whole_label_count looks for
// it. Both tables need the same number of rows, and labels must be a single column, since only one
// is added.
Table join(const Table& attributes, const Table& labels) {
  Table t(attributes.rows(), attributes.cols() + 1);
  t << attributes, labels;
  return t;
}

// The attribute sums of the rows are 3, 4, 8, 8, 8 and 19, with labels 1, 1, 0, 0, 2 and 2.
// Changing any value here changes the numbers expected by capacity_unit_tests and
// buildME_unit_tests.
Table sample_table() {
  Table t(6, 3);
  t << 1, 2, 1,  //
      1, 3, 1,   //
      2, 6, 0,   //
      5, 3, 0,   //
      4, 4, 2,   //
      9, 10, 2;
  return t;
}

// Counts the distinct labels present after dropping fractions, so 2.0 and 2.7 are one class. A
// class without rows is not counted, and an empty table gives 0.
int64_t whole_label_count(const Table& t) {
  std::set<double> seen;
  for (Eigen::Index r = 0; r < t.rows(); ++r) seen.insert(std::trunc(t(r, t.cols() - 1)));
  return static_cast<int64_t>(seen.size());
}

// Names each column by its own index, which lets check_ranking compare the ranking's answer
// directly with the planted index.
std::vector<int64_t> names(Eigen::Index n) {
  std::vector<int64_t> v(static_cast<std::size_t>(n));
  for (Eigen::Index i = 0; i < n; ++i) v[static_cast<std::size_t>(i)] = i;
  return v;
}

// Ranks with the selection the attribute_select command uses and checks
// that exactly the planted column comes out.
void check_ranking(Table& table, int64_t optimize_class, int64_t planted, const std::string& runtime_label) {
  const double start = clock_seconds();
  attribute_select::RankOptions options;
  options.optimize_test_accuracy = true;
  options.optimize_class = optimize_class;
  const auto ranked =
      attribute_select::Attribute_rank(table, whole_label_count(table), false, 0, names(table.cols() - 1), options);
  log_runtime(runtime_label, start);
  const auto& chosen = ranked.min_cap_col_idx_list;
  // The empty test comes first because front() on an empty vector is undefined. The size test
  // rejects a ranking that finds the planted column but adds a random one to it.
  check(!chosen.empty() && chosen.front() == planted && chosen.size() == 1,
        "Attribute Ranking selected a column that is entirely random!");
}

}  // namespace

void capacity_unit_tests() {
  Table table = sample_table();
  const double start = clock_seconds();
  const capacity::CapacityResult r = capacity::multiclasscapreq_np_fast(table, 3);
  log_runtime("Capacity Runtime:", start);
  // Three rows share the sum 8 with labels 0, 0 and 2, so one row is outside the majority. In
  // order of sum the labels then run 1, 1, 0, 2, which is two changes, and 5 of 6 rows are right,
  // 0.8333333333333334 as a double.
  check(r.non_majority_collisions == 1 && r.changes == 2 && r.accuracy == 0.8333333333333334,
        "Pre-training Measurements Incorrect!");
}

void nn_build_unit_tests() {
  Table table = join(integers(100, 100, -1000, 999), integers(100, 1, 0, 2));
  const capacity::CapacityResult measured = capacity::multiclasscapreq_np_fast(table, 3);
  network::AutoSizingNNMulti net(3, 100);
  // The bound and the best-guess accuracy are set from the measurement before growth starts, and
  // the check below holds the finished network to the same bound.
  net.Upper_Bound_MEC = measured.capacity;
  net.best_guess_accuracy = measured.bestguess / 100.0;
  network::Table rows = table;  // the network reads rows; training and validation are one table
  const network::Growth grown = net.progessive_train(rows, rows, false, false);
  const auto h = static_cast<int64_t>(net.input_layer_perceptrons.size());
  const int64_t d = net.input_dimensionality, c = net.n_classes;
  log_runtime("NN Build Runtime:", grown.since);
  // Each of the h units counts d weights and a bias, and each of the c outputs h weights and a
  // bias. With d = 100 and c = 3, one unit costs 101 + 6 = 107 and two cost 202 + 9 = 211.
  check(h * (d + 1) + (h + 1) * c <= measured.capacity,
        "Nueral Network built on random data uses more capacity than the measured upper bound MEC needed for NNs!");
}

void buildME_unit_tests() {
  const Table table = sample_table();
  const double start = clock_seconds();
  const auto t = buildMEClassifier::compute_thresholds(table, 3).thresholds;
  log_runtime("DT Build Runtime:", start);
  check(t.size() == 2, "Decision Tree doesn't have the expected number of cuts");
  // The cuts are midpoints between neighbouring sums, highest first: (8 + 19) / 2 = 13.5 and (4 +
  // 8) / 2 = 6.0. Both are exact in binary, so comparing with == works.
  check(t[0].cut == 13.5 && t[1].cut == 6.0, "The threshold's locations in energy space are not as expected");
  check(t[0].label == 2 && t[1].label == 0, "The labels for the energy bins are not as expected");
}

void basicrank_unit_tests() {
  Table table = join(uniform(100, 100), integers(100, 1, 0, 4));
  // Column 100 is the label that join appended, so column 32 becomes twice the label and
  // determines the class by itself.
  table.col(32) = 2.0 * table.col(100);
  check_ranking(table, -1, 32, "Basic Rank Runtime:");
}

void Orank_unit_tests() {
  Table table = join(uniform(100, 10), integers(100, 1, 0, 4));
  // Only rows of class 2 get the value 4.0, so column 3 marks that class but says nothing about
  // telling the other four apart. That is why the ranking is asked to favour class 2.
  for (Eigen::Index r = 0; r < table.rows(); ++r)
    if (table(r, 10) == 2.0) table(r, 3) = 4.0;
  check_ranking(table, 2, 3, "-O Rank Runtime:");
}

void split_trainval_unit_tests() {
  const Table table = join(uniform(10000, 10), integers(10000, 1, 0, 4));
  const double start = clock_seconds();
  const auto [train, val, measured] =
      split_trainval::multicapacity_based_train_val_split(table, whole_label_count(table));
  log_runtime("Split Train/Val Runtime:", start);
  const double share = static_cast<double>(train.rows()) / static_cast<double>(train.rows() + val.rows());
  // A training share of 0.509 passes and 0.52 fails; the message carries the share so that a
  // failure shows how far off it was.
  check(std::abs(share - 0.5) <= 0.01, "Split trainval doesn't choose a 50/50 split for random data. Split chosen:" +
                                           support::pyformat::float_repr(share));
}

// No accuracy is checked: the routine passes when the build returns without throwing.
void xgboost_unit_tests() {
  const Table table = join(uniform(100, 5), integers(100, 1, 0, 9));
  // A private folder, not the shared temporary folder itself: the builder
  // writes model.vlm beside the model path, and another program's
  // model.vlm there must neither be read nor deleted.
  support::fs::ScratchDir folder("tessaro-selfcheck");
  const std::string name = folder.path() + "/xgboost_unit_test";
  const double start = clock_seconds();
  measured_xgboost::run_xgboost(table, table, name);
  log_runtime("XGBoost Runtime:", start);
  // Removing a file that does not exist is not an error for this call, so a build that leaves no
  // model.vlm still passes.
  std::filesystem::remove(folder.path() + "/model.vlm");
}

void run() {
  // All random tables come from this one generator, so adding, dropping or reordering draws in one
  // routine changes the data of the routines after it.
  support::rng::global().seed_(0);
  const std::string first = std::string(25, '#');
  std::string second;
  for (int i = 0; i < 20; ++i) second += "#*";
  const struct {
    const char* announcement;
    void (*routine)();
    // A reference, not a copy: first and second must outlive the array, which holds because they
    // are declared before it.
    const std::string& separator;
  } routines[] = {
      {"Running Capacity Unit Tests...", &capacity_unit_tests, first},
      {"Running Build NN Unit Tests...", &nn_build_unit_tests, first},
      {"Running Build DT Unit Tests...", &buildME_unit_tests, second},
      {"Running Rank Unit Tests...", &basicrank_unit_tests, second},
      {"Running -O Rank Unit Tests...", &Orank_unit_tests, second},
      {"Running Split Train/Val Unit Tests...", &split_trainval_unit_tests, second},
      {"Running XGBoost Unit Tests...", &xgboost_unit_tests, second},
  };
  for (const auto& r : routines) {
    info(r.announcement);
    r.routine();
    info("Passed!!!");
    info(r.separator);
  }
}

}  // namespace tessaro::tools::unit_tests
