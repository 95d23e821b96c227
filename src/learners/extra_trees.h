// Extremely randomized trees: a forest of fully grown trees whose split
// thresholds are drawn at random, as the capacity and ranking measurements use.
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

  // X: one row per example; y: class indices 0..k-1 (k = max(y)+1).
  void fit(const Eigen::MatrixXd& X, const std::vector<int>& y);
  std::vector<int> predict(const Eigen::MatrixXd& X) const;
  Eigen::MatrixXd predict_proba(const Eigen::MatrixXd& X) const;  // rows x classes
  double score(const Eigen::MatrixXd& X, const std::vector<int>& y) const;  // accuracy
  // Mean impurity decrease per feature, normalised to sum to 1 (all zeros if no split).
  const std::vector<double>& feature_importances() const;
  int n_classes() const;

 private:
  struct Impl;
  Impl* impl_;
};

}  // namespace tessaro::learners
