/*
 * Trains linear classifiers online with steps that shrink as a row's score moves away from the
 * decision boundary. Both train methods loop in the same way: shuffle the table, present its rows
 * one by one, correct the weights at once on a mistake and collect the row's index, then decide
 * after the full pass whether to stop. The collected indices hold only for the current shuffle
 * order, so the rows are copied out before another pass can start. Shuffles draw from the
 * process-wide generator, which makes the order of calls part of the result.
 */
#include "network/perceptron.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/logging.h"
#include "network/init.h"
#include "support/pyformat.h"
#include "support/rng.h"
#include "support/interrupt.h"

namespace tessaro::network {
namespace {

Eigen::VectorXd from_floats(const std::vector<float>& v) {
  Eigen::VectorXd out(static_cast<Eigen::Index>(v.size()));
  for (std::size_t i = 0; i < v.size(); ++i) out[static_cast<Eigen::Index>(i)] = v[i];
  return out;
}

// Logs one step as a list, the change of the bias first and then factor * x[j] per feature. The
// level check comes first so that no text is built while INFO is off.
void log_change(double factor, const Features& x) {
  if (!core::logging::enabled_for(core::logging::INFO)) return;
  std::string s = "[" + support::pyformat::float_repr(factor);
  for (Eigen::Index j = 0; j < x.size(); ++j) s += ", " + support::pyformat::float_repr(factor * x[j]);
  TESSARO_LOG("root", core::logging::INFO, "Amount w changed" + s + "]");
}

Table rows_of(const Table& t, const std::vector<Eigen::Index>& picked) {
  Table out(static_cast<Eigen::Index>(picked.size()), t.cols());
  for (std::size_t i = 0; i < picked.size(); ++i) out.row(static_cast<Eigen::Index>(i)) = t.row(picked[i]);
  return out;
}

// Rows of t at `picked` without repeats, in ascending lexicographic order.
Table distinct_rows(const Table& t, std::vector<Eigen::Index> picked) {
  // Compares every column, the label included, so equal attributes with different labels stay two
  // rows.
  auto less = [&](Eigen::Index a, Eigen::Index b) {
    for (Eigen::Index c = 0; c < t.cols(); ++c) {
      if (t(a, c) != t(b, c)) return t(a, c) < t(b, c);
    }
    return false;
  };
  // std::unique drops only neighbouring repeats, hence the sort: (1,0), (0,1), (1,0) becomes
  // (0,1), (1,0), (1,0) and leaves (0,1), (1,0).
  std::sort(picked.begin(), picked.end(), less);
  picked.erase(std::unique(picked.begin(), picked.end(),
                           [&](Eigen::Index a, Eigen::Index b) { return !less(a, b) && !less(b, a); }),
               picked.end());
  return rows_of(t, picked);
}

void require_rows(const Table& t) {
  if (t.rows() == 0) throw std::invalid_argument("validate: the table has no rows, so no accuracy");
}

}  // namespace

void shuffle_rows(Table& t) {
  auto& rng = support::rng::global();
  // The generator is asked once per position even when the draw is i itself, so a table of n rows
  // takes n - 1 calls whatever comes out.
  for (Eigen::Index i = t.rows() - 1; i > 0; --i) {
    const auto j = static_cast<Eigen::Index>(rng.interval(static_cast<uint64_t>(i)));
    if (j != i) t.row(i).swap(t.row(j));
  }
}

Perceptron::Perceptron(int64_t input_dimensionality)
    : weights(from_floats(init::xavier_uniform(1, input_dimensionality + 1))) {}

bool Perceptron::is_Dead() const { return (weights.array() == 0.0).all(); }

double Perceptron::activation(const Features& x) const {
  return weights[0] + weights.tail(weights.size() - 1).dot(x.transpose());
}

// Only rows that pass the bias_class filter are counted, and the limit is tested after a whole
// pass: with 100 rows and max_tries 250, a run without a clean pass ends after the third one, at
// count 300. If no row passes the filter, the pass meets no mistake and the result is done.
TrainResult Perceptron::train(Table& data_arr, double max_tries, bool verbose, int64_t bias_class) {
  const Eigen::Index d = data_arr.cols() - 1;
  int64_t count = 0;
  std::vector<Eigen::Index> unlearned;
  for (;;) {
    support::interrupt::stop_point();
    unlearned.clear();
    shuffle_rows(data_arr);
    for (Eigen::Index r = 0; r < data_arr.rows(); ++r) {
      const double label = data_arr(r, d);
      if (bias_class != -1 && label != static_cast<double>(bias_class)) continue;
      const auto x = data_arr.row(r).head(d);
      const double dotty = activation(x);
      const bool forwardy = dotty >= 0.0;
      // sign stays 0 for a correct row and also for a label other than 0 or 1, so such a row never
      // moves the weights.
      double sign = 0.0;
      if (forwardy && label == 0.0) sign = -1.0;
      if (!forwardy && label == 1.0) sign = 1.0;
      if (sign != 0.0) {
        // A row of label 1 at activation -3 gets exp(-3 / 1.5) = 0.135, one at -0.2 gets 0.875; a
        // row of label 0 at +3 gets -0.135.
        const double factor = sign * std::exp(-std::abs(dotty) / kTemperature);
        weights[0] += factor;
        weights.tail(d) += factor * x.transpose();
        single = false;
        if (verbose) log_change(factor, x);
        unlearned.push_back(r);
      }
      ++count;
    }
    if (unlearned.empty()) return {Table(0, data_arr.cols()), true};
    if (static_cast<double>(count) > max_tries) return {rows_of(data_arr, unlearned), false};
  }
}

double Perceptron::validate(const Table& data_arr) const {
  require_rows(data_arr);
  const Eigen::Index d = data_arr.cols() - 1;
  // Scores all rows in one product. The >= 0 test below has to agree with the one in train, or the
  // two would disagree on rows exactly at the boundary.
  const Eigen::VectorXd act =
      (data_arr.leftCols(d) * weights.tail(d)).array() + weights[0];
  int64_t correct = 0;
  for (Eigen::Index r = 0; r < data_arr.rows(); ++r) {
    const double decision = act[r] >= 0.0 ? 1.0 : 0.0;
    if (decision == data_arr(r, d)) ++correct;
  }
  return static_cast<double>(correct) / static_cast<double>(data_arr.rows());
}

MultiPerceptron::MultiPerceptron(int64_t c, int64_t input_dimensionality) : n_classes(c) {
  const std::vector<float> w = init::xavier_uniform(c, input_dimensionality + 1);
  weights.resize(c, input_dimensionality + 1);
  // weights is row-major, so the flat draws fill one class row after the other.
  for (Eigen::Index i = 0; i < weights.size(); ++i) weights.data()[i] = w[static_cast<std::size_t>(i)];
}

void MultiPerceptron::zero_weights() {
  weights.setZero();
  single = false;
}

// Rows of opposite sign cancel, so true does not mean that all weights are 0: after zero_weights a
// first mistake adds x to one row and subtracts it from another, both with factor exp(0) = 1, and
// the means are still 0.
bool MultiPerceptron::is_Dead() const {
  const Eigen::Index d = weights.cols() - 1;
  return (weights.rightCols(d).colwise().mean().array() == 0.0).all();
}

int64_t MultiPerceptron::forward(const Features& x) const {
  const Eigen::Index d = weights.cols() - 1;
  Eigen::Index best = 0;
  double top = 0.0;
  for (Eigen::Index i = 0; i < weights.rows(); ++i) {
    const double s = weights(i, 0) + weights.row(i).tail(d).dot(x);
    // Taking row 0 unconditionally lets a negative score win when all are negative; the strict >
    // gives ties to the lower index.
    if (i == 0 || s > top) {
      top = s;
      best = i;
    }
  }
  return best;
}

void MultiPerceptron::update(const Features& input, int64_t prediction, double label, int64_t bias_class) {
  const Eigen::Index d = weights.cols() - 1;
  if (bias_class != -1 && label != static_cast<double>(bias_class)) return;
  // Both factors come from the scores before the step.
  Eigen::VectorXd factor(weights.rows());
  for (Eigen::Index i = 0; i < weights.rows(); ++i) {
    factor[i] = std::exp(-std::abs(weights(i, 0) + weights.row(i).tail(d).dot(input)) / T);
  }
  for (Eigen::Index i = 0; i < weights.rows(); ++i) {
    const bool predicted = i == prediction, labelled = static_cast<double>(i) == label;
    if (!predicted && !labelled) continue;
    auto row = weights.row(i);
    if (predicted) {
      row[0] -= factor[i];
      row.tail(d) -= factor[i] * input;
    }
    if (labelled) {
      row[0] += factor[i];
      row.tail(d) += factor[i] * input;
    }
    // Rounds the whole row, bias included, after the double-precision step, so the stored weights
    // remain values a float can hold.
    if (single) {
      for (Eigen::Index j = 0; j < row.size(); ++j) row[j] = static_cast<float>(row[j]);
    }
  }
}

TrainResult MultiPerceptron::train(Table& data_arr, double max_tries, bool /*verbose*/, int64_t bias_class) {
  const Eigen::Index d = data_arr.cols() - 1;
  int64_t count = 0;
  double best_accuracy = 0.0;
  std::vector<Eigen::Index> unlearned;
  for (;;) {
    support::interrupt::stop_point();
    unlearned.clear();
    shuffle_rows(data_arr);
    for (Eigen::Index r = 0; r < data_arr.rows(); ++r) {
      const auto x = data_arr.row(r).head(d);
      const double label = data_arr(r, d);
      const int64_t forwardy = forward(x);
      if (static_cast<double>(forwardy) != label) {
        update(x, forwardy, label, bias_class);
        // Collected even when bias_class keeps update from learning the row, whereas
        // Perceptron::train skips such rows altogether. done therefore needs a pass without a
        // mistake in any class.
        unlearned.push_back(r);
      }
      ++count;
    }
    const double new_accuracy = validate(data_arr);
    // Tested before the accuracy rule, so a clean pass is done even if the accuracy did not rise.
    // Otherwise accuracies of 0.6, 0.7 and 0.7 end the run after the third pass.
    if (unlearned.empty()) return {Table(0, data_arr.cols()), true};
    Table rows = distinct_rows(data_arr, unlearned);
    if (new_accuracy <= best_accuracy) return {std::move(rows), false};
    best_accuracy = new_accuracy;
    if (static_cast<double>(count) > max_tries) return {std::move(rows), false};
  }
}

double MultiPerceptron::validate(const Table& data_arr) const {
  require_rows(data_arr);
  const Eigen::Index d = data_arr.cols() - 1;
  Eigen::MatrixXd scores = data_arr.leftCols(d) * weights.rightCols(d).transpose();
  scores.rowwise() += weights.col(0).transpose();
  int64_t correct = 0;
  for (Eigen::Index r = 0; r < scores.rows(); ++r) {
    Eigen::Index best = 0;
    for (Eigen::Index i = 1; i < scores.cols(); ++i)
      if (scores(r, i) > scores(r, best)) best = i;
    if (static_cast<double>(best) == data_arr(r, d)) ++correct;
  }
  return static_cast<double>(correct) / static_cast<double>(data_arr.rows());
}

}  // namespace tessaro::network
