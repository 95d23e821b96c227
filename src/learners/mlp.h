// A perceptron with one hidden ReLU layer and a softmax output, trained with
// Adam on cross-entropy in mini-batches, with the usual defaults of such
// learners (L2 penalty 1e-4, learning rate 1e-3, batch 200, tolerance 1e-4,
// 10 epochs without improvement, at most 200 epochs).
#pragma once
#include <Eigen/Dense>
#include <cstdint>
#include <vector>

namespace tessaro::learners {

struct MLPParams {
  int hidden = 100;
  int max_iter = 200;
  double learning_rate = 1e-3;
  double alpha = 1e-4;
  int batch_size = 200;
  double tol = 1e-4;
  int n_iter_no_change = 10;
  uint64_t seed = 0;
};

class MLPClassifier {
 public:
  explicit MLPClassifier(MLPParams p = {});
  ~MLPClassifier();
  MLPClassifier(MLPClassifier&&) noexcept;
  MLPClassifier& operator=(MLPClassifier&&) noexcept;

  void fit(const Eigen::MatrixXd& X, const std::vector<int>& y);
  std::vector<int> predict(const Eigen::MatrixXd& X) const;
  double score(const Eigen::MatrixXd& X, const std::vector<int>& y) const;
  int n_iter() const;        // epochs run
  bool converged() const;    // stopped before max_iter
  double loss() const;       // last epoch's mean loss

 private:
  struct Impl;
  Impl* impl_;
};

}  // namespace tessaro::learners
