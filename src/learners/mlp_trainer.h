// The training step of the perceptron: forward pass, softmax cross-entropy,
// backward pass and Adam for a d -> h -> k network with ReLU, one mini-batch
// at a time. The products are a few thousand multiply-adds, so a general
// matrix product's set-up would cost more than the work; they are loops over
// four-row packs of the batch instead. Every sum runs in a fixed order, lane
// by lane within a pack, so the result is the same whether the machine holds
// a pack in one 32-byte register or in two 16-byte ones.
#pragma once
#include <cstddef>
#include <vector>

namespace tessaro::learners {

class MLPTrainer {
 public:
  // `best` takes 32-byte packs where the machine has AVX2; `narrow` always
  // takes 16-byte halves (the two give the same results).
  enum class Packs { best, narrow };

  MLPTrainer(std::ptrdiff_t d, std::ptrdiff_t h, std::ptrdiff_t k, std::ptrdiff_t batch, double learning_rate,
             double alpha, Packs packs = Packs::best);

  // The parameters, row-major in one block: w1 (d x h), b1 (h), w2 (h x k),
  // b2 (k); size() values.
  double* weights() { return w_.data(); }
  std::size_t size() const { return n_params_; }

  // Row i of the next batch (d values), for i below the batch size.
  void load_row(std::ptrdiff_t i, const double* row) {
    for (std::ptrdiff_t f = 0; f < d_; ++f) x_[static_cast<std::size_t>(f * stride_ + i)] = row[f];
  }

  // Trains on the first m loaded rows, labelled y, as Adam step number t;
  // returns the batch's mean loss (L2 term included).
  double step(std::ptrdiff_t m, const int* y, long t);

  // The buffers, for the step's kernels.
  struct Buffers {
    std::ptrdiff_t d, h, k, stride;  // stride: the batch's rows, padded to whole packs
    double learning_rate, alpha;
    double *w, *g, *adam_m, *adam_v;  // parameters, gradients, Adam's moments; `padded` values each
    std::size_t padded;
    double *x, *a, *z, *da;  // the batch, hidden units, logits, hidden gradient: one row of `stride` per unit
  };

 private:
  using StepFn = double (*)(const Buffers&, std::ptrdiff_t, const int*, long);

  std::ptrdiff_t d_, h_, k_, stride_;
  double learning_rate_, alpha_;
  StepFn step_;
  std::size_t n_params_;
  std::vector<double> w_, g_, adam_m_, adam_v_, x_, a_, z_, da_;
};

}  // namespace tessaro::learners
