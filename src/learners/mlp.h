// A perceptron with one hidden ReLU layer and a softmax output, trained with
// Adam on cross-entropy in mini-batches, with the usual defaults of such
// learners (L2 penalty 1e-4, learning rate 1e-3, batch 200, tolerance 1e-4,
// 10 epochs without improvement, at most 200 epochs).
// Labels are class indices 0..k-1 (k = max label + 1, below 65536); the input
// must be finite. Weights start Glorot-uniform and batches are shuffled every
// epoch, both from RandomState(seed) (seed below 2^32), and a fit runs on the
// caller's thread alone, so a seed gives the same network on any machine. The
// forward and backward passes and Adam are written out (learners/mlp_trainer):
// a network of this size spends most of its time in per-call overhead
// elsewhere. The L2 penalty alpha/2 * |W|^2 / batch rows covers weights, not
// biases. Training stops when the epoch's loss has not beaten the best by tol
// for more than n_iter_no_change epochs (converged) or after max_iter epochs
// (not converged). A loss that overflows throws std::runtime_error: scale the
// input.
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

  // Rows are read one at a time, so a row-major table is used in place; a
  // column-major one is copied first.
  using RowMajor = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
  using Rows = Eigen::Ref<const RowMajor>;

  void fit(const Rows& X, const std::vector<int>& y);
  std::vector<int> predict(const Rows& X) const;
  double score(const Rows& X, const std::vector<int>& y) const;
  int n_iter() const;        // epochs run
  bool converged() const;    // stopped before max_iter
  double loss() const;       // last epoch's mean loss

 private:
  struct Impl;
  Impl* impl_;
};

}  // namespace tessaro::learners
