#include "learners/scaling.h"

#include <stdexcept>
#include <string>

namespace tessaro::learners {

void MinMaxScaler::fit(const Eigen::MatrixXd& X) {
  if (X.rows() == 0) throw std::invalid_argument("min-max scaler: no rows to fit");
  if (!X.allFinite()) throw std::invalid_argument("min-max scaler: input contains NaN or infinity");
  min_ = X.colwise().minCoeff().transpose();
  max_ = X.colwise().maxCoeff().transpose();
}

Eigen::MatrixXd MinMaxScaler::transform(const Eigen::MatrixXd& X) const {
  if (min_.size() == 0 && X.cols() != 0) throw std::logic_error("min-max scaler: transform before fit");
  if (X.cols() != min_.size())
    throw std::invalid_argument("min-max scaler: " + std::to_string(X.cols()) + " columns given, " +
                                std::to_string(min_.size()) + " fitted");
  // Computed as x * scale + offset, the usual formulation, rather than
  // (x - min) / range: the two differ in the last bit, and measurements made
  // on scaled tables are compared exactly.
  Eigen::MatrixXd out(X.rows(), X.cols());
  for (Eigen::Index c = 0; c < X.cols(); ++c) {
    const double range = max_[c] - min_[c];
    const double scale = 1.0 / (range == 0.0 ? 1.0 : range);
    const double offset = 0.0 - min_[c] * scale;
    out.col(c) = X.col(c).array() * scale + offset;
  }
  return out;
}

}  // namespace tessaro::learners
