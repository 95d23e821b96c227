// Memory-equivalent capacity of a labelled numeric table, measured without
// training (energy thresholds) and, on request, with a trained forest, a
// trained perceptron and a risk-weighted re-measure.
//
// Tables are Eigen matrices, one row per example, attribute columns first and
// the class value last. A clean table read with support/csv can be measured in
// place through as_matrix().
//
// Every measurement and every split reseeds the process-wide generator
// (support/rng global()) with 0; the forest and perceptron measurements and
// the random baseline draw from it without reseeding (the perceptron's later
// attempts from a copy, so that it can train beside the rest: the generator
// ends as a serial run leaves it).
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <Eigen/Dense>

#include "capacity/result.h"
#include "support/csv.h"
#include "support/rng.h"

namespace tessaro::capacity {

using Table = Eigen::MatrixXd;
using TableRef = Eigen::Ref<Eigen::MatrixXd>;
using ConstTableRef = Eigen::Ref<const Eigen::MatrixXd>;

// A column-major clean table seen as a matrix, without a copy.
inline Eigen::Map<Eigen::MatrixXd> as_matrix(support::csv::NumericTable& t) {
  return Eigen::Map<Eigen::MatrixXd>(t.data.data(), static_cast<Eigen::Index>(t.rows),
                                     static_cast<Eigen::Index>(t.cols));
}

struct MeasureOptions {
  // Attribute columns summed into a row's energy; absent: every attribute.
  std::optional<std::vector<int>> collist;
  bool RWDT = false;
  bool post_training_NN = false;
  bool measure_RF = false;
};

// Measures arr. When its labels are not exactly 0..numclasses-1 the label
// column of arr is renumbered in place (ascending label order). Throws
// std::invalid_argument for a single class, a class count that differs from
// the distinct labels, a label or energy that is not a number, or a column
// index outside the table.
CapacityResult multiclasscapreq_np_fast(TableRef arr, int64_t numclasses,
                                        const MeasureOptions& options = {});

struct Collisions {
  double num_collisions = 0.0;
  double non_majority_collisions = 0.0;
  std::vector<double> TPR_per_class;
  std::vector<double> num_corrects_per_class;
};
// Scores the majority-per-energy classifier of an energy-by-class count
// matrix (one row per distinct energy). num_of_each_class has one entry per
// class (a single entry applies to every class).
Collisions count_collisions(const Eigen::MatrixXd& energy_class_counter,
                            const std::vector<double>& num_of_each_class);

// Class-stratified split: per class (ascending value) max(1, int(j*0.1*n))
// rows to training, the rest to validation. Reseeds the generator with 0.
std::pair<Table, Table> safe_class_split(const ConstTableRef& arr, double j);
// The same split as row numbers of each part, from the class column alone;
// the second form reseeds and draws from `rng`.
std::pair<std::vector<Eigen::Index>, std::vector<Eigen::Index>> class_split_rows(
    const Eigen::Ref<const Eigen::VectorXd>& labels, double j);
std::pair<std::vector<Eigen::Index>, std::vector<Eigen::Index>> class_split_rows(
    const Eigen::Ref<const Eigen::VectorXd>& labels, double j, support::rng::RandomState& rng);
// The given rows of the table, in the given order.
Table take_rows(const ConstTableRef& arr, const std::vector<Eigen::Index>& rows);

// Forest capacity: (true_MEC, run record). Draws the row shuffle from the
// process-wide generator. The consuming form lets the table go once it is split
// (its class values must all be numbers), which halves the memory it needs.
std::pair<MeasuredMEC, RFRunDict> measure_for_RF(const ConstTableRef& array);
std::pair<MeasuredMEC, RFRunDict> measure_for_RF_consuming(Table&& array);

// Trained-perceptron capacity with num_neurons hidden units:
// (true_MEC, true_generalization, run record).
std::tuple<MeasuredMEC, double, MLPRunDict> measure_SK_MLP(const ConstTableRef& array,
                                                           int num_neurons);

// measure_SK_MLP in two steps, so that the training can run beside other
// work. The constructor logs the first attempt and draws its split from the
// process-wide generator, which it leaves as measure_SK_MLP does; run()
// trains and scores on any thread, drawing the splits of further attempts
// from its own copy of the generator. The table must outlive run().
class PerceptronMeasurement {
 public:
  PerceptronMeasurement(const ConstTableRef& array, int num_neurons);
  std::tuple<MeasuredMEC, double, MLPRunDict> run();

 private:
  ConstTableRef array_;
  int num_neurons_;
  std::vector<Eigen::Index> train_, val_;
  support::rng::RandomState rng_;
};

// The capacity a trained learner used: max(ceil(train_n_correct *
// (1 - val_accuracy / train_accuracy)), 1), and train_n_correct per bit.
// A training accuracy of 0 gives 1.0 bit (with a warning in the log).
std::pair<MeasuredMEC, double> true_mec(int64_t train_n_correct, double train_accuracy,
                                        double val_accuracy);

// Forest capacity from a threshold-classifier capacity.
double RF_MEC_given_sk_DT_MEC(double sk_DT_MEC);

// n x (w+1): uniform noise in the w columns of arr's shape, then labels drawn
// with the class shares.
Table generate_random_data_of_same_classbalance(const ConstTableRef& arr,
                                                const std::vector<double>& classbalance);

struct RWDTResult {
  int64_t RWDT_MEC = 0;
  double RWDT_Risk = 0.0;
  double RWDT_Gen = 0.0;
  double RWDT_acc = 0.0;
};
// Re-measures arr along the risk-weighted sum of its attribute columns.
RWDTResult RWDT_measure(const ConstTableRef& arr, int64_t numclasses);

// Writes text and a line end to standard error in one write.
void eprint(const std::string& text);
// The usage text on standard error, then exit status -1 (ToolExit).
[[noreturn]] void help();

}  // namespace tessaro::capacity
