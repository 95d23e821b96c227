// The capacity that trained learners actually use: fit on half of every
// class, test on the other half, and count the training rows that the
// validation accuracy does not account for.
#include <cmath>
#include <sstream>
#include <stdexcept>
#include <string>
#include <tuple>

#include "capacity/capacity.h"
#include "capacity/modlog.h"
#include "learners/extra_trees.h"
#include "learners/mlp.h"
#include "learners/scaling.h"
#include "support/rng.h"

namespace tessaro::capacity {
namespace {

struct Parts {
  Table train, val;
};

// A row shuffle from the process-wide generator, then the half-per-class
// split of the shuffled rows, taken from the table without a shuffled copy.
Parts shuffle_and_split(const ConstTableRef& array) {
  std::vector<int64_t> perm = support::rng::global().permutation(array.rows());
  if (array.cols() < 1) throw std::invalid_argument("safe_class_split: the table has no columns");
  Eigen::VectorXd shuffled_labels(array.rows());
  const auto labels = array.col(array.cols() - 1);
  for (Eigen::Index i = 0; i < array.rows(); ++i) shuffled_labels[i] = labels[perm[static_cast<std::size_t>(i)]];
  auto [train, val] = class_split_rows(shuffled_labels, 5);
  for (auto* part : {&train, &val})
    for (Eigen::Index& r : *part) r = perm[static_cast<std::size_t>(r)];
  return {take_rows(array, train), take_rows(array, val)};
}

// The attribute columns, in place.
auto attributes(const Table& t) { return t.leftCols(t.cols() - 1); }

std::vector<int> labels(const Table& t) {
  std::vector<int> y(static_cast<std::size_t>(t.rows()));
  const auto col = t.col(t.cols() - 1);
  for (Eigen::Index r = 0; r < t.rows(); ++r) {
    double v = col[r];
    if (!(v >= 0.0) || v > 2147483647.0) {
      throw std::invalid_argument("capacity: class values must be whole numbers from 0 up");
    }
    y[static_cast<std::size_t>(r)] = static_cast<int>(v);
  }
  return y;
}

// Scales the attribute columns of both parts by the minimum and maximum over
// all rows of the table; the class column stays as it is.
void rescale(const ConstTableRef& array, Table& train, Table& val) {
  learners::MinMaxScaler scaler;
  scaler.fit(array.leftCols(array.cols() - 1));
  const Eigen::Index a = train.cols() - 1;
  train.leftCols(a) = scaler.transform(attributes(train));
  if (val.rows() > 0) val.leftCols(a) = scaler.transform(attributes(val));
}

struct Scores {
  int64_t train_n_correct = 0, val_n_correct = 0;
  double train_accuracy = 0.0, val_accuracy = 0.0;
};

// The share of the part's rows whose prediction equals the label, which is
// what the learners' score computes.
std::pair<int64_t, double> correct_share(const Table& part, const std::vector<int>& pred) {
  const std::vector<int> y = labels(part);
  int64_t correct = 0;
  for (std::size_t i = 0; i < y.size(); ++i) correct += pred[i] == y[i];
  return {correct, static_cast<double>(correct) / static_cast<double>(y.size())};
}

// The scores of the two parts from their predictions; `val_pred` is asked
// for only when the validation part has rows.
template <class ValPred>
Scores score_parts(const Table& train, const std::vector<int>& train_pred, const Table& val, ValPred val_pred) {
  Scores s;
  std::tie(s.train_n_correct, s.train_accuracy) = correct_share(train, train_pred);
  if (val.rows() > 0) {
    std::tie(s.val_n_correct, s.val_accuracy) = correct_share(val, val_pred());
  } else {
    // No held-out rows show any generalization, so the whole training fit
    // counts as memorized.
    modlog::warning("The validation part is empty (every class has a single row); "
                    "its accuracy is taken as 0.0.");
  }
  return s;
}

std::string shape(const Table& t) {
  return "(" + std::to_string(t.rows()) + ", " + std::to_string(t.cols()) + ")";
}

template <class Pred>
std::string mask_text(const Table& t, Pred pred) {
  std::ostringstream os;
  os << '[';
  for (Eigen::Index r = 0; r < t.rows(); ++r) {
    if (r) os << "\n ";
    os << '[';
    for (Eigen::Index c = 0; c < t.cols(); ++c) os << (c ? " " : "") << (pred(t(r, c)) ? " True" : "False");
    os << ']';
  }
  os << ']';
  return os.str();
}

// The capacity and the run record's shared part from the two parts' scores.
MeasuredMEC record_run(const Scores& s, RunRecord& run) {
  auto [mec, generalization] = true_mec(s.train_n_correct, s.train_accuracy, s.val_accuracy);
  run.true_generalization = generalization;
  run.train_n_correct = s.train_n_correct;
  run.val_n_correct = s.val_n_correct;
  run.train_accuracy = s.train_accuracy;
  run.val_accuracy = s.val_accuracy;
  return mec;
}

}  // namespace

std::pair<MeasuredMEC, double> true_mec(int64_t train_n_correct, double train_accuracy,
                                        double val_accuracy) {
  MeasuredMEC mec;
  const auto correct = static_cast<double>(train_n_correct);
  if (train_accuracy == 0.0) {
    modlog::warning("The learner classified no training row correctly; its capacity is taken as 1.0.");
    return {mec, correct / mec.bits};
  }
  // Quotient, difference, product, ceiling: in this order, in doubles.
  const double ceiling = std::ceil(correct * (1.0 - val_accuracy / train_accuracy));
  if (ceiling >= 1.0) {
    mec.bits = ceiling;
    mec.floored = false;
  }
  return {mec, correct / mec.bits};
}

std::pair<MeasuredMEC, RFRunDict> measure_for_RF(const ConstTableRef& array) {
  learners::ExtraTreesParams params;
  params.seed = 0;
  learners::ExtraTreesClassifier forest(params);

  Parts p = shuffle_and_split(array);
  Table& train = p.train;
  Table& val = p.val;
  if (train.rows() < 10) {
    modlog::info("Size of trainset used to measure RF:" + shape(train));
    modlog::info("Size of valset used to measure RF:" + shape(val));
  }
  if (!train.allFinite()) {
    auto is_nan = [](double v) { return std::isnan(v); };
    auto is_inf = [](double v) { return std::isinf(v); };
    if (modlog::info_enabled()) {
      modlog::info("Indices with NaN" + mask_text(train, is_nan));
      modlog::info("Indices with indices" + mask_text(train, is_inf));
    }
  }

  // The validation part is predicted while the forest grows, so that the
  // forest is never held whole; the training part's predictions come from
  // the fit itself. A failed fit leaves both parts as they were.
  std::vector<int> val_pred;
  try {
    val_pred = forest.fit_predict(attributes(train), labels(train), attributes(val));
  } catch (const std::exception&) {
    rescale(array, train, val);
    forest = learners::ExtraTreesClassifier(params);
    val_pred = forest.fit_predict(attributes(train), labels(train), attributes(val));
  }

  Scores s = score_parts(train, forest.fitted_predictions(), val, [&] { return val_pred; });
  RFRunDict run;
  MeasuredMEC mec = record_run(s, run);
  run.features_importance = forest.feature_importances();
  return {mec, run};
}

std::tuple<MeasuredMEC, double, MLPRunDict> measure_SK_MLP(const ConstTableRef& array,
                                                           int num_neurons) {
  learners::MLPParams params;
  params.hidden = num_neurons;
  params.batch_size = 32;
  params.seed = 0;

  Scores s;
  int attempt = 0;
  while (s.train_accuracy == 0.0 && attempt < 5) {
    learners::MLPClassifier net(params);
    ++attempt;
    modlog::info("Fitting the perceptron to measure its capacity (Attempt " + std::to_string(attempt) + ")");
    Parts p = shuffle_and_split(array);
    Table& train = p.train;
    Table& val = p.val;
    try {
      net.fit(attributes(train), labels(train));
    } catch (const std::exception&) {
      modlog::info("Rescaling the data because the perceptron failed in training.");
      rescale(array, train, val);
      net.fit(attributes(train), labels(train));
    }
    s = score_parts(train, net.predict(attributes(train)), val, [&] { return net.predict(attributes(val)); });
  }

  MLPRunDict run;
  MeasuredMEC mec = record_run(s, run);
  return {mec, run.true_generalization, run};
}

}  // namespace tessaro::capacity
