// Principal component analysis by SVD of the centred data X - mean = U S V'.
// Signs: each component (row of V') is flipped with its column of U so that
// the entry of largest magnitude in that column of U (the first on ties) is
// positive; the largest score of each component is then positive.
// explained_variance = S^2 / (rows - 1); the ratio divides by the variance of
// all components, kept or not (zeros when every row is the same). whiten
// divides the scores by sqrt(explained_variance) and refuses a kept component
// of zero variance. Needs at least 2 finite rows; 1 <= n_components <=
// min(rows, columns).
#pragma once
#include <Eigen/Dense>

namespace tessaro::learners {

class PCA {
 public:
  explicit PCA(int n_components, bool whiten = false) : n_components_(n_components), whiten_(whiten) {}
  void fit(const Eigen::MatrixXd& X);                // rows are examples
  Eigen::MatrixXd transform(const Eigen::MatrixXd& X) const;
  Eigen::MatrixXd fit_transform(const Eigen::MatrixXd& X) { fit(X); return transform(X); }
  int n_components() const { return n_components_; }
  bool whiten() const { return whiten_; }
  const Eigen::VectorXd& mean() const { return mean_; }
  const Eigen::MatrixXd& components() const { return components_; }   // n_components x features
  const Eigen::VectorXd& explained_variance() const { return explained_variance_; }
  const Eigen::VectorXd& explained_variance_ratio() const { return explained_variance_ratio_; }
 private:
  int n_components_;
  bool whiten_;
  Eigen::VectorXd mean_, explained_variance_, explained_variance_ratio_;
  Eigen::MatrixXd components_;
};

}  // namespace tessaro::learners
