/*
 * Refuses unusable training tables and computes accuracy, with the caller's name `who` in front of
 * each error message. Both check_training overloads forward to one template, and the label-count
 * test is shared with scoring.
 */
#include "learners/labelled.h"

#include <stdexcept>
#include <string>

namespace tessaro::learners::labelled {
namespace {

void check_count(const char* who, Eigen::Index rows, const std::vector<int>& y) {
  if (y.size() != static_cast<std::size_t>(rows))
    throw std::invalid_argument(std::string(who) + ": " + std::to_string(y.size()) + " labels for " +
                                std::to_string(rows) + " rows");
}

// A template over the storage order, so row-major and column-major tables are both scanned in
// place, without a converted copy.
template <class Matrix>
int check(const char* who, const Matrix& X, const std::vector<int>& y) {
  const std::string w(who);
  if (X.rows() == 0) throw std::invalid_argument(w + ": no rows to fit");
  if (X.cols() == 0) throw std::invalid_argument(w + ": no feature columns to fit");
  check_count(who, X.rows(), y);
  if (!X.allFinite()) throw std::invalid_argument(w + ": input contains NaN or infinity");
  int max_label = -1;
  for (int v : y) {
    if (v < 0) throw std::invalid_argument(w + ": negative class label " + std::to_string(v));
    if (v >= kMaxClasses) throw std::invalid_argument(w + ": class label " + std::to_string(v) + " too large");
    max_label = std::max(max_label, v);
  }
  // Labels may have gaps: {0, 3} gives 4, with classes 1 and 2 empty. The -1 start never survives,
  // since the checks above leave at least one label.
  return max_label + 1;
}

}  // namespace

int check_training(const char* who, const Eigen::Ref<const Eigen::MatrixXd>& X, const std::vector<int>& y) {
  return check(who, X, y);
}

int check_training(const char* who,
                   const Eigen::Ref<const Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>>& X,
                   const std::vector<int>& y) {
  return check(who, X, y);
}

double accuracy(const char* who, Eigen::Index rows, const std::vector<int>& y,
                const std::vector<int>& predicted) {
  // `predicted` must have an entry for each label; only y is measured against `rows`.
  check_count(who, rows, y);
  if (y.empty()) throw std::invalid_argument(std::string(who) + ": no rows to score");
  std::size_t correct = 0;
  for (std::size_t i = 0; i < y.size(); ++i) correct += predicted[i] == y[i];
  return static_cast<double>(correct) / static_cast<double>(y.size());
}

}  // namespace tessaro::learners::labelled
