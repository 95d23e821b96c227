// Build time of the threshold classifier (DT) and the boosted forest (RF) on
// synthetic clean tables.
// Usage: bench_build [rows...]   (default: 10000 100000 1000000)
//        BENCH_SKIP_RF_ABOVE=n skips the forest on larger tables.
// For each size it writes a train and a validation table (10 attributes,
// 3 classes with label noise) and prints the seconds of: reading the
// training table (the reference), the whole DT tool, the forest's capacity
// measurements, its training alone (every core) and the whole RF tool, each
// also as a multiple of the reference.
// On a machine shared with other busy processes, run with
// OMP_WAIT_POLICY=passive: the library's worker threads otherwise spin at
// every barrier and the forest's times grow a hundredfold.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "capacity/capacity.h"
#include "support/csv.h"
#include "support/exits.h"
#include "support/fs.h"
#include "support/pyformat.h"
#include "support/rng.h"
#include "tools/buildMEClassifier.h"
#include "tools/measured_xgboost.h"

namespace {

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

template <class F>
double timed(F&& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return seconds_since(t0);
}

Eigen::MatrixXd synthetic(long rows, int cols, tessaro::support::rng::RandomState& rng) {
  Eigen::MatrixXd t(rows, cols + 1);
  for (long r = 0; r < rows; ++r) {
    double s = 0;
    for (int c = 0; c < cols; ++c) {
      t(r, c) = static_cast<double>(rng.randint(0, 100)) / 10.0;
      s += (c % 3 == 0 ? 1.0 : 0.3) * t(r, c);
    }
    const double noisy = s + static_cast<double>(rng.randint(0, 60)) / 10.0;
    t(r, cols) = noisy < 25 ? 0 : noisy < 31 ? 1 : 2;
  }
  return t;
}

void write_table(const std::string& path, const Eigen::MatrixXd& t) {
  std::string s;
  for (Eigen::Index r = 0; r < t.rows(); ++r) {
    for (Eigen::Index c = 0; c < t.cols(); ++c) {
      if (c) s += ',';
      s += tessaro::support::pyformat::float_repr(t(r, c));
    }
    s += '\n';
  }
  tessaro::support::fs::write_output(path, s);
}

void run_tool(void (*tool)(const std::vector<std::string>&), const std::vector<std::string>& args) {
  // The threshold tool prints its warning line; keep the table readable.
  std::ostringstream sink;
  auto* old = std::cout.rdbuf(sink.rdbuf());
  try {
    tool(args);
  } catch (const tessaro::support::ToolExit& e) {
    std::cout.rdbuf(old);
    std::fprintf(stderr, "tool failed with status %d: %s\n", e.status, e.what());
    std::exit(1);
  }
  std::cout.rdbuf(old);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<long> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::atol(argv[i]));
  if (sizes.empty()) sizes = {10000, 100000, 1000000};
  const long skip_rf_above = std::getenv("BENCH_SKIP_RF_ABOVE") ? std::atol(std::getenv("BENCH_SKIP_RF_ABOVE")) : -1;
  tessaro::support::fs::ScratchDir dir("bench_build");
  const std::string train = dir.path() + "/train.csv", val = dir.path() + "/val.csv";

  std::printf("%10s %8s %8s %8s %8s %8s %8s   (seconds; x = multiple of read)\n", "rows", "read", "DT",
              "RF-cap", "RF-fit", "RF", "RF x");
  for (long rows : sizes) {
    if (rows < 20) {
      std::fprintf(stderr, "bench_build: at least 20 rows\n");
      return 2;
    }
    tessaro::support::rng::RandomState rng(1);
    const Eigen::MatrixXd all = synthetic(rows + rows / 4, 10, rng);
    const Eigen::MatrixXd tr = all.topRows(rows), va = all.bottomRows(rows / 4);
    write_table(train, tr);
    write_table(val, va);

    const double read = timed([&] { (void)tessaro::support::csv::read_numeric(train); });
    const double dt = timed([&] {
      run_tool(&tessaro::tools::buildMEClassifier::run, {dir.path() + "/dt.py", train, val});
    });
    std::printf("%10ld %8.3f %8.3f", rows, read, dt);
    std::fflush(stdout);
    if (skip_rf_above >= 0 && rows > skip_rf_above) {
      std::printf(" %8s %8s %8s %8s   DT %.1fx\n", "-", "-", "-", "-", dt / read);
      continue;
    }
    const double cap = timed([&] {
      tessaro::support::rng::global().seed_(0);
      (void)tessaro::capacity::measure_for_RF(tr);
      (void)tessaro::capacity::measure_for_RF(
          tessaro::capacity::generate_random_data_of_same_classbalance(tr, {1.0 / 3, 1.0 / 3, 1.0 / 3}));
    });
    const double fit = timed([&] {
      (void)tessaro::tools::measured_xgboost::fit_xgb_model_standard(tr.leftCols(10), tr.col(10), va.leftCols(10),
                                                                     va.col(10), 10, 300, 4, 0.3);
    });
    const double rf = timed([&] {
      run_tool(&tessaro::tools::measured_xgboost::run, {dir.path() + "/rf.pt", train, val});
    });
    std::printf(" %8.3f %8.3f %8.3f %8.1f   DT %.1fx\n", cap, fit, rf, rf / read, dt / read);
  }
  return 0;
}
