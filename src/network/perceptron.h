// The thermal perceptrons that the auto-sizing networks are grown from: a
// two-class unit (one weight vector) and a multi-class unit (one weight row
// per class). A misclassified row moves the weights by the extended input
// [1, x] scaled by exp(-|activation| / T), T = 1.5: rows far from the
// boundary move them little, rows near it almost fully.
//
// Tables are row-major, one example per row, the features first and the
// class index (a whole number held as a double) last. train() reorders the
// table it is given (shuffled with the process-wide numpy-compatible
// generator) and trains online, one row at a time.
#pragma once
#include <cstdint>

#include <Eigen/Dense>

namespace tessaro::network {

using Table = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using Features = Eigen::Ref<const Eigen::RowVectorXd>;

constexpr double kTemperature = 1.5;

// What a training run leaves: the rows misclassified in its last pass
// (with their labels) and whether that pass misclassified none.
struct TrainResult {
  Table unlearned;
  bool done = false;
};

class Perceptron {
 public:
  // Weights: bias first, then one per feature; Xavier-uniform single
  // precision draws from the weight generator (network/init).
  explicit Perceptron(int64_t input_dimensionality);

  bool is_Dead() const;  // every weight, the bias included, exactly 0
  double activation(const Features& x) const;
  bool forward(const Features& x) const { return activation(x) >= 0.0; }
  // Passes over the table until one changes nothing (done) or, after a
  // pass, more than max_tries rows were presented. bias_class -1 presents
  // every row; another value only the rows of that class. unlearned holds
  // the rows updated in the last pass, in the order it met them. verbose
  // logs each change of the weights.
  TrainResult train(Table& data_arr, double max_tries, bool verbose = false, int64_t bias_class = -1);
  // Share of rows whose decision equals their label; throws
  // std::invalid_argument on a table without rows.
  double validate(const Table& data_arr) const;

  Eigen::VectorXd weights;
  // The weights are still the single-precision draws: no update has been
  // made (updates are computed, and kept, in double precision).
  bool single = true;
};

class MultiPerceptron {
 public:
  // c x (d + 1) weights, Xavier-uniform single precision draws; the rows
  // keep single precision through updates until zero_weights() replaces
  // them by double-precision zeros.
  MultiPerceptron(int64_t n_classes, int64_t input_dimensionality);

  void zero_weights();
  // Every input-weight column (the bias column left out) averages exactly
  // 0 over the class rows.
  bool is_Dead() const;
  // The class of the highest score, the lowest index on ties.
  int64_t forward(const Features& x) const;
  // One learning step for a row of class `label` predicted as `prediction`:
  // the predicted class's row is pushed away, the true class's row pulled
  // towards the input (both factors from the scores before the step). With
  // bias_class other than -1 only rows of that class learn.
  void update(const Features& input, int64_t prediction, double label, int64_t bias_class = -1);
  // Passes until one misclassifies no row (done), until a pass does not
  // raise the accuracy above the best so far, or until more than max_tries
  // rows were presented. unlearned: the distinct rows misclassified in the
  // last pass, in ascending order. Throws on a table without rows.
  TrainResult train(Table& data_arr, double max_tries, bool verbose = false, int64_t bias_class = -1);
  double validate(const Table& data_arr) const;

  int64_t n_classes;
  double T = kTemperature;
  Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor> weights;
  bool single = true;  // rows rounded to single precision after each update
};

// Shuffles the rows of t in place as numpy's legacy shuffle does, with the
// process-wide generator.
void shuffle_rows(Table& t);

}  // namespace tessaro::network
