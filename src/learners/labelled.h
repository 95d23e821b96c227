// Checks and scoring shared by the classifiers of this folder.
#pragma once
#include <Eigen/Dense>
#include <vector>

namespace tessaro::learners::labelled {

// Labels index per-class arrays, so a stray huge label would cost memory and
// time out of all proportion; wider label sets are refused.
constexpr int kMaxClasses = 1 << 16;

// Validates a training table (rows, columns, one label per row in
// [0, kMaxClasses), finite values) and returns the class count, max label + 1.
// Errors are std::invalid_argument whose message starts with `who`.
int check_training(const char* who, const Eigen::Ref<const Eigen::MatrixXd>& X, const std::vector<int>& y);
int check_training(const char* who, const Eigen::Ref<const Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic,
                                                                         Eigen::RowMajor>>& X,
                   const std::vector<int>& y);

// The share of rows whose prediction equals the label; refuses a label count
// other than `rows` and an empty table.
double accuracy(const char* who, Eigen::Index rows, const std::vector<int>& y,
                const std::vector<int>& predicted);

}  // namespace tessaro::learners::labelled
