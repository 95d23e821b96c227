// The build-time estimate against the build it predicts, on synthetic
// tables of several sizes.
// Usage: bench_estimate [rows...]   (default: 1000 10000 100000 300000)
// For each size it writes a training and a validation table (10 attributes,
// 2 or 3 classes from a noisy linear rule), runs predict_build_time on them
// (the estimate, in seconds), then the network build that the estimate is
// for (autosizing_thermal_NN on copies of the same tables, the reference),
// and prints both, the estimator's own run time and estimate / build.
// On tables of a few thousand rows and less both take a tenth of a second
// or less, and the estimate runs high: it charges the update step (two
// fresh vectors) to every one of the n ln n presentations, where the
// builder updates only on the rows it gets wrong.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "network/builder.h"
#include "support/exits.h"
#include "support/fs.h"
#include "support/pyjson.h"
#include "support/rng.h"

namespace tessaro::tools {
namespace predict_build_time { void run(const std::vector<std::string>& args); }
namespace autosizing_thermal_NN { void run(const std::vector<std::string>& args); }
}  // namespace tessaro::tools

namespace {

using tessaro::network::Table;

template <class F>
double timed(F&& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

Table synthetic(long rows, int cols, int classes, tessaro::support::rng::RandomState& rng) {
  Table t(rows, cols + 1);
  for (long r = 0; r < rows; ++r) {
    double s = 0;
    for (int c = 0; c < cols; ++c) {
      t(r, c) = std::round(rng.random_sample() * 100.0) / 10.0;
      s += (c % 3 == 0 ? 1.0 : -0.4) * t(r, c);
    }
    s += (rng.random_sample() - 0.5) * 6.0;  // label noise
    const int k = static_cast<int>(std::floor((s + 15.0) / 10.0));
    t(r, cols) = static_cast<double>(std::min(classes - 1, std::max(0, k)));
  }
  return t;
}

// Runs a tool in this process with its standard output kept.
std::string run_tool(void (*tool)(const std::vector<std::string>&), const std::vector<std::string>& args) {
  std::ostringstream out;
  auto* old = std::cout.rdbuf(out.rdbuf());
  try {
    tool(args);
  } catch (const tessaro::support::ToolExit& e) {
    std::cout.rdbuf(old);
    std::fprintf(stderr, "tool ended with status %d\n", e.status);
    std::exit(1);
  }
  std::cout.rdbuf(old);
  return out.str();
}

}  // namespace

int main(int argc, char** argv) {
  namespace tt = tessaro::tools;
  std::vector<long> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::atol(argv[i]));
  if (sizes.empty()) sizes = {1000, 10000, 100000, 300000};
  tessaro::support::fs::ScratchDir dir("estimate_bench");
  const std::string train = dir.path() + "/train.csv", val = dir.path() + "/val.csv";
  const std::string btrain = dir.path() + "/btrain.csv", bval = dir.path() + "/bval.csv";
  std::printf("%9s %8s %12s %12s %12s %10s\n", "rows", "classes", "estimate s", "build s", "estimator s",
              "est/build");
  for (int classes : {2, 3}) {
    for (long n : sizes) {
      tessaro::support::rng::RandomState rng(1);
      tessaro::network::write_table(train, synthetic(n, 10, classes, rng));
      tessaro::network::write_table(val, synthetic(n / 2, 10, classes, rng));
      std::string line;
      const double estimator_s = timed([&] { line = run_tool(&tt::predict_build_time::run, {train, val, "-json"}); });
      const double estimate = tessaro::support::pyjson::loads(line)["estimate_build_secs"].get<double>();

      std::filesystem::copy_file(train, btrain, std::filesystem::copy_options::overwrite_existing);
      std::filesystem::copy_file(val, bval, std::filesystem::copy_options::overwrite_existing);
      std::filesystem::remove(dir.path() + "/model.vlm");
      const double build_s = timed([&] {
        run_tool(&tt::autosizing_thermal_NN::run, {dir.path() + "/model.pt", btrain, bval});
      });
      std::printf("%9ld %8d %12.3f %12.3f %12.3f %10.2f\n", n, classes, estimate, build_s, estimator_s,
                  estimate / build_s);
      std::fflush(stdout);
    }
  }
  return 0;
}
