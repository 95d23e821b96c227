// The capacity that trained learners actually use: fit on half of every
// class, test on the other half, and count the training rows that the
// validation accuracy does not account for.
#include <cmath>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <optional>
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

struct PartRows {
  std::vector<Eigen::Index> train, val;
};

// A row shuffle from `rng`, then the half-per-class split of the shuffled
// rows, as row numbers of the table (no shuffled copy is made).
PartRows shuffle_and_split_rows(const ConstTableRef& array, support::rng::RandomState& rng) {
  std::vector<int64_t> perm = rng.permutation(array.rows());
  if (array.cols() < 1) throw std::invalid_argument("safe_class_split: the table has no columns");
  Eigen::VectorXd shuffled_labels(array.rows());
  const auto labels = array.col(array.cols() - 1);
  for (Eigen::Index i = 0; i < array.rows(); ++i) shuffled_labels[i] = labels[perm[static_cast<std::size_t>(i)]];
  auto [train, val] = class_split_rows(shuffled_labels, 5, rng);
  for (auto* part : {&train, &val})
    for (Eigen::Index& r : *part) r = perm[static_cast<std::size_t>(r)];
  return {std::move(train), std::move(val)};
}

// The same from the process-wide generator, as copies of the parts.
Parts shuffle_and_split(const ConstTableRef& array) {
  PartRows rows = shuffle_and_split_rows(array, support::rng::global());
  return {take_rows(array, rows.train), take_rows(array, rows.val)};
}

// The attribute columns, in place.
auto attributes(const Table& t) { return t.leftCols(t.cols() - 1); }

// The class values of the given rows (all rows when `rows` is null).
std::vector<int> labels(const ConstTableRef& t, const std::vector<Eigen::Index>* rows = nullptr) {
  const auto col = t.col(t.cols() - 1);
  std::vector<int> y(rows ? rows->size() : static_cast<std::size_t>(t.rows()));
  for (std::size_t i = 0; i < y.size(); ++i) {
    double v = col[rows ? (*rows)[i] : static_cast<Eigen::Index>(i)];
    if (!(v >= 0.0) || v > 2147483647.0) {
      throw std::invalid_argument("capacity: class values must be whole numbers from 0 up");
    }
    y[i] = static_cast<int>(v);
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

// The share of the rows whose prediction equals the label, which is what the
// learners' score computes.
std::pair<int64_t, double> correct_share(const std::vector<int>& y, const std::vector<int>& pred) {
  int64_t correct = 0;
  for (std::size_t i = 0; i < y.size(); ++i) correct += pred[i] == y[i];
  return {correct, static_cast<double>(correct) / static_cast<double>(y.size())};
}

// The scores of the two parts from their labels and predictions; `val_pred`
// is asked for only when the validation part has rows.
template <class ValPred>
Scores score_parts(const std::vector<int>& train_y, const std::vector<int>& train_pred,
                   const std::vector<int>& val_y, ValPred val_pred) {
  Scores s;
  std::tie(s.train_n_correct, s.train_accuracy) = correct_share(train_y, train_pred);
  if (!val_y.empty()) {
    std::tie(s.val_n_correct, s.val_accuracy) = correct_share(val_y, val_pred());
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

namespace {

void release_free_memory() {
#ifdef __GLIBC__
  malloc_trim(0);
#endif
}

// The forest measurement of the two parts; `rescale_parts` scales both when
// the forest cannot be fitted as they are.
template <class Rescale>
std::pair<MeasuredMEC, RFRunDict> measure_RF_parts(Parts p, Rescale rescale_parts) {
  learners::ExtraTreesParams params;
  params.seed = 0;
  learners::ExtraTreesClassifier forest(params);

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
    rescale_parts(train, val);
    forest = learners::ExtraTreesClassifier(params);
    val_pred = forest.fit_predict(attributes(train), labels(train), attributes(val));
  }

  // The forest's workers freed their trees and scratch into heaps of their
  // own, which keep the memory; it goes back before the next measurement.
  release_free_memory();

  const std::vector<int> val_y = val.rows() > 0 ? labels(val) : std::vector<int>{};
  Scores s = score_parts(labels(train), forest.fitted_predictions(), val_y, [&] { return val_pred; });
  RFRunDict run;
  MeasuredMEC mec = record_run(s, run);
  run.features_importance = forest.feature_importances();
  return {mec, run};
}

// The attribute columns of the given rows, row by row; scaled by `scaler`
// when one is given.
learners::MLPClassifier::RowMajor attribute_rows(const ConstTableRef& array, const std::vector<Eigen::Index>& rows,
                                                 const learners::MinMaxScaler* scaler) {
  const Eigen::Index a = array.cols() - 1;
  if (scaler) return scaler->transform(take_rows(array, rows).leftCols(a));
  learners::MLPClassifier::RowMajor out(static_cast<Eigen::Index>(rows.size()), a);
  for (Eigen::Index c = 0; c < a; ++c) {
    const auto col = array.col(c);
    for (std::size_t i = 0; i < rows.size(); ++i) out(static_cast<Eigen::Index>(i), c) = col[rows[i]];
  }
  return out;
}

}  // namespace

std::pair<MeasuredMEC, RFRunDict> measure_for_RF(const ConstTableRef& array) {
  return measure_RF_parts(shuffle_and_split(array), [&](Table& train, Table& val) { rescale(array, train, val); });
}

std::pair<MeasuredMEC, RFRunDict> measure_for_RF_consuming(Table&& array) {
  Parts p = shuffle_and_split(array);
  const Eigen::Index a = array.cols() - 1;
  array = Table();
  // The parts hold every row of a table whose class values are all numbers,
  // so their minimum and maximum are the table's.
  return measure_RF_parts(std::move(p), [a](Table& train, Table& val) {
    Table both(train.rows() + val.rows(), a + 1);
    both << train, val;
    rescale(both, train, val);
  });
}

PerceptronMeasurement::PerceptronMeasurement(const ConstTableRef& array, int num_neurons)
    : array_(array), num_neurons_(num_neurons) {
  modlog::info("Fitting the perceptron to measure its capacity (Attempt 1)");
  PartRows p = shuffle_and_split_rows(array, support::rng::global());
  train_ = std::move(p.train);
  val_ = std::move(p.val);
  rng_ = support::rng::global();
}

std::tuple<MeasuredMEC, double, MLPRunDict> PerceptronMeasurement::run() {
  learners::MLPParams params;
  params.hidden = num_neurons_;
  params.batch_size = 32;
  params.seed = 0;

  // The rows are gathered row by row, as the network reads them; the
  // validation rows only once the training rows are let go.
  Scores s;
  for (int attempt = 1; attempt == 1 || (s.train_accuracy == 0.0 && attempt <= 5); ++attempt) {
    if (attempt > 1) {
      modlog::info("Fitting the perceptron to measure its capacity (Attempt " + std::to_string(attempt) + ")");
      PartRows p = shuffle_and_split_rows(array_, rng_);
      train_ = std::move(p.train);
      val_ = std::move(p.val);
    }
    learners::MLPClassifier net(params);
    std::optional<learners::MinMaxScaler> scaler;
    learners::MLPClassifier::RowMajor train_x = attribute_rows(array_, train_, nullptr);
    std::vector<int> train_y;
    try {
      train_y = labels(array_, &train_);
      net.fit(train_x, train_y);
    } catch (const std::exception&) {
      modlog::info("Rescaling the data because the perceptron failed in training.");
      scaler.emplace();
      scaler->fit(array_.leftCols(array_.cols() - 1));
      train_x = attribute_rows(array_, train_, &*scaler);
      train_y = labels(array_, &train_);
      net.fit(train_x, train_y);
    }
    const std::vector<int> train_pred = net.predict(train_x);
    train_x.resize(0, 0);
    s = score_parts(train_y, train_pred, labels(array_, &val_),
                    [&] { return net.predict(attribute_rows(array_, val_, scaler ? &*scaler : nullptr)); });
  }

  MLPRunDict run;
  MeasuredMEC mec = record_run(s, run);
  return {mec, run.true_generalization, run};
}

std::tuple<MeasuredMEC, double, MLPRunDict> measure_SK_MLP(const ConstTableRef& array, int num_neurons) {
  return PerceptronMeasurement(array, num_neurons).run();
}

}  // namespace tessaro::capacity
