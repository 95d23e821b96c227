/*
 * Trains a one-hidden-layer classifier in mini-batches and predicts with the resulting matrices.
 * fit draws the starting weights, copies them into an MLPTrainer that updates its own block, and
 * copies them back once the epochs end. The new model is built in a local Impl and moved in last,
 * so a fit that throws leaves the earlier one as it was. One generator feeds both weights and
 * shuffles, so the order of its draws is part of the result for a seed.
 */
#include "learners/mlp.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <string>

#include "learners/labelled.h"
#include "learners/mlp_trainer.h"
#include "support/rng.h"

namespace tessaro::learners {
namespace {

using support::rng::RandomState;
using Matrix = Eigen::MatrixXd;
using RowMatrix = MLPClassifier::RowMajor;

constexpr Eigen::Index kPredictBlock = 4096;  // bounds the hidden activations held at once

// Glorot-uniform values, drawn in row-major order from the project's
// generator, so that a seed gives the same network on every machine.
Matrix glorot(RandomState& rs, Eigen::Index rows, Eigen::Index cols, Eigen::Index fan_in, Eigen::Index fan_out) {
  const double bound = std::sqrt(6.0 / static_cast<double>(fan_in + fan_out));
  Matrix t(rows, cols);
  for (Eigen::Index r = 0; r < rows; ++r)
    for (Eigen::Index c = 0; c < cols; ++c) t(r, c) = -bound + 2.0 * bound * rs.random_sample();
  return t;
}

void check_params(const MLPParams& p) {
  auto bad = [](const std::string& what) { throw std::invalid_argument("perceptron: " + what); };
  if (p.hidden < 1) bad("hidden layer width must be at least 1, got " + std::to_string(p.hidden));
  if (p.max_iter < 1) bad("max_iter must be at least 1");
  if (p.batch_size < 1) bad("batch_size must be at least 1");
  if (p.n_iter_no_change < 1) bad("n_iter_no_change must be at least 1");
  // Written as !(x > 0) rather than x <= 0 so that NaN is refused too; isfinite then catches
  // infinity.
  if (!(p.learning_rate > 0) || !std::isfinite(p.learning_rate)) bad("learning rate must be positive");
  if (!(p.alpha >= 0) || !std::isfinite(p.alpha)) bad("alpha must be non-negative");
  if (!(p.tol >= 0) || !std::isfinite(p.tol)) bad("tol must be non-negative");
  if (p.seed > std::numeric_limits<uint32_t>::max()) bad("seed must be below 2^32");
}

// The parameters as the trainer holds them, row-major in one block, and back.
void to_block(const std::vector<const Matrix*>& parts, double* out) {
  for (const Matrix* part : parts) {
    // Assigning through a row-major map reorders the values: [[1, 2], [3, 4]], held column-major
    // as 1 3 2 4, is written as 1 2 3 4.
    Eigen::Map<RowMatrix>(out, part->rows(), part->cols()) = *part;
    out += part->size();
  }
}

// Sizes are read from the destination matrices, so these must already have their final shape.
void from_block(const double* in, const std::vector<Matrix*>& parts) {
  for (Matrix* part : parts) {
    *part = Eigen::Map<const RowMatrix>(in, part->rows(), part->cols());
    in += part->size();
  }
}

}  // namespace

struct MLPClassifier::Impl {
  MLPParams p;
  Matrix w1, w2;  // features x hidden, hidden x classes
  Matrix b1, b2;  // one row each
  int n_features = 0;
  int n_classes = 0;
  int n_iter = 0;
  bool converged = false;
  double loss = 0;
};

MLPClassifier::MLPClassifier(MLPParams p) : impl_(new Impl) { impl_->p = p; }
MLPClassifier::~MLPClassifier() { delete impl_; }
// The source keeps a null impl_, which fit and predict refuse and the accessors report as zero or
// false.
MLPClassifier::MLPClassifier(MLPClassifier&& o) noexcept : impl_(o.impl_) { o.impl_ = nullptr; }
MLPClassifier& MLPClassifier::operator=(MLPClassifier&& o) noexcept {
  if (this != &o) {
    delete impl_;
    impl_ = o.impl_;
    o.impl_ = nullptr;
  }
  return *this;
}

void MLPClassifier::fit(const Rows& X, const std::vector<int>& y) {
  if (!impl_) throw std::logic_error("perceptron: object was moved from");
  const MLPParams& p = impl_->p;
  check_params(p);
  const Eigen::Index k = labelled::check_training("perceptron", X, y);
  const Eigen::Index n = X.rows(), d = X.cols(), h = p.hidden;

  RandomState rs(static_cast<uint32_t>(p.seed));
  Impl f;
  f.p = p;
  f.w1 = glorot(rs, d, h, d, h);
  f.b1 = glorot(rs, 1, h, d, h);
  f.w2 = glorot(rs, h, k, h, k);
  f.b2 = glorot(rs, 1, k, h, k);

  // Rows are gathered into batches, one contiguous read each.
  const Eigen::Index batch = std::min<Eigen::Index>(p.batch_size, n);
  MLPTrainer trainer(d, h, k, batch, p.learning_rate, p.alpha);
  // The trainer's step splits its block as w1, b1, w2, b2, so this list and the one given to
  // from_block must keep that order.
  to_block({&f.w1, &f.b1, &f.w2, &f.b2}, trainer.weights());
  std::vector<int> yb(static_cast<std::size_t>(batch));
  std::vector<int64_t> order(static_cast<std::size_t>(n));
  std::iota(order.begin(), order.end(), 0);

  double best = std::numeric_limits<double>::infinity();
  int stale = 0;
  long t = 0;
  for (int epoch = 1; epoch <= p.max_iter; ++epoch) {
    rs.shuffle(order);
    double total = 0;
    for (Eigen::Index start = 0; start < n; start += batch) {
      const Eigen::Index m = std::min(batch, n - start);
      for (Eigen::Index i = 0; i < m; ++i) {
        const auto r = order[static_cast<std::size_t>(start + i)];
        // When the last batch is short, say 50 rows of 200, the later slots still hold old rows;
        // the trainer zeroes their logit gradients, so they add nothing to the update.
        trainer.load_row(i, X.row(r).data());
        yb[static_cast<std::size_t>(i)] = y[static_cast<std::size_t>(r)];
      }
      // t runs on across epochs and must be 1 at the first step: Adam divides by 1 - beta^t, which
      // is 0 at t = 0. Multiplying the batch mean by m lets a short last batch weigh by its rows.
      total += trainer.step(m, yb.data(), ++t) * static_cast<double>(m);
    }
    const double epoch_loss = total / static_cast<double>(n);
    if (!std::isfinite(epoch_loss))
      throw std::runtime_error("perceptron: training diverged (the loss is not finite); scale the input");
    f.n_iter = epoch;
    f.loss = epoch_loss;
    // With tol 1e-4 and best 0.5, a loss of 0.49995 counts as stale, yet best still moves down to
    // it. The first epoch is compared with infinity, so it never counts.
    stale = epoch_loss > best - p.tol ? stale + 1 : 0;
    best = std::min(best, epoch_loss);
    // Strictly greater: with n_iter_no_change = 10, the 11th stale epoch in a row stops training.
    if (stale > p.n_iter_no_change) {
      f.converged = true;
      break;
    }
  }

  from_block(trainer.weights(), {&f.w1, &f.b1, &f.w2, &f.b2});
  f.n_features = static_cast<int>(d);
  f.n_classes = static_cast<int>(k);
  *impl_ = std::move(f);
}

std::vector<int> MLPClassifier::predict(const Rows& X) const {
  if (!impl_ || impl_->n_classes == 0) throw std::logic_error("perceptron: predict before fit");
  const Impl& m = *impl_;
  if (X.cols() != m.n_features)
    throw std::invalid_argument("perceptron: " + std::to_string(X.cols()) + " features given, " +
                                std::to_string(m.n_features) + " fitted");
  std::vector<int> pred(static_cast<std::size_t>(X.rows()));
  Matrix block, hidden, out;
  for (Eigen::Index start = 0; start < X.rows(); start += kPredictBlock) {
    const Eigen::Index rows = std::min<Eigen::Index>(kPredictBlock, X.rows() - start);
    block = X.middleRows(start, rows);
    hidden.noalias() = block * m.w1;
    hidden = (hidden.rowwise() + m.b1.row(0)).cwiseMax(0.0);
    out.noalias() = hidden * m.w2;
    // Softmax is left out: it keeps the order of the scores, and only the largest matters.
    out.rowwise() += m.b2.row(0);
    for (Eigen::Index r = 0; r < rows; ++r) {
      Eigen::Index best = 0;  // first maximum wins ties
      for (Eigen::Index c = 1; c < m.n_classes; ++c)
        if (out(r, c) > out(r, best)) best = c;
      pred[static_cast<std::size_t>(start + r)] = static_cast<int>(best);
    }
  }
  return pred;
}

double MLPClassifier::score(const Rows& X, const std::vector<int>& y) const {
  // predict runs first, so an unfitted model or a wrong column count is reported before a label
  // mismatch.
  return labelled::accuracy("perceptron", X.rows(), y, predict(X));
}

int MLPClassifier::n_iter() const { return impl_ ? impl_->n_iter : 0; }
bool MLPClassifier::converged() const { return impl_ && impl_->converged; }
double MLPClassifier::loss() const { return impl_ ? impl_->loss : 0.0; }

}  // namespace tessaro::learners
