// Growing time of the auto-sizing networks on synthetic tables, and the
// cost of one thermal-perceptron presentation in Eigen against the same
// online rule driven through the tensor library one row at a time.
// Usage: bench_nn [rows...]   (default: 1000 10000 100000)
// For each size (10 attributes, labels from a noisy linear rule) it prints
// the seconds of the capacity measurement that sets the bound (the
// reference), of growing the two-class and the three-class network under
// that bound, each also as a multiple of the reference, and the
// presentations per second of one perceptron pass in Eigen and in the
// tensor library.
// A second table times the two network tools as a build runs them on a
// 75/25 split of the two-class table: growing (the reference) and priming
// with the default options, and the primed validation accuracy. (Priming
// with the default threads against one thread: bench/nn_threads.sh.)
#include <torch/torch.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "core/vlmstate.h"
#include "network/builder.h"
#include "network/growth.h"
#include "network/init.h"
#include "network/preprocess.h"
#include "support/exits.h"
#include "support/fs.h"
#include "support/rng.h"

namespace tessaro::tools {
namespace autosizing_thermal_NN { void run(const std::vector<std::string>& args); }
namespace train_pytorch_sigmoid { void run(const std::vector<std::string>& args); }
}  // namespace tessaro::tools

namespace {

using tessaro::network::Table;

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

template <class F>
double timed(F&& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return seconds_since(t0);
}

Table synthetic(long rows, int cols, int classes, tessaro::support::rng::RandomState& rng) {
  Table t(rows, cols + 1);
  for (long r = 0; r < rows; ++r) {
    double s = 0;
    for (int c = 0; c < cols; ++c) {
      t(r, c) = rng.random_sample() * 10.0;
      s += (c % 3 == 0 ? 1.0 : -0.4) * t(r, c);
    }
    s += (rng.random_sample() - 0.5) * 6.0;  // label noise
    const int k = static_cast<int>(std::floor((s + 15.0) / 10.0));
    t(r, cols) = static_cast<double>(std::min(classes - 1, std::max(0, k)));
  }
  return t;
}

// One pass of the two-class thermal rule over t with tensor operations.
double torch_pass(const Table& t) {
  const long d = t.cols() - 1;
  torch::NoGradGuard guard;
  torch::Tensor w = torch::zeros({d + 1}, torch::kFloat64);
  torch::Tensor data = torch::from_blob(const_cast<double*>(t.data()), {t.rows(), t.cols()}, torch::kFloat64);
  torch::Tensor one = torch::ones({1}, torch::kFloat64);
  return timed([&] {
    for (long r = 0; r < t.rows(); ++r) {
      torch::Tensor x = torch::cat({one, data[r].narrow(0, 0, d)});
      const double dotty = w.dot(x).item<double>();
      const double label = t(r, d);
      const bool decision = dotty >= 0.0;
      if (decision && label == 0.0) w.sub_(x * std::exp(-std::abs(dotty) / 1.5));
      if (!decision && label == 1.0) w.add_(x * std::exp(-std::abs(dotty) / 1.5));
    }
  });
}

// Runs a tool with its printed output dropped; false when it failed.
bool quietly(void (*tool)(const std::vector<std::string>&), const std::vector<std::string>& args) {
  std::ostringstream sink;
  auto* old = std::cout.rdbuf(sink.rdbuf());
  bool ok = true;
  try {
    tool(args);
  } catch (const tessaro::support::ToolExit& e) {
    ok = e.status == 0;
  }
  std::cout.rdbuf(old);
  return ok;
}

void grow_and_prime(const std::vector<long>& sizes) {
  std::printf("\n%9s %10s %10s %8s %8s\n", "rows", "grow s", "prime s", "x grow", "val acc");
  for (long n : sizes) {
    tessaro::support::rng::RandomState rng(2);
    const Table t = synthetic(n, 10, 2, rng);
    const long cut = n * 3 / 4;
    tessaro::support::fs::ScratchDir dir("bench_nn");
    const std::string at = dir.path() + "/";
    tessaro::network::write_table(at + "train.csv", t.topRows(cut));
    tessaro::network::write_table(at + "val.csv", t.bottomRows(n - cut));
    {
      tessaro::core::vlmstate::VLMModel vlm(at + "model.vlm");
      vlm.set_split(static_cast<double>(cut) / n, static_cast<double>(n - cut) / n);
      vlm.save();
    }
    const std::vector<std::string> files = {at + "model.pt", at + "train.csv", at + "val.csv"};
    bool ok = true;
    const double grow_s = timed([&] { ok = quietly(&tessaro::tools::autosizing_thermal_NN::run, files); });
    const double prime_s = timed([&] { ok = ok && quietly(&tessaro::tools::train_pytorch_sigmoid::run, files); });
    tessaro::core::vlmstate::VLMModel vlm(at + "model.vlm");
    vlm.load();
    if (!ok) std::printf("%9ld  a tool failed\n", n);
    std::printf("%9ld %10.3f %10.3f %8.2f %8.4f\n", n, grow_s, prime_s, prime_s / grow_s,
                vlm.val_accuracy.get<double>());
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<long> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::atol(argv[i]));
  if (sizes.empty()) sizes = {1000, 10000, 100000};
  torch::set_num_threads(1);
  std::printf("%9s %10s %10s %8s %10s %8s %14s %14s %8s\n", "rows", "bound s", "grow2 s", "x bound", "grow3 s",
              "x bound", "eigen rows/s", "torch rows/s", "speedup");
  for (long n : sizes) {
    tessaro::support::rng::RandomState rng(1);
    Table two = synthetic(n, 10, 2, rng), three = synthetic(n, 10, 3, rng);
    tessaro::capacity::CapacityResult c2, c3;
    const double bound_s = timed([&] { c2 = tessaro::network::measure(two, 2); });
    c3 = tessaro::network::measure(three, 3);

    tessaro::network::init::manual_seed(0);
    tessaro::support::rng::global().seed_(0);
    tessaro::network::AutoSizingNN net2(10);
    net2.Upper_Bound_MEC = c2.capacity;
    Table train2 = two;
    const double grow2 = timed([&] { net2.progessive_train(train2, two); });

    tessaro::network::init::manual_seed(0);
    tessaro::support::rng::global().seed_(0);
    tessaro::network::AutoSizingNNMulti net3(3, 10);
    net3.Upper_Bound_MEC = c3.capacity;
    Table train3 = three;
    const double grow3 = timed([&] { net3.progessive_train(train3, three, false, false, -1, true); });

    tessaro::network::Perceptron p(10);
    Table pass = two;
    const double eigen_s = timed([&] { p.train(pass, 0.0); });  // exactly one pass
    const double torch_s = torch_pass(two);
    std::printf("%9ld %10.3f %10.3f %8.2f %10.3f %8.2f %14.0f %14.0f %8.1f\n", n, bound_s, grow2, grow2 / bound_s,
                grow3, grow3 / bound_s, static_cast<double>(n) / eigen_s, static_cast<double>(n) / torch_s,
                torch_s / eigen_s);
  }
  grow_and_prime(sizes);
  return 0;
}
