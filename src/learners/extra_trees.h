// Extremely randomized trees: a forest of fully grown trees whose split
// thresholds are drawn at random, as the capacity and ranking measurements use.
// Each split tries max_features features drawn without replacement among those
// not constant in the node (constant ones are skipped and do not count), with
// one uniform threshold in [min, max) each, and keeps the best by Gini. No
// bootstrap; nodes split until pure or until every feature is constant in
// them. Tree i is grown from its own generator, seeded by the i-th draw of
// RandomState(seed), so results depend on the seed alone.
// Input must be finite: fit refuses NaN and infinity; labels must lie in
// [0, 65536). Errors are std::invalid_argument (bad input) or
// std::logic_error (use before fit).
#pragma once
#include <Eigen/Dense>
#include <cstdint>
#include <vector>

namespace tessaro::learners {

struct ExtraTreesParams {
  int n_estimators = 100;
  // features tried per split; <= 0 means floor(sqrt(n_features)), at least 1
  int max_features = 0;
  uint32_t seed = 0;
  // worker threads; <= 0 means all cores. Results do not depend on it.
  int n_threads = 0;
};

class ExtraTreesClassifier {
 public:
  explicit ExtraTreesClassifier(ExtraTreesParams p = {});
  ~ExtraTreesClassifier();
  ExtraTreesClassifier(ExtraTreesClassifier&&) noexcept;
  ExtraTreesClassifier& operator=(ExtraTreesClassifier&&) noexcept;

  using Rows = Eigen::Ref<const Eigen::MatrixXd>;

  // X: one row per example; y: class indices 0..k-1 (k = max(y)+1).
  void fit(const Rows& X, const std::vector<int>& y);
  // fit(X, y) followed by predict(other), with the same results, without
  // keeping the forest: every few trees are walked by the rows of `other`
  // and dropped, so memory holds a few trees at a time. predict() and
  // predict_proba() refuse to run afterwards; the rest is kept.
  std::vector<int> fit_predict(const Rows& X, const std::vector<int>& y, const Rows& other);
  std::vector<int> predict(const Rows& X) const;
  Eigen::MatrixXd predict_proba(const Rows& X) const;  // rows x classes
  double score(const Rows& X, const std::vector<int>& y) const;  // accuracy
  // predict() of the rows fitted, known without walking the trees: a fully
  // grown tree puts a fitted row in a leaf that is pure or holds exactly the
  // row's duplicates, so every tree gives the row its duplicates' class shares.
  const std::vector<int>& fitted_predictions() const;
  // Mean impurity decrease per feature, normalised to sum to 1 (all zeros if no
  // split). Per tree first normalised, then averaged over the trees that split.
  // Empty before fit.
  const std::vector<double>& feature_importances() const;
  int n_classes() const;

 private:
  struct Impl;
  Impl* impl_;
};

}  // namespace tessaro::learners
