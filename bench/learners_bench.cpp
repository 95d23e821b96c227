// Throughput of the extremely randomized trees and of the perceptron on a
// synthetic table.
// Usage: bench_learners [rows=100000] [cols=20] [classes=2] [noise_labels=0]
// Prints rows per second for fitting (one worker and all workers) and for
// predicting, the ratio of a fit to a reference pass that sorts every column
// of the same table once, and the peak resident memory beyond start-up; then
// the time per mini-batch step of the perceptron the data meter trains
// (batch 32, hidden width 20, ten epochs).
#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "learners/extra_trees.h"
#include "learners/mlp.h"
#include "support/rng.h"

namespace {

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double peak_rss_mb() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss / 1024.0;
}

}  // namespace

int main(int argc, char** argv) {
  const long rows = argc > 1 ? std::atol(argv[1]) : 100000;
  const int cols = argc > 2 ? std::atoi(argv[2]) : 20;
  const int classes = argc > 3 ? std::atoi(argv[3]) : 2;
  const bool noise_labels = argc > 4 && std::atoi(argv[4]) != 0;
  const double start_mb = peak_rss_mb();  // the linked libraries alone
  if (rows < 2 || cols < 1 || classes < 1) {
    std::fprintf(stderr, "usage: bench_learners [rows] [cols] [classes] [noise_labels]\n");
    return 2;
  }

  // Labels follow a rule on two columns unless noise is asked for; noise
  // grows the deepest trees and is what the baseline measurement fits.
  tessaro::support::rng::RandomState rs(0);
  Eigen::MatrixXd X(rows, cols);
  for (long r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c) X(r, c) = rs.random_sample();
  std::vector<int> y(rows);
  for (long r = 0; r < rows; ++r) {
    if (noise_labels) {
      y[r] = static_cast<int>(rs.interval(classes - 1));
    } else {
      double s = X(r, 0) + (cols > 1 ? X(r, 1) : 0.0);
      y[r] = std::min(classes - 1, static_cast<int>(s / 2 * classes));
    }
  }

  auto t0 = std::chrono::steady_clock::now();
  for (int c = 0; c < cols; ++c) {
    std::vector<double> col(X.col(c).data(), X.col(c).data() + rows);
    std::sort(col.begin(), col.end());
  }
  const double sort_s = seconds_since(t0);

  std::printf("extra trees, %ld rows x %d columns, %d classes%s, 100 trees\n", rows, cols, classes,
              noise_labels ? " (noise labels)" : "");
  // All workers first, so that the peak memory printed after it is that of
  // one forest and its fit alone.
  double fit_all = 0;
  for (int threads : {0, 1}) {
    tessaro::learners::ExtraTreesParams p;
    p.n_threads = threads;
    tessaro::learners::ExtraTreesClassifier forest(p);
    t0 = std::chrono::steady_clock::now();
    forest.fit(X, y);
    const double fit_s = seconds_since(t0);
    t0 = std::chrono::steady_clock::now();
    const double acc = forest.score(X, y);
    const double pred_s = seconds_since(t0);
    std::printf("  %-12s fit %8.3f s  %12.0f rows/s   predict %8.3f s  %12.0f rows/s   train accuracy %.4f\n",
                threads == 1 ? "1 worker" : "all workers", fit_s, rows / fit_s, pred_s, rows / pred_s, acc);
    if (threads != 0) continue;
    fit_all = fit_s;
    std::printf("  peak memory %.1f MB above the %.1f MB at start (table %.1f MB)\n", peak_rss_mb() - start_mb,
                start_mb, rows * cols * 8.0 / (1 << 20));
  }
  std::printf("  fit (all workers) / sorting every column once: %.1f\n", fit_all / sort_s);

  tessaro::learners::MLPParams mp;
  mp.hidden = 20;
  mp.batch_size = 32;
  mp.max_iter = 10;
  tessaro::learners::MLPClassifier net(mp);
  t0 = std::chrono::steady_clock::now();
  net.fit(X, y);
  const double net_s = seconds_since(t0);
  const double steps = net.n_iter() * std::ceil(rows / 32.0);
  std::printf("perceptron %d -> 20 -> %d, batch 32: %d epochs in %.3f s, %.2f us per step, loss %.17g\n", cols,
              classes, net.n_iter(), net_s, net_s / steps * 1e6, net.loss());
  return 0;
}
