// Min-max scaling of columns to [0, 1] (constant columns map to 0). Values
// outside the fitted range map outside [0, 1]. Input must be finite.
#pragma once
#include <Eigen/Dense>

namespace tessaro::learners {

class MinMaxScaler {
 public:
  void fit(const Eigen::MatrixXd& X);
  Eigen::MatrixXd transform(const Eigen::MatrixXd& X) const;
  Eigen::MatrixXd fit_transform(const Eigen::MatrixXd& X) { fit(X); return transform(X); }
  const Eigen::VectorXd& data_min() const { return min_; }
  const Eigen::VectorXd& data_max() const { return max_; }
 private:
  Eigen::VectorXd min_, max_;
};

}  // namespace tessaro::learners
