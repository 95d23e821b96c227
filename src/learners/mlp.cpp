#include "learners/mlp.h"

#include <torch/torch.h>

#include <cmath>
#include <limits>
#include <mutex>
#include <numeric>
#include <stdexcept>
#include <string>

#include "learners/labelled.h"
#include "support/rng.h"

namespace tessaro::learners {
namespace {

using support::rng::RandomState;

constexpr int64_t kPredictBlock = 4096;    // bounds the hidden activations held at once

// Training and prediction run torch on one intra-op thread: results must not
// depend on the machine's core count, and the small mini-batches gain little
// from more. The process-wide setting is restored once the last user leaves.
class SingleThreadTorch {
 public:
  SingleThreadTorch() {
    std::lock_guard<std::mutex> lock(mutex());
    if (users()++ == 0) {
      saved() = torch::get_num_threads();
      torch::set_num_threads(1);
    }
  }
  ~SingleThreadTorch() {
    std::lock_guard<std::mutex> lock(mutex());
    if (--users() == 0) torch::set_num_threads(saved());
  }
  SingleThreadTorch(const SingleThreadTorch&) = delete;
  SingleThreadTorch& operator=(const SingleThreadTorch&) = delete;

 private:
  static std::mutex& mutex() { static std::mutex m; return m; }
  static int& users() { static int n = 0; return n; }
  static int& saved() { static int n = 1; return n; }
};

torch::Tensor to_tensor(const Eigen::MatrixXd& X) {
  const Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor> rows = X;
  return torch::from_blob(const_cast<double*>(rows.data()), {X.rows(), X.cols()}, torch::kFloat64).clone();
}

// Glorot-uniform weights and biases, drawn row by row from the project's
// generator so that a seed gives the same network whatever torch's version.
torch::Tensor glorot(RandomState& rs, int64_t rows, int64_t cols, int64_t fan_in, int64_t fan_out) {
  const double bound = std::sqrt(6.0 / static_cast<double>(fan_in + fan_out));
  torch::Tensor t = torch::empty({rows, cols}, torch::kFloat64);
  double* p = t.data_ptr<double>();
  for (int64_t i = 0; i < rows * cols; ++i) p[i] = -bound + 2.0 * bound * rs.random_sample();
  return t;
}

void check_params(const MLPParams& p) {
  auto bad = [](const std::string& what) { throw std::invalid_argument("perceptron: " + what); };
  if (p.hidden < 1) bad("hidden layer width must be at least 1, got " + std::to_string(p.hidden));
  if (p.max_iter < 1) bad("max_iter must be at least 1");
  if (p.batch_size < 1) bad("batch_size must be at least 1");
  if (p.n_iter_no_change < 1) bad("n_iter_no_change must be at least 1");
  if (!(p.learning_rate > 0) || !std::isfinite(p.learning_rate)) bad("learning rate must be positive");
  if (!(p.alpha >= 0) || !std::isfinite(p.alpha)) bad("alpha must be non-negative");
  if (!(p.tol >= 0) || !std::isfinite(p.tol)) bad("tol must be non-negative");
  if (p.seed > std::numeric_limits<uint32_t>::max()) bad("seed must be below 2^32");
}

}  // namespace

struct MLPClassifier::Impl {
  MLPParams p;
  torch::Tensor w1, b1, w2, b2;
  int n_features = 0;
  int n_classes = 0;
  int n_iter = 0;
  bool converged = false;
  double loss = 0;

  torch::Tensor logits(const torch::Tensor& x) const {
    return torch::addmm(b2, torch::relu(torch::addmm(b1, x, w1)), w2);
  }
};

MLPClassifier::MLPClassifier(MLPParams p) : impl_(new Impl) { impl_->p = p; }
MLPClassifier::~MLPClassifier() { delete impl_; }
MLPClassifier::MLPClassifier(MLPClassifier&& o) noexcept : impl_(o.impl_) { o.impl_ = nullptr; }
MLPClassifier& MLPClassifier::operator=(MLPClassifier&& o) noexcept {
  if (this != &o) {
    delete impl_;
    impl_ = o.impl_;
    o.impl_ = nullptr;
  }
  return *this;
}

void MLPClassifier::fit(const Eigen::MatrixXd& X, const std::vector<int>& y) {
  if (!impl_) throw std::logic_error("perceptron: object was moved from");
  const MLPParams& p = impl_->p;
  check_params(p);
  const int64_t k = labelled::check_training("perceptron", X, y);
  const int64_t n = X.rows(), d = X.cols();
  const int64_t h = p.hidden;

  SingleThreadTorch single;
  RandomState rs(static_cast<uint32_t>(p.seed));
  torch::Tensor w1 = glorot(rs, d, h, d, h), b1 = glorot(rs, 1, h, d, h).view({h});
  torch::Tensor w2 = glorot(rs, h, k, h, k), b2 = glorot(rs, 1, k, h, k).view({k});
  for (auto* t : {&w1, &b1, &w2, &b2}) t->requires_grad_(true);
  Impl fitted;
  fitted.p = p;
  fitted.w1 = w1, fitted.b1 = b1, fitted.w2 = w2, fitted.b2 = b2;

  const torch::Tensor xs = to_tensor(X);
  const torch::Tensor ys = torch::tensor(std::vector<int64_t>(y.begin(), y.end()), torch::kInt64);
  torch::optim::Adam adam({w1, b1, w2, b2},
                          torch::optim::AdamOptions(p.learning_rate).betas({0.9, 0.999}).eps(1e-8));
  const int64_t batch = std::min<int64_t>(p.batch_size, n);
  std::vector<int64_t> order(n);
  std::iota(order.begin(), order.end(), 0);

  double best = std::numeric_limits<double>::infinity();
  int stale = 0;
  for (int epoch = 1; epoch <= p.max_iter; ++epoch) {
    rs.shuffle(order);
    const torch::Tensor perm = torch::from_blob(order.data(), {n}, torch::kInt64);
    double total = 0;
    for (int64_t start = 0; start < n; start += batch) {
      const int64_t m = std::min(batch, n - start);
      const torch::Tensor rows = perm.narrow(0, start, m);
      const torch::Tensor xb = xs.index_select(0, rows), yb = ys.index_select(0, rows);
      // The L2 term is divided by the batch's rows, as is usual for this
      // learner, so that alpha has its customary meaning.
      torch::Tensor loss = torch::nn::functional::cross_entropy(fitted.logits(xb), yb) +
                           (0.5 * p.alpha / static_cast<double>(m)) * (w1.pow(2).sum() + w2.pow(2).sum());
      adam.zero_grad();
      loss.backward();
      adam.step();
      total += loss.item<double>() * static_cast<double>(m);
    }
    const double epoch_loss = total / static_cast<double>(n);
    if (!std::isfinite(epoch_loss))
      throw std::runtime_error("perceptron: training diverged (the loss is not finite); scale the input");
    fitted.n_iter = epoch;
    fitted.loss = epoch_loss;
    stale = epoch_loss > best - p.tol ? stale + 1 : 0;
    best = std::min(best, epoch_loss);
    if (stale > p.n_iter_no_change) {
      fitted.converged = true;
      break;
    }
  }

  for (auto* t : {&fitted.w1, &fitted.b1, &fitted.w2, &fitted.b2}) *t = t->detach();
  fitted.n_features = static_cast<int>(d);
  fitted.n_classes = static_cast<int>(k);
  *impl_ = std::move(fitted);
}

std::vector<int> MLPClassifier::predict(const Eigen::MatrixXd& X) const {
  if (!impl_ || impl_->n_classes == 0) throw std::logic_error("perceptron: predict before fit");
  const Impl& m = *impl_;
  if (X.cols() != m.n_features)
    throw std::invalid_argument("perceptron: " + std::to_string(X.cols()) + " features given, " +
                                std::to_string(m.n_features) + " fitted");
  SingleThreadTorch single;
  torch::NoGradGuard no_grad;
  std::vector<int> pred(X.rows());
  for (Eigen::Index start = 0; start < X.rows(); start += kPredictBlock) {
    const Eigen::Index rows = std::min<Eigen::Index>(kPredictBlock, X.rows() - start);
    const torch::Tensor out = m.logits(to_tensor(X.middleRows(start, rows))).contiguous();
    const double* z = out.data_ptr<double>();
    for (Eigen::Index r = 0; r < rows; ++r) {
      int best = 0;  // first maximum wins ties
      for (int c = 1; c < m.n_classes; ++c)
        if (z[r * m.n_classes + c] > z[r * m.n_classes + best]) best = c;
      pred[start + r] = best;
    }
  }
  return pred;
}

double MLPClassifier::score(const Eigen::MatrixXd& X, const std::vector<int>& y) const {
  return labelled::accuracy("perceptron", X.rows(), y, predict(X));
}

int MLPClassifier::n_iter() const { return impl_ ? impl_->n_iter : 0; }
bool MLPClassifier::converged() const { return impl_ && impl_->converged; }
double MLPClassifier::loss() const { return impl_ ? impl_->loss : 0.0; }

}  // namespace tessaro::learners
